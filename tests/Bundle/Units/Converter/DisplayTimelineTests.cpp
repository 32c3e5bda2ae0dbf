/*
 * Tests how presentation times leave a timeline in display order while frames arrive in decode
 * order. Times are first brought to the output timescale and then submitted; a submission may
 * release one time, and what is left comes out of ReleaseQueued at the flush. GetReleased
 * describes the latest release, so it is read right after it. Host times form a line of their own
 * and leave in the order submitted, whichever picture they are released with.
 */
#include "Bundle/Units/Converter/VideoDecompressor/DisplayTimeline.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::DisplayTimeline;

// Both count in thirtieths of a second.
struct Frame {
    SInt64 dts, pts;
};

struct Releases {
    std::vector<std::optional<SInt64>> submitted;  // what each submission released
    std::vector<SInt64> flushed;
};

// Frames in decode order, each carrying its presentation time as its timecode and its place in the order as its host
// time and native count, then a flush. Every release must carry the timecode of its own picture and the next host time
// in line, and of two equal times the one submitted first leaves first.
Releases Submit(DisplayTimeline& timeline, const std::vector<Frame>& frames, UInt32 latency) {
    Releases releases;
    UInt64 hostTimesOut = 0;
    std::optional<DisplayTimeline::CairnNonSchedDisplayTimeInfo> last;
    const auto check = [&](SInt64 value) {
        const DisplayTimeline::Released& released = timeline.GetReleased();
        EXPECT_EQ(released.display.value, value);
        // Equal values cannot tell two pictures apart, so the native count, set to the place in
        // decode order, shows which was submitted first.
        if (last && last->value == value) {
            EXPECT_GT(released.display.nativeSMPTEFrameCount, last->nativeSMPTEFrameCount);
        }
        last = released.display;
        EXPECT_EQ(released.display.smpteTime.mCounter, UInt32(value));
        EXPECT_EQ(released.hostTime.hostTime, hostTimesOut++) << "host times leave in submission order";
    };
    UInt64 submitted = 0;
    for (const Frame& frame : frames) {
        const OrbSampleTimingInfo timing =
            timeline.ToOutputTimescale({.duration = OrbTime::Make(1, 30),
                                        .presentationTimeStamp = OrbTime::Make(frame.pts, 30),
                                        .decodeTimeStamp = OrbTime::Make(frame.dts, 30)});
        DisplayTimeline::CairnNonSchedDisplayTimeInfo display{.value = frame.pts};
        display.smpteTime.mCounter = UInt32(frame.pts);
        display.nativeSMPTEFrameCount = SInt32(submitted);
        const std::optional<SInt64> released = timeline.Submitted(timing, display, {submitted++, true}, latency);
        if (released) check(*released);
        releases.submitted.push_back(released);
    }
    while (const std::optional<SInt64> released = timeline.ReleaseQueued()) {
        check(*released);
        releases.flushed.push_back(*released);
    }
    timeline.ForgetHostTimes();
    return releases;
}

TEST(DisplayTimeline, ReleasesPresentationTimesInOrderOnceTheDecodeTimesReachThem) {
    constexpr auto none = std::nullopt;
    // Two things hold times back: too few frames for the latency, and a decode time still before
    // the smallest presentation time seen. In the reordered case decode time 0 is before 2, so
    // nothing leaves. Decode time 1 has passed the newly seen 0, so 0 leaves, and from there one
    // time goes out per frame: 2 leaves when the frame shown at 5 comes in. The flush then finds
    // 5.
    const struct {
        const char* name;
        bool intraOnly;
        UInt32 latency;
        std::vector<Frame> frames;
        std::vector<std::optional<SInt64>> submitted;
        std::vector<SInt64> flushed;
    } cases[] = {
        {"intra-only frames release their own times", true, 0, {{0, 0}, {1, 1}, {2, 2}}, {0, 1, 2}, {}},
        {"a latency of 2 waits for the third frame",
         true,
         2,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}},
         {none, none, 0, 1},
         {2, 3}},
        {"reordered pictures wait for the smallest presentation time",
         false,
         0,
         {{0, 2}, {1, 0}, {2, 1}, {3, 5}, {4, 3}, {5, 4}},
         {none, 0, 1, 2, 3, 4},
         {5}},
        {"intra-only pictures shown later than decoded queue too",
         true,
         0,
         {{0, 1}, {1, 2}, {2, 3}},
         {none, 1, 2},
         {3}},
        {"equal times leave one after the other", false, 1, {{0, 1}, {1, 1}, {2, 2}}, {none, 1, 1}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayTimeline timeline;
        timeline.Restart(c.intraOnly);
        const Releases releases = Submit(timeline, c.frames, c.latency);
        EXPECT_EQ(releases.submitted, c.submitted);
        EXPECT_EQ(releases.flushed, c.flushed);
    }
}

