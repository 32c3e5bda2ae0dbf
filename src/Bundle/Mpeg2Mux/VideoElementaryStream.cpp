/*
 * Reads bit fields straight out of MPEG-2 headers and turns them into frame durations, display
 * times and buffer positions. getSequenceInformation does the reading for a group: it fills the
 * sequence header information once, which the caller hands in again with the next group, and then
 * walks the picture headers to fill the result spans. The sequence header has to come first,
 * because the buffer position after the group needs its bit rate and frame rate. Lengths are
 * checked before bytes are read, and what is cut off is reported as missing.
 */
#include "Bundle/Mpeg2Mux/VideoElementaryStream.h"

#include <algorithm>

#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr std::size_t kSequenceHeaderSize = 12;  // up to the quantiser-matrix flags
constexpr std::size_t kQuantiserMatrixSize = 64;
constexpr std::size_t kSequenceExtensionSize = 10;
// A picture coding extension starts right behind the picture header, which is at most 5 bytes long; stuffing aside,
// it is looked for no further than this.
constexpr std::size_t kPictureCodingExtensionWindow = 16;

UInt8 At(ByteSpan bytes, std::size_t index) {
    return ToUInt8(bytes[index]);
}

// The caller has checked that the 12 fixed bytes are there, start code included, so the fields
// begin at b(4). The two sizes have 12 bits each and share b(5): the bytes 2D 01 E0 give 0x2D0 =
// 720 and 0x1E0 = 480.
void ReadSequenceHeader(ByteSpan header, VideoElementaryStream::SequenceHeaderInformation& info) {
    const auto b = [&](std::size_t i) { return At(header, i); };
    info.headerFound = true;
    info.horizontal_size = static_cast<UInt16>(b(4) << 4 | b(5) >> 4);
    info.vertical_size = static_cast<UInt16>((b(5) << 8 | b(6)) & 0xFFF);
    info.aspect_ratio_information = b(7) >> 4;
    info.frame_rate_code = b(7) & 0xF;
    info.bit_rate = UInt32{b(8)} << 10 | UInt32{b(9)} << 2 | b(10) >> 6;
    // The mask drops bit 5 of b(10), the marker bit between the bit rate and the buffer size.
    info.vbv_buffer_size = UInt32(b(10) & 0x1F) << 5 | b(11) >> 3;
    info.constrained_parameters_flag = (b(11) >> 2) & 1;

    const std::optional<std::size_t> extension = VideoElementaryStream::FindSequenceExtension(header);
    // Without the extension, the header's low bits stand as the whole values.
    if (!extension) return;
    const auto e = [&](std::size_t i) { return At(header, *extension + i); };
    info.sequenceExtensionFound = true;
    info.profile_and_level_indication = static_cast<UInt8>(e(4) << 4 | e(5) >> 4);
    info.progressive_sequence = (e(5) >> 3) & 1;
    info.chroma_format = (e(5) >> 1) & 3;
    // The extension carries high bits, which are ORed in above the header's 12, 18 and 10 bits, so
    // the header fields must be set before this point.
    info.horizontal_size |= static_cast<UInt16>(((e(5) & 1) << 1 | e(6) >> 7) << 12);
    info.vertical_size |= static_cast<UInt16>(((e(6) >> 5) & 3) << 12);
    info.bit_rate |= (UInt32(e(6) & 0x1F) << 7 | e(7) >> 1) << 18;
    info.vbv_buffer_size |= UInt32{e(8)} << 10;
    info.low_delay = e(9) >> 7;
    info.frame_rate_extension_n = (e(9) >> 5) & 3;
    info.frame_rate_extension_d = e(9) & 0x1F;
}

// The bytes from a picture's header to the next picture's, in the stream's units of 90 kHz ticks at 400 bit/s.
SInt64 TransferTicks(SInt64 bytes, UInt32 bitRate) {
    // 8 bits per byte over 400 per rate unit leave the divisor of 50, and the added term rounds
    // up. At 6 Mbit/s the rate is 15000, and 37500 bytes take 3375000000 / 750000 = 4500 ticks.
    // The rate must not be 0, which the caller checks.
    return (bytes * 90'000 + SInt64{bitRate} * 50 - 1) / (SInt64{bitRate} * 50);
}

}  // namespace

