#include "Bundle/Units/Helpers/FileWriters/MediaTimeScale.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::MediaTimeScale;
using KEL::Unit::Helpers::VideoTimeScaleMode;

// A frame of `duration` units of `timescale`, decoded at `dts` and shown at `pts`.
OrbSampleTimingInfo Timing(SInt64 duration, SInt64 pts, SInt64 dts, SInt32 timescale) {
    return {OrbTime::Make(duration, timescale), OrbTime::Make(pts, timescale), OrbTime::Make(dts, timescale)};
}

TEST(MediaTimeScale, TheLegacyGridHasAHundredUnitsAFrameAndFilmAHundredAndTwentyFive) {
    const MediaTimeScale legacy(VideoTimeScaleMode::NLELegacy);
    const struct {
        SInt64 duration;
        SInt32 timescale;
        SInt32 mediaTimeScale;
        SInt32 sampleDuration;
    } cases[] = {
        {1001, 30000, 2997, 100}, {3600, 90000, 2500, 100}, {1001, 24000, 2997, 125},
        {1001, 60000, 5994, 100}, {1, 24, 2400, 100},
    };
    for (const auto& c : cases) {
        const MediaTimeScale::Choice choice = legacy.ChooseFromFirstSample(Timing(c.duration, 0, 0, c.timescale));
        EXPECT_EQ(choice.timeScale, c.mediaTimeScale) << c.duration << "/" << c.timescale;
        EXPECT_EQ(choice.sampleDuration, c.sampleDuration) << c.duration << "/" << c.timescale;
    }
}

TEST(MediaTimeScale, TheStreamModeKeepsTheStreamsScaleAndTimes) {
    const MediaTimeScale stream(VideoTimeScaleMode::Stream);
    const OrbSampleTimingInfo first = Timing(1001, 3003, 0, 30000);
    const MediaTimeScale::Choice choice = stream.ChooseFromFirstSample(first);
    EXPECT_EQ(choice.timeScale, 30000);
    EXPECT_EQ(choice.sampleDuration, 1001);

    OrbSampleTimingInfo later = Timing(1001, 7000, 4004, 30000);
    stream.adjustPTSAndDTS(later, 4, 0, 0, choice.sampleDuration);
    EXPECT_EQ(later.decodeTimeStamp.value, 4004);
    EXPECT_EQ(later.presentationTimeStamp.value, 7000);
    EXPECT_EQ(stream.touchupVideoMediaTimeValue(149, 100), 149);
    EXPECT_EQ(stream.StartRun(OrbTime::Make(4004, 30000), 4, 30000).firstDecodeTime, 4004);
}

// Decode times that wander by a unit, and display offsets of whole frames, land on the grid of the run.
TEST(MediaTimeScale, TheLegacyGridPlacesEachFrameByItsIndexAndKeepsItsDisplayOffsetInFrames) {
    const MediaTimeScale legacy(VideoTimeScaleMode::NLELegacy);
    const OrbSampleTimingInfo first = Timing(1001, 3003, 1001, 30000);
    const MediaTimeScale::Choice choice = legacy.ChooseFromFirstSample(first);
    const auto run = legacy.StartRun(first.decodeTimeStamp, 0, choice.timeScale);
    EXPECT_EQ(run.firstDecodeTime, 100);  // 1001/30000 s at 2997 units a second

    const struct {
        SInt64 index, dts, pts;
        SInt64 gridDts, gridPts;
    } cases[] = {
        {0, 1001, 3003, 100, 300},  // an I frame shown two frames later
        {1, 2003, 2002, 200, 200},  // a B frame shown as it is decoded, one unit off
        {2, 3002, 6006, 300, 600},  // a P frame three frames ahead
        {3, 4004, 1001, 400, 100},  // shown three frames before its decode time
    };
    for (const auto& c : cases) {
        OrbSampleTimingInfo timing = Timing(1001, c.pts, c.dts, 30000);
        legacy.adjustPTSAndDTS(timing, c.index, run.firstDecodeTime, run.firstSampleIndex, choice.sampleDuration);
        EXPECT_EQ(timing.decodeTimeStamp.value, c.gridDts) << c.index;
        EXPECT_EQ(timing.presentationTimeStamp.value, c.gridPts) << c.index;
    }
}

TEST(MediaTimeScale, TheLegacyGridConformsMediaTimesToTheNearestWholeFrame) {
    const MediaTimeScale legacy(VideoTimeScaleMode::NLELegacy);
    const struct {
        SInt32 time, sampleDuration, conformed;
    } cases[] = {{149, 100, 100}, {150, 100, 200}, {0, 100, 0}, {312, 125, 250}, {313, 125, 375}, {77, 0, 77}};
    for (const auto& c : cases) {
        EXPECT_EQ(legacy.touchupVideoMediaTimeValue(c.time, c.sampleDuration), c.conformed) << c.time;
    }
}

}  // namespace
}  // namespace Cairn::Testing
