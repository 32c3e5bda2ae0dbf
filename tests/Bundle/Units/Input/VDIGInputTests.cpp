/*
 * Runs the video digitizer input unit over DV files under a manual clock, so that frames arrive at
 * exact times without waiting for them in real time. DigitizerRun advances the clock in small
 * steps and, after each, waits until the sequence grabber has recorded the frames due by then; the
 * tests then drain the unit and compare buffers with the file. A frame goes out only when a later
 * one tells its duration, which explains most of the expected counts. The last test needs no clock
 * and checks how inputs are listed and chosen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Platform/Core/HostTime.h"
#include "Platform/Devices/FileVideoDigitizer.h"
#include "Platform/Devices/SequenceGrabber.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr SInt64 kFrame = 1001;  // at 30000, of 525/60

// Spins until the condition holds; fails after a while of real time.
void WaitUntil(const std::function<bool()>& condition) {
    // The limit is in real time because the condition depends on another thread, which the manual
    // clock cannot hurry. A fatal assertion returns only from this function, so the calling test
    // carries on after a timeout.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "waited in vain";
        std::this_thread::yield();
    }
}

// Linux keeps one entry in this directory for each thread of the process.
std::size_t ThreadCount() {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A digitizer unit over one DV file, driven by a manual clock: each step advances host time and waits until the
// grabber has handed every due frame to the unit. A step must outlast the idle period.
class DigitizerRun {
public:
    DigitizerRun(const Path& file, std::size_t frames, const DVKind& kind = kDVNTSC, SInt32 timescale = 30000)
        : mFrames(frames),
          mTimescale(timescale),
          mPeriod(kind.Is525_60() ? std::pair<SInt64, SInt64>{1001, 30000} : std::pair<SInt64, SInt64>{1, 25}),
          mDigitizer(FileVideoDigitizerOptions{.inputs = {{.file = file}}, .timescale = timescale}),
          unit(OpenUnit(UnitKind::VDIGInput)) {
        unit->Initialize();
    }
    ~DigitizerRun() {
        // Stop and Uninitialize may fail here, for example after a Start that failed. Their errors
        // are caught because an exception leaving a destructor would end the whole test program.
        CatchStatus([&] { unit->Stop(); });
        CatchStatus([&] { unit->Uninitialize(); });
        unit->Close();
    }

    SequenceGrabber& Grabber() { return *unit->GetProperty<SequenceGrabber*>(kCairnUnitProperty_SequenceGrabber); }

    void Start() {
        unit->Start();
        // A start begins a new time base, so elapsed time returns to zero, while the grabber's
        // count of recorded frames is taken as the base for Advance. If the unit's Start throws,
        // neither is touched.
        mElapsed = 0;
        mDueAtStart = Grabber().GetFramesRecorded();
    }

    // A frame is due once the time base, in the digitizer's timescale, has passed its start.
    void Advance(UInt64 nanoseconds) {
        mElapsed += nanoseconds;
        mClock.Advance(nanoseconds);
        // At a timescale of 30000, 16 ms make 480 units: frame 0 at 0 is due, frame 1 at 1001 is
        // not. After 48 ms, at 1440, both are. The comparison is strict, so nothing is due at time
        // 0, and the number of frames in the file bounds the loop when the clock runs on past the
        // end.
        const SInt64 present = SInt64(mElapsed * UInt64(mTimescale) / kNanosecondsPerSecond);
        std::size_t due = 0;
        while (due < mFrames && SInt64(due) * mPeriod.first * mTimescale / mPeriod.second < present) ++due;
        WaitUntil([&] { return Grabber().GetFramesRecorded() >= mDueAtStart + due; });
    }

    // In steps a little longer than the idle period, so that each step wakes the idle thread.
    void Play(UInt64 nanoseconds) {
        constexpr UInt64 kStep = 16 * kNanosecondsPerMillisecond;
        // The time is rounded up to whole steps, so the clock may go up to one step further than
        // asked for.
        for (UInt64 done = 0; done < nanoseconds; done += kStep) Advance(kStep);
    }
    void PlayFrames(std::size_t frames) {
        // The extra 5 ms carry the clock past the start of the frame after the last one counted.
        // Four frames of 525/60 take 133.5 ms, which makes 138.5 and so 9 steps or 144 ms: frames
        // 0 to 4 come, if the file has as many.
        Play(frames * mPeriod.first * kNanosecondsPerSecond / mPeriod.second + 5 * kNanosecondsPerMillisecond);
    }

    Buffers Drain() {
        Buffers buffers;
        while (Ref<OrbSampleBuffer> buffer = unit->Render().buffer) buffers.push_back(buffer);
        return buffers;
    }

private:
    // The clock is declared before the digitizer, and both before the unit, so they exist when the
    // unit is opened and are destroyed after it.
    ManualHostClock mClock;
    const std::size_t mFrames;
    const SInt32 mTimescale;
    const std::pair<SInt64, SInt64> mPeriod;  // seconds, as a fraction
    FileVideoDigitizer mDigitizer;
    UInt64 mElapsed = 0;
    UInt64 mDueAtStart = 0;

public:
    Ref<CairnUnit> unit;
};

TEST(VDIGInput, GivesAnUnbrokenRunOfTheFilesFramesAndAMarkerForEachFiveSecondsOfSilence) {
    constexpr int kFrames = 12;
    const Path file = DVFixture(kDVNTSC, {.frames = kFrames});
    const std::vector<Bytes> frames = ReadDVFrames(file, kDVNTSC.frameSize);
    DigitizerRun run(file, kFrames);
    run.Start();
    // All 12 frames are recorded by now. Frame 0 is tossed and frame 11 is held, so frames 1 to 10
    // come out, and buffer i carries frame i + 1.
    run.PlayFrames(kFrames);

    // The first frame began before the time base's present when it came, and is tossed; the last waits for a next.
    const Buffers buffers = run.Drain();
    ASSERT_EQ(buffers.size(), std::size_t(kFrames - 2));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const OrbSampleBuffer& buffer = *buffers[i];
        EXPECT_TRUE(SameBytes(BytesOf(buffer), frames[i + 1])) << i;
        EXPECT_EQ(buffer.GetSequenceNumber(), i);
        EXPECT_EQ(buffer.GetDiscontinuityFlags(), 0u);
        EXPECT_EQ(buffer.GetDuration(), OrbTime::Make(kFrame, 30000)) << i;
        EXPECT_EQ(buffer.GetFormatDescription()->GetMediaSubType(), kDVNTSC.codecType);
        EXPECT_TRUE(GetAttachedHostTime(buffer).has_value());
        if (i > 0) {
            EXPECT_EQ(buffer.GetPresentationTimeStamp() - buffers[i - 1]->GetPresentationTimeStamp(),
                      OrbTime::Make(kFrame, 30000));
        }
    }

    for (UInt64 marker = 0; marker < 2; ++marker) {
        // Four seconds are too short for a marker, and 1.1 more bring the silence to over five. No
        // frames are left to come, so Advance does not wait here; the marker is made on another
        // thread and has to be waited for. The second round shows that the five seconds count
        // afresh from the first marker.
        run.Advance(4 * kNanosecondsPerSecond);
        EXPECT_FALSE(run.unit->SourceCanRenderNow().canRender);
        run.Advance(1100 * kNanosecondsPerMillisecond);
        WaitUntil([&] { return run.unit->SourceCanRenderNow().canRender; });
        const Ref<OrbSampleBuffer> silence = run.unit->Render().buffer;
        ASSERT_TRUE(silence);
        EXPECT_FALSE(silence->GetDataBuffer());
        EXPECT_EQ(GetNoDataReason(*silence), kNoDataReason_NoData);
        EXPECT_EQ(silence->GetDiscontinuityFlags(), UInt32{kDiscontinuity_NoDataMarker});
        // Markers take their numbers from the same sequence as the frames: after buffers 0 to 9
        // they are 10 and 11.
        EXPECT_EQ(silence->GetSequenceNumber(), kFrames - 2 + marker);
    }
}

TEST(VDIGInput, ARestartDropsTheFrameHeldOverTheStopAndStopFromAnotherThreadEndsTheIdleThread) {
    const Path file = DVFixture(kDVNTSC, {.frames = 8});
    DigitizerRun run(file, 8);
    run.Start();
    run.PlayFrames(4);
    const std::size_t running = ThreadCount();
    // The thread that calls Stop is joined before the threads are counted again, so it cannot hide
    // the end of the idle thread.
    std::thread([&] { run.unit->Stop(); }).join();
    EXPECT_LT(ThreadCount(), running);
    EXPECT_FALSE(run.Grabber().IsRecording());

    run.Start();
    run.PlayFrames(8);
    const Buffers buffers = run.Drain();
    // Of the 8 frames after the restart, the first is tossed and the last is held, which leaves 6.
    // Had the frame held at the stop been sent out with the first new one, its duration would span
    // the pause and not be that of one frame.
    ASSERT_GE(buffers.size(), 6u);
    for (const Ref<OrbSampleBuffer>& buffer : buffers) {
        EXPECT_EQ(buffer->GetDuration(), OrbTime::Make(kFrame, 30000)) << buffer->GetSequenceNumber();
    }
}

// Frames 1/25 s apart at a channel timescale of 600 last 1200 at 30000.
TEST(VDIGInput, TimesFramesOfAnyChannelTimescaleAt30000) {
    const Path file = DVFixture(kDVPAL, {.frames = 6});
    DigitizerRun run(file, 6, kDVPAL, 600);
    run.Start();
    run.PlayFrames(6);
    const Buffers buffers = run.Drain();
    // Each frame lasts 24 units of the 600 timescale. Of the six, the first is tossed and the last
    // is held.
    ASSERT_EQ(buffers.size(), 4u);
    for (const Ref<OrbSampleBuffer>& buffer : buffers) EXPECT_EQ(buffer->GetDuration(), OrbTime::Make(1200, 30000));
}

// The queue holds 60 buffers; a frame that finds it full is dropped, and the held frame goes out later over the gap.
TEST(VDIGInput, AFullQueueDropsFramesAndTheNextBufferCoversTheGapWithoutAGapInItsNumbers) {
    const Path file = DVFixture(kDVPAL, {.frames = 70});
    const std::vector<Bytes> frames = ReadDVFrames(file, kDVPAL.frameSize);
    DigitizerRun run(file, 70, kDVPAL);
    run.Start();
    run.PlayFrames(66);  // frames 0 to 66 come: 1 to 60 fill the queue; 61 stays held while 62 to 66 are dropped
    Buffers buffers = run.Drain();
    ASSERT_EQ(buffers.size(), 60u);
    // Frames 67 to 69 come now that the queue is empty. Frame 67 sends out 61, which had been held
    // all along, and 68 sends out 67.
    run.PlayFrames(3);
    for (Ref<OrbSampleBuffer>& buffer : run.Drain()) buffers.push_back(std::move(buffer));
    ASSERT_GE(buffers.size(), 62u);

    const OrbSampleBuffer& covering = *buffers[60];
    EXPECT_EQ(covering.GetSequenceNumber(), 60u);
    EXPECT_EQ(covering.GetDiscontinuityFlags(), UInt32{kDiscontinuity_Soft});
    EXPECT_TRUE(SameBytes(BytesOf(covering), frames[61]));
    // Frame 61 lasts until frame 67 begins, six periods of 1200, so the five dropped frames leave
    // no hole in time.
    EXPECT_EQ(covering.GetDuration(), OrbTime::Make(6 * 1200, 30000));  // up to frame 67
    EXPECT_EQ(buffers[61]->GetSequenceNumber(), 61u);
    EXPECT_EQ(buffers[61]->GetDiscontinuityFlags(), 0u);
    EXPECT_EQ(buffers[61]->GetPresentationTimeStamp() - covering.GetPresentationTimeStamp(), covering.GetDuration());
}

TEST(VDIGInput, AStartThatFailsLeavesTheGrabberStoppedAndCanBeTriedAgain) {
    TempDir folder;
    const Path file = folder / "tape.dv";
    // The test renames its file, so it works on a copy and leaves the fixture as it is.
    std::filesystem::copy_file(DVFixture(kDVNTSC, {.frames = 3}), file);
    DigitizerRun run(file, 3);
    // The file goes away after the unit has been initialized, so the failure can only show at the
    // start.
    std::filesystem::rename(file, folder / "gone.dv");
    EXPECT_STATUS(kFileErr_NotFound, run.Start());
    EXPECT_FALSE(run.Grabber().IsRecording());
    EXPECT_FALSE(run.unit->SourceCanRenderNow().canRender);

    // With the file back in place the same unit starts, without being initialized again.
    std::filesystem::rename(folder / "gone.dv", file);
    run.Start();
    EXPECT_TRUE(run.Grabber().IsRecording());
}

std::vector<std::string> NamesOf(CairnUnit& unit) {
    std::vector<std::string> names;
    const Ref<Array> list = unit.CopyProperty<Array>(kCairnUnitProperty_VDIGDeviceList);
    for (const Value& name : *list) names.push_back(name.As<String>()->GetText());
    return names;
}

TEST(VDIGInput, ListsInputsByNameOrFormatLeavesOutHiddenAndExcludedDigitizersAndKeepsTheChoiceOverCleanup) {
    const Path file = DVFixture(kDVNTSC, {.frames = 2});
    // With fails set, asking the digitizer for the name reports an error, even if a name was
    // given; the list treats that differently from an empty name that succeeds.
    const auto input = [&](SInt16 format, std::string name, bool fails) {
        return FileVideoDigitizerInput{.file = file, .format = format, .name = std::move(name), .nameFails = fails};
    };
    const FileVideoDigitizer deck({.description = {kVideoDigitizerComponentType, "deka"_4cc, "test"_4cc, 0, 0},
                                   .componentName = "Deck",
                                   .inputs = {input(kVDCompositeIn, "", true), input(kVDCompositeIn, "", true),
                                              input(kVDSVideoIn, "", true), input(kVDSDIIn, "", false)}});
    const FileVideoDigitizer hidden({.description = {kVideoDigitizerComponentType, "hidn"_4cc, "test"_4cc, 0, 0},
                                     .componentName = "Hidden",
                                     .deviceFlags = kVDDeviceFlagHideDevice,
                                     .inputs = {input(kVDCompositeIn, "Secret", false)}});
    const FileVideoDigitizer camera(
        {.description = {kVideoDigitizerComponentType, "camr"_4cc, "test"_4cc, 0, 0},
         .componentName = "Camera",
         .inputs = {input(kVDCompositeIn, "Lens", false), input(kVDTVTunerIn, "Broken", true)}});

    const Ref<CairnUnit> unit = OpenUnit(UnitKind::VDIGInput);
    EXPECT_FALSE(unit->CopyProperty<String>(kCairnUnitProperty_VDIGDeviceName));
    // Asks the digitizer itself which input is selected, through the grabber's channel, and not
    // the unit's own property. Inputs count from 0, so "Composite 2" is input 1 of the deck.
    const auto chosen = [&] {
        SGChannel& channel = *unit->GetProperty<SequenceGrabber*>(kCairnUnitProperty_SequenceGrabber)->GetIndChannel(1);
        SInt16 input = -1;
        EXPECT_EQ(VDGetInput(*channel.GetVideoDigitizerComponent(), input), kNoErr);
        return std::pair(channel.GetVideoDigitizerComponent()->GetComponent().description, input);
    };
    // A failed name that the digitizer began to fill is kept; a successful empty one makes no entry.
    // Generic names number the inputs of a kind, unless one is alone of its kind.
    EXPECT_EQ(NamesOf(*unit), (std::vector<std::string>{"Composite 1", "Composite 2", "S-Video", "Lens", "Broken"}));
    // Five names but six entries: that is the deck's four inputs, including the one without a
    // name, and the camera's two. The hidden digitizer adds to neither.
    EXPECT_EQ(unit->GetPropertyArray<ComponentDescription>(kCairnUnitProperty_VDIGDeviceListData).size(), 6u);

    unit->SetProperty(kCairnUnitProperty_VDIGDeviceName, String::Create("Composite 2"));
    EXPECT_EQ(chosen(), std::pair(deck.GetDescription(), SInt16{1}));

    // Excluding a digitizer takes its inputs off the list even though one of them is the current
    // choice.
    unit->SetPropertyBytes(kCairnUnitProperty_VDIGExcludedDevices, std::as_bytes(One(deck.GetDescription())));
    EXPECT_EQ(NamesOf(*unit), (std::vector<std::string>{"Lens", "Broken"}));

    // A hidden digitizer is not merely left off the list: its input cannot be chosen by name
    // either.
    EXPECT_STATUS(kCairnErr_InvalidValue,
                  unit->SetProperty(kCairnUnitProperty_VDIGDeviceName, String::Create("Secret")));
    unit->SetProperty(kCairnUnitProperty_VDIGDeviceName, String::Create("Broken"));
    EXPECT_EQ(chosen(), std::pair(camera.GetDescription(), SInt16{1}));

    unit->Initialize();
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty(kCairnUnitProperty_VDIGDeviceName, String::Create("Lens")));
    unit->Uninitialize();
    unit->Initialize();
    // Uninitialize and a second Initialize keep both the digitizer with its input and the name,
    // here one whose reading fails.
    EXPECT_EQ(chosen(), std::pair(camera.GetDescription(), SInt16{1}));
    EXPECT_EQ(unit->CopyProperty<String>(kCairnUnitProperty_VDIGDeviceName)->GetText(), "Broken");
    unit->Uninitialize();
    unit->Close();
}

}  // namespace
}  // namespace Cairn::Testing
