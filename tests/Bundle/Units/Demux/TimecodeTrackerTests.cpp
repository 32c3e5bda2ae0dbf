#include <cstdio>
#include <string>

#include "Bundle/Units/Demux/MPEG2/TimecodeTracker.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::TimecodeTracker;

constexpr SInt64 kTicksPerSecond = 90000;
constexpr SInt64 kPicture2997 = 3003;  // one picture at 29.97, in ticks of 90 kHz
constexpr SInt64 kPicture25 = 3600;

OrbSampleTimingInfo ShownAt(SInt64 pts) {
    return {.presentationTimeStamp = OrbTime::Make(pts, kTicksPerSecond)};
}

// "HH:MM:SS:FF", or "none" when the picture has no timecode.
std::string Shown(const SMPTETime& time) {
    if (!(time.mFlags & kSMPTETimeValid)) return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", time.mHours, time.mMinutes, time.mSeconds, time.mFrames);
    return text;
}

std::string Stamp(TimecodeTracker& tracker, const TimecodeTracker::Sources& sources, SInt64 pts) {
    tracker.Stamp(sources, ShownAt(pts));
    return Shown(tracker.GetOutput());
}

// The pack of an I picture names the first picture of its group in display order, the B picture that leaves after it.
TEST(TimecodeTracker, APackCountsOnByOneInDisplayOrderAcrossTheDroppedNumbers) {
    TimecodeTracker tracker;
    ASSERT_TRUE(tracker.SetUp(29.97, 4, true));
    constexpr SInt64 t = 900'000;
    EXPECT_EQ(Stamp(tracker, {.vaux = HDVTime{.frames = 27, .seconds = 59}, .framesInGroup = 3}, t), "00:00:59:29");
    EXPECT_EQ(Stamp(tracker, {}, t - 2 * kPicture2997), "00:00:59:27");
    EXPECT_EQ(Stamp(tracker, {}, t - kPicture2997), "00:00:59:28");
    EXPECT_EQ(Stamp(tracker, {}, t + 3 * kPicture2997), "00:01:00:04");  // 00 and 01 are not counted
}

TEST(TimecodeTracker, OnlyPicturesWithinElevenOfTheReferenceCountFromIt) {
    TimecodeTracker tracker;
    tracker.SetUp(25, 3, false);
    EXPECT_EQ(Stamp(tracker, {}, 0), "none");  // nothing to count from yet
    EXPECT_EQ(Stamp(tracker, {.hdv1 = HDVTime{.seconds = 10, .minutes = 2, .hours = 1}}, 0), "01:02:10:00");
    EXPECT_EQ(Stamp(tracker, {}, 11 * kPicture25), "01:02:10:11");
    EXPECT_EQ(Stamp(tracker, {}, 12 * kPicture25), "none");
    EXPECT_EQ(Stamp(tracker, {}, -12 * kPicture25), "none");
}

// Packs that stray by a picture from the count keep the count; a pack further off starts a new one.
TEST(TimecodeTracker, APackOnePictureOffTheCountKeepsTheCount) {
    TimecodeTracker tracker;
    tracker.SetUp(25, 3, false);
    EXPECT_EQ(Stamp(tracker, {.vaux = HDVTime{.frames = 5, .seconds = 1}}, 0), "00:00:01:05");
    EXPECT_EQ(Stamp(tracker, {}, kPicture25), "00:00:01:06");
    EXPECT_EQ(Stamp(tracker, {}, 2 * kPicture25), "00:00:01:07");
    EXPECT_EQ(Stamp(tracker, {.vaux = HDVTime{.frames = 9, .seconds = 1}}, 3 * kPicture25), "00:00:01:08");
    EXPECT_EQ(Stamp(tracker, {.vaux = HDVTime{.frames = 20, .seconds = 1}}, 4 * kPicture25), "00:00:01:20");
}

// The device's count of a chunk may stray by its tolerance from the count of the groups; a break forgets the count.
TEST(TimecodeTracker, AChunkCountWithinItsToleranceGivesWayToTheCountOfTheGroups) {
    TimecodeTracker tracker;
    tracker.SetUp(25, 3, false);
    const auto chunk = [](UInt32 count) {
        return TimecodeTracker::Sources::Chunk{.frameCount = count, .tolerance = 2};
    };
    const struct {
        UInt32 count;
        bool discontinuity;
        const char* shown;
    } pictures[] = {{100, false, "00:00:04:00"},
                    {103, false, "00:00:04:01"},
                    {100, false, "00:00:04:02"},
                    {110, false, "00:00:04:10"},
                    {112, true, "00:00:04:12"}};
    SInt64 pts = 0;
    for (const auto& picture : pictures) {
        EXPECT_EQ(
            Stamp(tracker, {.chunk = chunk(picture.count), .framesInGroup = 1, .discontinuity = picture.discontinuity},
                  pts),
            picture.shown)
            << "count " << picture.count;
        pts += kPicture25;
    }
}

// Film in 60i: the pictures run at 23.976, their timecode at 29.97, and each is told its index at its own rate.
TEST(TimecodeTracker, PicturesAtAnotherRateThanTheirTimecodeAreToldTheirOwnIndex) {
    TimecodeTracker tracker;
    ASSERT_TRUE(tracker.SetUp(23.976, 4, false));
    EXPECT_FALSE(tracker.SetUp(23.976, 4, false));
    const std::optional<SInt32> first = tracker.Stamp({.vaux = HDVTime{.seconds = 4}}, ShownAt(0));
    EXPECT_EQ(Shown(tracker.GetOutput()), "00:00:04:00");
    ASSERT_TRUE(first.has_value());
    constexpr SInt64 kFilmPicture = 3754;  // 90000 / 23.976, rounded
    const std::optional<SInt32> fifth = tracker.Stamp({}, ShownAt(4 * kFilmPicture));
    EXPECT_EQ(fifth, *first + 4);
    EXPECT_EQ(Shown(tracker.GetOutput()), "00:00:04:05");  // four film pictures last five of 29.97

    TimecodeTracker sameRate;
    sameRate.SetUp(29.97, 4, false);
    EXPECT_FALSE(sameRate.Stamp({.vaux = HDVTime{.seconds = 4}}, ShownAt(0)).has_value());
}

}  // namespace
}  // namespace Cairn::Testing
