/*
 * Feeds pairs of timebase and media times to the tracker and checks the drift it returns: the mean
 * difference over a moving window, less the mean of the first full window. Track supplies the
 * pairs for the arithmetic tests. The printing test runs in child processes, because preferences
 * are set through the environment and the output goes to a stream that only a death test captures
 * here.
 */
#include "Bundle/PublicUtility/TimingTracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Bundle/Utility/Preferences.h"
#include "Platform/Core/HostTime.h"

namespace KEL::Unit {
namespace {

constexpr SInt64 kMillisecond = 1'000'000;

// The drifts reported for these differences between timebase and media, with media time advancing by a frame.
std::vector<SInt64> Track(TimingTracker& tracker, std::initializer_list<SInt64> differences) {
    // Static, so media time keeps moving forward from one call to the next, as it would in a
    // stream. Only the differences affect the drift.
    static SInt64 media = 1000 * kMillisecond;
    std::vector<SInt64> drifts;
    for (const SInt64 difference : differences) {
        media += 33 * kMillisecond;
        drifts.push_back(tracker.ProcessNewTimes(media + difference, media));
    }
    return drifts;
}

using Drifts = std::vector<SInt64>;

TEST(TimingTracker, DriftIsTheMovingMeanLessTheMeanOfTheFirstWindow) {
    TimingTracker tracker(4);
    EXPECT_EQ(Track(tracker, {10 * kMillisecond, 10 * kMillisecond, 10 * kMillisecond, 10 * kMillisecond}),
              Drifts(4, 0));
    EXPECT_EQ(Track(tracker, {10 * kMillisecond}), Drifts{0});  // replaces an equal difference
    EXPECT_EQ(Track(tracker, {14 * kMillisecond, 14 * kMillisecond, 14 * kMillisecond, 14 * kMillisecond}),
              (Drifts{1 * kMillisecond, 2 * kMillisecond, 3 * kMillisecond, 4 * kMillisecond}));
    EXPECT_EQ(Track(tracker, {-2 * kMillisecond}), Drifts{0});  // 14, 14, 14 and -2 average 10 again
}

TEST(TimingTracker, MeansAreRoundedHalfUp) {
    TimingTracker tracker(4);
    EXPECT_EQ(Track(tracker, {1, 2, 2, 2}), Drifts(4, 0));    // a mean of 1.75 rounds to 2
    // The first 2 replaces the 1, so the window sums to 8. The 4 makes it 10, and the last 2
    // replaces another 2. Against the rounded reference of 2 this gives 0, 1 and 1.
    EXPECT_EQ(Track(tracker, {2, 4, 2}), (Drifts{0, 1, 1}));  // means of 2, then 2.5 twice, which rounds to 3
}

TEST(TimingTracker, ResetDiscardsTheReference) {
    TimingTracker tracker(2);
    Track(tracker, {0, 0, 8});
    tracker.Reset();
    // The new reference is 8, and the 10 lifts the mean to 9. Had the old reference of 0 survived,
    // the first drift here would be 8.
    EXPECT_EQ(Track(tracker, {8, 8, 8, 10}), (Drifts{0, 0, 0, 1}));
}

TEST(TimingTracker, EmptyWindowMeasuresNothing) {
    // A window of 0 has no mean to take, so the drift stays 0 whatever comes in.
    TimingTracker tracker(0);
    EXPECT_EQ(Track(tracker, {5, 50, 500}), Drifts(3, 0));
    tracker.Reset();
    EXPECT_EQ(Track(tracker, {5}), Drifts{0});
}

void UsePreferences(const std::string& text) {
    // The process ID in the name keeps test processes that run side by side from using one
    // another's file.
    const auto file = std::filesystem::temp_directory_path() / ("cairn-tracker-" + std::to_string(getpid()) + ".toml");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is read.
    std::ofstream(file) << text;
    setenv("CAIRN_PREFERENCES", file.c_str(), 1);
    KELPreferencesGetIntegerValue("");  // reads the file
    std::filesystem::remove(file);
}

// Times in milliseconds, drifting by 2 ms once the first window is full.
void TrackWhileTheClockAdvances() {
    ManualHostClock clock;
    TimingTracker tracker(2);
    const auto track = [&](SInt64 media) { tracker.ProcessNewTimes((media + 2) * kMillisecond, media * kMillisecond); };
    // Two equal pairs fill the window and set the reference to 0. The later pairs are 2 ms apart,
    // so the mean is 1 ms at media time 300 and 2 ms from 400 on.
    tracker.ProcessNewTimes(100 * kMillisecond, 100 * kMillisecond);
    tracker.ProcessNewTimes(200 * kMillisecond, 200 * kMillisecond);
    track(300);  // not due yet
    clock.Advance(100 * kMillisecond);
    track(400);
    clock.Advance(50 * kMillisecond);
    // Only 50 ms have passed since the last print, so this pair prints nothing. The next 50 ms
    // complete the interval of 100 ms.
    track(500);
    clock.Advance(50 * kMillisecond);
    track(600);
    // EXPECT_EXIT needs the child to end by itself; returning from the statement would count as a
    // failure.
    std::exit(0);
}

TEST(TimingTracker, PrintsTheDriftAtTheIntervalOnceTheWindowIsFull) {
    // In this style the child starts the test program afresh, so preferences already read by this
    // process do not reach it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            UsePreferences(
                "Debug = 1\nTimingTracker.Debug = 1\nTimingTracker.Print_Tracking_Info_USec_Interval = "
                "100000\n");
            TrackWhileTheClockAdvances();
        },
        testing::ExitedWithCode(0),
        ":Reset [0-9]+\n"
        "[^\n]*:PrintWhenDue [0-9]+:  2ms, 60 : 30000, timbase at 402ms, media at 400ms\n"
        "[^\n]*:PrintWhenDue [0-9]+:  2ms, 60 : 30000, timbase at 602ms, media at 600ms\n$");
    // Without the interval preference only the reset is reported. The pattern is anchored at both
    // ends, so one further line would fail it.
    EXPECT_EXIT(
        {
            UsePreferences("Debug = 1\nTimingTracker.Debug = 1\n");
            TrackWhileTheClockAdvances();
        },
        testing::ExitedWithCode(0), "^[^\n]*:Reset [0-9]+\n$");
}

}  // namespace
}  // namespace KEL::Unit