// A reset waits again but keeps the times queued and the smallest presentation time seen: the first frame after it
// releases the smallest time queued at once, and the flush still finds the rest.
TEST(DisplayTimeline, AResetWaitsAgainAndKeepsWhatWasQueued) {
    DisplayTimeline timeline;
    timeline.Restart(false);
    // The decode time doubles as host time, so a released host time tells which submission it came
    // from.
    const auto submit = [&](SInt64 dts, SInt64 pts) {
        const OrbSampleTimingInfo timing = timeline.ToOutputTimescale({.duration = OrbTime::Make(1, 30),
                                                                       .presentationTimeStamp = OrbTime::Make(pts, 30),
                                                                       .decodeTimeStamp = OrbTime::Make(dts, 30)});
        return timeline.Submitted(timing, {.value = pts}, {UInt64(dts), true}, 0);
    };
    EXPECT_EQ(submit(0, 3), std::nullopt);
    // Releases 1 and takes host time 0 with it; presentation time 3 and host time 1 stay queued
    // over the rewind.
    EXPECT_EQ(submit(1, 1), std::optional<SInt64>(1));
    // Advances the count, since otherwise a rewind that did nothing would still give 1 below.
    timeline.NextFrameNumber();
    timeline.Rewind();
    EXPECT_EQ(timeline.NextFrameNumber(), 1u) << "frames are numbered afresh";
    // Decode time 2 has passed the smallest presentation time seen, 1, so 2 leaves ahead of the
    // queued 3. It goes with host time 1, which waited since before the rewind.
    EXPECT_EQ(submit(2, 2), std::optional<SInt64>(2));
    EXPECT_EQ(timeline.GetReleased().hostTime.hostTime, 1u);
    EXPECT_EQ(timeline.ReleaseQueued(), std::optional<SInt64>(3));
    EXPECT_EQ(timeline.ReleaseQueued(), std::nullopt);
}

TEST(DisplayTimeline, EachDecoderTakesTheTimescaleOfItsFirstDecodeTime) {
    DisplayTimeline timeline;
    const auto at = [](SInt64 value, SInt32 timescale) {
        const OrbTime time = OrbTime::Make(value, timescale);
        return OrbSampleTimingInfo{.duration = time, .presentationTimeStamp = time, .decodeTimeStamp = time};
    };
    // Going from 30000 to 90000 on one timeline shows that Restart lets go of the old timescale.
    for (const SInt32 first : {30000, 90000}) {
        timeline.Restart(true);
        EXPECT_EQ(timeline.NextFrameNumber(), 1u) << "frames are numbered from 1 for each decoder";
        EXPECT_EQ(timeline.ToOutputTimescale(at(first / 30, first)).decodeTimeStamp, OrbTime::Make(first / 30, first));
        EXPECT_EQ(timeline.GetTimescale(), first);
        // Given in the other timescale on purpose: 3003/90000 and 1001/30000 are the same time, so
        // the conversion is exact both ways.
        const OrbSampleTimingInfo later =
            timeline.ToOutputTimescale(first == 30000 ? at(3003, 90000) : at(1001, 30000));
        for (const OrbTime& time : {later.decodeTimeStamp, later.presentationTimeStamp, later.duration}) {
            EXPECT_EQ(time.timescale, first);
            EXPECT_EQ(time.value, first == 30000 ? 1001 : 3003);
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
