/*
 * Runs a simulated sound device against a clock the test moves by hand, and checks when its cycles
 * run, what is heard or captured, and how clocks derived from it keep time. Advancing the clock
 * makes the due cycles call the stream's IO proc; PlaySampleTimes writes frame numbers as samples,
 * so GetHeard shows where a cycle landed. NoticeLog gathers property notices, which may arrive on
 * another thread and so are waited for before they are counted. The last test lets the device run
 * on its own thread, with a manual host clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/Audio/SimulatedSoundDevice.h"
#include "Platform/Core/HostTime.h"

namespace Cairn {
namespace {

constexpr double kRate = 48000;
constexpr UInt32 kPeriod = 512;

// Held as a fraction of 1000, so steps such as 7 ms add up exactly.
OrbTime Milliseconds(SInt64 ms) {
    return OrbTime::Make(ms, 1000);
}

// Plays each frame's own sample time, so that what is heard shows where every cycle landed.
AudioDeviceIOProc PlaySampleTimes(std::vector<AudioTimeStamp>* stamps = nullptr) {
    return [stamps](const AudioIOCycle& cycle) {
        if (stamps) stamps->push_back(cycle.time);
        for (AudioBuffer& buffer : cycle.data) {
            auto* samples = reinterpret_cast<float*>(buffer.mData.data());
            for (UInt32 i = 0; i < cycle.frames; ++i) samples[i] = static_cast<float>(cycle.time.mSampleTime + i + 1);
        }
        return kNoErr;
    };
}

// Collects the notices on one object.
struct NoticeLog {
    explicit NoticeLog(AudioObjectID object, FourCC selector)
        : listener(AudioHardware::AddPropertyListener(
              object, {selector, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard},
              [this](AudioObjectID, std::span<const AudioObjectPropertyAddress> addresses) {
                  const std::lock_guard lock(mutex);
                  for (const auto& address : addresses) selectors.push_back(address.mSelector);
              })) {}

    // Waits before taking the lock: the listener needs the same mutex to record a notice, so
    // waiting with it held could block forever.
    std::size_t Count() {
        AudioHardware::WaitForNotices();
        const std::lock_guard lock(mutex);
        return selectors.size();
    }

    std::mutex mutex;
    std::vector<FourCC> selectors;
    // Declared last, so the mutex and the list exist before the first notice can arrive and are
    // destroyed after the listener.
    AudioHardware::PropertyListener listener;
};

TEST(SimulatedSoundDevice, PlaysEveryCycleOnTimeAndRecordsWhatIsHeardAndWhen) {
    auto clock = OrbManualClock::Create();
    auto device = SimulatedSoundDevice::Create({.deviceLatencyFrames = 480, .clock = clock});
    std::vector<AudioTimeStamp> stamps;
    auto stream = device->CreateStream(AudioDirection::Output, PlaySampleTimes(&stamps));
    stream->Start();
    // A step is 336 frames and a cycle 512, so cycles fall due in the middle of steps. Their
    // stamps must still be exact and not rounded to a step.
    for (int step = 0; step < 143; ++step) clock->Advance(Milliseconds(7));  // 1.001 s in uneven steps
    stream->Stop();

    // A cycle runs 10 ms before its first frame is heard; frame 0 is heard 10 ms after Start.
    const UInt64 cycles = std::floor(1.001 * kRate / kPeriod) + 1;
    ASSERT_EQ(stamps.size(), cycles);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i].mSampleTime, i * kPeriod);
        EXPECT_EQ(OrbTime::Make(stamps[i].mHostTime, kHostTimescale), device->GetFrameTime(i * kPeriod));
    }
    // Frame 48000 is due one second after Start, and the 480 frames of latency add 10 ms.
    EXPECT_EQ(device->GetFrameTime(48000), Milliseconds(1010));
    const std::vector<float> heard = device->GetHeard(1);
    ASSERT_EQ(heard.size(), cycles * kPeriod);
    for (std::size_t f = 0; f < heard.size(); ++f) ASSERT_EQ(heard[f], f + 1) << f;

    clock->Advance(Milliseconds(100));  // stopped: nothing more
    EXPECT_EQ(device->GetCycleCount(AudioDirection::Output), cycles);
}

// Cycles of the sizes given, one after another and round again, each on time and each heard where the last ended.
TEST(SimulatedSoundDevice, AsksForCyclesThatVaryInSizeAndReportsTheLargest) {
    const std::vector<UInt32> sizes = {512, 600, 424, 7};
    auto clock = OrbManualClock::Create();
    auto device = SimulatedSoundDevice::Create({.outputCycleFrames = sizes, .clock = clock});
    const AudioStreamInfo info = device->GetStreamInfo(AudioDirection::Output);
    // The nominal size is the first of the list, 512, while the variable size is the largest, 600.
    // A device with a fixed size reports no variable size at all.
    EXPECT_EQ(info.framesPerCycle, kPeriod);
    EXPECT_EQ(info.variableFramesPerCycle, std::optional<UInt32>(600));
    const Ref<SimulatedSoundDevice> fixed = SimulatedSoundDevice::Create({.uid = "fixed"});
    EXPECT_FALSE(fixed->GetStreamInfo(AudioDirection::Output).variableFramesPerCycle.has_value());
    fixed->Unplug();

    std::vector<AudioTimeStamp> stamps;
    auto stream = device->CreateStream(AudioDirection::Output, PlaySampleTimes(&stamps));
    stream->Start();
    for (int step = 0; step < 143; ++step) clock->Advance(Milliseconds(7));  // 1.001 s in uneven steps
    stream->Stop();

    UInt64 start = 0;
    std::size_t cycles = 0;
    // Walks the expected start frames up to 48048, the frames passed in 1.001 s. One round of
    // sizes is 1543 frames, so 31 rounds reach 47833, where the 125th cycle starts. On leaving the
    // loop, start is that cycle's end, 48345, which is also the number of frames heard.
    for (; start <= 48048; start += sizes[cycles++ % sizes.size()]) {
        ASSERT_LT(cycles, stamps.size());
        EXPECT_EQ(stamps[cycles].mSampleTime, start) << "cycle " << cycles;
        EXPECT_EQ(OrbTime::Make(stamps[cycles].mHostTime, kHostTimescale), device->GetFrameTime(start));
    }
    EXPECT_EQ(stamps.size(), cycles) << "each cycle runs when its first frame is due, and no sooner";
    const std::vector<float> heard = device->GetHeard(0);
    ASSERT_EQ(heard.size(), start);
    for (std::size_t f = 0; f < heard.size(); ++f) ASSERT_EQ(heard[f], f + 1) << f;
}

TEST(SimulatedSoundDevice, AnOverloadLosesOneCycleAndAStopSilencesItAndEachIsNoticed) {
    auto clock = OrbManualClock::Create();
    auto device = SimulatedSoundDevice::Create({.clock = clock});
    NoticeLog overloads(device->GetID(), kAudioDeviceProcessorOverload);
    NoticeLog running(device->GetID(), kAudioDevicePropertyDeviceIsRunning);
    std::vector<AudioTimeStamp> stamps;
    auto stream = device->CreateStream(AudioDirection::Output, PlaySampleTimes(&stamps));
    stream->Start();
    EXPECT_TRUE(device->IsRunning());
    // 50 ms is 2400 frames, and cycle 4 starts at 2048.
    clock->Advance(Milliseconds(50));  // cycles 0-4
    device->Overload();
    clock->Advance(Milliseconds(50));  // cycle 5 is lost
    device->StopRunning();
    clock->Advance(Milliseconds(100));
    device->StartRunning();
    clock->Advance(Milliseconds(50));
    stream->Stop();

    EXPECT_EQ(overloads.Count(), 1u);
    EXPECT_EQ(running.Count(), 4u);  // started, stopped, started, stopped
    ASSERT_GE(stamps.size(), 7u);
    // Index 5 is the sixth cycle that ran but the seventh in time: sample time counts on through
    // the lost one, from 2048 to 3072.
    EXPECT_EQ(stamps[5].mSampleTime, 6 * kPeriod);  // the gap of the lost cycle

    const std::vector<float> heard = device->GetHeard(0);
    const auto silent = [&](UInt64 from, UInt64 to) {
        return std::all_of(heard.begin() + from, heard.begin() + to, [](float sample) { return sample == 0; });
    };
    EXPECT_TRUE(silent(5 * kPeriod, 6 * kPeriod));
    EXPECT_EQ(heard[6 * kPeriod], 6 * kPeriod + 1);
    // At 100 ms, frame 4800, cycle 9 has already been handed over and plays to its end at 5120.
    // The restart at 200 ms is frame 9600, so sound returns with the next whole cycle at 9728.
    // Both ends are therefore rounded up, and the cycle grid continues through the stop.
    const UInt64 stoppedFrom = std::ceil(0.100 * kRate / kPeriod) * kPeriod;
    const UInt64 stoppedTo = std::ceil(0.200 * kRate / kPeriod) * kPeriod;
    EXPECT_TRUE(silent(stoppedFrom, stoppedTo));
    EXPECT_EQ(heard[stoppedTo], stoppedTo + 1);
}

TEST(SimulatedSoundDevice, CapturesItsSignalWithTheTimeOfEachFirstFrame) {
    auto clock = OrbManualClock::Create();
    auto device = SimulatedSoundDevice::Create(
        {.outputChannels = 0,
         .inputChannels = 2,
         .streamLatencyFrames = 96,
         .clock = clock,
         .inputSignal = [](UInt32 channel, UInt64 frame) { return static_cast<float>(frame * 2 + channel); }});
    std::vector<float> captured[2];
    std::vector<AudioTimeStamp> stamps;
    auto stream = device->CreateStream(AudioDirection::Input, [&](const AudioIOCycle& cycle) {
        stamps.push_back(cycle.time);
        for (int c = 0; c < 2; ++c) {
            const auto* samples = reinterpret_cast<const float*>(cycle.data[c].mData.data());
            captured[c].insert(captured[c].end(), samples, samples + cycle.frames);
        }
        return kNoErr;
    });
    stream->Start();
    clock->Advance(Milliseconds(100));
    device->Overload();
    clock->Advance(Milliseconds(100));
    stream->Stop();

    // A cycle comes when its last frame was captured, plus the latency.
    const UInt64 beforeOverload = std::floor((0.100 - 0.002) * kRate / kPeriod);
    ASSERT_GT(stamps.size(), beforeOverload + 1);
    EXPECT_EQ(stamps[beforeOverload].mSampleTime, (beforeOverload + 1) * kPeriod);
    for (const AudioTimeStamp& stamp : stamps) {
        EXPECT_EQ(OrbTime::Make(stamp.mHostTime, kHostTimescale), device->GetFrameTime(stamp.mSampleTime));
    }
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        for (UInt32 f = 0; f < kPeriod; ++f) {
            // The frame number comes from the stamp, because after the lost cycle a sample's place
            // in `captured` is 512 behind its real frame.
            const UInt64 frame = stamps[i].mSampleTime + f;
            ASSERT_EQ(captured[0][i * kPeriod + f], frame * 2);
            ASSERT_EQ(captured[1][i * kPeriod + f], frame * 2 + 1);
        }
    }
}

TEST(SimulatedSoundDevice, ItsClockMeasuresItsRateWithoutAStep) {
    for (const double ppm : {1000.0, -1000.0, 0.0}) {
        SCOPED_TRACE(ppm);
        // Starts at 5 s and not 0, so that a device clock which merely counted from zero would be
        // caught.
        auto clock = OrbManualClock::Create(OrbTime::Make(5, 1));
        auto device = SimulatedSoundDevice::Create({.driftPPM = ppm, .clock = clock});
        Ref<OrbClock> deviceClock = device->CreateClock();
        EXPECT_EQ(&deviceClock->GetReferenceClock(), clock.Get());
        EXPECT_EQ(deviceClock->GetTime(), OrbTime::Make(5, 1));  // before the first start it runs as its reference

        auto stream = device->CreateStream(AudioDirection::Output, PlaySampleTimes());
        stream->Start();
        OrbTime last = deviceClock->GetTime();
        OrbTime atTen;
        for (int ms = 1; ms <= 20000; ++ms) {
            clock->Advance(Milliseconds(1));
            const OrbTime now = deviceClock->GetTime();
            ASSERT_GE(now, last);
            // The device clock may run faster while it corrects itself, but by no more than 0.35
            // percent; a jump would show up as a longer millisecond.
            ASSERT_LE((now - last).GetSeconds(), 0.001 * 1.0035) << ms;  // no step
            last = now;
            if (ms == 10000) atTen = now;
        }
        // Over the second ten seconds it goes as the device does, and it is where the device is.
        EXPECT_NEAR((last - atTen).GetSeconds(), 10 * (1 + ppm * 1e-6), 20e-6);
        EXPECT_NEAR((last - OrbTime::Make(5, 1)).GetSeconds(), 20 * (1 + ppm * 1e-6), 1e-3);
        // Converts a moment one device second ahead. A fast device gets there early: at 1000 ppm
        // after 1 / 1.001 = 0.999 s of the reference clock.
        const OrbTime master = OrbSyncConvertTime(last + OrbTime::Make(1, 1), *deviceClock, *clock);
        EXPECT_NEAR((master - clock->GetTime()).GetSeconds(), 1 / (1 + ppm * 1e-6), 20e-6);

        stream->Stop();
        clock->Advance(OrbTime::Make(1, 1));
        EXPECT_NEAR((deviceClock->GetTime() - last).GetSeconds(), 1 + ppm * 1e-6, 20e-6);  // goes on after a stop
        device->Unplug();
    }
}

TEST(SimulatedSoundDevice, TheDefaultDeviceClockFollowsAChangeOfDefaultWithoutAStep) {
    auto clock = OrbManualClock::Create();
    auto fast = SimulatedSoundDevice::Create({.uid = "fast", .driftPPM = 1000, .clock = clock});
    auto slow = SimulatedSoundDevice::Create({.uid = "slow", .driftPPM = -1000, .clock = clock});
    fast->MakeDefault(AudioDirection::Output);
    // Lets the notice of this first change go out before the log starts listening, or it could be
    // counted below.
    AudioHardware::WaitForNotices();
    NoticeLog changes(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    // Given no device, the clock follows whichever one is the default output.
    Ref<OrbClock> followsDefault = OrbAudioDeviceClockCreate(nullptr);
    auto fastStream = fast->CreateStream(AudioDirection::Output, PlaySampleTimes());
    auto slowStream = slow->CreateStream(AudioDirection::Output, PlaySampleTimes());
    fastStream->Start();
    slowStream->Start();

    // Returns how far the followed clock moved while the reference advanced by `seconds`, checking
    // at each millisecond that it neither jumps nor goes back.
    const auto run = [&](int seconds) {
        const OrbTime start = followsDefault->GetTime();
        OrbTime last = start;
        for (int ms = 0; ms < seconds * 1000; ++ms) {
            clock->Advance(Milliseconds(1));
            const OrbTime now = followsDefault->GetTime();
            EXPECT_LE((now - last).GetSeconds(), 0.001 * 1.0035);
            EXPECT_GE(now, last);
            last = now;
        }
        return (last - start).GetSeconds();
    };
    // The first run lets the clock settle and its result is dropped; the second is measured. The
    // fast device gives 5 * 1.001 = 5.005 s, and after the switch the slow one gives 5 * 0.999 =
    // 4.995 s.
    run(5);
    EXPECT_NEAR(run(5), 5.005, 100e-6);
    slow->MakeDefault(AudioDirection::Output);
    EXPECT_EQ(changes.Count(), 1u);
    run(5);
    EXPECT_NEAR(run(5), 4.995, 100e-6);
    EXPECT_EQ(AudioHardware::GetDefaultDevice(AudioDirection::Output), slow->GetID());

    // Unplugging the default device changes the default again, which is the second notice. The
    // device can no longer be looked up by its ID, and its stream refuses to start.
    slow->Unplug();
    EXPECT_EQ(changes.Count(), 2u);
    EXPECT_EQ(AudioHardware::GetDevice(slow->GetID()), nullptr);
    EXPECT_THROW(slowStream->Start(), StatusError);
}

// In real time the device has a thread of its own, which a manual host clock drives too. A listener may stop the
// stream, joining that thread, and remove itself.
TEST(SimulatedSoundDevice, InRealTimeItsOwnThreadPlaysAndANoticeMayStopItAndLeave) {
    // Declared first so that it is destroyed last, after the device whose thread it drives.
    ManualHostClock hostClock;
    auto device = SimulatedSoundDevice::Create();
    std::atomic<UInt64> cycles = 0;
    auto stream = device->CreateStream(AudioDirection::Output, [&](const AudioIOCycle& cycle) {
        ++cycles;
        return PlaySampleTimes()(cycle);
    });
    std::atomic<bool> stopped = false;
    // Declared before it is assigned because the callback refers to it in order to remove itself.
    AudioHardware::PropertyListener listener;
    listener = AudioHardware::AddPropertyListener(device->GetID(), {kAudioDeviceProcessorOverload},
                                                  [&](AudioObjectID, std::span<const AudioObjectPropertyAddress>) {
                                                      stream->Stop();
                                                      listener.Remove();
                                                      stopped = true;
                                                  });
    stream->Start();
    hostClock.Advance(kNanosecondsPerSecond);
    // 48000 / 512 = 93.75, so 94 cycles start within the second.
    const UInt64 expected = std::floor(kRate / kPeriod) + 1;  // host time stands still after one second
    while (device->GetHeardFrameCount() < expected * kPeriod) std::this_thread::yield();
    EXPECT_EQ(cycles, expected);
    device->Overload();
    AudioHardware::WaitForNotices();
    // Set as the listener's last act, so it shows that Stop and Remove both returned when called
    // from inside the notice.
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(stream->IsRunning());
    EXPECT_FALSE(listener);
}

}  // namespace
}  // namespace Cairn
