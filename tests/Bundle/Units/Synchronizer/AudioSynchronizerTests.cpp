#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "Bundle/Units/Synchronizer/SynchronizerRig.h"
#include "Platform/Audio/SimulatedSoundDevice.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/GraphNotifications.h"
#include "Platform/Host/OutputCoordinator.h"

namespace Cairn::Testing {
namespace {

constexpr double kSampleRate = 48000;
constexpr SInt32 kTimescale = 48000;

Ref<OrbFormatDescription> FloatFormat(UInt32 channels = 1) {
    return OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(kSampleRate, channels, 32, kAudioFormatFlagsCanonical));
}

using Signal = std::function<float(SInt64 frame)>;

// Frame f of the signal is f frames after time 0 on the buffer's line; each channel is the signal plus 1000 x channel.
Ref<OrbSampleBuffer> Audio(const Ref<OrbFormatDescription>& format, SInt64 first, UInt32 frames, const Signal& signal,
                           UInt32 flags = 0) {
    const UInt32 channels = format->GetStreamBasicDescription().mChannelsPerFrame;
    std::vector<float> samples;
    for (UInt32 channel = 0; channel < channels; ++channel) {
        for (UInt32 k = 0; k < frames; ++k) samples.push_back(signal(first + k) + 1000.0F * channel);
    }
    const OrbSampleTimingInfo timing{OrbTime::Make(1, kTimescale), OrbTime::Make(first, kTimescale), kOrbTimeInvalid};
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(std::as_bytes(std::span(samples))),
                                    .format = format,
                                    .numSamples = frames,
                                    .timing = One(timing),
                                    .discontinuityFlags = flags});
}

const Signal kRamp = [](SInt64 frame) { return static_cast<float>(frame); };

Signal Sine(double hertz) {
    return [=](SInt64 frame) {
        return static_cast<float>(std::sin(2 * std::numbers::pi * hertz * static_cast<double>(frame) / kSampleRate));
    };
}

std::vector<float> Samples(const OrbSampleBuffer& buffer, UInt32 channel = 0) {
    std::vector<float> samples(buffer.GetNumSamples());
    buffer.GetDataBuffer()->CopyDataBytes(channel * samples.size() * sizeof(float),
                                          std::as_writable_bytes(std::span(samples)));
    return samples;
}

SInt64 FrameOf(const OrbTime& time) {
    return time.ConvertScale(kTimescale).value;
}

// A clock that runs at a fixed rate against host time, as a sound device's does: it reads 0 when it is made.
class RatedClock final : public OrbClock {
public:
    explicit RatedClock(double rate) : mRate(rate), mStart(GetHostTimeClock().GetTime()) {}
    TimeAnchor GetAnchor() const override { return {OrbTime::Make(0, kHostTimescale), mStart, mRate}; }

private:
    const double mRate;
    const OrbTime mStart;
};

// A synchronizer between a source whose clock is `clock` and a timebase that runs on host time from 0.
struct DriftRig {
    DriftRig(double clockRate, UInt32 direction)
        : clock(Adopt(new RatedClock(clockRate))),
          timebase(OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock()))),
          source(graph.Make<ClockedSource>(clock)),
          unit(graph.Append(source.GetOutput(), UnitKind::AudioSynchronizer)) {
        timebase->SetRateAndAnchorTime(1, OrbTime::Make(0, kHostTimescale), OrbClock::GetHostTimeClock().GetTime());
        unit.SetProperty(kCairnUnitProperty_ClockSourceUnit, source.GetOutput().unit);
        unit.SetProperty(kCairnUnitProperty_Timebase, timebase);
        unit.SetProperty(kCairnUnitProperty_SynchronizerDirection, direction);
    }

    void Initialize() {
        source.GetOutput().unit->Initialize();
        unit.Initialize();
    }

    // Renders until the unit wants new input, keeping what comes out.
    void Drain(Buffers& out) {
        for (;;) {
            const RenderResult result = unit.Render();
            if (result.buffer) out.push_back(result.buffer);
            if (!(result.flags & kPullAgain)) return;
        }
    }

    ManualHostClock host;
    Graph graph;
    const Ref<OrbClock> clock;
    const Ref<OrbTimebase> timebase;
    ClockedSource& source;
    CairnUnit& unit;
};

