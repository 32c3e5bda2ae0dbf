#include "Bundle/Utility/SleepWakeMonitor.h"

#include <gtest/gtest.h>

#include <string>

namespace KEL {
namespace {

// Plays a script on a started monitor: 's' the machine goes to sleep, 'w' it wakes, 'T' and 'F' a source asks and
// expects that answer. Answers what the source was told, in the same letters.
std::string Play(SleepWakeMonitor& monitor, std::string_view script) {
    std::string answers;
    for (const char step : script) {
        if (step == 's') PostPowerNotice(PowerNotice::SystemWillSleep);
        if (step == 'w') PostPowerNotice(PowerNotice::SystemHasPoweredOn);
        if (step == 'T' || step == 'F') answers += monitor.SleepWakeCycleInProgress() ? 'T' : 'F';
    }
    return answers;
}

std::string Expected(std::string_view script) {
    std::string answers;
    for (const char step : script) {
        if (step == 'T' || step == 'F') answers += step;
    }
    return answers;
}

TEST(SleepWakeMonitor, SourceHearsOfEachSleepAndWakeOnce) {
    const struct {
        const char* what;
        const char* script;
    } cases[] = {
        {"no power event", "FF"},
        {"a sleep and its wake", "swTTF"},
        {"a wake that comes while the source waits", "sTTTwTFF"},
        {"two sleeps before the source asks", "swswTTTTF"},
    };
    for (const auto& c : cases) {
        SleepWakeMonitor monitor;
        monitor.Start();
        EXPECT_EQ(Play(monitor, c.script), Expected(c.script)) << c.what;
    }
}

TEST(SleepWakeMonitor, OnlyAStartedMonitorAnswersAndEarlierSleepsDoNotCount) {
    SleepWakeMonitor monitor;
    EXPECT_EQ(Play(monitor, "swF"), "F");
    EXPECT_EQ(monitor.Stop(), kNoErr);

    PostPowerNotice(PowerNotice::SystemWillSleep);
    monitor.Start();
    monitor.Start();  // while started, changes nothing
    EXPECT_EQ(Play(monitor, "FwTF"), "FTF");

    PostPowerNotice(PowerNotice::SystemWillSleep);
    EXPECT_EQ(monitor.Stop(), kNoErr);
    EXPECT_EQ(Play(monitor, "wF"), "F");
}

std::atomic<SInt64> sTimeAsleep = 0;

TEST(SleepWakeMonitor, SleepIsNoticedWhenTheTimeSinceBootGainsOnTheMonotonicClock) {
    SetTimeAsleepSource([] { return sTimeAsleep.load(); });
    SleepWakeMonitor monitor;
    monitor.Start();

    constexpr SInt64 kMillisecond = 1'000'000;
    sTimeAsleep += 200 * kMillisecond;  // too short to be a sleep
    EXPECT_EQ(Play(monitor, "F"), "F");
    sTimeAsleep += 100 * kMillisecond;  // 300 ms since the last noticed sleep
    EXPECT_EQ(Play(monitor, "TTF"), "TTF");
    sTimeAsleep += 5000 * kMillisecond;
    const PowerNoticeCounts before = GetPowerNoticeCounts();
    EXPECT_EQ(before.sleeps, before.wakes);
    EXPECT_EQ(Play(monitor, "TTF"), "TTF");

    SetTimeAsleepSource(nullptr);
    EXPECT_EQ(Play(monitor, "F"), "F");
}

}  // namespace
}  // namespace KEL
