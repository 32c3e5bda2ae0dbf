#pragma once

#include <compare>

#include "Platform/Core/Value.h"

namespace Cairn {

enum class Rounding : UInt32 { HalfAwayFromZero = 1, TowardZero = 2, AwayFromZero = 3 };

// A rational time, value / timescale seconds. Arithmetic is exact, in 128 bits. The default is the invalid time.
struct OrbTime {
    enum Flag : UInt32 {
        kPositiveInfinity = 0x1,
        kNegativeInfinity = 0x2,
        kIndefinite = 0x4,
        kValid = 0x80000000,
    };

    SInt64 value = 0;
    SInt32 timescale = 0;
    UInt32 reserved[2] = {};
    UInt32 flags = 0;

    // Invalid unless the timescale is positive.
    static constexpr OrbTime Make(SInt64 value, SInt32 timescale) {
        return timescale > 0 ? OrbTime{value, timescale, {}, kValid} : OrbTime{};
    }
    static OrbTime MakeWithSeconds(double seconds, SInt32 timescale);
    static OrbTime MakeFromDictionary(const Dictionary* dictionary);  // invalid for null or any other dictionary
    Ref<Dictionary> CopyAsDictionary() const;

    constexpr bool IsValid() const { return flags & kValid; }
    constexpr bool IsNumeric() const {
        return (flags & (kValid | kPositiveInfinity | kNegativeInfinity | kIndefinite)) == kValid;
    }

    // NaN for an invalid or indefinite time.
    double GetSeconds() const;
    // A time that is not numeric stays as it is; a value past 64 bits becomes an infinity.
    OrbTime ConvertScale(SInt32 newTimescale, Rounding rounding = Rounding::HalfAwayFromZero) const;
    // The product keeps the timescale when that is exact, and otherwise takes the largest multiple of it up to 10^9.
    OrbTime MultiplyByFloat64(double factor) const;
};
static_assert(sizeof(OrbTime) == 24 && offsetof(OrbTime, flags) == 20);

inline constexpr SInt32 kHostTimescale = 1'000'000'000;

inline constexpr OrbTime kOrbTimeInvalid{};
inline constexpr OrbTime kOrbTimeZero = OrbTime::Make(0, 1);
inline constexpr OrbTime kOrbTimePositiveInfinity{.flags = OrbTime::kValid | OrbTime::kPositiveInfinity};
inline constexpr OrbTime kOrbTimeNegativeInfinity{.flags = OrbTime::kValid | OrbTime::kNegativeInfinity};

// A sum has the least common multiple of the two timescales. When that passes 31 bits, the sum is rounded, half away
// from zero, to the finest of nanoseconds and the two timescales. A sum that passes 64 bits takes a coarser timescale
// where that is exact, and is otherwise an infinity. An invalid operand gives an invalid result.
OrbTime operator+(const OrbTime& a, const OrbTime& b);
OrbTime operator-(const OrbTime& a, const OrbTime& b);
OrbTime operator-(const OrbTime& time);
OrbTime operator*(const OrbTime& time, SInt64 factor);

inline OrbTime& operator+=(OrbTime& a, const OrbTime& b) {
    return a = a + b;
}
inline OrbTime& operator-=(OrbTime& a, const OrbTime& b) {
    return a = a - b;
}

// By worth: -infinity, the numbers, indefinite, +infinity, and invalid last. Two invalid times are equal.
std::weak_ordering operator<=>(const OrbTime& a, const OrbTime& b);
inline bool operator==(const OrbTime& a, const OrbTime& b) {
    return std::is_eq(a <=> b);
}

struct OrbSampleTimingInfo {
    OrbTime duration;
    OrbTime presentationTimeStamp;
    OrbTime decodeTimeStamp;

    bool operator==(const OrbSampleTimingInfo&) const = default;
};

inline constexpr OrbSampleTimingInfo kOrbTimingInfoInvalid{};

}  // namespace Cairn