// Audio stamped on one line comes out stamped on the other, at the other's pace: each buffer starts where the one
// before ended, every sample is the input's at that instant, and nothing is lost at the end.
TEST(AudioSynchronizer, ResamplesAudioOntoALineThatDriftsAThousandPartsPerMillionWithoutAGap) {
    constexpr double kHertz = 440;
    constexpr UInt32 kFrames = 960;
    constexpr int kBuffers = 1500;  // 30 seconds
    const struct {
        UInt32 direction;
        double clockRate;
    } cases[] = {{0, 1.001}, {0, 0.999}, {1, 1.001}, {1, 0.999}};
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << each.direction << ", clock rate " << each.clockRate);
        DriftRig rig(each.clockRate, each.direction);
        rig.Initialize();
        // The input's line runs `speed` times as fast as the output's.
        const double speed = each.direction == 0 ? each.clockRate : 1 / each.clockRate;

        const Ref<OrbFormatDescription> format = FloatFormat();
        Buffers out;
        for (int i = 0; i < kBuffers; ++i) {
            rig.source.Push(Audio(format, SInt64{i} * kFrames, kFrames, Sine(kHertz)));
            rig.Drain(out);
        }
        rig.source.End();
        rig.Drain(out);
        ASSERT_FALSE(out.empty());

        // Output frame i is input frame i x speed: the stream runs on without a break, and each buffer's time says
        // where in it the buffer begins.
        double worst = 0;
        SInt64 index = 0;
        EXPECT_EQ(FrameOf(out.front()->GetPresentationTimeStamp()), 0);
        for (const Ref<OrbSampleBuffer>& buffer : out) {
            ASSERT_LE(std::abs(FrameOf(buffer->GetPresentationTimeStamp()) - index), 1) << "at output frame " << index;
            for (const float sample : Samples(*buffer)) {
                const double inputFrame = static_cast<double>(index++) * speed;
                if (inputFrame > kBuffers * kFrames - 32) continue;  // the tail rings out
                const double expected = std::sin(2 * std::numbers::pi * kHertz * inputFrame / kSampleRate);
                worst = std::max(worst, std::abs(sample - expected));
            }
        }
        const auto total = static_cast<double>(index);
        EXPECT_LT(worst, 0.01);
        const double expectedTotal = kBuffers * kFrames / speed;
        EXPECT_GE(total, expectedTotal - 2);
        EXPECT_LE(total, expectedTotal + 40);  // with the resampler's tail
    }
}

// Following a clock 1% fast, the varispeed plays every cycle of the tone in less time, so its pitch rises; the
// time-pitch unit leaves out cycles instead, so the tone keeps its pitch.
TEST(AudioSynchronizer, WithTimePitchFollowsTheClockAndKeepsThePitch) {
    constexpr double kHertz = 500;
    constexpr double kClockRate = 1.01;
    constexpr UInt32 kFrames = 960;
    constexpr int kBuffers = 500;  // 10 seconds
    for (const bool timePitch : {false, true}) {
        SCOPED_TRACE(timePitch ? "time-pitch" : "varispeed");
        DriftRig rig(kClockRate, 0);
        rig.unit.SetProperty<UInt8>(kCairnUnitProperty_UseTimePitch, timePitch);
        rig.Initialize();
        const Ref<OrbFormatDescription> format = FloatFormat();
        Buffers out;
        for (int i = 0; i < kBuffers; ++i) {
            rig.source.Push(Audio(format, SInt64{i} * kFrames, kFrames, Sine(kHertz)));
            rig.Drain(out);
        }
        rig.source.End();
        rig.Drain(out);

        std::vector<float> heard;
        for (const Ref<OrbSampleBuffer>& buffer : out) {
            const std::vector<float> samples = Samples(*buffer);
            heard.insert(heard.end(), samples.begin(), samples.end());
        }
        const double seconds = kBuffers * kFrames / kSampleRate;
        // Nothing is lost; the time-pitch unit's flush ends on up to twice its latency of silence.
        const double expectedFrames = seconds * kSampleRate / kClockRate;
        EXPECT_GE(static_cast<double>(heard.size()), expectedFrames - 0.01 * kSampleRate);
        EXPECT_LE(static_cast<double>(heard.size()), expectedFrames + 0.25 * kSampleRate);
        int cycles = 0;
        for (std::size_t k = 1; k < heard.size(); ++k) cycles += heard[k - 1] < 0 && heard[k] >= 0;
        const double cyclesHeard = timePitch ? kHertz * seconds / kClockRate : kHertz * seconds;
        EXPECT_NEAR(cycles, cyclesHeard, 10);
    }
}

