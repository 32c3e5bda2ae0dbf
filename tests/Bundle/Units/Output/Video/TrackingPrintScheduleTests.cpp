#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/TrackingPrintSchedule.h"

namespace KEL::Unit::Output::Video {
namespace {

constexpr UInt64 kStart = 5'000'000'000;  // host nanoseconds

TEST(TrackingPrintSchedule, IsDueEveryIntervalFromStartOnTheGridItStartedOn) {
    TrackingPrintSchedule schedule(250'000);  // a quarter of a second
    EXPECT_FALSE(schedule.IsOn()) << "before Start";
    schedule.Start(kStart);
    ASSERT_TRUE(schedule.IsOn());
    EXPECT_FALSE(schedule.TakeDue(kStart));
    EXPECT_FALSE(schedule.TakeDue(kStart + 249'999'999));
    EXPECT_TRUE(schedule.TakeDue(kStart + 250'000'000));
    EXPECT_FALSE(schedule.TakeDue(kStart + 250'000'000));

    // Late by a second: the next line stays on the grid, not an interval after the late one.
    EXPECT_TRUE(schedule.TakeDue(kStart + 1'500'000'000));
    EXPECT_TRUE(schedule.TakeDue(kStart + 750'000'000));
    EXPECT_FALSE(schedule.TakeDue(kStart + 999'999'999));
}

TEST(TrackingPrintSchedule, AnIntervalOf0IsNeverOn) {
    TrackingPrintSchedule schedule;
    schedule.Start(kStart);
    EXPECT_FALSE(schedule.IsOn());
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
