/*
 * Overwrites uncompressed frames with a test picture. TestPattern::Apply takes size, row bytes,
 * codec type and matrix from the frame's format description, keeps them until an unequal one
 * arrives, and passes the frame's bytes to PaintTestPattern. The painter stacks bands of rows from
 * the top, with one row counter shared by them all, and picks its bar colours by matrix. Frames it
 * can't handle are left as they are.
 */
#include "Bundle/Units/Converter/VideoDecompressor/TestPattern.h"

#include <cmath>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"

namespace KEL::Unit {

using namespace Helpers;

namespace {

// Eight-bit video range: luma runs from 16 to 235, and chroma is centred on 128, which means no
// colour.
struct YCbCr {
    UInt8 y, cb, cr;
};

using BarTable = std::array<YCbCr, 8>;  // white, yellow, cyan, green, magenta, red, blue, black

constexpr BarTable kRec709_100 = {{{235, 128, 128},
                                   {219, 16, 138},
                                   {188, 154, 16},
                                   {173, 42, 26},
                                   {78, 214, 230},
                                   {63, 102, 240},
                                   {32, 240, 118},
                                   {16, 128, 128}}};
// The same bars at three quarters of the amplitude. Yellow's luma is 16 + 0.75 x (219 - 16) = 168
// and its cb is 128 - 0.75 x (128 - 16) = 44.
constexpr BarTable kRec709_75 = {{{180, 128, 128},
                                  {168, 44, 136},
                                  {145, 147, 44},
                                  {133, 63, 52},
                                  {63, 193, 204},
                                  {51, 109, 212},
                                  {28, 212, 120},
                                  {16, 128, 128}}};
// The same colours need other numbers under another matrix: full green has luma 145 here but 173
// in the Rec. 709 table.
constexpr BarTable kSMPTE170M_100 = {{{235, 128, 128},
                                      {210, 16, 146},
                                      {170, 166, 16},
                                      {145, 54, 34},
                                      {106, 202, 222},
                                      {81, 90, 240},
                                      {41, 240, 110},
                                      {16, 128, 128}}};
constexpr BarTable kSMPTE170M_75 = {{{180, 128, 128},
                                     {162, 44, 142},
                                     {131, 156, 44},
                                     {112, 72, 58},
                                     {84, 184, 198},
                                     {65, 100, 212},
                                     {35, 212, 114},
                                     {16, 128, 128}}};
constexpr BarTable kSMPTE240M_100 = {{{235, 128, 128},
                                      {216, 16, 140},
                                      {189, 154, 16},
                                      {170, 42, 28},
                                      {81, 214, 228},
                                      {62, 102, 240},
                                      {35, 240, 116},
                                      {16, 128, 128}}};
constexpr BarTable kSMPTE240M_75 = {{{180, 128, 128},
                                     {166, 44, 137},
                                     {145, 148, 44},
                                     {131, 64, 53},
                                     {65, 192, 203},
                                     {51, 108, 212},
                                     {30, 212, 119},
                                     {16, 128, 128}}};

// For the ramp painted when the matrix is unknown. Greys have neutral chroma, so they need no
// matrix.
constexpr YCbCr kWhite{235, 128, 128}, kBlack{16, 128, 128};

// The matrix indices of the 'nclc' tag whose bars are known.
constexpr SInt16 kMatrixRec709 = 1, kMatrixSMPTE170M = 6, kMatrixSMPTE240M = 7;

// One pair of pixels in the layout of the codec type.
void StorePair(std::byte* pair, YCbCr value, bool uyvy) {
    // Both pixels get the same luma, as they share one cb and cr. '2vuy' stores cb, y, cr, y and
    // 'yuvs' stores y, cb, y, cr.
    const std::array<UInt8, 4> bytes = uyvy ? std::array<UInt8, 4>{value.cb, value.y, value.cr, value.y}
                                            : std::array<UInt8, 4>{value.y, value.cb, value.y, value.cr};
    for (std::size_t i = 0; i < 4; ++i) pair[i] = std::byte(bytes[i]);
}

// Adding 0.5 before truncating rounds to the nearest value: halfway from 16 to 235 is 125.5, which
// gives 126. With t from 0 to 1 the result stays between the two ends and fits a byte.
UInt8 Mix(UInt8 from, UInt8 to, double t) {
    return static_cast<UInt8>(std::trunc((1 - t) * from + t * to + 0.5));
}

}  // namespace

void PaintTestPattern(MutableByteSpan picture, SInt32 width, SInt32 height, std::size_t rowBytes, FourCC codecType,
                      SInt16 matrix) {
    const bool uyvy = codecType == kCVPixelFormatType_2vuy;
    if (!uyvy && codecType != kCVPixelFormatType_yuvs) return;
    // Pixels are written in pairs, so the last column of an odd width is not painted.
    const SInt32 pairs = width / 2;
    if (pairs <= 0 || height <= 0) return;
    // Row bytes of 0 mean packed rows: a width of 1920 gives 960 pairs and 3840 bytes.
    const std::size_t stride = rowBytes != 0 ? rowBytes / 4 * 4 : 4 * std::size_t(pairs);
    // With a stride shorter than a row, each row would overwrite the end of the one before, so
    // nothing is painted.
    if (stride < 4 * std::size_t(pairs)) return;
    // At 1080 lines a bar band has 45 rows and a ramp 22. With a known matrix that makes 3 x 45 +
    // 4 x 22 = 223 painted rows; the rest of the picture stays visible.
    const SInt32 barRows = height / 24, rampRows = height / 48;

    const BarTable* full = nullptr;
    const BarTable* reduced = nullptr;
    switch (matrix) {
    case kMatrixRec709: full = &kRec709_100, reduced = &kRec709_75; break;
    case kMatrixSMPTE170M: full = &kSMPTE170M_100, reduced = &kSMPTE170M_75; break;
    case kMatrixSMPTE240M: full = &kSMPTE240M_100, reduced = &kSMPTE240M_75; break;
    // Both tables stay null, which leaves only the grey staircase and one grey ramp.
    default: break;
    }

    std::size_t row = 0;
    // Paints one row, unless the picture's memory ends before it does.
    const auto paintRow = [&](auto&& valueOf) {
        const std::size_t start = row * stride;
        if (start + 4 * std::size_t(pairs) > picture.size()) return;
        for (SInt32 x = 0; x < pairs; ++x) StorePair(&picture[start + 4 * std::size_t(x)], valueOf(x), uyvy);
        // Advances only after a painted row. Once a row doesn't fit, later calls fail the same
        // test and write nothing.
        ++row;
    };
    const auto band = [&](SInt32 rows, auto&& valueOf) {
        for (SInt32 i = 0; i < rows; ++i) paintRow(valueOf);
    };

    if (full) {
        // Splits the row into eight equal bars: with 960 pairs, x = 119 gives bar 0, 120 gives bar
        // 1 and 959 gives bar 7.
        band(barRows, [&](SInt32 x) { return (*full)[std::size_t(8 * x / pairs)]; });
        band(barRows, [&](SInt32 x) { return (*reduced)[std::size_t(8 * x / pairs)]; });
    }
    band(barRows, [&](SInt32 x) {
        // 32 grey steps from 16 to 235: step 0 is 16, step 1 is 23 and step 31 is 235.
        const SInt32 step = 32 * x / pairs;
        return YCbCr{static_cast<UInt8>(std::trunc(step * 219.0 / 31 + 16)), 128, 128};
    });
    const auto ramp = [&](YCbCr colour, YCbCr black) {
        band(rampRows, [&](SInt32 x) {
            // Dividing by pairs - 1 lets the last pair reach the full colour. A single pair would
            // divide by zero, so it gets the full colour directly.
            const double t = pairs > 1 ? double(x) / (pairs - 1) : 1.0;
            return YCbCr{Mix(black.y, colour.y, t), Mix(black.cb, colour.cb, t), Mix(black.cr, colour.cr, t)};
        });
    };
    if (full) {
        const YCbCr black = (*full)[7];
        for (const std::size_t bar : {0u, 5u, 3u, 6u}) ramp((*full)[bar], black);  // white, red, green, blue
    } else {
        ramp(kWhite, kBlack);
    }
}

void TestPattern::Apply(const OrbSampleBuffer& buffer) {
    OrbFormatDescription* format = buffer.GetFormatDescription();
    // Comparing pointers is enough for most frames of a stream. The retained reference keeps the
    // old description alive, so a new one can't turn up at its address.
    if (format != mFormatDescription.Get()) {
        const bool equal = mFormatDescription && format && mFormatDescription->Equals(*format);
        mFormatDescription = Retain(format);
        if (!equal) {
            // Emptied before the attempt, so a description that can't be read leaves no old
            // geometry behind. The format is already remembered, so later frames with it are
            // skipped without another attempt.
            mImageDescription.reset();
            const Status status =
                CatchStatus([&] { mImageDescription = ICMUtilities::CreateImageDescriptionHandle(format); });
            if (status != kNoErr) return;
            const ImageTags tags = mImageDescription->GetTags();
            mMatrix = tags.color ? static_cast<SInt16>(tags.color->matrix) : kUnknownMatrix;
            mRowBytes = mImageDescription->GetRowBytes().value_or(0);
        }
    }
    if (!mImageDescription || !buffer.GetDataBuffer()) return;
    const OrbBlockBuffer& data = *buffer.GetDataBuffer();
    // The painter needs the whole picture in one span; a frame in several pieces goes on
    // unpainted.
    if (!data.IsContiguous()) return;
    PaintTestPattern(data.GetDataPointer().first(data.GetDataLength()), mImageDescription->GetWidth(),
                     mImageDescription->GetHeight(), mRowBytes, mImageDescription->GetCodecType(), mMatrix);
}

}  // namespace KEL::Unit