// The old format's audio goes out in that format before a new one is taken, and a marker is never held up behind a
// few frames that the resampler has not yet taken.
TEST(AudioSynchronizer, FlushesQueuedAudioAtAFormatChangeOrAMarkerEvenWhenNoneWasConsumed) {
    for (const bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "marker" : "format change");
        DriftRig rig(1.0, 0);
        rig.Initialize();
        const Ref<OrbFormatDescription> mono = FloatFormat(1);
        const Ref<OrbFormatDescription> stereo = FloatFormat(2);

        Buffers out;
        rig.source.Push(Audio(mono, 0, 12, kRamp));  // too few frames for a first pull
        rig.Drain(out);
        ASSERT_TRUE(out.empty());

        rig.source.Push(marker ? CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, mono.Get(), 5, 0)
                               : Audio(stereo, 12, 4800, kRamp));
        rig.Drain(out);
        ASSERT_GE(out.size(), 1U);
        const OrbSampleBuffer& flushed = *out[0];
        EXPECT_TRUE(flushed.GetFormatDescription()->Equals(*mono));
        const std::vector<float> samples = Samples(flushed);
        ASSERT_GE(samples.size(), 12U);
        for (int k = 0; k < 12; ++k) EXPECT_NEAR(samples[k], k, 1e-3) << k;
        if (marker) {
            // It comes out of the next pass.
            rig.source.Push(Audio(mono, 12, 4800, kRamp));
            rig.Drain(out);
            ASSERT_GE(out.size(), 2U);
            EXPECT_EQ(out[1]->GetDataBuffer(), nullptr);
            continue;
        }
        rig.source.Push(Audio(stereo, 4812, 4800, kRamp));
        rig.Drain(out);
        ASSERT_GE(out.size(), 2U);
        EXPECT_TRUE(out[1]->GetFormatDescription()->Equals(*stereo));
        EXPECT_EQ(FrameOf(out[1]->GetPresentationTimeStamp()), 12);
        EXPECT_NEAR(Samples(*out[1], 1)[0], 1012, 1e-3);
    }
}

// A correction far beyond its purpose, or lines that stand still, keep the rate within the resampler's range.
TEST(AudioSynchronizer, KeepsTheRateWithinTheResamplersRange) {
    DriftRig rig(1.0, 1);
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(rig.clock);
    rig.unit.SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
    rig.Initialize();

    const Ref<OrbFormatDescription> format = FloatFormat();
    Buffers out;
    rig.source.Push(Audio(format, 0, 4800, kRamp));
    rig.Drain(out);
    rig.unit.SetProperty(kCairnUnitProperty_SyncCorrectionAmount, OrbTime::Make(1000, 1));  // rate 1 - 200
    rig.source.Push(Audio(format, 4800, 48000, kRamp));
    rig.Drain(out);
    UInt64 frames = 0;
    for (const Ref<OrbSampleBuffer>& buffer : out) frames += buffer->GetNumSamples();
    EXPECT_GT(frames, 0U);
    EXPECT_LE(frames, 4 * 52800U);  // at the slowest rate, a quarter of a frame for each output frame
}

TEST(AudioSynchronizer, ASyncCorrectionLowersTheRateByTheQueuedSecondsOverFourPointSevenFive) {
    UInt64 frames[2] = {};
    for (const bool corrected : {false, true}) {
        DriftRig rig(1.0, 1);
        const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(rig.clock);
        rig.unit.SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
        rig.Initialize();
        const Ref<OrbFormatDescription> format = FloatFormat();
        Buffers out;
        rig.source.Push(Audio(format, 0, 480, kRamp));
        rig.Drain(out);
        if (corrected) {
            rig.unit.SetProperty(kCairnUnitProperty_SyncCorrectionAmount, OrbTime::Make(475, 10000));
            EXPECT_EQ(rig.unit.GetProperty<OrbTime>(kCairnUnitProperty_SyncCorrectionAmount),
                      OrbTime::Make(475, 10000));
        }
        rig.source.Push(Audio(format, 480, 48000, kRamp));
        const RenderResult result = rig.unit.Render();
        ASSERT_NE(result.buffer, nullptr);
        frames[corrected] = result.buffer->GetNumSamples();
    }
    // 48,000 frames queued at 2.0833e-7 a frame: rate 0.99, so the pass plays about 1% more frames.
    EXPECT_NEAR(static_cast<double>(frames[1]) / static_cast<double>(frames[0]), 1 / 0.99, 0.002);
}

