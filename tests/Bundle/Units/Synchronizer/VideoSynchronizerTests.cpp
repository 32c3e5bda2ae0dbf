/*
 * Drives a video synchronizer by hand and checks the times, durations, flags and numbers that come
 * out. A test moves the manual clock, pushes a frame and renders; the timebase runs on that clock,
 * so the clock's position decides the frame's arrival time. VideoRig is enough for frames
 * recalculated one by one or laid on a grid of frame durations. CoordinatedRig adds an output
 * coordinator, with which frames are queued until an earliest presentation time is known. The
 * method has to be set before Initialize, so each rig takes it in its constructor.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Synchronizer/FailingAllocation.h"
#include "Bundle/Units/Synchronizer/SynchronizerRig.h"
#include "Platform/Host/GraphNotifications.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

constexpr SInt32 kTimescale = 90000;
constexpr SInt64 kFrame = 3003;  // 29.97 frames a second

OrbTime Ticks(SInt64 ticks) {
    return OrbTime::Make(ticks, kTimescale);
}

// The two codecs take different paths: with method 1, "dvc " frames are laid on the grid and
// "hdv2" frames are recalculated singly. The objects are shared because the grid starts over at
// another format object, even an equal one; making a new one for each frame would restart it every
// time.
const Ref<OrbFormatDescription> kDV = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480});
const Ref<OrbFormatDescription> kMPEG2 = OrbFormatDescription::CreateVideo("hdv2"_4cc, {1440, 1080});

// A frame without kNotSync counts as an I-frame in these tests. B- and P-frames both carry it and
// differ in the dependence bit.
constexpr UInt32 kNotSync = 0x1;
constexpr UInt32 kNotDependedOn = 0x08000000;
constexpr UInt32 kDependedOn = 0x04000000;

// The timebase reads 0 when the manual clock reads 1000 s, and runs with it.
struct VideoRig : SynchronizerRig {
    explicit VideoRig(UInt32 method) : SynchronizerRig(UnitKind::VideoSynchronizer) {
        UseClockAndTimebase();
        unit.SetProperty(kCairnUnitProperty_VideoSynchronizationMethod, method);
        // Anchors timebase time 0 at the clock's present 1000 s with rate 1, so MoveClockTo(n)
        // makes the timebase read n ticks.
        timebase->SetRateAndAnchorTime(1, Ticks(0), clock->GetTime());
    }

    // A frame that arrives now, as its host time says: the manual clock reads its own time at any host time.
    Ref<OrbSampleBuffer> Arriving(SInt64 pts, SInt64 duration = kFrame, Ref<OrbFormatDescription> format = kDV) {
        return MakeFrame(std::move(format), {.pts = Ticks(pts), .duration = Ticks(duration), .hostTime = 1});
    }
    void MoveClockTo(SInt64 ticks) { clock->SetTime(OrbTime::Make(1000, 1) + Ticks(ticks)); }

    // A frame arriving at that time on the timebase, and what comes out for it, repeats included.
    Buffers Arrive(SInt64 at, SInt64 duration = kFrame, Ref<OrbFormatDescription> format = kDV) {
        MoveClockTo(at);
        Buffers out;
        RenderResult result = Pass(Arriving(at, duration, std::move(format)));
        // A render gives at most one buffer, so repeats need further renders. These push nothing
        // new; the loop ends at the first result without kPullAgain, and a null buffer is left
        // out, so a dropped frame gives an empty list.
        while (true) {
            if (result.buffer) out.push_back(result.buffer);
            if (!(result.flags & kPullAgain)) return out;
            result = unit.Render(0);
        }
    }
};

TEST(VideoSynchronizer, TheMethodIsSetBeforeInitializeAndAnnouncedOnlyWhenItChanges) {
    VideoRig rig(3);
    {
        const AnnouncementCounter heard(rig.unit, kCairnUnitProperty_VideoSynchronizationMethod);
        rig.unit.SetProperty(kCairnUnitProperty_VideoSynchronizationMethod, UInt32{3});
        EXPECT_EQ(heard.GetCount(), 1) << "the framework's notice alone";
        // A real change adds two notices, the framework's and one more for the change, so the
        // count goes from 1 to 3.
        rig.unit.SetProperty(kCairnUnitProperty_VideoSynchronizationMethod, UInt32{7});
        EXPECT_EQ(heard.GetCount(), 3);
    }
    {
        const AnnouncementCounter heard(rig.unit, kCairnUnitProperty_Timebase);
        rig.unit.SetProperty(kCairnUnitProperty_Timebase, rig.timebase);
        EXPECT_EQ(heard.GetCount(), 1);
    }
    // The value 1 is accepted as a UInt32 further down; as a UInt8 it has the wrong size and is
    // refused.
    EXPECT_STATUS(kCairnErr_InvalidValue,
                  rig.unit.SetProperty(kCairnUnitProperty_VideoSynchronizationMethod, UInt8{1}));
    rig.Initialize();
    EXPECT_STATUS(kCairnErr_NotWritable,
                  rig.unit.SetProperty(kCairnUnitProperty_VideoSynchronizationMethod, UInt32{1}));
    // The method is locked only while the unit is initialized, so the same write goes through
    // after Uninitialize.
    rig.unit.Uninitialize();
    rig.unit.SetProperty(kCairnUnitProperty_VideoSynchronizationMethod, UInt32{1});
}

TEST(VideoSynchronizer, PassesFramesOnUnchangedWithMethod0AndAsAMaster) {
    VideoRig rig(0);
    rig.Initialize();
    const Ref<OrbSampleBuffer> frame = rig.Arriving(500);
    // Compares the references: the very same buffer has to come out, not an equal copy.
    EXPECT_EQ(rig.Pass(frame).buffer, frame);

    VideoRig master(1);
    master.SetMaster(true);
    master.Initialize();
    // The clock stays at one frame from here on, so each change in the timebase's reading comes
    // from an anchoring. Without one it would read 3003; the first frame's time of 0 sets it to 0,
    // and the second frame, at 27027, leaves it there.
    master.MoveClockTo(kFrame);
    for (const Ref<OrbSampleBuffer>& buffer : {master.Arriving(0), master.Arriving(9 * kFrame)}) {
        EXPECT_EQ(master.Pass(buffer).buffer, buffer);
    }
    EXPECT_EQ(master.timebase->GetTime(), Ticks(0)) << "anchored on the first frame only";
    master.Pass(CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, kDV.Get(), 0, kDiscontinuity_DataLost));
    master.Pass(master.Arriving(20 * kFrame));
    EXPECT_EQ(master.timebase->GetTime(), Ticks(20 * kFrame)) << "the marker's flags armed the next data frame";
}

TEST(VideoSynchronizer, RecalculatesACapturedFrameOntoTheTimebaseAndKeepsWhatItCarries) {
    VideoRig rig(3);
    rig.Initialize();
    // The clock stands at 4 * 3003 = 12012 ticks, which becomes the output time; the frame's own
    // 777 plays no part in it.
    rig.MoveClockTo(4 * kFrame);
    Ref<OrbSampleBuffer> frame = MakeFrame(kMPEG2, {.pts = Ticks(777),
                                                    .duration = OrbTime::Make(1001, 30000),
                                                    .discontinuityFlags = kDiscontinuity_DataLost,
                                                    .sequenceNumber = 41,
                                                    .hostTime = 5,
                                                    .mediaSampleFlags = kNotSync | kDependedOn});
    frame->SetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount, 12);
    const Ref<OrbSampleBuffer> out = rig.Pass(frame).buffer;
    ASSERT_TRUE(out);
    EXPECT_NE(out, frame);
    EXPECT_EQ(out->GetDataBuffer(), frame->GetDataBuffer()) << "the picture is shared, not copied";
    EXPECT_EQ(out->GetPresentationTimeStamp(), Ticks(4 * kFrame));
    EXPECT_EQ(out->GetPresentationTimeStamp().timescale, kTimescale);
    // The input had no decode time, so none may be invented for the output.
    EXPECT_FALSE(out->GetDecodeTimeStamp().IsValid());
    EXPECT_EQ(out->GetDuration(), OrbTime::Make(1001, 30000)) << "one clock under both lines: no drift to follow";
    EXPECT_EQ(out->GetDuration().timescale, 30000);
    EXPECT_EQ(out->GetSequenceNumber(), 41u);
    EXPECT_EQ(out->GetDiscontinuityFlags(), kDiscontinuity_DataLost);
    EXPECT_EQ(out->GetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount), Value(12));
    EXPECT_EQ(out->GetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync), Value(true));

    // Where decode and presentation times are equal on the way in, they have to stay equal after
    // recalculation.
    const Ref<OrbSampleBuffer> same =
        rig.Pass(MakeFrame(kMPEG2, {.pts = Ticks(900), .dts = Ticks(900), .duration = Ticks(kFrame), .hostTime = 9}))
            .buffer;
    EXPECT_EQ(same->GetPresentationTimeStamp(), same->GetDecodeTimeStamp());
    // This frame has neither a duration nor a host time; its valid presentation and decode times
    // do not save it from the error.
    EXPECT_STATUS(kCairnErr_NoTiming, rig.Pass(MakeFrame(kMPEG2, {.pts = Ticks(1), .dts = Ticks(1)})));
}

TEST(VideoSynchronizer, RecalculatesFromTheTimebaseToTheClockOnTheOutputSide) {
    VideoRig rig(3);
    // Direction 1 turns the mapping round: a timebase time of 3003 ticks becomes the clock's 1000
    // s plus 3003 ticks. No host time is needed, and the 3003 ticks between decode and
    // presentation are kept.
    rig.SetDirection(1);
    rig.Initialize();
    const Ref<OrbSampleBuffer> out =
        rig.Pass(MakeFrame(kMPEG2, {.pts = Ticks(6006), .dts = Ticks(3003), .duration = Ticks(kFrame)})).buffer;
    EXPECT_EQ(out->GetDecodeTimeStamp(), OrbTime::Make(1000, 1) + Ticks(3003));
    EXPECT_EQ(out->GetPresentationTimeStamp(), OrbTime::Make(1000, 1) + Ticks(6006));
    EXPECT_EQ(out->GetDecodeTimeStamp().timescale, kTimescale);
}

TEST(FrameGrid, LaysFramesThatArriveOnTimeEndToEnd) {
    VideoRig rig(1);
    rig.Initialize();
    for (SInt64 i = 0; i < 30; ++i) {
        const Buffers out = rig.Arrive(100 + i * kFrame);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(100 + i * kFrame));
        EXPECT_EQ(out[0]->GetDuration(), Ticks(kFrame));
        EXPECT_FALSE(out[0]->GetDecodeTimeStamp().IsValid());
        // The frames are pushed without a sequence number, so the 0, 1, 2 and so on seen here are
        // given by the unit.
        EXPECT_EQ(out[0]->GetSequenceNumber(), static_cast<UInt64>(i)) << "numbered by the grid";
    }
}

TEST(FrameGrid, ToleratesOneLateFrameAndCoversTheGapOfOneFarOff) {
    const SInt64 d = kFrame * 10;  // so that tenths are whole ticks
    for (const UInt32 method : {1u, 2u, 7u}) {
        VideoRig rig(method);
        rig.Initialize();
        rig.Arrive(0, d);
        // With d = 30030 this arrives at 48048, 0.6 d later than the slot at 30030, and is still
        // put in that slot without a repeat.
        Buffers out = rig.Arrive(d + 6 * d / 10, d);  // p + 1.6 d
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(d));

        // p = d; this one arrives at p + 2.5 d, beyond the wide window.
        out = rig.Arrive(d + 25 * d / 10, d);
        const SInt64 p = d;
        // Method 2 fills the gap with one long frame, from 2 d = 60060 for 3 d = 90090 ticks.
        // Methods 1 and 7 cover the same span, up to 5 d, with the frame and two marked copies of
        // length d.
        if (method == 2) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(p + d));
            EXPECT_EQ(out[0]->GetDuration(), Ticks(3 * d));
            // With q = p + d, the next window is [q + 1.5 d, q + 4.5 d].
            EXPECT_EQ(rig.Arrive(p + d + 15 * d / 10, d).size(), 1u);
            continue;
        }
        ASSERT_EQ(out.size(), 3u) << "method " << method;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(out[i]->GetPresentationTimeStamp(), Ticks(p + d * SInt64(i + 1)));
            EXPECT_EQ(out[i]->GetDuration(), Ticks(d));
            EXPECT_EQ(out[i]->GetAttachment(kCairnSampleBufferAttachmentKey_RepeatedBufferContents),
                      i == 0 ? Value() : Value(true));
            // Numbers 0 and 1 went to the two earlier frames, so the late frame gets 2 and its
            // copies 3 and 4: each copy uses up a number of its own.
            EXPECT_EQ(out[i]->GetSequenceNumber(), 2 + i);
        }
    }
}

// A copy that cannot be made, as when memory runs out, ends the repeats: the frame that follows is taken, and covers
// the rest of the gap itself, so the grid has no hole.
TEST(FrameGrid, AFailedRepeatLosesNoFrameAndLeavesNoHole) {
    const SInt64 d = kFrame * 10;
    VideoRig rig(1);
    rig.Initialize();
    rig.Arrive(0, d);
    rig.MoveClockTo(35 * d / 10);  // p + 3.5 d: far late, the frame at p + d and three copies after it
    const RenderResult late = rig.Pass(rig.Arriving(35 * d / 10, d));
    ASSERT_TRUE(late.buffer);
    EXPECT_EQ(late.buffer->GetPresentationTimeStamp(), Ticks(d));
    ASSERT_TRUE(late.flags & kPullAgain);

    // Set only now, with the late frame already out, so that the allocation that fails belongs to
    // the first copy, due at 2 d.
    FailNextAllocationOf(sizeof(OrbSampleBuffer));
    const RenderResult failed = rig.unit.Render(0);
    ASSERT_TRUE(TakeAllocationFailure()) << "the copy was never made";
    EXPECT_FALSE(failed.buffer);
    EXPECT_FALSE(failed.flags & kPullAgain);

    // Only the slot at d was filled, so a frame at 4.5 d is 3.5 d past it and needs four buffers,
    // at 2 d, 3 d, 4 d and 5 d. The first three are the slots that the failed copies left open.
    const Buffers out = rig.Arrive(45 * d / 10, d);
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->GetPresentationTimeStamp(), Ticks(d * SInt64(i + 2)));
        EXPECT_EQ(out[i]->GetDuration(), Ticks(d));
    }
}

TEST(FrameGrid, DropsAFrameFarTooEarlyAndTheTenthEarlyOneInARow) {
    const SInt64 d = kFrame * 20;
    VideoRig rig(1);
    rig.Initialize();
    rig.Arrive(0, d);
    EXPECT_TRUE(rig.Arrive(d / 20, d).empty()) << "p + 0.05 d is before the wide window";
    EXPECT_EQ(rig.Arrive(d, d).size(), 1u) << "in range: the counter is cleared";

    // Each arrives at p + 0.4 d: early, inside the wide window.
    SInt64 p = d;
    // The slot after p is p + d, so each arrival is 0.6 d early yet is put there, and p moves on
    // by d. Nine such frames fill 2 d to 10 d; the tenth, at 10.4 d, is dropped. The frame dropped
    // at 0.05 d does not count, since the one at d cleared the counter.
    for (int i = 0; i < 9; ++i) {
        const Buffers out = rig.Arrive(p + 8 * d / 20, d);
        ASSERT_EQ(out.size(), 1u) << i;
        p += d;
        EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(p));
    }
    EXPECT_TRUE(rig.Arrive(p + 8 * d / 20, d).empty());
}

TEST(FrameGrid, StartsOverAtADiscontinuityOrAnotherFormatObject) {
    VideoRig rig(1);
    rig.Initialize();
    rig.Arrive(0);
    const Ref<OrbFormatDescription> equal = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480});
    // Arrives at 3703, which a running grid would put at 3003. Getting 3703 back shows that equal
    // contents in a different object are enough to start over.
    const Buffers out = rig.Arrive(kFrame + 700, kFrame, equal);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(kFrame + 700)) << "the grid opens at the arrival";

    rig.MoveClockTo(10 * kFrame + 5);
    // Uses the same format object as the frame before, so the restart here comes from the
    // discontinuity flag alone. The output is at the arrival, 30035, not at the next slot, 3703 +
    // 3003 = 6706.
    const Ref<OrbSampleBuffer> broken =
        MakeFrame(equal, {.pts = Ticks(0), .duration = Ticks(kFrame), .discontinuityFlags = 0x40, .hostTime = 1});
    EXPECT_EQ(rig.Pass(broken).buffer->GetPresentationTimeStamp(), Ticks(10 * kFrame + 5));
}

TEST(FrameGrid, RecalculatesAFormatThatIsNotIntraOnly) {
    VideoRig rig(1);
    rig.Initialize();
    rig.Arrive(0);
    // Five frames late, yet one buffer comes out and no repeats: a copy put in the gap belongs to
    // the grid, which this format does not use.
    const Buffers out = rig.Arrive(5 * kFrame + 17, kFrame, kMPEG2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(5 * kFrame + 17)) << "the frame's own arrival, off the grid";
}

TEST(FrameGrid, RefusesAFrameWithoutAPositiveDurationAndKeepsTheGrid) {
    VideoRig rig(1);
    rig.Initialize();
    rig.Arrive(0);
    for (const SInt64 duration : {SInt64{0}, -kFrame}) {
        rig.MoveClockTo(4 * kFrame);  // far late: a negative step would never reach it
        EXPECT_STATUS(kCairnErr_BadDuration, rig.Pass(rig.Arriving(4 * kFrame, duration))) << duration;
        EXPECT_EQ(rig.unit.GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_BadDuration);
    }
    // The frame at 3303 goes to the slot at 3003, right after the first frame. Had either refused
    // frame moved or closed the grid, the time would differ.
    const Buffers out = rig.Arrive(kFrame + 300);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(kFrame));
}

// A jump of the timebase is a discontinuity of its own: the next frame opens the grid where it arrives, and keeps its
// own flags.
TEST(FrameGrid, StartsOverWhenTheTimebaseJumps) {
    VideoRig rig(1);
    rig.Initialize();
    rig.Arrive(0);
    rig.Arrive(kFrame);
    // The numbers are those set by the rig's constructor, so the timebase reads the same before
    // and after; the act of anchoring alone has to restart the grid. The next frame then stays at
    // 6706 instead of going to the slot at 6006.
    rig.timebase->SetRateAndAnchorTime(1, Ticks(0), OrbTime::Make(1000, 1));  // the same line, anchored anew
    const Buffers out = rig.Arrive(2 * kFrame + 700);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->GetPresentationTimeStamp(), Ticks(2 * kFrame + 700));
    EXPECT_EQ(out[0]->GetDiscontinuityFlags(), 0u);
    EXPECT_EQ(rig.Arrive(3 * kFrame + 700)[0]->GetPresentationTimeStamp(), Ticks(3 * kFrame + 700))
        << "and goes on from there";
}

// Intra-only frames from a source whose clock runs 1% slow or fast against their own times: the grid stays
// contiguous, and covers the frames' real span by repeating, lengthening or dropping.
TEST(FrameGrid, LaysAClockOnePercentOffOnAContiguousGrid) {
    for (const UInt32 method : {1u, 2u}) {
        for (const double speed : {1.01, 0.99}) {
            VideoRig rig(method);
            rig.Initialize();
            OrbTime end;
            int inputs = 0;
            int repeated = 0;
            SInt64 arrival = 0;
            for (; inputs < 600; ++inputs) {
                // At 1.01 the arrivals are about 3033 ticks apart against a grid step of 3003.
                // Over 599 steps that adds up to some 17988 ticks, about six frames, which the
                // grid has to make up; at 0.99 it has as much to lose.
                arrival = std::llround(inputs * kFrame * speed);
                for (const Ref<OrbSampleBuffer>& out : rig.Arrive(arrival)) {
                    // end is invalid until the first buffer is out, so the first one is free to
                    // open the grid anywhere; each later one must start exactly where the one
                    // before it stops.
                    if (end.IsValid()) {
                        ASSERT_EQ(out->GetPresentationTimeStamp(), end) << "no gap, no overlap";
                    }
                    end = out->GetPresentationTimeStamp() + out->GetDuration();
                    if (out->GetAttachment(kCairnSampleBufferAttachmentKey_RepeatedBufferContents) == Value(true)) {
                        ++repeated;
                    }
                }
            }
            SCOPED_TRACE(testing::Message() << "method " << method << ", speed " << speed);
            EXPECT_LT(std::abs((end - Ticks(arrival)).GetSeconds()), 2.0 * kFrame / kTimescale)
                << "the grid keeps up with the clock";
            // Copies are expected in one case of the four: method 2 lengthens a frame instead, and
            // a source whose frames come too early needs drops, not repeats.
            EXPECT_EQ(repeated > 0, method == 1 && speed > 1);
        }
    }
}

// The output side: a coordinator with this synchronizer and one output.
struct CoordinatedRig : VideoRig {
    CoordinatedRig() : VideoRig(3) {
        SetDirection(1);
        unit.SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
        coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, unit, *source.GetOutput().unit);
        Initialize();
        coordinator->Reset();
    }

    // Each call takes the next sequence number, so frames have to be passed in the order they are
    // made, or the synchronizer sees a gap.
    Ref<OrbSampleBuffer> Frame(SInt64 dts, SInt64 pts, UInt32 sampleFlags = 0, UInt32 discontinuity = 0) {
        return MakeFrame(kMPEG2, {.pts = Ticks(pts),
                                  .dts = Ticks(dts),
                                  .duration = Ticks(kFrame),
                                  .discontinuityFlags = discontinuity,
                                  .sequenceNumber = nextSequenceNumber++,
                                  .mediaSampleFlags = sampleFlags});
    }
    Ref<OrbSampleBuffer> BFrame(SInt64 dts, SInt64 pts) { return Frame(dts, pts, kNotSync | kNotDependedOn); }
    Ref<OrbSampleBuffer> PFrame(SInt64 dts, SInt64 pts) { return Frame(dts, pts, kNotSync | kDependedOn); }
    // The coordinator's V, once its next Idle (which each render makes) has seen the note.
    OrbTime NotedTime() {
        coordinator->Idle();
        return coordinator->GetEarliestVideoPresentationTime();
    }

    // Created after the VideoRig base, so clock already exists, and before the constructor's body,
    // which hands the coordinator to the unit.
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    UInt64 nextSequenceNumber = 0;
};

TEST(CoordinatedVideoSynchronizer, PrimesFromAnIFrameUntilADecodeTimeReachesTheLowestPresentationTime) {
    CoordinatedRig rig;
    // This frame and the P-frame after it are discarded, not queued: their decode times 0 and 3003
    // are missing from the order checked below.
    EXPECT_FALSE(rig.Pass(rig.BFrame(0, 0)).buffer) << "no I-frame yet";
    EXPECT_FALSE(rig.Pass(rig.PFrame(3003, 9009)).buffer);
    EXPECT_FALSE(rig.Pass(rig.Frame(6006, 12012)).buffer);
    // Decode time 9009 does not reach 12012, the I-frame's presentation time, so priming goes on.
    // This frame brings the lowest time down to 6006, which the next decode time, 12012, has
    // passed.
    EXPECT_FALSE(rig.Pass(rig.BFrame(9009, 6006)).buffer);
    EXPECT_FALSE(rig.NotedTime().IsValid());
    EXPECT_FALSE(rig.Pass(rig.BFrame(12012, 9009)).buffer);
    EXPECT_EQ(rig.NotedTime(), Ticks(6006)) << "the I-frame's B-frames were earlier";
    EXPECT_EQ(rig.coordinator->GetState(), 2u);

    // Past state 1 a pull hands on the oldest queued frame, and asks to be pulled again while any are left.
    const Ref<OrbSampleBuffer> late = rig.Frame(15015, 21021);
    // The new frame joins the end of the queue, so one push is followed by four buffers, the
    // oldest first.
    RenderResult result = rig.Pass(late);
    std::vector<SInt64> order;
    while (true) {
        ASSERT_TRUE(result.buffer);
        order.push_back(result.buffer->GetDecodeTimeStamp().value);
        if (!(result.flags & kPullAgain)) break;
        result = rig.unit.Render(0);
    }
    EXPECT_EQ(order, (std::vector<SInt64>{6006, 9009, 12012, 15015}));
    // With the queue empty a frame comes out in the render that took it. Its decode time is the
    // one it came with, where the rig without a coordinator adds the clock's 1000 s.
    EXPECT_EQ(rig.Pass(rig.Frame(18018, 18018)).buffer->GetDecodeTimeStamp(), Ticks(18018)) << "then straight through";
}

TEST(CoordinatedVideoSynchronizer, AnIntraOnlyStreamPrimesWithItsSecondFrame) {
    CoordinatedRig rig;
    // Frame makes kMPEG2 buffers, so these are built directly, but they still take their numbers
    // from the rig to avoid a gap. The second decode time, 6006, has passed the first presentation
    // time, 3003, which is the one noted.
    const auto frame = [&](SInt64 t) {
        return MakeFrame(
            kDV,
            {.pts = Ticks(t), .dts = Ticks(t), .duration = Ticks(kFrame), .sequenceNumber = rig.nextSequenceNumber++});
    };
    rig.Pass(frame(kFrame));
    rig.Pass(frame(2 * kFrame));
    EXPECT_EQ(rig.NotedTime(), Ticks(kFrame));
}

TEST(CoordinatedVideoSynchronizer, ResetsTheCoordinatorAtAGapAFormatChangeOrTheEndOfTrickPlay) {
    CoordinatedRig rig;
    std::vector<std::string> heard;
    auto listener =
        CairnGraphGetNotificationCenter().AddListener(kCairnOutputCoordinatorNotification_Reset, rig.coordinator.Get(),
                                                      [&](auto& note) { heard.push_back(note.name.GetName()); });
    // Counts and clears in one step, so each check sees just the resets since the check before.
    const auto resets = [&] { return std::exchange(heard, {}).size(); };

    rig.Pass(rig.Frame(0, 3003));
    EXPECT_EQ(resets(), 0u);
    // Skips one number, so the next frame looks as if its predecessor was lost.
    ++rig.nextSequenceNumber;
    EXPECT_FALSE(rig.Pass(rig.BFrame(3003, 0)).buffer);
    EXPECT_EQ(resets(), 1u) << "a sequence gap";
    EXPECT_FALSE(rig.Pass(rig.BFrame(6006, 3003)).buffer) << "priming starts again from an I-frame";
    EXPECT_FALSE(rig.NotedTime().IsValid());

    // kDiscontinuity_DataLost comes along with the trick-play flag, and still no reset is expected
    // while trick play lasts.
    const Ref<OrbSampleBuffer> trick = rig.Frame(0, 0, 0, kDiscontinuity_TrickPlay | kDiscontinuity_DataLost);
    EXPECT_EQ(rig.Pass(trick).buffer, trick);
    // A B-frame would be discarded while priming waits for an I-frame; with the trick-play flag it
    // comes straight out.
    const Ref<OrbSampleBuffer> trick2 = rig.BFrame(3003, 3003);
    trick2->SetDiscontinuityFlags(kDiscontinuity_TrickPlay);
    EXPECT_EQ(rig.Pass(trick2).buffer, trick2) << "trick play passes unchanged";
    EXPECT_EQ(resets(), 0u);
    // A frame without the trick-play flag ends trick play, and that causes the reset; its sequence
    // number follows on without a gap.
    rig.Pass(rig.Frame(6006, 6006));
    EXPECT_EQ(resets(), 1u) << "leaving trick play";

    const Ref<OrbSampleBuffer> other = MakeFrame(OrbFormatDescription::CreateVideo("hdv2"_4cc, {1280, 720}),
                                                 {.pts = Ticks(9009),
                                                  .dts = Ticks(9009),
                                                  .duration = Ticks(kFrame),
                                                  .sequenceNumber = rig.nextSequenceNumber++});
    rig.Pass(other);
    EXPECT_EQ(resets(), 1u) << "another format";
    // Two causes meet in one frame, and each makes its own reset: the missing duration and the
    // return to kMPEG2.
    rig.Pass(MakeFrame(kMPEG2, {.pts = Ticks(1), .dts = Ticks(1), .sequenceNumber = rig.nextSequenceNumber++}));
    EXPECT_EQ(resets(), 2u) << "a frame without a duration, and the format change back";
}

TEST(CoordinatedVideoSynchronizer, HandsOnANoDataMarkerThatResetsEvenWhilePriming) {
    CoordinatedRig rig;
    // Nothing has been primed yet, so an ordinary frame would be held or discarded here; the flag
    // in the last argument lets this marker out as the same object.
    const Ref<OrbSampleBuffer> marker =
        CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, kMPEG2.Get(), 0, kDiscontinuity_NoDataMarker);
    EXPECT_EQ(rig.Pass(marker).buffer, marker);
    const Ref<OrbSampleBuffer> quiet = CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, kMPEG2.Get(), 1, 0);
    EXPECT_FALSE(rig.Pass(quiet).buffer) << "one without the flag is held back while priming";
}

}  // namespace
}  // namespace Cairn::Testing
