/*
 * Drives a muxed synchronizer through a rig that supplies its clock, timebase and input, and
 * checks what it refuses and when it anchors the timebase. The first tests cover property access
 * and the pairings Initialize demands; the rest pass buffers one at a time, expect the same buffer
 * back, and read the timebase or count its jumps. The clock moves by hand, so the expected times
 * are exact.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Synchronizer/SynchronizerRig.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

// Whole seconds on a 90000 scale: Seconds(5) is 450000/90000.
OrbTime Seconds(SInt64 seconds) {
    return OrbTime::Make(seconds * 90000, 90000);
}

const Ref<OrbFormatDescription> kHDV = OrbFormatDescription::CreateMuxed("mp2t"_4cc);

// The host time is filled in by default, so a buffer counts as captured unless the caller passes
// std::nullopt.
Ref<OrbSampleBuffer> Packets(SInt64 seconds, UInt32 flags = 0, std::optional<UInt64> hostTime = 12345) {
    return MakeFrame(
        kHDV, {.dts = Seconds(seconds), .duration = Seconds(1), .discontinuityFlags = flags, .hostTime = hostTime});
}

// Counts the anchorings of a timebase.
struct JumpCounter {
    // The callback holds this, so a counter must stay where it was built; it hears only the
    // timebase it was given.
    explicit JumpCounter(OrbTimebase& timebase)
        : listener(OrbSyncGetNotificationCenter().AddListener(kOrbTimebaseNotification_TimeJumped, &timebase,
                                                              [this](auto&) { ++count; })) {}
    // Reading also resets, so each check sees just the jumps since the one before.
    int Take() { return std::exchange(count, 0); }

    // Declared ahead of the listener, so it is set before the callback can first write to it and
    // is destroyed after the listener.
    int count = 0;
    OrbNotificationCenter::Listener listener;
};

// A rig ready to anchor. Clock, timebase and master role are set before Initialize because the
// unit refuses to change them afterwards.
struct MasterRig : SynchronizerRig {
    MasterRig() : SynchronizerRig(UnitKind::MuxedSynchronizer) {
        UseClockAndTimebase();
        SetMaster(true);
        Initialize();
    }
};

TEST(SynchronizerProperties, RefuseAWrongScopeOrSizeAndAnyChangeWhileInitialized) {
    MasterRig rig;
    CairnUnit& unit = rig.unit;
    // The unit is already initialized, yet this write and the next report the wrong size or scope
    // and not kCairnErr_NotWritable: those checks come first.
    EXPECT_STATUS(kCairnErr_InvalidValue, unit.SetProperty(kCairnUnitProperty_IsTimebaseMaster, UInt32{1}));
    EXPECT_STATUS(kCairnErr_InvalidScope, unit.SetProperty({kCairnUnitProperty_Timebase, Scope::Input}, rig.timebase));
    EXPECT_STATUS(kCairnErr_InvalidScope,
                  unit.GetProperty<UInt32>({kCairnUnitProperty_SynchronizerDirection, Scope::Output}));
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(rig.clock);
    EXPECT_STATUS(kCairnErr_NotWritable, unit.SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator));
    EXPECT_STATUS(kCairnErr_NotWritable, unit.SetProperty(kCairnUnitProperty_ClockSourceUnit, &unit));
    EXPECT_STATUS(kCairnErr_NotWritable, unit.SetProperty(kCairnUnitProperty_Timebase, rig.timebase));
    EXPECT_STATUS(kCairnErr_NotWritable, rig.SetMaster(false));
    EXPECT_STATUS(kCairnErr_NotWritable, rig.SetDirection(1));

    // From here the same properties can be written again.
    unit.Uninitialize();
    rig.SetDirection(7);  // stored as it comes
    EXPECT_EQ(unit.GetProperty<UInt32>(kCairnUnitProperty_SynchronizerDirection), 7u);
    unit.SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
    EXPECT_EQ(unit.CopyProperty<CairnOutputCoordinator>(kCairnUnitProperty_OutputCoordinator), coordinator);
    unit.Initialize();
    unit.Uninitialize();
    EXPECT_FALSE(unit.CopyProperty<CairnOutputCoordinator>(kCairnUnitProperty_OutputCoordinator))
        << "the coordinator goes at Uninitialize";
    EXPECT_EQ(unit.CopyProperty<OrbTimebase>(kCairnUnitProperty_Timebase), rig.timebase) << "the timebase stays";
}

TEST(SynchronizerInitialize, PairsTheClockWithTheTimebaseAndAMasterWithItsTimebasesClock) {
    {
        SynchronizerRig rig(UnitKind::MuxedSynchronizer);
        rig.SetMaster(true);
        rig.unit.SetProperty(kCairnUnitProperty_Timebase, rig.timebase);
        EXPECT_STATUS(kCairnErr_WrongState, rig.Initialize()) << "a timebase without a clock-source unit";
    }
    {
        SynchronizerRig rig(UnitKind::MuxedSynchronizer);
        rig.SetMaster(true);
        rig.unit.SetProperty(kCairnUnitProperty_ClockSourceUnit, rig.source.GetOutput().unit);
        // The clock-source unit is set, so the pair is complete; what fails is that this timebase
        // runs on the host clock and not on the rig's.
        const Ref<OrbTimebase> onHostTime = OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock()));
        rig.unit.SetProperty(kCairnUnitProperty_Timebase, onHostTime);
        EXPECT_STATUS(kCairnErr_WrongState, rig.Initialize()) << "a master's timebase must run on its clock";
    }
    {
        SynchronizerRig rig(UnitKind::MuxedSynchronizer);
        // Clock and timebase match here, which leaves the missing master role as the one reason to
        // refuse.
        rig.UseClockAndTimebase();
        EXPECT_STATUS(kCairnErr_WrongState, rig.Initialize()) << "a muxed synchronizer is always a master";
    }
    {
        SynchronizerRig rig(UnitKind::MuxedSynchronizer);
        rig.SetMaster(true);
        rig.Initialize();
        rig.unit.Initialize();  // again: nothing
        // With a timebase, the data-lost flag would force an anchoring; here there is none to
        // anchor, and the flag must not make the pass fail.
        const Ref<OrbSampleBuffer> packets = Packets(5, kDiscontinuity_DataLost);
        EXPECT_EQ(rig.Pass(packets).buffer, packets) << "without a time line it only passes buffers on";
    }
}

TEST(MuxedSynchronizer, AnchorsTheTimebaseAtACapturedBuffersHostTimeOnTheClock) {
    MasterRig rig;
    const Ref<OrbSampleBuffer> packets = Packets(5);
    EXPECT_EQ(rig.Pass(packets).buffer, packets) << "handed on as the same buffer";
    // The buffer's host time of 12345 does not show in the result: the timebase reads the buffer's
    // 5 seconds at the clock's present time.
    EXPECT_EQ(rig.timebase->GetTime(), Seconds(5)) << "the manual clock reads its own time at any host time";
    rig.clock->Advance(OrbTime::Make(2, 1));
    // Anchored at 5 and running at rate 1, it follows the clock's 2 seconds to 7.
    EXPECT_EQ(rig.timebase->GetTime(), Seconds(7));
    EXPECT_EQ(rig.timebase->GetRate(), 1);
}

TEST(MuxedSynchronizer, AnchorsABufferWithoutHostTimeAtItsOwnTime) {
    MasterRig rig;
    rig.Pass(Packets(5, 0, std::nullopt));
    // Second 5 of the timebase is tied to second 5 of the clock, so at rate 1 the two read alike:
    // 1000, the clock's present time, and not 5.
    EXPECT_EQ(rig.timebase->GetTime(), OrbTime::Make(1000, 1));
}

TEST(MuxedSynchronizer, AnchorsAgainOnlyAtAHardDiscontinuityANewFormatOrAReset) {
    MasterRig rig;
    JumpCounter jumps(*rig.timebase);
    // Carries the same format as the packets around it, so its row does not mix in a change of
    // format.
    const Ref<OrbSampleBuffer> marker = CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, kHDV.Get(), 0, 0x40);
    // The rows run in order on one unit, and each expected count depends on the format and state
    // the rows before it left behind.
    const struct {
        Ref<OrbSampleBuffer> buffer;
        int anchors;
        const char* what;
    } cases[] = {
        {Packets(0), 1, "the first after Initialize"},
        {Packets(1), 0, "the same format, no flags"},
        {Packets(2, kDiscontinuity_Soft | kDiscontinuity_TimecodeJump), 0, "soft flags"},
        {Packets(3, kDiscontinuity_DataLost), 1, "data lost"},
        {marker, 0, "a marker passes untouched"},
        {Packets(4), 0, "and arms nothing here"},
        {MakeFrame(OrbFormatDescription::CreateMuxed("mp2t"_4cc), {.dts = Seconds(5), .duration = Seconds(1)}), 0,
         "an equal format in another object"},
        {MakeFrame(OrbFormatDescription::CreateMuxed("dv  "_4cc), {.dts = Seconds(6), .duration = Seconds(1)}), 1,
         "another format"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rig.Pass(c.buffer).buffer, c.buffer) << c.what;
        EXPECT_EQ(jumps.Take(), c.anchors) << c.what;
    }
    rig.unit.Reset();
    rig.Pass(Packets(7));
    EXPECT_EQ(jumps.Take(), 1) << "after Reset";
}

TEST(MuxedSynchronizer, FailsABufferWithoutTimesAndAnchorsOnTheNext) {
    MasterRig rig;
    JumpCounter jumps(*rig.timebase);
    // Has a duration but no decode time, so there is nothing to anchor at.
    EXPECT_STATUS(kCairnErr_NoTiming, rig.Pass(MakeFrame(kHDV, {.duration = Seconds(1)})));
    EXPECT_EQ(rig.unit.GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_NoTiming);
    // The reverse case: a time is present, but the format is missing.
    EXPECT_STATUS(kCairnErr_BadInputData, rig.Pass(MakeFrame(nullptr, {.dts = Seconds(1)})));
    rig.Pass(Packets(2));
    // Nothing was taken since the start, so a count of one shows both that the failed buffers did
    // not anchor and that the good one did.
    EXPECT_EQ(jumps.Take(), 1);
    EXPECT_EQ(rig.timebase->GetTime(), Seconds(2));
}

// A captured DV tape, frame by frame with its times, passes whole and in order, and anchors the timebase once.
TEST(MuxedSynchronizer, HandsACapturedTapeOnWholeAndAnchorsOnceAtItsFirstFrame) {
    const Path file = DVFixture(kDVNTSC, {.frames = 10});
    const std::vector<Bytes> frames = ReadDVFrames(file, kDVNTSC.frameSize);
    const Ref<OrbFormatDescription> dv = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV);
    // The NTSC frame duration as an exact fraction, so times add up without rounding: frame 3 lies
    // at 10 + 3003/30000 = 10.1001 seconds.
    const OrbTime frame = OrbTime::Make(1001, 30000);
    MasterRig rig;
    JumpCounter jumps(*rig.timebase);
    Bytes passed;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const OrbTime at = OrbTime::Make(10, 1) + frame * SInt64(i);
        const Ref<OrbSampleBuffer> buffer = MakeBuffer(frames[i], dv, i, {frame, at, at});
        AttachHostTime(*buffer, 1000 + i);
        const RenderResult result = rig.Pass(buffer);
        // Stops the test on a mismatch, since the next line reads through the returned buffer.
        ASSERT_EQ(result.buffer, buffer) << i;
        Append(passed, BytesOf(*result.buffer));
    }
    EXPECT_TRUE(SameBytes(passed, ReadFile(file)));
    EXPECT_EQ(jumps.Take(), 1);
    // The clock never advances here, so the timebase still shows the first frame's time; anchoring
    // again at the tenth frame would have moved it to 10.3003.
    EXPECT_EQ(rig.timebase->GetTime(), OrbTime::Make(10, 1));
    EXPECT_EQ(rig.timebase->GetRate(), 1);
}

}  // namespace
}  // namespace Cairn::Testing
