/*
 * Resamples '2vuy' pictures in two ways. The line scalers run fixed-point filters along each row
 * and keep nothing between calls. The other way holds a context with three 8-bit planes per side
 * and a scratch buffer: scale2vuy splits the source region into Y, Cb and Cr, lets vImage resample
 * each plane, then interleaves the results into the destination. Planes not made at creation, and
 * the scratch buffer, are made on first use and kept until dispose2vuyScaler. Since each call
 * rewrites those planes, one scaler cannot serve two calls at once.
 */
#include "Bundle/Units/Converter/Scalers/KEL_Unit_Convertor_2vuyScalers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/PlanarScaling.h"

namespace KEL::Unit {
namespace {

// Half of 1 << kShift, so that the shift rounds to nearest: a sum of 49152 (1.5 in Q15) gives 2,
// where the bare shift would give 1.
constexpr SInt32 kRoundingConstant = 16384;
constexpr int kShift = 15;

// Q15, sum 32768: taps at offsets -5 .. +5 from the centre.
constexpr std::array<SInt32, 11> polyphase_filters_2to1 = {398, 0, -2213, 0, 9960, 16478, 9960, 0, -2213, 0, 398};

// Q15, sum 32768. Phase 0 is centred on a sample (offsets -8 .. +8), phase 1/2 between two (offsets -8.5 .. +8.5).
constexpr std::array<SInt32, 17> kFilter3to2Phase0 = {-141, 302,   0, -928, 1495, 0, -4093, 8822, 21854,
                                                      8822, -4093, 0, 1495, -928, 0, 302,   -141};
constexpr std::array<SInt32, 18> kFilter3to2Phase1 = {-86,   0, 414,   -722, 0, 1889, -3092, 0, 17981,
                                                      17981, 0, -3092, 1889, 0, -722, 414,   0, -86};

// Bounds the stack copies of a row in the 3:2 scaler; pixels of a source line beyond this are not
// read.
constexpr SInt32 kMaxLine3to2 = 1920;

// The negative taps can push a sum below 0 or above 255 * 32768 next to sharp edges, so the result
// is limited before it is narrowed to a byte.
std::byte Clamp(SInt32 sum) {
    return std::byte(std::clamp((sum + kRoundingConstant) >> kShift, 0, 255));
}

// One component of a '2vuy' line read in place: `first` was read before any output was written.
struct Component {
    const std::byte* line;
    std::size_t offset;  // of the first sample in a pair of pixels
    std::size_t step;    // bytes between samples
    SInt32 count;
    // Stands in for the samples left of the line. Once the first pair is written in place, the
    // line no longer holds this value.
    std::byte first;

