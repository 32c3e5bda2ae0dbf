/*
 * Turns a dictionary of image tags into plain records and back. On the way in, FromDictionary runs
 * one reader per tag, and a reader that finds its tag missing or malformed returns nothing, so one
 * bad tag does not spoil the others. On the way out, AddToDictionary writes the tags that are
 * present. Both directions share the same tables of names and codes, so a new field order or
 * colour code needs only a row there. A name or code outside the tables does not survive the round
 * trip.
 */
#include "Platform/Video/ImageTags.h"

#include <cmath>
#include <numeric>

namespace Cairn {
namespace {

// Fractions that a number stands for are kept to this precision.
constexpr SInt32 kFractionDenominator = 10000;

Rational ToRational(double number) {
    if (number == std::trunc(number)) return {static_cast<SInt32>(number), 1};
    const auto numerator = static_cast<SInt32>(std::lround(number * kFractionDenominator));
    const SInt32 divisor = std::gcd(numerator, kFractionDenominator);
    return {numerator / divisor, kFractionDenominator / divisor};
}

// The inverse of ToRational for the number keys: a denominator of 1 gives an integer value, while
// 1409/2 gives the double 704.5.
Value ToNumber(const Rational& rational) {
    if (rational.denominator == 1) return Value(rational.numerator);
    return Value(double(rational.numerator) / rational.denominator);
}

// A side given as a rational, or else as a number.
std::optional<Rational> ReadSide(const Dictionary& aperture, Key rationalKey, Key numberKey) {
    // The rational form wins because it is exact. The number is consulted only when the rational
    // key holds no array.
    if (const Array* pair = aperture.Get(rationalKey).As<Array>()) {
        const auto numerator = pair->Get(0).AsInteger();
        const auto denominator = pair->Get(1).AsInteger();
        // A malformed pair makes the side absent and does not fall back to the number. The zero
        // test keeps a division by zero out of ToNumber.
        if (pair->GetCount() != 2 || !numerator || !denominator || *denominator == 0) return std::nullopt;
        return Rational{static_cast<SInt32>(*numerator), static_cast<SInt32>(*denominator)};
    }
    if (const auto number = aperture.Get(numberKey).AsDouble()) return ToRational(*number);
    return std::nullopt;
}

// Width and height are both required, since an aperture without a size means nothing. An offset
// that is missing or malformed counts as zero, which leaves the aperture centred.
std::optional<CleanAperture> ReadCleanAperture(const Dictionary& dictionary) {
    const Dictionary* aperture = dictionary.Get(kCVImageBufferCleanApertureKey).As<Dictionary>();
    if (!aperture) return std::nullopt;
    const auto width =
        ReadSide(*aperture, kCVImageBufferCleanApertureWidthAsRationalKey, kCVImageBufferCleanApertureWidthKey);
    const auto height =
        ReadSide(*aperture, kCVImageBufferCleanApertureHeightAsRationalKey, kCVImageBufferCleanApertureHeightKey);
    if (!width || !height) return std::nullopt;
    const Rational zero{0, 1};
    return CleanAperture{
        *width,
        *height,
        ReadSide(*aperture, kCVImageBufferCleanApertureHorizontalOffsetAsRationalKey,
                 kCVImageBufferCleanApertureHorizontalOffsetKey)
            .value_or(zero),
        ReadSide(*aperture, kCVImageBufferCleanApertureVerticalOffsetAsRationalKey,
                 kCVImageBufferCleanApertureVerticalOffsetKey)
            .value_or(zero),
    };
}

// Both spacings must be present and positive. The sign is tested before the cast, as a negative
// number would turn into a huge unsigned one.
std::optional<PixelAspectRatio> ReadPixelAspectRatio(const Dictionary& dictionary) {
    const Dictionary* aspect = dictionary.Get(kCVImageBufferPixelAspectRatioKey).As<Dictionary>();
    if (!aspect) return std::nullopt;
    const auto horizontal = aspect->Get(kCVImageBufferPixelAspectRatioHorizontalSpacingKey).AsInteger();
    const auto vertical = aspect->Get(kCVImageBufferPixelAspectRatioVerticalSpacingKey).AsInteger();
    if (!horizontal || !vertical || *horizontal <= 0 || *vertical <= 0) return std::nullopt;
    return PixelAspectRatio{static_cast<UInt32>(*horizontal), static_cast<UInt32>(*vertical)};
}

struct FieldDetailName {
    FieldDetail detail;
    const char* name;
};
// Searched by name when reading and by detail when writing. FieldDetail::Unknown has no row, so
// writing it produces no detail key.
constexpr FieldDetailName kFieldDetails[] = {
    {FieldDetail::TemporalTopFirst, kCVImageBufferFieldDetailTemporalTopFirst},
    {FieldDetail::TemporalBottomFirst, kCVImageBufferFieldDetailTemporalBottomFirst},
    {FieldDetail::SpatialFirstLineEarly, kCVImageBufferFieldDetailSpatialFirstLineEarly},
    {FieldDetail::SpatialFirstLineLate, kCVImageBufferFieldDetailSpatialFirstLineLate},
};

// The count decides whether there is a record at all: only 1 and 2 are accepted. The detail is
// optional, and a name that is not in the table leaves it Unknown while the count is still kept.
std::optional<FieldInfo> ReadFields(const Dictionary& dictionary) {
    const auto count = dictionary.Get(kCVImageBufferFieldCountKey).AsInteger();
    if (!count || (*count != 1 && *count != 2)) return std::nullopt;
    FieldInfo fields{.count = static_cast<UInt8>(*count)};
    if (const auto name = dictionary.Get(kCVImageBufferFieldDetailKey).AsString()) {
        for (const auto& entry : kFieldDetails) {
            if (*name == entry.name) fields.detail = entry.detail;
        }
    }
    return fields;
}

struct CodePoint {
    UInt16 value;
    const char* name;
};
// The code points paired with the names that dictionaries use. ColorInfo::kUnspecified, which is
// 2, must stay out of these three tables, because NameOf relies on finding no name for it.
constexpr CodePoint kPrimaries[] = {{1, kCVImageBufferColorPrimaries_ITU_R_709_2},
                                    {5, kCVImageBufferColorPrimaries_EBU_3213},
                                    {6, kCVImageBufferColorPrimaries_SMPTE_C}};
constexpr CodePoint kTransferFunctions[] = {{1, kCVImageBufferTransferFunction_ITU_R_709_2},
                                            {7, kCVImageBufferTransferFunction_SMPTE_240M_1995}};
constexpr CodePoint kMatrices[] = {{1, kCVImageBufferYCbCrMatrix_ITU_R_709_2},
                                   {6, kCVImageBufferYCbCrMatrix_ITU_R_601_4},
                                   {7, kCVImageBufferYCbCrMatrix_SMPTE_240M_1995}};

// An empty optional compares unequal to every name, so a missing name and an unfamiliar one both
// end up as kUnspecified.
UInt16 CodeOf(std::span<const CodePoint> points, const std::optional<std::string>& name) {
    for (const CodePoint& point : points) {
        if (name == point.name) return point.value;
    }
    return ColorInfo::kUnspecified;
}

// Null when the code has no name in the table; the caller then leaves the key out.
const char* NameOf(std::span<const CodePoint> points, UInt16 value) {
    for (const CodePoint& point : points) {
        if (point.value == value) return point.name;
    }
    return nullptr;
}

// One of the three names is enough for a record, and the others become kUnspecified. A dictionary
// with only the ITU_R_601_4 matrix gives {2, 2, 6}. A name that is present but unfamiliar also
// yields a record, even if all three codes are then 2.
std::optional<ColorInfo> ReadColor(const Dictionary& dictionary) {
    const auto primaries = dictionary.Get(kCVImageBufferColorPrimariesKey).AsString();
    const auto transfer = dictionary.Get(kCVImageBufferTransferFunctionKey).AsString();
    const auto matrix = dictionary.Get(kCVImageBufferYCbCrMatrixKey).AsString();
    if (!primaries && !transfer && !matrix) return std::nullopt;
    return ColorInfo{CodeOf(kPrimaries, primaries), CodeOf(kTransferFunctions, transfer), CodeOf(kMatrices, matrix)};
}

}  // namespace

ImageTags ImageTags::FromDictionary(const Dictionary& dictionary) {
    return {
        .cleanAperture = ReadCleanAperture(dictionary),
        .pixelAspectRatio = ReadPixelAspectRatio(dictionary),
        .fields = ReadFields(dictionary),
        .color = ReadColor(dictionary),
        .gammaLevel = dictionary.Get(kCVImageBufferGammaLevelKey).AsDouble(),
    };
}

// Only sets keys and removes none, so whatever the dictionary already holds for an absent tag
// stays there. Callers who want exactly these tags start from an empty dictionary, as
// CVPixelBuffer::SetTags does.
void ImageTags::AddToDictionary(Dictionary& dictionary) const {
    if (cleanAperture) {
        // Both forms, for readers of either.
        const auto rational = [](const Rational& side) { return Array::Create({side.numerator, side.denominator}); };
        const CleanAperture& a = *cleanAperture;
        // The numerator comes first in each pair, the order in which ReadSide takes it. Since
        // ReadSide prefers the pair, an aperture reads back unchanged even where the number form
        // is rounded.
        dictionary.Set(kCVImageBufferCleanApertureKey,
                       Dictionary::Create({
                           {kCVImageBufferCleanApertureWidthKey, ToNumber(a.width)},
                           {kCVImageBufferCleanApertureHeightKey, ToNumber(a.height)},
                           {kCVImageBufferCleanApertureHorizontalOffsetKey, ToNumber(a.horizontalOffset)},
                           {kCVImageBufferCleanApertureVerticalOffsetKey, ToNumber(a.verticalOffset)},
                           {kCVImageBufferCleanApertureWidthAsRationalKey, rational(a.width)},
                           {kCVImageBufferCleanApertureHeightAsRationalKey, rational(a.height)},
                           {kCVImageBufferCleanApertureHorizontalOffsetAsRationalKey, rational(a.horizontalOffset)},
                           {kCVImageBufferCleanApertureVerticalOffsetAsRationalKey, rational(a.verticalOffset)},
                       }));
    }
    if (pixelAspectRatio) {
        dictionary.Set(kCVImageBufferPixelAspectRatioKey,
                       Dictionary::Create({
                           {kCVImageBufferPixelAspectRatioHorizontalSpacingKey, pixelAspectRatio->horizontalSpacing},
                           {kCVImageBufferPixelAspectRatioVerticalSpacingKey, pixelAspectRatio->verticalSpacing},
                       }));
    }
    if (fields) {
        dictionary.Set(kCVImageBufferFieldCountKey, fields->count);
        // The details in the table are distinct, so at most one name is written.
        for (const auto& entry : kFieldDetails) {
            if (entry.detail == fields->detail) dictionary.Set(kCVImageBufferFieldDetailKey, entry.name);
        }
    }
    // Codes are written one by one, and those without a name are skipped. kColorInfo_PAL, {5, 1,
    // 6}, writes all three keys; a record that is wholly unspecified writes none and so reads back
    // as no colour at all.
    if (color) {
        const auto set = [&](Key key, const char* name) {
            if (name) dictionary.Set(key, name);
        };
        set(kCVImageBufferColorPrimariesKey, NameOf(kPrimaries, color->primaries));
        set(kCVImageBufferTransferFunctionKey, NameOf(kTransferFunctions, color->transferFunction));
        set(kCVImageBufferYCbCrMatrixKey, NameOf(kMatrices, color->matrix));
    }
    if (gammaLevel) dictionary.Set(kCVImageBufferGammaLevelKey, *gammaLevel);
}

}  // namespace Cairn
