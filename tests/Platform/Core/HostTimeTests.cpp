/*
 * Tests waiting and time keeping, mostly against a ManualHostClock that moves only when the test
 * advances it. While such a clock exists, GetHostTime and the timed waits of HostEvent follow it,
 * so a one-second timeout needs no real second.
 */
#include "Platform/Core/HostTime.h"

#include <gtest/gtest.h>

#include <future>

namespace Cairn {
namespace {

TEST(HostEvent, SignalsBeforeAWaitCountAsOne) {
    HostEvent event;
    event.Signal();
    event.Signal();
    // The deadline 0 has already passed, so this asks for a pending signal without blocking. The
    // first call uses the signal up and the second finds none.
    EXPECT_TRUE(event.WaitUntil(0));
    EXPECT_FALSE(event.WaitUntil(0));
}

TEST(HostEvent, WaitFollowsAManualClockAndASignalFromAnotherThread) {
    ManualHostClock clock;
    HostEvent event;
    std::future<bool> timed = std::async(std::launch::async, [&] { return event.WaitFor(kNanosecondsPerSecond); });
    // The other thread may work out its deadline after some of these steps, so one jump of a
    // second could come too early. Stepping on until the wait ends works whenever it starts.
    while (timed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        clock.Advance(100 * kNanosecondsPerMillisecond);
    }
    EXPECT_FALSE(timed.get());

    std::future<bool> signalled = std::async(std::launch::async, [&] { return event.WaitFor(kHostTimeNever); });
    event.Signal();
    EXPECT_TRUE(signalled.get());  // a wait for ever does not wrap into one that is over at once
}

TEST(HostTime, TimeAfterSaturates) {
    ManualHostClock clock;
    const UInt64 now = GetHostTime();
    EXPECT_EQ(HostTimeAfter(5), now + 5);
    EXPECT_EQ(HostTimeAfter(kHostTimeNever - now - 1), kHostTimeNever - 1);
    EXPECT_EQ(HostTimeAfter(kHostTimeNever - now), kHostTimeNever);
    EXPECT_EQ(HostTimeAfter(kHostTimeNever), kHostTimeNever);
}

TEST(HostTime, NeverGoesBackWhenAManualClockEnds) {
    UInt64 manualTime = 0;
    {
        ManualHostClock clock;
        clock.Advance(3600 * kNanosecondsPerSecond);
        manualTime = GetHostTime();
    }
    // The manual clock ran an hour ahead, and that hour must still be counted once it is gone.
    EXPECT_GE(GetHostTime(), manualTime);
}

}  // namespace
}  // namespace Cairn