// Output side with a coordinator, on the source's own clock (no resampling).
struct CoordinatedRig {
    explicit CoordinatedRig(Ref<CairnUnit> output = OpenUnit(UnitKind::OutputToProcs))
        : audioOutput(std::move(output)) {
        rig.UseClockAndTimebase();
        rig.SetDirection(1);
        coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, *videoSynchronizer, *videoOutput);
        coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Audio, rig.unit, *audioOutput);
        rig.unit.SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
        rig.Initialize();
        coordinator->Reset();
    }

    // Renders enough to take in all that was pushed, a buffer a render, and to hand it all on.
    Buffers Drain() {
        Buffers out;
        for (int i = 0; i < 30; ++i) {
            const RenderResult result = rig.unit.Render();
            if (result.buffer) out.push_back(result.buffer);
        }
        return out;
    }

    SynchronizerRig rig{UnitKind::AudioSynchronizer};
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(rig.clock);
    const Ref<CairnUnit> videoSynchronizer = OpenUnit(UnitKind::FanOut);
    const Ref<CairnUnit> videoOutput = OpenUnit(UnitKind::OutputToProcs);
    const Ref<CairnUnit> audioOutput;
};

// An audio output that takes any property, and remembers the sync-check interval.
struct CheckingOutput {
    static Status SetProperty(void* refCon, UInt32 id, Scope, UInt32, const void* data, UInt32 size) {
        if (id == kCairnUnitProperty_SyncCheckInterval && size == sizeof(OrbTime)) {
            std::memcpy(&static_cast<CheckingOutput*>(refCon)->interval, data, sizeof(OrbTime));
        }
        return kNoErr;
    }

    Ref<CairnUnit> Open() {
        Ref<CairnUnit> unit = OpenUnit(UnitKind::OutputToProcs);
        CairnConsumerCallbacks callbacks;
        callbacks.refCon = this;
        callbacks.setProperty = SetProperty;
        unit->SetProperty(kCairnUnitProperty_ConsumerCallbacks, callbacks);
        return unit;
    }

    OrbTime interval;
};

TEST(AudioSynchronizer, AsksItsOutputForASyncCheckEveryFiveSecondsAndTakesTheCorrectionsItPosts) {
    CheckingOutput output;
    CoordinatedRig coordinated(output.Open());
    EXPECT_EQ(output.interval, OrbTime::Make(5, 1));

    const AnnouncementCounter announcements(coordinated.rig.unit, kCairnUnitProperty_SyncCorrectionAmount);
    const OrbTime amount = OrbTime::Make(475, 10000);
    CairnGraphGetNotificationCenter().PostNotification(kPrivateCairnUnitNotification_SyncCorrectionAmountNeeded,
                                                       coordinated.audioOutput.Get(), amount.CopyAsDictionary());
    EXPECT_EQ(coordinated.rig.unit.GetProperty<OrbTime>(kCairnUnitProperty_SyncCorrectionAmount), amount);
    CairnGraphGetNotificationCenter().PostNotification(kPrivateCairnUnitNotification_SyncCorrectionAmountNeeded,
                                                       coordinated.audioOutput.Get());
    EXPECT_EQ(coordinated.rig.unit.GetProperty<OrbTime>(kCairnUnitProperty_SyncCorrectionAmount), kOrbTimeZero);
    EXPECT_EQ(announcements.GetCount(), 0);
}

// The first sample handed on is the audio of the earliest video time, with silence before audio that starts later.
// Buffers of 100 ms from the audio's start A; the earliest video time V is 10 s.
TEST(AudioSynchronizer, AlignsTheFirstSampleWithTheEarliestVideoTime) {
    constexpr SInt64 kVideo = 480000;
    constexpr UInt32 kFrames = 4800;
    const struct {
        int offsetMilliseconds;  // A - V
        UInt32 silence;          // frames before the audio
        SInt64 firstFrame;       // of the audio, on its own line
        std::size_t buffers;     // handed on from the ten
    } cases[] = {
        {250, 12000, kVideo + 12000, 10},
        {0, 0, kVideo, 10},
        {-150, 0, kVideo, 9},  // the first buffer whole and the second's first half go
        {-300, 0, kVideo, 7},  // three buffers end at or before V: the third ends exactly there
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << each.offsetMilliseconds << " ms");
        CoordinatedRig coordinated;
        const SInt64 audioStart = kVideo + each.offsetMilliseconds * kTimescale / 1000;
        const Ref<OrbFormatDescription> format = FloatFormat(2);
        for (int i = 0; i < 10; ++i)
            coordinated.rig.source.Push(Audio(format, audioStart + i * kFrames, kFrames, kRamp));
        EXPECT_TRUE(coordinated.Drain().empty()) << "held until the video synchronizers have primed";

        coordinated.coordinator->NoteVideoOutputSynchronizerPrimed(coordinated.videoSynchronizer.Get(),
                                                                   OrbTime::Make(kVideo * 15 / 2, 360000));
        const Buffers out = coordinated.Drain();
        ASSERT_EQ(out.size(), each.buffers);
        EXPECT_EQ(out[0]->GetPresentationTimeStamp(), OrbTime::Make(kVideo, kTimescale));
        // One frame's duration stands for each sample, so the buffer lasts as long as its frames.
        EXPECT_EQ(out[0]->GetDuration(), OrbTime::Make(static_cast<SInt64>(out[0]->GetNumSamples()), kTimescale));

        std::vector<float> left;
        std::vector<float> right;
        for (const Ref<OrbSampleBuffer>& buffer : out) {
            const std::vector<float> l = Samples(*buffer, 0);
            const std::vector<float> r = Samples(*buffer, 1);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
        ASSERT_EQ(left.size(), static_cast<std::size_t>(audioStart + 10 * kFrames - kVideo));
        for (UInt32 k = 0; k < each.silence; ++k) ASSERT_EQ(left[k], 0.0F) << k;
        EXPECT_EQ(left[each.silence], static_cast<float>(each.firstFrame));
        EXPECT_EQ(right[each.silence], static_cast<float>(each.firstFrame + 1000));
        EXPECT_EQ(left.back(), static_cast<float>(audioStart + 10 * kFrames - 1));
    }
}

