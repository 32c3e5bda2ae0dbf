#include <cstdio>
#include <string>

#include "Bundle/Units/Demux/MPEG2/TimecodeSource.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::TimecodeSource;

constexpr SInt32 k2997 = 4, k50 = 6, k5994 = 7;  // frame_rate_code

VantaTSDemuxerHDV1PackDataStruct Pack(HDVTime time, bool timecodeValid = true) {
    VantaTSDemuxerHDV1PackDataStruct pack;
    pack.timecodeValid = timecodeValid ? 1 : 0;
    pack.timecode = time;
    return pack;
}

CairnAsyncSMPTETimeStamp Chunk(UInt32 frameCount) {
    return {.frameCount = frameCount, .tolerance = 2, .dropFrame = 1};
}

std::string Shown(const HDVTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d:%02d", time.hours, time.minutes, time.seconds, time.frames);
    return text;
}

// The pack waits for the next I picture, which alone takes it. Its timecode then stands for the P pictures after it,
// which take no time stamp of the device, until the next I picture.
TEST(TimecodeSource, AnHDV1PackGoesToTheNextIPictureAndHoldsOffTheDevicesCountUntilTheOneAfter) {
    TimecodeSource source;
    source.TakeChunk(Chunk(100));
    source.TakeHDV1Pack(Pack({.frames = 3, .seconds = 2}));

    const TimecodeSource::Taken p = source.TakeFor({.isIPicture = false, .frameRateCode = k2997});
    EXPECT_FALSE(p.hdv1Pack.has_value());
    EXPECT_EQ(p.chunk.has_value() ? p.chunk->frameCount : 0u, 100u);  // no pack in use yet

    const TimecodeSource::Taken i = source.TakeFor({.isIPicture = true, .frameRateCode = k2997});
    ASSERT_TRUE(i.hdv1Pack.has_value());
    EXPECT_EQ(Shown(i.hdv1Pack->timecode), "00:00:02:03");  // at 29.97 the pack counts pictures as it is
    EXPECT_FALSE(i.chunk.has_value());
    EXPECT_EQ(i.dropFrame, 0);

    source.TakeChunk(Chunk(110));
    const TimecodeSource::Taken later = source.TakeFor({.isIPicture = false, .frameRateCode = k2997});
    EXPECT_FALSE(later.hdv1Pack || later.chunk || later.dropFrame);

    // The next I picture without a pack of its own ends the pack's use and takes the device's count.
    const TimecodeSource::Taken next = source.TakeFor({.isIPicture = true, .frameRateCode = k2997});
    EXPECT_FALSE(next.hdv1Pack.has_value());
    ASSERT_TRUE(next.chunk.has_value());
    EXPECT_EQ(next.chunk->frameCount, 110u);
    EXPECT_EQ(next.dropFrame, 1);
    EXPECT_EQ(source.TakeFor({.isIPicture = false, .frameRateCode = k2997}).chunk.has_value(), true);
}

// A pack without a timecode still goes with its I picture, which takes its time from the device, or from nothing.
// A fault forgets a pack that no picture took.
TEST(TimecodeSource, APackWithoutTimecodeOrAFaultLeavesTheDevicesCountInCharge) {
    TimecodeSource source;
    source.TakeHDV1Pack(Pack({}, false));
    source.TakeChunk(Chunk(7));
    const TimecodeSource::Taken i = source.TakeFor({.isIPicture = true, .frameRateCode = k2997});
    EXPECT_TRUE(i.hdv1Pack.has_value());
    ASSERT_TRUE(i.chunk.has_value());
    EXPECT_EQ(i.chunk->frameCount, 7u);
    EXPECT_EQ(source.TakeFor({.isIPicture = false, .frameRateCode = k2997}).chunk.has_value(), true);

    source.TakeChunk(std::nullopt);
    const TimecodeSource::Taken without = source.TakeFor({.isIPicture = true, .frameRateCode = k2997});
    EXPECT_FALSE(without.hdv1Pack || without.chunk || without.dropFrame);

    source.TakeHDV1Pack(Pack({.seconds = 1}));
    source.Forget();
    EXPECT_FALSE(source.TakeFor({.isIPicture = true, .frameRateCode = k2997}).hdv1Pack.has_value());
}

// At 50 and 59.94 pictures a second the pack counts pairs, and the second of a pair is one picture on. At 59.94 with
// drop frame the pairs drop four pictures a minute, as drop frame at 59.94 does, or none where the property says not
// to count drop frame, and the pack then tells no drop frame.
TEST(TimecodeSource, AtFiftyAndSixtyThePacksCountOfPairsBecomesACountOfPictures) {
    const struct {
        SInt32 frameRateCode;
        HDVTime time;
        bool dropFrame, second, useDropFrameTimecode;
        const char* shown;
        UInt8 dropFrameTaken;
    } cases[] = {
        {k50, {.frames = 12, .seconds = 5}, false, false, false, "00:00:05:24", 0},
        {k50, {.frames = 12, .seconds = 5}, false, true, false, "00:00:05:25", 0},
        {k5994, {.frames = 29, .seconds = 59}, false, true, false, "00:00:59:59", 0},
        {k5994, {.frames = 2, .minutes = 1}, true, false, false, "00:01:00:00", 0},
        {k5994, {.frames = 2, .minutes = 1}, true, true, false, "00:01:00:01", 0},
        {k5994, {.frames = 2, .minutes = 1}, true, false, true, "00:01:00:04", 1},
        {k2997, {.frames = 12, .seconds = 5}, false, true, false, "00:00:05:12", 0},
    };
    for (const auto& c : cases) {
        VantaTSDemuxerHDV1PackDataStruct pack = Pack(c.time);
        pack.dropFrame = c.dropFrame ? 1 : 0;
        (c.frameRateCode == k50 ? pack.isSecondOfPairAt50 : pack.isSecondOfPairAt60) = c.second ? 1 : 0;
        TimecodeSource source;
        source.TakeHDV1Pack(pack);
        const TimecodeSource::Taken taken = source.TakeFor(
            {.isIPicture = true, .frameRateCode = c.frameRateCode, .useDropFrameTimecode = c.useDropFrameTimecode});
        SCOPED_TRACE(testing::Message() << "frame_rate_code " << c.frameRateCode << ", " << Shown(c.time)
                                        << (c.dropFrame ? " drop" : "") << (c.second ? ", second" : ""));
        ASSERT_TRUE(taken.hdv1Pack.has_value());
        EXPECT_EQ(Shown(taken.hdv1Pack->timecode), c.shown);
        EXPECT_EQ(taken.hdv1Pack->dropFrame, c.dropFrameTaken);
        EXPECT_EQ(taken.dropFrame, c.dropFrameTaken);
    }
}

}  // namespace
}  // namespace Cairn::Testing
