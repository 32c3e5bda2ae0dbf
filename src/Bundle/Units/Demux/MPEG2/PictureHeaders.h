#pragma once

// The headers in front of one coded picture of an MPEG-2 video elementary stream (ISO/IEC 13818-2, 6.2.2 and 6.2.3),
// as far as the demultiplexer needs them. Reading them changes nothing: the unit acts on what they say.

#include <optional>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit {

// What the sequence and group headers in front of a picture tell of the stream. It holds for the pictures after it
// too, so it counts even where a later header in front of the same picture is damaged.
struct StreamHeaders {
    struct Size {
        SInt32 horizontal = 0;
        SInt32 vertical = 0;
    };
    std::optional<Size> size;             // of the last sequence header, whatever its frame_rate_code
    std::optional<UInt32> frameRateCode;  // of the last sequence header whose frame_rate_code is valid
    std::optional<double> frameRate;      // of that code, scaled by the sequence extensions after it
    std::optional<bool> closedGOP;        // closed_gop of the last group header
};

enum class PictureCodingType : UInt8 { I = 1, P = 2, B = 3 };

// Offsets are those of a start code's first byte, from the start of the payload.
struct PictureHeaders {
    std::optional<std::size_t> sequenceHeader;
    std::optional<std::size_t> sequenceExtension;
    bool progressiveSequence = false;
    std::optional<UInt32> pictureOffset;  // of the first byte after the picture start code
    std::optional<std::size_t> pictureCodingExtension;
    bool topFieldFirst = false;
    bool repeatFirstField = false;
    bool progressiveFrame = false;

    // Every picture_coding_type met. A payload holds one picture, but damage can join the headers of two.
    bool Has(PictureCodingType type) const { return (codingTypes >> static_cast<unsigned>(type) & 1) != 0; }
    void Add(PictureCodingType type) { codingTypes |= static_cast<UInt8>(1u << static_cast<unsigned>(type)); }

private:
    UInt8 codingTypes = 0;
};

enum class PictureDamage : UInt8 { None, FrameRateCode, PictureCodingType };

struct PictureScan {
    StreamHeaders stream;                   // as far as the scan came
    std::optional<PictureHeaders> picture;  // none when a header is damaged
    PictureDamage damage = PictureDamage::None;
};

// Scans from the payload's start until each kind of header has been met once, or to the end. A header cut off by the
// end of the payload counts as absent; a frame_rate_code or picture_coding_type of no meaning ends the scan as damage.
PictureScan ScanPicture(ByteSpan payload);

// The rate of a frame_rate_code. The three fractional rates are the decimal numbers, on which all timing downstream is
// built.
std::optional<double> FrameRateOfCode(UInt32 code);

}  // namespace KEL::Unit
