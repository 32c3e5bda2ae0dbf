#pragma once

// The tags of ImageBufferKeys.h as plain records, with the numbers that a movie stores.

#include "Platform/Video/ImageBufferKeys.h"

namespace Cairn {

struct Rational {
    SInt32 numerator = 0;
    SInt32 denominator = 1;

    bool operator==(const Rational&) const = default;
};

// The part of the picture that is meant to be seen. The offsets are those of its centre.
struct CleanAperture {
    Rational width;
    Rational height;
    Rational horizontalOffset;
    Rational verticalOffset;

    bool operator==(const CleanAperture&) const = default;
};

struct PixelAspectRatio {
    UInt32 horizontalSpacing = 1;
    UInt32 verticalSpacing = 1;

    bool operator==(const PixelAspectRatio&) const = default;
};

// Temporal fields are stored one after the other, spatial ones woven. The first line is the top field's.
// SpatialFirstLineEarly is woven with the top field first in time, as HDV 1080i is, and Late the bottom field first,
// as DV is; mediainfo reads them so. ffprobe's table calls 9 "tb" and 14 "bt", and its "tt" (1) would claim fields
// stored one after the other.
enum class FieldDetail : UInt8 {
    Unknown = 0,
    TemporalTopFirst = 1,
    TemporalBottomFirst = 6,
    SpatialFirstLineEarly = 9,
    SpatialFirstLineLate = 14,
};

struct FieldInfo {
    UInt8 count = 1;
    FieldDetail detail = FieldDetail::Unknown;

    bool IsInterlaced() const { return count == 2; }
    bool IsBottomFirst() const {
        return detail == FieldDetail::TemporalBottomFirst || detail == FieldDetail::SpatialFirstLineLate;
    }
    bool operator==(const FieldInfo&) const = default;
};

// The code points of ITU-T H.273.
struct ColorInfo {
    static constexpr UInt16 kUnspecified = 2;

    UInt16 primaries = kUnspecified;
    UInt16 transferFunction = kUnspecified;
    UInt16 matrix = kUnspecified;

    bool operator==(const ColorInfo&) const = default;
};

inline constexpr ColorInfo kColorInfo_HD{1, 1, 1};
inline constexpr ColorInfo kColorInfo_PAL{5, 1, 6};
inline constexpr ColorInfo kColorInfo_NTSC{6, 1, 6};
inline constexpr ColorInfo kColorInfo_SMPTE240M{6, 7, 7};

struct ImageTags {
    std::optional<CleanAperture> cleanAperture;
    std::optional<PixelAspectRatio> pixelAspectRatio;
    std::optional<FieldInfo> fields;
    std::optional<ColorInfo> color;
    std::optional<double> gammaLevel;

    // From a description's extensions or a pixel buffer's attachments. What is malformed counts as absent.
    static ImageTags FromDictionary(const Dictionary& dictionary);
    void AddToDictionary(Dictionary& dictionary) const;

    bool operator==(const ImageTags&) const = default;
};

}  // namespace Cairn