std::optional<std::size_t> FindStartCode(ByteSpan bytes, UInt32 code, std::size_t window) {
    const std::size_t limit = std::min(window, bytes.size());
    if (limit < 3) return std::nullopt;
    // Three bytes are loaded ahead, so that the first comparison, at index 3, covers a whole code.
    UInt32 register_ = UInt32{At(bytes, 0)} << 16 | UInt32{At(bytes, 1)} << 8 | At(bytes, 2);
    std::size_t i = 3;
    while (limit - std::min(i, limit) >= 5) {
        register_ = register_ << 8 | At(bytes, i);
        if (register_ == code) return i;
        // With such a byte at i, the next prefix begins at i + 1 at the earliest and its code ends
        // at i + 4. The three bytes between are loaded without a comparison; the loop condition
        // has made sure that they exist.
        if (At(bytes, i) >= 2) {
            register_ = UInt32{At(bytes, i + 1)} << 16 | UInt32{At(bytes, i + 2)} << 8 | At(bytes, i + 3);
            i += 4;
        } else {
            i += 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> VideoElementaryStream::FindSequenceExtension(ByteSpan bytes) {
    if (bytes.size() < kSequenceHeaderSize) return std::nullopt;
    const UInt8 flags = At(bytes, 11);
    const bool intraMatrix = flags & 2;
    // Bit 1 of the twelfth byte announces an intra matrix, whose 64 bytes start at bit 0 of that
    // same byte. The extension thus lies at 12, 76 or 140, for no, one or two matrices.
    std::size_t offset = kSequenceHeaderSize + (intraMatrix ? kQuantiserMatrixSize : 0);
    // A matrix can be cut off, so this has to precede the read at offset - 1.
    if (offset > bytes.size()) return std::nullopt;
    // The non-intra flag is the last bit before the extension's place: after an intra matrix, its last byte's.
    const bool nonIntraMatrix = At(bytes, offset - 1) & 1;
    if (nonIntraMatrix) offset += kQuantiserMatrixSize;
    if (offset + kSequenceExtensionSize > bytes.size() || At(bytes, offset + 3) != 0xB5) return std::nullopt;
    return offset;
}

std::optional<std::size_t> VideoElementaryStream::FindPictureCodingExtension(ByteSpan searched) {
    // Behind a picture header of 4 bytes the code's last byte is at 7, behind one of 5 bytes at 8.
    // With a window of 16 it can be found up to 11.
    const std::optional<std::size_t> found =
        FindStartCode(searched, StartCode::kExtension, kPictureCodingExtensionWindow);
    // top_field_first and the flags after it are in the fourth and fifth bytes behind the code.
    if (!found || *found + 5 >= searched.size()) return std::nullopt;
    return found;
}

void VideoElementaryStream::getSequenceInformation(SequenceHeaderInformation& info, std::span<const Picture> pictures,
                                                   std::size_t sequenceHeaderOffset, const GroupResults& results) {
    // A failed try leaves the defaults with headerFound false, so the next group tries again.
    if (!info.headerFound) {
        info = {};
        if (!pictures.empty() && sequenceHeaderOffset < pictures[0].bytes.size()) {
            const ByteSpan header = pictures[0].bytes.subspan(sequenceHeaderOffset);
            // The size test goes first: it covers the four bytes compared here as well as the
            // twelve that ReadSequenceHeader reads.
            if (header.size() >= kSequenceHeaderSize &&
                LoadBigEndian<UInt32>(header.data()) == StartCode::kSequenceHeader)
                ReadSequenceHeader(header, info);
        }
    }

    // Kept apart from results.vbvDelays, which may be empty, because the buffer position below
    // needs the last picture's delay either way.
    std::vector<int> vbvDelays(pictures.size(), -1);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const ByteSpan h = pictures[i].Header();
        SInt8 type = 0;
        if (h.size() >= 4) {
            // Ten bits of temporal reference come first, then three of type and sixteen of
            // vbv_delay. The two low type bits are enough for the values 1 to 3.
            type = static_cast<SInt8>((At(h, 1) >> 3) & 3);
            vbvDelays[i] = (At(h, 1) & 7) << 13 | At(h, 2) << 5 | At(h, 3) >> 3;
        }
        if (i < results.pictureTypes.size()) results.pictureTypes[i] = type;
        if (i < results.vbvDelays.size()) results.vbvDelays[i] = vbvDelays[i];
    }

    // Without a sequence header or pictures the caller's value is left untouched; a last picture
    // with a cut-off header empties it.
    if (info.headerFound && results.nextVbvDelay && !pictures.empty()) {
        const Picture& last = pictures.back();
        if (vbvDelays.back() < 0) {
            *results.nextVbvDelay = std::nullopt;
        } else {
            // Over a frame the delay grows by the frame period and shrinks by the time the
            // picture's bytes take to arrive. At 29.97 the period is 900900 / 300 = 3003 ticks, so
            // a delay of 10000 and a transfer of 4500 lead to 8503.
            const SInt64 frameTicks = getFrameDuration(info) / 300;
            SInt64 next = vbvDelays.back() + frameTicks;
            // A bit rate of 0 leaves the transfer time out.
            if (info.bit_rate > 0) {
                // The distance runs from the last picture's header to the next group's first one.
                // That group is not at hand, so the bytes before this group's first header stand
                // in for its own.
                const SInt64 bytes =
                    SInt64(last.bytes.size()) - SInt64(last.headerOffset) + SInt64(pictures.front().headerOffset);
                next -= TransferTicks(bytes, info.bit_rate);
            }
            *results.nextVbvDelay = static_cast<int>(next);
        }
    }

    for (std::size_t i = 0; i < std::min(pictures.size(), results.records.size()); ++i) {
        PictureCodingExtensionInformation& record = results.records[i];
        record.top_field_first = record.repeat_first_field = record.progressive_frame =
            PictureCodingExtensionInformation::kNotFound;
        const ByteSpan h = pictures[i].Header();
        if (const std::optional<std::size_t> x = FindPictureCodingExtension(h)) {
            // Byte x + 4 has top_field_first in its top bit and repeat_first_field in bit 1.
            // FindPictureCodingExtension has made sure that x + 5 exists.
            record.top_field_first = static_cast<SInt8>(At(h, *x + 4) >> 7);
            record.repeat_first_field = static_cast<SInt8>((At(h, *x + 4) >> 1) & 1);
            record.progressive_frame = static_cast<SInt8>(At(h, *x + 5) >> 7);
        }
    }
}

// The extension scales the rate by (n + 1) / (d + 1) and so the duration by the inverse: code 5
// with n = 1 and d = 0 gives 900000 * 1 / 2 = 450000. The text stays that of the table's rate.
// extensionN must not be -1, which would make the divisor 0.
int VideoElementaryStream::getFrameDuration(std::string* text, SInt8 frameRateCode, bool useExtension, SInt8 extensionN,
                                            SInt8 extensionD) {
    static constexpr struct {
        int ticks;
        const char* text;
    } kRates[] = {{0, ""},         {1'126'125, "23.976"}, {1'125'000, "24"},  {1'080'000, "25"}, {900'900, "29.97"},
                  {900'000, "30"}, {540'000, "50"},       {450'450, "59.94"}, {450'000, "60"}};
    const auto& rate =
        frameRateCode > 0 && frameRateCode < SInt8(std::size(kRates)) ? kRates[frameRateCode] : kRates[0];
    if (text) *text = rate.text;
    if (!useExtension) return rate.ticks;
    return static_cast<int>(SInt64{rate.ticks} * (extensionD + 1) / (extensionN + 1));
}

int VideoElementaryStream::getFrameDuration(const SequenceHeaderInformation& info) {
    return getFrameDuration(nullptr, static_cast<SInt8>(info.frame_rate_code), info.sequenceExtensionFound,
                            static_cast<SInt8>(info.frame_rate_extension_n),
                            static_cast<SInt8>(info.frame_rate_extension_d));
}

// Counting in halves keeps the interlaced case whole: a repeated field makes three fields, or one
// and a half frames. Pictures that alternate between 3 and 2 give 10 for four pictures, which is
// five frames. A progressive sequence repeats whole frames instead, for two or three in all. Flags
// of -1 count as a plain single frame.
int VideoElementaryStream::getTwoTimesNumDisplayTimes(SInt8 progressiveSequence, SInt8 topFieldFirst,
                                                      SInt8 repeatFirstField) {
    if (progressiveSequence == 1) {
        if (repeatFirstField != 1) return 2;
        return topFieldFirst == 1 ? 6 : topFieldFirst == 0 ? 4 : 2;
    }
    if (progressiveSequence == 0) return repeatFirstField == 1 ? 3 : 2;
    return 2;
}

// The match is exact and leaves extensions out: 900900 gives 4, but 900901 gives 0.
UInt8 VideoElementaryStream::FrameRateCodeForDuration(SInt64 duration) {
    for (SInt8 code = 1; code <= 8; ++code)
        if (getFrameDuration(nullptr, code, false, 0, 0) == duration) return static_cast<UInt8>(code);
    return 0;
}

std::optional<AudioElementaryStream::Information> AudioElementaryStream::getInformation(ByteSpan header) {
    if (header.size() < 3) return std::nullopt;
    // The third byte holds four bits of bit rate index, then two of sampling frequency: 0xC4 gives
    // 12 and 1. The sync word is not examined, so the header must begin at the frame's first byte.
    return Information{.bitrateIndex = static_cast<SInt8>(At(header, 2) >> 4),
                       .samplingFrequency = static_cast<SInt8>((At(header, 2) >> 2) & 3)};
}

}  // namespace KEL
