#pragma once

// A count of ticks of one clock. Ticks of two clocks neither add nor compare: a time goes from one clock to another
// only through a conversion that names both, so that a 54 MHz DTS increment cannot pass for 27 MHz stream time.
//
// A plain number becomes ticks of any clock without ceremony, since settings and constants are written as numbers;
// count() gives the number back.

#include <compare>

#include "Bundle/Utility/KEL.h"

namespace KEL {

template <SInt64 kTicksPerSecond>
class ClockTicks {
public:
    static constexpr SInt64 kPerSecond = kTicksPerSecond;

    constexpr ClockTicks() = default;
    constexpr ClockTicks(SInt64 count) : mCount(count) {}  // NOLINT(google-explicit-constructor)

    constexpr SInt64 count() const { return mCount; }

    friend constexpr auto operator<=>(ClockTicks, ClockTicks) = default;
    friend constexpr ClockTicks operator+(ClockTicks a, ClockTicks b) { return a.mCount + b.mCount; }
    friend constexpr ClockTicks operator-(ClockTicks a, ClockTicks b) { return a.mCount - b.mCount; }
    friend constexpr ClockTicks operator*(ClockTicks a, SInt64 k) { return a.mCount * k; }
    friend constexpr ClockTicks operator*(SInt64 k, ClockTicks a) { return k * a.mCount; }
    friend constexpr ClockTicks operator/(ClockTicks a, SInt64 k) { return a.mCount / k; }
    // How many times b fits in a, truncated toward zero.
    friend constexpr SInt64 operator/(ClockTicks a, ClockTicks b) { return a.mCount / b.mCount; }
    friend constexpr ClockTicks operator%(ClockTicks a, ClockTicks b) { return a.mCount % b.mCount; }
    constexpr ClockTicks operator-() const { return -mCount; }
    constexpr ClockTicks& operator+=(ClockTicks b) {
        mCount += b.mCount;
        return *this;
    }
    constexpr ClockTicks& operator-=(ClockTicks b) {
        mCount -= b.mCount;
        return *this;
    }

private:
    SInt64 mCount = 0;
};

using Ticks27MHz = ClockTicks<27'000'000>;       // the program clock
using Ticks54MHz = ClockTicks<54'000'000>;       // half frames of display
using Ticks1323MHz = ClockTicks<1'323'000'000>;  // whole audio frames

}  // namespace KEL
