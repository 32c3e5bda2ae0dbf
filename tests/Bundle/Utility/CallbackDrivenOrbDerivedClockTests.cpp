/*
 * Drives clocks with pairs of an event time and a host time, and checks the time and rate they
 * derive from them. A clock has no numeric time until its first event and runs at rate 1 until its
 * window is full. From then on the rate follows the events, until a break in their times resets it
 * to 1. Tests that need exact host times hold a ManualHostClock and advance it by hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Bundle/Utility/KEL_CallbackDrivenOrbDerivedClock.h"
#include "Platform/Core/HostTime.h"
#include "Support/Expect.h"

namespace KEL::CallbackDrivenOrbDerivedClock {
namespace {

using namespace Cairn;

// The length of one frame, 1001/30000 s, rounded to whole nanoseconds.
constexpr UInt64 kFrameNanos = 33'366'667;

Ref<OrbClock> MakeClock(UInt32 window, UInt32 smoothing, const void* identity = nullptr) {
    OrbClock* clock = nullptr;
    EXPECT_EQ(Create(nullptr, "test", identity, OrbTime::Make(1, 10), window, smoothing, &clock), kNoErr);
    return Adopt(clock);
}

OrbTime FrameTime(SInt64 frame) {
    return OrbTime::Make(frame * 1001, 30000);
}

TEST(CallbackDrivenOrbDerivedClock, MeasuresItsRateOnlyOnceTheWindowIsFull) {
    const Ref<OrbClock> clock = MakeClock(60, 1);
    EXPECT_FALSE(clock->GetTime().IsNumeric());
    EXPECT_EQ(clock->GetAnchor().rate, 1.0);

    // Events come 0.1% slower than their times say.
    const UInt64 start = GetHostTime();
    // Returns nothing, as ASSERT_EQ demands of the function it is used in.
    const auto post = [&](SInt64 n) {
        ASSERT_EQ(PostTimingEvent(FrameTime(n), start + UInt64(n) * kFrameNanos * 1001 / 1000, false, clock.Get()),
                  kNoErr);
    };
    // 61 events span 60 intervals, which fills the window; the rate changes with the event after
    // that.
    for (SInt64 n = 0; n < 61; ++n) post(n);
    EXPECT_EQ(clock->GetAnchor().rate, 1.0);
    post(61);
    // The tolerance is a hundredth of the 0.001 by which the expected rate differs from 1, so an
    // unchanged rate fails.
    EXPECT_NEAR(clock->GetAnchor().rate, 1 / 1.001, 1e-5);
}

TEST(CallbackDrivenOrbDerivedClock, GoesOnFromWhereItStoodWhenEventsStepBackOrAreForcedTo) {
    ManualHostClock manual;
    const struct {
        const char* name;
        // The last regular event is frame 2, so 2 repeats it, 0 goes back, and 3 would be an
        // ordinary step but for the force flag.
        SInt64 nextFrame;
        bool force;
    } cases[] = {{"a repeated time", 2, false}, {"an earlier time", 0, false}, {"a forced resync", 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<OrbClock> clock = MakeClock(1, 1);
        for (SInt64 n = 0; n < 3; ++n) {
            PostTimingEvent(FrameTime(n), GetHostTime(), false, clock.Get());
            manual.Advance(kFrameNanos / 2);  // the clock runs twice as fast as the host
        }
        const OrbTime before = clock->GetTime();
        PostTimingEvent(FrameTime(c.nextFrame), GetHostTime(), c.force, clock.Get());
        const OrbTime after = clock->GetTime();
        // The host time stands still between the two reads, so the later one may exceed the
        // earlier by no more than a tiny step; jumping to the posted time of frame 0 or 2 would
        // show here.
        EXPECT_GT(after, before);
        EXPECT_LT((after - before).GetSeconds(), 0.001);
        EXPECT_EQ(clock->GetAnchor().rate, 1.0);
    }
}

TEST(CallbackDrivenOrbDerivedClock, KeepsItsRateWhenTheHostTimeDoesNotMove) {
    ManualHostClock manual;
    const Ref<OrbClock> clock = MakeClock(1, 1);
    for (SInt64 n = 0; n < 3; ++n) {
        PostTimingEvent(FrameTime(n), GetHostTime(), false, clock.Get());
        // Two frame lengths of host time for each frame of event time give the rate 0.5.
        manual.Advance(kFrameNanos * 2);
    }
    PostTimingEvent(FrameTime(3), GetHostTime(), false, clock.Get());
    EXPECT_NEAR(clock->GetAnchor().rate, 0.5, 1e-6);
    // A time that moves on at a host time that does not is no break, and measures nothing.
    PostTimingEvent(FrameTime(4), GetHostTime(), false, clock.Get());
    EXPECT_NEAR(clock->GetAnchor().rate, 0.5, 1e-6);
    EXPECT_TRUE(clock->GetTime().IsNumeric());
}

TEST(CallbackDrivenOrbDerivedClock, TwoReadsAtOneInstantAreOneUnitApart) {
    ManualHostClock manual;
    const Ref<OrbClock> clock = MakeClock(60, 0);
    PostTimingEvent(FrameTime(5), GetHostTime(), false, clock.Get());
    const OrbTime first = clock->GetTime();
    EXPECT_EQ(first, FrameTime(5));
    // Reads strictly increase: the second moves on by one unit of the event's timescale, although
    // no host time has passed.
    EXPECT_EQ(clock->GetTime(), first + OrbTime::Make(1, 30000));
}

TEST(CallbackDrivenOrbDerivedClock, ClocksOfOneIdentityRunTogetherUntilOneIsInvalidated) {
    // Just the address counts; the value is not used.
    int identity = 0;
    const Ref<OrbClock> one = MakeClock(60, 0, &identity);
    const Ref<OrbClock> other = MakeClock(60, 0, &identity);
    EXPECT_FALSE(one->MightDrift(*other));
    EXPECT_TRUE(one->MightDrift(OrbClock::GetHostTimeClock()));
    EXPECT_EQ(Invalidate(other.Get()), kNoErr);
    EXPECT_TRUE(one->MightDrift(*other));
}

TEST(CallbackDrivenOrbDerivedClock, RefusesWhatItDidNotMake) {
    EXPECT_EQ(PostTimingEvent(FrameTime(0), 0, false, &OrbClock::GetHostTimeClock()), kErr_Param);
    EXPECT_EQ(Invalidate(nullptr), kErr_Param);
    EXPECT_EQ(Create(nullptr, "test", nullptr, OrbTime::Make(1, 10), 60, 0, nullptr), kErr_Param);
}

// A read that meets a publication half done tries again instead of finding nothing.
TEST(CallbackDrivenOrbDerivedClock, EveryReadAfterTheFirstEventFindsATime) {
    const Ref<OrbClock> clock = MakeClock(4, 0);
    // Posted before the thread starts, because a clock without any event has no numeric time and
    // would be counted as a failed read.
    PostTimingEvent(FrameTime(0), GetHostTime(), false, clock.Get());
    std::atomic<bool> done = false;
    std::thread poster([&] {
        for (SInt64 n = 1; n < 20000; ++n) PostTimingEvent(FrameTime(n), GetHostTime(), false, clock.Get());
        done = true;
    });
    int invalid = 0;
    while (!done) invalid += !clock->GetTime().IsNumeric();
    poster.join();
    EXPECT_EQ(invalid, 0);
}

}  // namespace
}  // namespace KEL::CallbackDrivenOrbDerivedClock
