/*
 * Checks rational time values: ordering, exact arithmetic, scale conversion, the special values
 * and the trip through a dictionary. Numbers compare by the time they stand for and not by how
 * they are written, and results that cannot be held exactly are reduced, rounded or turned into an
 * infinity, in that order of preference. Many cases sit close to the 64-bit limit, where
 * intermediate products need more bits than the operands have.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Platform/MediaCore/Time.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

constexpr SInt64 kMaxValue = std::numeric_limits<SInt64>::max();
// Indefinite is a valid time that is not a number; it sorts above the largest number and below
// positive infinity.
constexpr OrbTime kIndefinite{.flags = OrbTime::kValid | OrbTime::kIndefinite};

OrbTime T(SInt64 value, SInt32 timescale) {
    return OrbTime::Make(value, timescale);
}

TEST(OrbTime, OrdersInfinitiesAroundNumbersAndInvalidLast) {
    const OrbTime ascending[] = {kOrbTimeNegativeInfinity, T(-kMaxValue, 1), T(-1, 90000),    kOrbTimeZero,
                                 T(1, 1000000000),         T(1, 90000),      T(kMaxValue, 1), kIndefinite,
                                 kOrbTimePositiveInfinity, kOrbTimeInvalid};
    // The list is strictly ascending, so comparing the positions gives the expected answer for
    // every pair, in both directions and for each value against itself.
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j) << i << " against " << j;
        }
    }
    // The value and timescale differ, but both are half a second.
    EXPECT_EQ(T(1, 2), T(45000, 90000));
    EXPECT_EQ((OrbTime{.timescale = 0, .flags = OrbTime::kValid}), kOrbTimeInvalid);  // no timescale
}

TEST(OrbTime, ComparesExactlyWherePlainProductsWouldOverflow) {
    // 2^62 / 3 and (2^62 + 1) / 3 differ by a third of a second; the cross products pass 64 bits.
    EXPECT_LT(T(SInt64{1} << 62, 3), T((SInt64{1} << 62) + 1, 3));
    // The two times are about 194 nanoseconds apart near 9.2 billion seconds. Doubles of that size
    // are almost 2 microseconds apart, so comparing seconds as doubles would not be reliable.
    EXPECT_LT(T(kMaxValue - 1, 1000000000), T(kMaxValue / 1000 + 1, 1000000));
}

TEST(OrbTime, AddsInTheCommonTimescaleAndExactlyIn128Bits) {
    // In the second case the common timescale is 7056000, which is 147 times 48000 and 160 times
    // 44100, so the sum is 147 + 160 = 307. A sum that fits keeps the common timescale, as 0/3
    // does. One that does not fit is reduced fully: the last case comes to 2^64 - 4 quarters,
    // which would fit at timescale 2 but is expected at timescale 1.
    const struct {
        OrbTime a, b, sum;
        SInt32 timescale;
    } cases[] = {
        {T(3003, 90000), T(1, 25), T(6603, 90000), 90000},
        {T(1, 48000), T(1, 44100), T(1 * 147 + 1 * 160, 7056000), 7056000},
        {T(-5, 3), T(5, 3), T(0, 3), 3},
        // The intermediate products pass 64 bits, the sum does not.
        {T(kMaxValue, 2), T(-kMaxValue, 3), T(kMaxValue, 6), 6},
        // The sum passes 64 bits at the common timescale, but not at a coarser one.
        {T(kMaxValue, 6), T(kMaxValue, 3), T(kMaxValue, 2), 2},
        {T(kMaxValue - 1, 4), T(kMaxValue - 1, 4), T((SInt64{1} << 62) - 1, 1), 1},
    };
    for (const auto& c : cases) {
        const OrbTime sum = c.a + c.b;
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(sum.timescale, c.timescale);
        // Taking one operand away again must give back the other, which holds only if nothing was
        // rounded.
        EXPECT_EQ(c.sum - c.b, c.a);
    }
}

TEST(OrbTime, SumsWhoseCommonTimescalePasses32BitsRoundToTheFinerOfNanosecondsAndTheOperands) {
    // lcm(90000, 1000000007) passes 31 bits.
    const OrbTime sum = T(1, 90000) + T(1, 1000000007);
    EXPECT_EQ(sum.timescale, 1000000007);
    EXPECT_EQ(sum.value, 11112);  // 11111.11... + 1, rounded half away from zero

    // The common timescale would be 65537 * 65539 = 4295229443, past the 32-bit signed range. Both
    // operands are coarser than nanoseconds, so nanoseconds are used.
    const OrbTime nanoseconds = T(1, 65537) + T(1, 65539);
    EXPECT_EQ(nanoseconds.timescale, 1000000000);
    EXPECT_EQ(nanoseconds.value, 30517);  // 30516.65 nanoseconds
    EXPECT_TRUE(nanoseconds.IsNumeric());
}

TEST(OrbTime, OverflowBecomesAnInfinityAndInfinitiesAndInvalidPropagate) {
    EXPECT_EQ(T(kMaxValue, 1) + T(1, 1), kOrbTimePositiveInfinity);
    // One less than -kMaxValue is still a 64-bit number, so the case subtracts 2 to leave the
    // range.
    EXPECT_EQ(T(-kMaxValue, 1) - T(2, 1), kOrbTimeNegativeInfinity);
    EXPECT_EQ(T(kMaxValue, 1) * 2, kOrbTimePositiveInfinity);

    // An infinity absorbs a number, but opposite infinities have no sum and give invalid. Invalid
    // wins over an infinity.
    const struct {
        OrbTime a, b, sum;
    } cases[] = {
        {kOrbTimePositiveInfinity, T(-5, 1), kOrbTimePositiveInfinity},
        {kOrbTimeNegativeInfinity, kOrbTimeNegativeInfinity, kOrbTimeNegativeInfinity},
        {kOrbTimePositiveInfinity, kOrbTimeNegativeInfinity, kOrbTimeInvalid},
        {kIndefinite, T(1, 1), kIndefinite},
        {kOrbTimeInvalid, kOrbTimePositiveInfinity, kOrbTimeInvalid},
        {T(1, 1), kOrbTimeInvalid, kOrbTimeInvalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a + c.b, c.sum);
        // Times with different flags can compare equal, as a valid flag with timescale 0 does with
        // invalid above, so the flags are checked separately.
        EXPECT_EQ((c.a + c.b).flags, c.sum.flags);
    }
    EXPECT_EQ(-kOrbTimePositiveInfinity, kOrbTimeNegativeInfinity);
}

TEST(OrbTime, ConvertsScaleWithEachRoundingMethod) {
    // At timescale 10, 15/100 becomes 1.5 and goes to 2, and -15/100 goes to -2, so halves move
    // away from zero on both sides. Rounding away from zero lifts 1.1 to 2 but leaves the exact
    // 10/100 at 1.
    const struct {
        OrbTime time;
        Rounding rounding;
        SInt64 value;  // at timescale 10
    } cases[] = {
        {T(15, 100), Rounding::HalfAwayFromZero, 2}, {T(-15, 100), Rounding::HalfAwayFromZero, -2},
        {T(14, 100), Rounding::HalfAwayFromZero, 1}, {T(19, 100), Rounding::TowardZero, 1},
        {T(-19, 100), Rounding::TowardZero, -1},     {T(11, 100), Rounding::AwayFromZero, 2},
        {T(-11, 100), Rounding::AwayFromZero, -2},   {T(10, 100), Rounding::AwayFromZero, 1},
    };
    for (const auto& c : cases) {
        const OrbTime converted = c.time.ConvertScale(10, c.rounding);
        EXPECT_EQ(converted.value, c.value) << c.time.value << " with " << static_cast<int>(c.rounding);
        EXPECT_EQ(converted.timescale, 10);
    }
    EXPECT_EQ(T(kMaxValue, 1).ConvertScale(90000), kOrbTimePositiveInfinity);
    EXPECT_EQ(kOrbTimeNegativeInfinity.ConvertScale(90000), kOrbTimeNegativeInfinity);
    // A target timescale of zero gives an invalid time, whatever the source.
    EXPECT_EQ(T(1, 1).ConvertScale(0), kOrbTimeInvalid);
}

TEST(OrbTime, UsableNumbersAreValidWithoutInfinityOrIndefinite) {
    EXPECT_TRUE(T(0, 1).IsNumeric());
    for (const OrbTime& time : {kOrbTimeInvalid, kOrbTimePositiveInfinity, kOrbTimeNegativeInfinity, kIndefinite}) {
        EXPECT_FALSE(time.IsNumeric());
    }
    EXPECT_FALSE(T(1, 0).IsValid());
    EXPECT_DOUBLE_EQ(T(3003, 30000).GetSeconds(), 0.1001);
    EXPECT_TRUE(std::isnan(kOrbTimeInvalid.GetSeconds()));
    EXPECT_EQ(kOrbTimeNegativeInfinity.GetSeconds(), -std::numeric_limits<double>::infinity());
}

TEST(OrbTime, SurvivesADictionary) {
    for (const OrbTime& time : {T(-3003, 30000), kOrbTimePositiveInfinity, kIndefinite}) {
        const OrbTime back = OrbTime::MakeFromDictionary(time.CopyAsDictionary().Get());
        EXPECT_EQ(back, time);
        // Equality would not show a lost flag in every case, so the flags must survive as well.
        EXPECT_EQ(back.flags, time.flags);
    }
    // A missing dictionary and one without the expected entries both give a time with no flags
    // set, which is invalid.
    EXPECT_EQ(OrbTime::MakeFromDictionary(nullptr).flags, 0u);
    EXPECT_EQ(OrbTime::MakeFromDictionary(Dictionary::Create().Get()).flags, 0u);
}

}  // namespace
}  // namespace Cairn