TEST(AudioSynchronizer, KeepsCuttingWhenAllQueuedAudioLiesBeforeTheVideo) {
    CoordinatedRig coordinated;
    const Ref<OrbFormatDescription> format = FloatFormat();
    coordinated.rig.source.Push(Audio(format, 0, 4800, kRamp));
    EXPECT_TRUE(coordinated.Drain().empty());
    coordinated.coordinator->NoteVideoOutputSynchronizerPrimed(coordinated.videoSynchronizer.Get(),
                                                               OrbTime::Make(6000, 48000));
    EXPECT_TRUE(coordinated.Drain().empty()) << "audio from before the first picture came through";
    coordinated.rig.source.Push(Audio(format, 4800, 4800, kRamp));
    const Buffers out = coordinated.Drain();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(FrameOf(out[0]->GetPresentationTimeStamp()), 6000);
    EXPECT_EQ(Samples(*out[0])[0], 6000.0F);
}

TEST(AudioSynchronizer, RefusesAVideoTimeMoreThanTenSecondsBeforeTheAudio) {
    CoordinatedRig coordinated;
    const Ref<OrbFormatDescription> format = FloatFormat();
    coordinated.rig.source.Push(Audio(format, 48000 * 20, 4800, kRamp));
    EXPECT_TRUE(coordinated.Drain().empty());
    coordinated.coordinator->NoteVideoOutputSynchronizerPrimed(coordinated.videoSynchronizer.Get(),
                                                               OrbTime::Make(19 * 10 - 105, 10));
    EXPECT_THROW(coordinated.rig.unit.Render(), StatusError);
    EXPECT_THROW(coordinated.rig.unit.Render(), StatusError) << "every call tries again";
}

TEST(AudioSynchronizer, PassesAudioThroughWithoutClockOrTimebase) {
    for (const UInt32 direction : {0U, 1U}) {
        SynchronizerRig rig(UnitKind::AudioSynchronizer);
        rig.SetDirection(direction);
        rig.Initialize();
        // Not even the format is looked at.
        const Ref<OrbSampleBuffer> integer = MakeBuffer(std::as_bytes(std::span("pcm")));
        EXPECT_EQ(rig.Pass(integer).buffer, integer);
    }
}

TEST(AudioSynchronizer, PropertiesRefuseWhatTheyCannotTake) {
    SynchronizerRig rig(UnitKind::AudioSynchronizer);
    CairnUnit& unit = rig.unit;
    const auto statusOf = [](auto&& work) -> Status {
        try {
            work();
            return kNoErr;
        } catch (const StatusError& error) {
            return error.GetStatus();
        }
    };
    unit.SetProperty<UInt8>(kCairnUnitProperty_UseTimePitch, 5);
    EXPECT_EQ(unit.GetProperty<UInt8>(kCairnUnitProperty_UseTimePitch), 1);
    EXPECT_EQ(statusOf([&] {
                  unit.SetProperty<UInt8>({kCairnUnitProperty_UseTimePitch, Scope::Input, 0}, 1);
              }),
              kCairnErr_InvalidScope);
    EXPECT_EQ(statusOf([&] {
                  unit.SetProperty<UInt8>({kCairnUnitProperty_UseTimePitch, Scope::Global, 1}, 1);
              }),
              kCairnErr_InvalidElement);
    const std::byte short23[23]{};
    EXPECT_EQ(statusOf([&] { unit.SetPropertyBytes(kCairnUnitProperty_SyncCorrectionAmount, short23); }),
              kCairnErr_BadSize);
    EXPECT_EQ(statusOf([&] { unit.SetProperty<UInt32>(kCairnUnitProperty_IsTimebaseMaster, 1); }), kCairnErr_BadSize);

    rig.SetDirection(2);
    rig.Initialize();
    EXPECT_EQ(statusOf([&] { unit.SetProperty<UInt8>(kCairnUnitProperty_UseTimePitch, 0); }),
              kCairnErr_AlreadyInitialized);
    EXPECT_EQ(statusOf([&] { rig.Pass(Audio(FloatFormat(), 0, 100, kRamp)); }), kCairnErr_BadDirection);
}