    std::byte operator[](SInt32 index) const {
        if (index < 0) return first;
        if (index >= count) index = count - 1;
        return line[offset + std::size_t(index) * step];
    }
};

// `start` may be negative and the last tap may pass the end; Component's index operator repeats
// the edge samples there. The absolute taps sum to at most 53416 in these tables, so a sum of
// 8-bit samples stays far inside 32 bits.
template <std::size_t Taps>
SInt32 Filter(const Component& samples, SInt32 start, const std::array<SInt32, Taps>& taps) {
    SInt32 sum = 0;
    for (std::size_t t = 0; t < Taps; ++t) sum += taps[t] * SInt32(ToUInt8(samples[start + SInt32(t)]));
    return sum;
}

// Unlike Filter, this reads a separate copy of the row, so both edges can be repeated by clamping
// the index alone.
template <std::size_t Taps>
SInt32 FilterPlane(const std::byte* plane, SInt32 count, SInt32 start, const std::array<SInt32, Taps>& taps) {
    SInt32 sum = 0;
    for (std::size_t t = 0; t < Taps; ++t) {
        const SInt32 index = std::clamp(start + SInt32(t), 0, count - 1);
        sum += taps[t] * SInt32(ToUInt8(plane[index]));
    }
    return sum;
}

// The 3:2 output centred at 1.5 n of a plane.
SInt32 Filter3to2(const std::byte* plane, SInt32 count, SInt32 n) {
    // Tap 8 is the centre of phase 0, hence the -8: n = 2 starts at -5 and centres on sample 3.
    // For odd n the centre lies between taps 8 and 9: n = 3 starts at -4 and centres on 4.5.
    if (n % 2 == 0) return FilterPlane(plane, count, 3 * n / 2 - 8, kFilter3to2Phase0);
    return FilterPlane(plane, count, (3 * n - 1) / 2 - 8, kFilter3to2Phase1);
}

}  // namespace

void scale_horizontal_2to1_2vuy(const ScaleFuncParams& params) {
    constexpr SInt32 kHalfWidth = 5;
    for (SInt32 row = 0; row < params.height; ++row) {
        // The product is formed in ptrdiff_t, so a negative stride steps backwards through memory
        // as expected.
        const std::byte* source = params.source + std::ptrdiff_t(row) * params.sourceRowStride;
        std::byte* destination = params.destination + std::ptrdiff_t(row) * params.destinationRowStride;
        // Luma sits in every second byte from byte 1, while Cb and Cr each take one byte in four,
        // so their counts are half the width.
        const Component luma{source, 1, 2, params.sourceWidth, source[1]};
        const Component cb{source, 0, 4, params.sourceWidth / 2, source[0]};
        const Component cr{source, 2, 4, params.sourceWidth / 2, source[2]};
        // Each pair is computed whole and then written, from left to right.
        for (SInt32 pair = 0; pair < params.destinationWidth / 2; ++pair) {
            // Output pair p takes chroma centred on sample 2p and luma centred on 4p and 4p + 2.
            // For p = 3 the chroma taps cover samples 1 to 11 around 6, and the luma centres are
            // 12 and 14.
            const std::array<std::byte, 4> out{Clamp(Filter(cb, 2 * pair - kHalfWidth, polyphase_filters_2to1)),
                                               Clamp(Filter(luma, 4 * pair - kHalfWidth, polyphase_filters_2to1)),
                                               Clamp(Filter(cr, 2 * pair - kHalfWidth, polyphase_filters_2to1)),
                                               Clamp(Filter(luma, 4 * pair + 2 - kHalfWidth, polyphase_filters_2to1))};
            std::memcpy(destination + 4 * std::size_t(pair), out.data(), out.size());
        }
    }
}

void scale_horizontal_3to2_2vuy(const ScaleFuncParams& params) {
    for (SInt32 row = 0; row < params.height; ++row) {
        const std::byte* source = params.source + std::ptrdiff_t(row) * params.sourceRowStride;
        std::byte* destination = params.destination + std::ptrdiff_t(row) * params.destinationRowStride;
        const SInt32 width = std::min(params.sourceWidth, kMaxLine3to2);
        // The whole row is split into these copies before its first output byte is written, which
        // is what lets source and destination be the same line.
        std::array<std::byte, kMaxLine3to2> y;
        std::array<std::byte, kMaxLine3to2 / 2> cb, cr;
        for (std::size_t pair = 0; pair < std::size_t(width / 2); ++pair) {
            cb[pair] = source[4 * pair];
            y[2 * pair] = source[4 * pair + 1];
            cr[pair] = source[4 * pair + 2];
            y[2 * pair + 1] = source[4 * pair + 3];
        }
        for (SInt32 n = 0; n < params.destinationWidth; ++n) {
            destination[2 * n + 1] = Clamp(Filter3to2(y.data(), width, n));
        }
        // Chroma has half as many samples as luma, but the ratio and phases are the same, so the
        // same filter runs on the half-width planes.
        for (SInt32 k = 0; k < params.destinationWidth / 2; ++k) {
            destination[std::ptrdiff_t{4} * k] = Clamp(Filter3to2(cb.data(), width / 2, k));
            destination[4 * k + 2] = Clamp(Filter3to2(cr.data(), width / 2, k));
        }
    }
}

namespace {

constexpr std::size_t kPlaneRowAlignment = 128;

struct Planes {
    std::array<vImage_Buffer, 3> plane{};  // Y, Cb, Cr
};

// What a scaler keeps from frame to frame.
struct ScalerContext {
    // The sizes stay 0 until the planes of that side are made, and then describe those planes for
    // the life of the context.
    SInt32 sourceFirstColumn = 0, sourceFirstRow = 0, sourceWidth = 0, sourceHeight = 0;
    SInt32 destinationFirstColumn = 0, destinationFirstRow = 0, destinationWidth = 0, destinationHeight = 0;
    Planes source;
    Planes destination;
    // Scratch memory for vImage, owned by the context and allocated with malloc at the first
    // scale.
    void* temporary = nullptr;
    bool perField = false;
};

// Rounds up to the next multiple of the alignment: 720 becomes 768, and 768 stays as it is.
std::size_t RoundUp(std::size_t value) {
    return (value + kPlaneRowAlignment - 1) / kPlaneRowAlignment * kPlaneRowAlignment;
}

void FreePlanes(Planes& planes) {
    for (vImage_Buffer& plane : planes.plane) {
        std::free(plane.data);
        // Clearing the entry makes a second call harmless and marks the side as not yet made for
        // scale2vuy.
        plane = {};
    }
}

Status allocatePlanarBuffers(SInt32 width, SInt32 height, Planes& planes) {
    // An odd width still needs a chroma sample for its last pixel: 5 pixels take 3.
    const std::size_t chromaWidth = (std::size_t(width) + 1) / 2;
    const std::array<std::size_t, 3> widths{std::size_t(width), chromaWidth, chromaWidth};
    for (std::size_t i = 0; i < 3; ++i) {
        vImage_Buffer& plane = planes.plane[i];
        plane.width = widths[i];
        plane.height = std::size_t(height);
        plane.rowBytes = RoundUp(widths[i]);
        // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
        // rounded up to whole 4096-byte blocks.
        plane.data = std::aligned_alloc(4096, (plane.rowBytes * plane.height + 4095) / 4096 * 4096);
        if (!plane.data) {
            // Frees the planes already made, so a side has either all three or none. Testing
            // plane[0].data is therefore enough elsewhere.
            FreePlanes(planes);
            return kErr_OutOfMemory;
        }
    }
    return kNoErr;
}

Status MakeSide(const CVPixelBuffer* buffer, SInt32& width, SInt32& height, Planes& planes) {
    // No buffer is not an error: the side stays empty, and scale2vuy makes it from the first
    // buffer it is given.
    if (!buffer) return kNoErr;
    width = buffer->GetWidth();
    height = buffer->GetHeight();
    return allocatePlanarBuffers(width, height, planes);
}

std::byte* RegionStart(const CVPixelBuffer& buffer, SInt32 firstRow, SInt32 firstColumn) {
    return buffer.GetBaseAddress() + buffer.GetBytesPerRow() * std::size_t(firstRow) + 2 * std::size_t(firstColumn);
}

// A view of every second row, sharing the plane's memory and owning nothing. For 480 rows of 768
// bytes, field 1 starts at byte 768 and has 240 rows, 1536 bytes apart.
vImage_Buffer FieldOf(const vImage_Buffer& plane, std::size_t field) {
    vImage_Buffer view = plane;
    view.data = static_cast<std::byte*>(plane.data) + field * plane.rowBytes;
    view.height = plane.height / 2;
    view.rowBytes = plane.rowBytes * 2;
    return view;
}

}  // namespace

Status create2vuyScaler(const CVPixelBuffer* source, SInt32 sourceFirstRow, SInt32 sourceFirstColumn,
                        const CVPixelBuffer* destination, SInt32 destinationFirstRow, SInt32 destinationFirstColumn,
                        bool perField, void** scaler) {
    if (!scaler) return kErr_Param;
    *scaler = nullptr;
    auto* context = new (std::nothrow) ScalerContext;
    if (!context) return kErr_OutOfMemory;
    context->sourceFirstRow = sourceFirstRow;
    context->sourceFirstColumn = sourceFirstColumn;
    context->destinationFirstRow = destinationFirstRow;
    context->destinationFirstColumn = destinationFirstColumn;
    Status status = MakeSide(source, context->sourceWidth, context->sourceHeight, context->source);
    if (status == kNoErr)
        status = MakeSide(destination, context->destinationWidth, context->destinationHeight, context->destination);
    if (status != kNoErr) {
        // The context's members start out null, so a partly built one can be disposed of; the
        // caller's pointer is still null here.
        dispose2vuyScaler(context);
        return status;
    }
    context->perField = perField;
    *scaler = context;
    return kNoErr;
}

Status scale2vuy(void* scaler, const CVPixelBuffer& source, const CVPixelBuffer& destination) {
    auto* context = static_cast<ScalerContext*>(scaler);
    if (!context) return kErr_Param;
    // Comes before any allocation, so a call with another pixel format leaves the context
    // unchanged.
    if (source.GetPixelFormatType() != kCVPixelFormatType_2vuy ||
        destination.GetPixelFormatType() != kCVPixelFormatType_2vuy) {
        return kErr_Param;
    }
    if (!context->source.plane[0].data) {
        if (const Status status = MakeSide(&source, context->sourceWidth, context->sourceHeight, context->source))
            return status;
    }
    if (!context->destination.plane[0].data) {
        if (const Status status =
                MakeSide(&destination, context->destinationWidth, context->destinationHeight, context->destination))
            return status;
    }
    // The regions must lie inside the buffers that they are used with.
    if (context->sourceFirstRow + context->sourceHeight > source.GetHeight() ||
        context->sourceFirstColumn + context->sourceWidth > source.GetWidth() ||
        context->destinationFirstRow + context->destinationHeight > destination.GetHeight() ||
        context->destinationFirstColumn + context->destinationWidth > destination.GetWidth()) {
        // The sizes come from the buffers that made the planes, not from this call's. Planes made
        // from 480 lines with a first row of 2 need a buffer of at least 482 lines.
        return kErr_Param;
    }
    if (!context->temporary) {
        // With kvImageGetTempBufferSize the call scales nothing and returns a byte count, or a
        // negative error. Luma is asked about because no chroma plane is larger; the one buffer
        // then serves all planes and fields.
        const vImage_Error size = vImageScale_Planar8(&context->source.plane[0], &context->destination.plane[0],
                                                      nullptr, kvImageGetTempBufferSize | kvImageHighQualityResampling);
        if (size < 0) return Status(size);
        // At least one byte is requested, because malloc(0) may return null and would look like a
        // lack of memory.
        context->temporary = std::malloc(std::max<std::size_t>(std::size_t(size), 1));
        if (!context->temporary) return kErr_OutOfMemory;
    }

    const std::byte* from = RegionStart(source, context->sourceFirstRow, context->sourceFirstColumn);
    const std::size_t sourcePairs = (std::size_t(context->sourceWidth) + 1) / 2;
    auto& [sy, scb, scr] = context->source.plane;
    for (SInt32 row = 0; row < context->sourceHeight; ++row) {
        const std::byte* line = from + std::size_t(row) * source.GetBytesPerRow();
        auto* y = static_cast<std::byte*>(sy.data) + std::size_t(row) * sy.rowBytes;
        auto* cb = static_cast<std::byte*>(scb.data) + std::size_t(row) * scb.rowBytes;
        auto* cr = static_cast<std::byte*>(scr.data) + std::size_t(row) * scr.rowBytes;
        for (std::size_t i = 0; i < sourcePairs; ++i) {
            cb[i] = line[4 * i];
            y[2 * i] = line[4 * i + 1];
            cr[i] = line[4 * i + 2];
            // The last pair of an odd width has no second pixel: at width 5, pair 2 fills y[4] and
            // skips y[5].
            if (2 * i + 1 < std::size_t(context->sourceWidth)) y[2 * i + 1] = line[4 * i + 3];
        }
    }

    for (std::size_t i = 0; i < 3; ++i) {
        const vImage_Buffer& in = context->source.plane[i];
        const vImage_Buffer& out = context->destination.plane[i];
        if (context->perField) {
            // Each field is scaled from its own rows into the matching rows of the output, so
            // lines of the two fields are never blended.
            for (std::size_t field = 0; field < 2; ++field) {
                const vImage_Buffer fieldIn = FieldOf(in, field);
                const vImage_Buffer fieldOut = FieldOf(out, field);
                if (const vImage_Error error =
                        vImageScale_Planar8(&fieldIn, &fieldOut, context->temporary, kvImageHighQualityResampling))
                    return Status(error);
            }
        } else if (const vImage_Error error =
                       vImageScale_Planar8(&in, &out, context->temporary, kvImageHighQualityResampling)) {
            // A failure here returns before the interleaving below, so the destination buffer's
            // pixels are still untouched.
            return Status(error);
        }
    }

    std::byte* to = RegionStart(destination, context->destinationFirstRow, context->destinationFirstColumn);
    const std::size_t destinationPairs = (std::size_t(context->destinationWidth) + 1) / 2;
    auto& [dy, dcb, dcr] = context->destination.plane;
    for (SInt32 row = 0; row < context->destinationHeight; ++row) {
        std::byte* line = to + std::size_t(row) * destination.GetBytesPerRow();
        const auto* y = static_cast<const std::byte*>(dy.data) + std::size_t(row) * dy.rowBytes;
        const auto* cb = static_cast<const std::byte*>(dcb.data) + std::size_t(row) * dcb.rowBytes;
        const auto* cr = static_cast<const std::byte*>(dcr.data) + std::size_t(row) * dcr.rowBytes;
        for (std::size_t i = 0; i < destinationPairs; ++i) {
            line[4 * i] = cb[i];
            line[4 * i + 1] = y[2 * i];
            line[4 * i + 2] = cr[i];
            // With an odd width the final Y1 byte belongs to no pixel of the region and keeps its
            // old value.
            if (2 * i + 1 < std::size_t(context->destinationWidth)) line[4 * i + 3] = y[2 * i + 1];
        }
    }
    return kNoErr;
}

void dispose2vuyScaler(void* scaler) {
    auto* context = static_cast<ScalerContext*>(scaler);
    // Null is accepted. Any other pointer must come from create2vuyScaler and cannot be used
    // afterwards.
    if (!context) return;
    FreePlanes(context->source);
    FreePlanes(context->destination);
    std::free(context->temporary);
    delete context;
}

}  // namespace KEL::Unit
