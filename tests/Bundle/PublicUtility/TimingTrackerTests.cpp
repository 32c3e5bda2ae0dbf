#include "Bundle/PublicUtility/TimingTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace KEL::Unit {
namespace {

constexpr SInt64 kMillisecond = 1'000'000;

// The drifts reported for these differences between timebase and media, with media time advancing by a frame.
std::vector<SInt64> Track(TimingTracker& tracker, std::initializer_list<SInt64> differences) {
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
    EXPECT_EQ(Track(tracker, {2, 4, 2}), (Drifts{0, 1, 1}));  // means of 2, then 2.5 twice, which rounds to 3
}

TEST(TimingTracker, ResetDiscardsTheReference) {
    TimingTracker tracker(2);
    Track(tracker, {0, 0, 8});
    tracker.Reset();
    EXPECT_EQ(Track(tracker, {8, 8, 8, 10}), (Drifts{0, 0, 0, 1}));
}

TEST(TimingTracker, EmptyWindowMeasuresNothing) {
    TimingTracker tracker(0);
    EXPECT_EQ(Track(tracker, {5, 50, 500}), Drifts(3, 0));
    tracker.Reset();
    EXPECT_EQ(Track(tracker, {5}), Drifts{0});
}

}  // namespace
}  // namespace KEL::Unit