// The output side feeds an audio output on a device whose clock runs 1000 ppm fast or slow against the manual clock
// that the timebase runs on. The audio is a ramp that tells, in each heard sample, the timebase time it was stamped
// with: over two minutes every sample is heard within 40 ms of where the first ones were, with no reset and no gap.
// An output-side audio synchronizer that follows its output's clock, both under one coordinator: initialized as a
// player does it, the source first, then the output, whose clock exists only then, then the synchronizer.
void InitializeAudioPresentation(CairnUnit& source, CairnUnit& synchronizer, CairnUnit& output,
                                 const Ref<OrbTimebase>& timebase, const Ref<CairnOutputCoordinator>& coordinator) {
    coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Audio, synchronizer, output);
    for (CairnUnit* unit : {&synchronizer, &output}) {
        unit->SetProperty(kCairnUnitProperty_Timebase, timebase);
        unit->SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
    }
    synchronizer.SetProperty(kCairnUnitProperty_SynchronizerDirection, UInt32{1});
    synchronizer.SetProperty(kCairnUnitProperty_ClockSourceUnit, &output);
    source.Initialize();
    output.Initialize();
    synchronizer.Initialize();
}

TEST(AudioSynchronizer, KeepsADriftingSoundDeviceInStepWithTheTimebaseForTwoMinutes) {
    constexpr double kSeconds = 120;
    constexpr UInt32 kFrames = 480;               // 10 ms a buffer
    constexpr double kRampScale = 48000.0 * 128;  // a sample's value x this is its frame
    const OrbTime step = OrbTime::Make(5, 1000);
    for (const double ppm : {1000.0, -1000.0}) {
        SCOPED_TRACE(testing::Message() << ppm << " ppm");
        ManualHostClock host;
        const Ref<OrbManualClock> clock = OrbManualClock::Create();
        const Ref<SimulatedSoundDevice> device = SimulatedSoundDevice::Create(
            {.uid = "drifting", .driftPPM = ppm, .clock = clock, .recordSeconds = kSeconds + 10});
        device->MakeDefault(AudioDirection::Output);
        AudioHardware::WaitForNotices();
        const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
        timebase->SetRateAndAnchorTime(1, kOrbTimeZero, clock->GetTime());

        Graph graph;
        ClockedSource& source = graph.Make<ClockedSource>(clock);
        CairnUnit& synchronizer = graph.Append(source.GetOutput(), UnitKind::AudioSynchronizer);
        CairnUnit& output = graph.Append(Port(synchronizer), UnitKind::AudioOutput);
        const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
        InitializeAudioPresentation(*source.GetOutput().unit, synchronizer, output, timebase, coordinator);
        int resets = 0;
        auto counter = CairnGraphGetNotificationCenter().AddListener(kCairnOutputCoordinatorNotification_Reset,
                                                                     coordinator.Get(), [&](const auto&) { ++resets; });
        coordinator->Reset();
        output.Start();

        // Left only, so that the device's left channel hears it at full scale.
        const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateAudio(
            AudioStreamBasicDescription::PCM(kSampleRate, 1, 32, kAudioFormatFlagsCanonical),
            AudioChannelLayout{.mChannelDescriptions = {{kAudioChannelLabel_Left}}});
        SInt64 next = 0;  // the next buffer's first frame, on the timebase
        while (clock->GetTime().GetSeconds() < kSeconds) {
            // A paced source: each buffer comes when its time does.
            while (static_cast<double>(next) / kSampleRate <= timebase->GetTime().GetSeconds()) {
                source.Push(Audio(format, next, kFrames, [&](SInt64 f) { return static_cast<float>(f / kRampScale); }));
                next += kFrames;
            }
            for (int pull = 0; pull < 3; ++pull) output.Pull();
            clock->Advance(step);
            host.Advance(5'000'000);
            // The output's first played cycle notes its start through a thread of its own, which a loaded machine may
            // keep waiting: until the start-up has that note, the clock runs no faster than a device's would.
            if (coordinator->GetState() == CairnOutputCoordinator::kState_WaitingForAudioOutputs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_EQ(coordinator->GetState(), CairnOutputCoordinator::kState_Running);
        output.Stop();

        const std::vector<float> heard = device->GetHeard(0);
        std::size_t first = 0;
        while (first < heard.size() && heard[first] == 0) ++first;
        ASSERT_LT(first, heard.size()) << "nothing was heard";
        const auto lagAt = [&](std::size_t frame) {  // seconds from the sample's time to when it is heard
            return device->GetFrameTime(frame).GetSeconds() - heard[frame] * kRampScale / kSampleRate;
        };
        const double start = lagAt(first + 4800);
        double worst = 0;
        std::size_t silent = 0;
        for (std::size_t f = first + 4800; f + 4800 < heard.size(); ++f) {
            if (heard[f] == 0) ++silent;
            if (f % 4800 == 0) worst = std::max(worst, std::abs(lagAt(f) - start));
        }
        EXPECT_EQ(resets, 1);
        EXPECT_EQ(silent, 0u);
        EXPECT_LT(worst, 0.040);
        EXPECT_GT(static_cast<double>(heard.size() - first) / kSampleRate, kSeconds - 2);
    }
}

// Sound presented as a host presents it with pictures: a paced source, the output-side synchronizer and the audio
// output under a coordinator, on simulated devices that a manual clock drives. Doubles of the video synchronizer and
// output note, at each start-up, that the pictures begin now on the timebase, and that they are primed; a picture
// would show when the coordinated timebase C reaches its time. Each sample of the ramp tells the timebase time that it
// was stamped with, so that each heard sample tells how far from C it is heard.
struct PresentedRamp {
    static constexpr UInt32 kFrames = 480;               // 10 ms a buffer
    static constexpr double kRampScale = 48000.0 * 128;  // a sample's value x this is its frame

    PresentedRamp() {
        first->MakeDefault(AudioDirection::Output);
        AudioHardware::WaitForNotices();
        timebase->SetRateAndAnchorTime(1, kOrbTimeZero, clock->GetTime());
        coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, *videoSynchronizer, *videoOutput);
        InitializeAudioPresentation(*source.GetOutput().unit, synchronizer, output, timebase, coordinator);
        coordinator->Reset();
        output.Start();
    }
    ~PresentedRamp() {
        output.Stop();
        first->Unplug();
        second->Unplug();
    }

    // `seconds` of the clock, 1 ms a turn; the source's buffers come when their times do, pulled or not.
    void Run(double seconds, bool pulling = true) {
        const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateAudio(
            AudioStreamBasicDescription::PCM(kSampleRate, 1, 32, kAudioFormatFlagsCanonical),
            AudioChannelLayout{.mChannelDescriptions = {{kAudioChannelLabel_Left}}});
        const OrbTime end = clock->GetTime() + OrbTime::MakeWithSeconds(seconds, 1000);
        while (clock->GetTime() < end) {
            while (static_cast<double>(next) / kSampleRate <= timebase->GetTime().GetSeconds()) {
                source.Push(Audio(format, next, kFrames, [&](SInt64 f) { return static_cast<float>(f / kRampScale); }));
                next += kFrames;
            }
            if (pulling) {
                coordinator->Idle();
                const UInt32 state = coordinator->GetState();
                if (state == CairnOutputCoordinator::kState_VideoSynchronizersPriming) {
                    coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), timebase->GetTime());
                } else if (state == CairnOutputCoordinator::kState_VideoOutputsPriming) {
                    coordinator->NoteVideoOutputPrimed(videoOutput.Get());
                }
                output.Pull();
            }
            clock->Advance(OrbTime::Make(1, 1000));
            host.Advance(1'000'000);
            // The device's first play reaches the coordinator through the output's message thread, which notes the
            // clock's time: it must not fall behind a clock that moves in no time.
            if (coordinator->GetState() == CairnOutputCoordinator::kState_WaitingForAudioOutputs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Seconds from a heard sample's time to C's time when it is heard, as C now runs.
    double LagAt(const SimulatedSoundDevice& device, const std::vector<float>& heard, std::size_t frame) const {
        const OrbTime onC =
            OrbSyncConvertTime(device.GetFrameTime(frame), *clock, *coordinator->GetCoordinatedOutputTimebase());
        return onC.GetSeconds() - heard[frame] * kRampScale / kSampleRate;
    }

    ManualHostClock host;
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<SimulatedSoundDevice> first = SimulatedSoundDevice::Create({.uid = "first", .clock = clock});
    const Ref<SimulatedSoundDevice> second = SimulatedSoundDevice::Create({.uid = "second", .clock = clock});
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    Graph graph;
    ClockedSource& source = graph.Make<ClockedSource>(clock);
    CairnUnit& synchronizer = graph.Append(source.GetOutput(), UnitKind::AudioSynchronizer);
    CairnUnit& output = graph.Append(Port(synchronizer), UnitKind::AudioOutput);
    const Ref<CairnUnit> videoSynchronizer = OpenUnit(UnitKind::VideoSynchronizer);
    const Ref<CairnUnit> videoOutput = OpenUnit(UnitKind::VideoOutput);
    SInt64 next = 0;  // the next buffer's first frame, on the timebase
};

// An overload, a stalled pull, a pause of the device and a change of default device each reset the start-up once; it
// runs again, and every sample heard after the reset is heard within 5 ms of C, as before: none from before it.
TEST(AudioSynchronizer, ABreakDownStartsThePresentationAgainInSyncWithNoOldAudio) {
    const struct {
        const char* what;
        std::function<void(PresentedRamp&)> breakDown;
        bool changesDevice;
    } cases[] = {
        {"overload", [](PresentedRamp& p) { p.first->Overload(); }, false},
        {"stalled pull", [](PresentedRamp& p) { p.Run(3, false); }, false},
        {"pause",
         [](PresentedRamp& p) {
             p.first->StopRunning();
             p.Run(0.5);
             p.first->StartRunning();
         },
         false},
        {"default device", [](PresentedRamp& p) { p.second->MakeDefault(AudioDirection::Output); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PresentedRamp p;
        p.Run(3);
        ASSERT_EQ(p.coordinator->GetState(), CairnOutputCoordinator::kState_Running);
        const std::vector<float> before = p.first->GetHeard(0);
        ASSERT_GT(before.size(), 4800u);
        EXPECT_LT(std::abs(p.LagAt(*p.first, before, before.size() - 4800)), 0.005);

        int resets = 0;
        OrbTime resetAt = kOrbTimeInvalid;
        auto counter = CairnGraphGetNotificationCenter().AddListener(kCairnOutputCoordinatorNotification_Reset,
                                                                     p.coordinator.Get(), [&](const auto&) {
                                                                         ++resets;
                                                                         resetAt = p.clock->GetTime();
                                                                     });
        c.breakDown(p);
        AudioHardware::WaitForNotices();
        p.Run(5);
        EXPECT_EQ(p.coordinator->GetState(), CairnOutputCoordinator::kState_Running);
        EXPECT_EQ(resets, 1);
        ASSERT_TRUE(resetAt.IsNumeric());

        const SimulatedSoundDevice& device = c.changesDevice ? *p.second : *p.first;
        const std::vector<float> heard = device.GetHeard(0);
        std::size_t played = 0;
        double worst = 0;
        for (std::size_t f = 0; f < heard.size(); ++f) {
            // What the device had taken before the reset is still heard for a cycle.
            if (heard[f] == 0 || device.GetFrameTime(f) <= resetAt + OrbTime::Make(512, kTimescale)) continue;
            ++played;
            worst = std::max(worst, std::abs(p.LagAt(device, heard, f)));
        }
        EXPECT_GT(played, 48000u * 3);
        EXPECT_LT(worst, 0.005);
    }
}

// The coordinator's notifications and the audio output's corrections come on other threads while the graph thread
// renders; each waits for the render in progress.
TEST(AudioSynchronizer, TakesResetsAndCorrectionsFromOtherThreadsWhileItRenders) {
    CheckingOutput output;
    CoordinatedRig coordinated(output.Open());
    const Ref<OrbFormatDescription> format = FloatFormat();
    std::atomic<bool> done = false;
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) {
            coordinated.coordinator->Reset();
            coordinated.coordinator->NoteVideoOutputSynchronizerPrimed(coordinated.videoSynchronizer.Get(),
                                                                       OrbTime::Make(i * 480, kTimescale));
            CairnGraphGetNotificationCenter().PostNotification(kPrivateCairnUnitNotification_SyncCorrectionAmountNeeded,
                                                               coordinated.audioOutput.Get(),
                                                               OrbTime::Make(i, 1000).CopyAsDictionary());
        }
        done = true;
    });
    SInt64 frame = 0;
    while (!done) {
        coordinated.rig.source.Push(Audio(format, frame, 480, kRamp));
        frame += 480;
        const RenderResult result = coordinated.rig.unit.Render();
        if (!result.buffer) continue;
        const SInt64 start = FrameOf(result.buffer->GetPresentationTimeStamp());
        EXPECT_GE(start, 0);
        EXPECT_LE(start + static_cast<SInt64>(result.buffer->GetNumSamples()), frame);
    }
    other.join();
}

}  // namespace
}  // namespace Cairn::Testing
