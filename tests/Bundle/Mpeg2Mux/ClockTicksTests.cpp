/*
 * Checks that times counted on different clocks cannot be mixed by accident, and that explicit
 * conversions between them give the right numbers. The first part is settled by static assertions,
 * so a break there stops the build; the tests cover ratios, rounding and the split of a time into
 * a program clock reference.
 */
#include <concepts>
#include <type_traits>

#include <gtest/gtest.h>

#include "Bundle/Mpeg2Mux/Multiplexer.h"

namespace KEL {
namespace {

// A missing operator makes the concept false instead of an error, which lets its absence be
// asserted.
template <typename A, typename B>
concept Addable = requires(A a, B b) {
    a + b;
};
template <typename A, typename B>
concept Comparable = requires(A a, B b) {
    a < b;
};

// A 54 MHz value cannot stand where 27 MHz is meant, nor be added to or compared with it.
static_assert(!std::is_convertible_v<Ticks54MHz, Ticks27MHz>);
static_assert(!std::is_convertible_v<Ticks27MHz, Ticks54MHz>);
static_assert(!std::is_convertible_v<Ticks27MHz, SInt64>);
static_assert(!Addable<Ticks27MHz, Ticks54MHz> && Addable<Ticks27MHz, Ticks27MHz>);
static_assert(!Comparable<Ticks27MHz, Ticks54MHz>);
static_assert(std::totally_ordered<Ticks27MHz>);

TEST(ClockTicks, ConvertsBetweenClocksAtTheirRatios) {
    constexpr Ticks27MHz kFrame2997 = 900'900;
    EXPECT_EQ(In54MHz(kFrame2997), Ticks54MHz(1'801'800));
    // 1323 MHz is 49 times 27 MHz, and 900,900 × 49 = 44,144,100.
    EXPECT_EQ(In1323MHz(kFrame2997), 44'144'100);
    EXPECT_EQ(In2646MHz(kFrame2997), In2646MHz(In54MHz(kFrame2997)));
    EXPECT_EQ(In90kHzDroppingRest(kFrame2997), 3003);
    // Seven half frames are three and a half frames.
    EXPECT_EQ(HalfFrames(7, kFrame2997), Ticks54MHz(7 * 900'900));
    // Halving rounds towards zero, so -7 gives -3 and not -4.
    EXPECT_EQ(In27MHzDroppingHalves(Ticks54MHz(7)), Ticks27MHz(3));
    EXPECT_EQ(In27MHzDroppingHalves(Ticks54MHz(-7)), Ticks27MHz(-3));
}

TEST(ClockTicks, TheProgramClockOfATimeWrapsItsBaseAndKeepsItsExtension) {
    const struct {
        Ticks27MHz time;
        Ticks90kHz base;
        SInt32 extension;
    } cases[] = {
        {0, 0, 0},
        {299, 0, 299},
        {300, 1, 0},
        {kClockBaseWrap * 300 - 1, kClockBaseWrap - 1, 299},
        {kClockBaseWrap * 300 + 301, 1, 1},
    };
    // A time is base × 300 + extension. At 301 ticks past the wrap the base starts over at 1, and
    // the extension is 1 as it would be without the wrap.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.count());
        const Program_Clock_Reference clock = ProgramClockAt(c.time);
        EXPECT_EQ(clock.base, c.base);
        EXPECT_EQ(clock.extension, c.extension);
        EXPECT_EQ(clock.subCount, 0);
    }
}

}  // namespace
}  // namespace KEL
