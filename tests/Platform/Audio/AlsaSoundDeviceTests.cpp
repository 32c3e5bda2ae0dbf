/*
 * Plays sound through ALSA devices and checks what comes back: sample counts, time stamps, clock
 * rate, overload notices and the tone itself. The fixture puts a private PulseAudio server behind
 * ALSA's pulse device, so what a test plays can be captured again; the null device needs no
 * server. Stream callbacks record into locals that they capture by reference, while the test
 * thread waits through Progress or sleeps. Values read during a run are atomic or guarded; plain
 * vectors and counters belong to one callback until its stream has stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "Platform/Audio/SoundDevices.h"
#include "Platform/Core/HostTime.h"
#include "Support/PulseAudio.h"

namespace Cairn {
namespace {

using Testing::PrivatePulseAudio;

constexpr double kToneHz = 1000;
constexpr float kToneLevel = 0.5f;

// Waits, in real time, for what a device thread reports.
class Progress {
public:
    // Notifies after the lock is released, so that the woken thread need not wait for the mutex
    // again.
    void Set(UInt64 value) {
        {
            const std::lock_guard lock(mMutex);
            mValue = value;
        }
        mChanged.notify_all();
    }
    // Returns false after 20 seconds without the value. The test is >= because callers report
    // sizes that may step over the value, and a Set that came before the wait counts too.
    bool WaitFor(UInt64 value) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mValue >= value; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    UInt64 mValue = 0;
};

class AlsaThroughPulse : public testing::Test {
protected:
    // The server must run before the pulse device is looked up. A skip or a failed ASSERT here
    // keeps the test body from running, so the tests use mDevice without checking it.
    void SetUp() override {
        mServer = PrivatePulseAudio::Start();
        if (!mServer) GTEST_SKIP() << PrivatePulseAudio::WhyNot();
        mDevice = AudioHardware::GetDeviceForUID("pulse");
        ASSERT_TRUE(mDevice) << "ALSA's pulse device does not open (the libasound2-plugins package)";
        ASSERT_TRUE(mDevice->HasStreams(AudioDirection::Output));
        ASSERT_TRUE(mDevice->HasStreams(AudioDirection::Input));
    }

    // Declared before mDevice and so destroyed after it: the device reference is let go while the
    // server still exists.
    std::unique_ptr<PrivatePulseAudio> mServer;
    Ref<AudioDevice> mDevice;
};

// The frequency of a tone, from its rising zero crossings, and its level.
struct Measured {
    double hz = 0;
    double rms = 0;
};

// N rising crossings span N - 1 periods. At 48000 Hz a 1 kHz tone crosses every 48 samples, so 500
// crossings lie 499 * 48 = 23952 samples apart, and 499 * 48000 / 23952 = 1000. With fewer than
// two crossings hz stays 0.
Measured Measure(const std::vector<float>& samples, double rate) {
    Measured measured;
    std::size_t first = 0, last = 0, crossings = 0;
    double sum = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        sum += samples[i] * samples[i];
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    if (crossings > 1) measured.hz = (crossings - 1) * rate / static_cast<double>(last - first);
    measured.rms = std::sqrt(sum / static_cast<double>(samples.size()));
    return measured;
}

TEST_F(AlsaThroughPulse, ATonePlayedIsCapturedWithTheDevicesOwnPeriodAndLatency) {
    const AudioStreamInfo output = mDevice->GetStreamInfo(AudioDirection::Output);
    const AudioStreamInfo input = mDevice->GetStreamInfo(AudioDirection::Input);
    EXPECT_EQ(output.format.mFormatFlags, kAudioFormatFlagsCanonical);
    EXPECT_GT(output.framesPerCycle, 0u);
    EXPECT_GT(output.GetLatencyFrames(), output.framesPerCycle);
    const double rate = output.format.mSampleRate;
    const auto channels = output.format.mChannelsPerFrame;

    std::atomic<bool> wrongSize = false;
    std::atomic<SInt64> worstLead = 0;  // how far ahead of now the first frame of a cycle is heard, in ns
    UInt64 played = 0;
    auto playback = mDevice->CreateStream(AudioDirection::Output, [&](const AudioIOCycle& cycle) {
        // Channels come in separate buffers, so the number of buffers must equal the number of
        // channels.
        if (cycle.frames != output.framesPerCycle || cycle.data.size() != channels) wrongSize = true;
        // As a signed number, a host time already past is a negative lead, which the maximum with
        // the initial 0 drops.
        worstLead = std::max<SInt64>(worstLead, static_cast<SInt64>(cycle.time.mHostTime - GetHostTime()));
        for (AudioBuffer& buffer : cycle.data) {
            auto* samples = reinterpret_cast<float*>(buffer.mData.data());
            for (UInt32 i = 0; i < cycle.frames; ++i) {
                // Counting from played keeps the phase unbroken from cycle to cycle. It moves on
                // only after the channel loop, so all channels get the same samples.
                samples[i] = kToneLevel * std::sin(2 * std::numbers::pi * kToneHz * (played + i) / rate);
            }
        }
        played += cycle.frames;
        return kNoErr;
    });

    const UInt64 wanted = static_cast<UInt64>(1.5 * input.format.mSampleRate);
    std::vector<float> captured;
    // One cycle of spare room lets the size reach wanted even when cycles don't divide it evenly,
    // and the check in the callback keeps the vector from reallocating on the device thread.
    captured.reserve(wanted + input.framesPerCycle);
    Progress progress;
    auto capture = mDevice->CreateStream(AudioDirection::Input, [&](const AudioIOCycle& cycle) {
        if (cycle.frames != input.framesPerCycle) wrongSize = true;
        const auto* samples = reinterpret_cast<const float*>(cycle.data[0].mData.data());
        if (captured.size() + cycle.frames <= captured.capacity()) {
            captured.insert(captured.end(), samples, samples + cycle.frames);
        }
        progress.Set(captured.size());
        return kNoErr;
    });
    Ref<OrbClock> deviceClock = mDevice->CreateClock();
    // Device clock and host time are read as a pair at both ends; the ratio of the two differences
    // is the clock's rate against the host's nanoseconds.
    const OrbTime clockStart = deviceClock->GetTime();
    const UInt64 hostStart = GetHostTime();

    playback->Start();
    capture->Start();
    EXPECT_TRUE(mDevice->IsRunning());
    ASSERT_TRUE(progress.WaitFor(wanted));
    // captured is a plain vector that the callback writes, so it is read after the stop.
    capture->Stop();
    playback->Stop();
    const double clockRate = (deviceClock->GetTime() - clockStart).GetSeconds() / ((GetHostTime() - hostStart) * 1e-9);

    EXPECT_FALSE(wrongSize);
    // The time stamps tell the device's delay, which is about its latency.
    EXPECT_GT(worstLead.load(), 0.5 * output.GetLatencyFrames() / rate * 1e9);
    EXPECT_NEAR(clockRate, 1.0, 0.01);
    // The last half second holds the tone, whatever the latency.
    const std::vector<float> tail(captured.end() - static_cast<std::ptrdiff_t>(input.format.mSampleRate / 2),
                                  captured.end());
    const Measured tone = Measure(tail, input.format.mSampleRate);
    EXPECT_NEAR(tone.hz, kToneHz, 5);
    // A sine's RMS is its peak over the square root of 2, here about 0.354.
    EXPECT_NEAR(tone.rms, kToneLevel / std::sqrt(2.0), 0.02);
}

TEST_F(AlsaThroughPulse, AnXrunIsAnOverloadNoticeAndPlayingGoesOn) {
    const AudioStreamInfo output = mDevice->GetStreamInfo(AudioDirection::Output);
    std::atomic<int> overloads = 0;
    auto listener = AudioHardware::AddPropertyListener(
        mDevice->GetID(), {kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeWildcard},
        [&](AudioObjectID, std::span<const AudioObjectPropertyAddress>) { ++overloads; });

    Progress progress;
    std::vector<double> sampleTimes;
    sampleTimes.reserve(1000);
    auto playback = mDevice->CreateStream(AudioDirection::Output, [&](const AudioIOCycle& cycle) {
        // True for one call only, since that same call adds the 21st entry; hence one stall and
        // one expected overload.
        if (sampleTimes.size() == 20) {
            // Far longer than the device's buffer: it runs dry.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        if (sampleTimes.size() < sampleTimes.capacity()) sampleTimes.push_back(cycle.time.mSampleTime);
        progress.Set(sampleTimes.size());
        return kNoErr;
    });
    playback->Start();
    // Sixty entries leave 39 cycles after the stalled one, enough to show that playing went on.
    ASSERT_TRUE(progress.WaitFor(60));
    playback->Stop();
    // Notices may still be under way when the stream stops; the count is read after they are
    // delivered.
    AudioHardware::WaitForNotices();

    EXPECT_EQ(overloads, 1);
    // Sample time jumps over the time that was lost, and otherwise goes by a cycle at a time.
    UInt64 gaps = 0;
    for (std::size_t i = 1; i < sampleTimes.size(); ++i) {
        const double step = sampleTimes[i] - sampleTimes[i - 1];
        if (step != output.framesPerCycle) {
            ++gaps;
            EXPECT_GT(step, output.framesPerCycle);
        }
    }
    EXPECT_EQ(gaps, 1u);
}

// ALSA's null device takes and gives every frame at once; its cycles still come at its rate, and so does its clock.
TEST(AlsaNullDevice, CyclesAndClockGoAtTheDevicesRateInBothDirections) {
    const Ref<AudioDevice> device = AudioHardware::GetDeviceForUID("null");
    if (!device) GTEST_SKIP() << "ALSA has no null device here";
    for (const AudioDirection direction : {AudioDirection::Output, AudioDirection::Input}) {
        SCOPED_TRACE(direction == AudioDirection::Output ? "output" : "input");
        ASSERT_TRUE(device->HasStreams(direction));
        const AudioStreamInfo info = device->GetStreamInfo(direction);
        const double rate = info.format.mSampleRate;
        std::atomic<UInt64> frames = 0;
        std::atomic<bool> gap = false;
        // Negative until the first cycle, which has no predecessor to be compared with.
        double nextSampleTime = -1;
        auto stream = device->CreateStream(direction, [&](const AudioIOCycle& cycle) {
            if (nextSampleTime >= 0 && cycle.time.mSampleTime != nextSampleTime) gap = true;
            nextSampleTime = cycle.time.mSampleTime + cycle.frames;
            frames += cycle.frames;
            return kNoErr;
        });
        Ref<OrbClock> clock = device->CreateClock();

        stream->Start();
        const UInt64 hostStart = GetHostTime();
        const OrbTime clockStart = clock->GetTime();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double clockElapsed = (clock->GetTime() - clockStart).GetSeconds();
        // Host time is read first at the start and last at the end, so its span encloses the
        // clock's.
        const double elapsed = (GetHostTime() - hostStart) * 1e-9;
        stream->Stop();

        // At most a buffer ahead of real time; behind it only by what a loaded machine delays.
        const double expected = elapsed * rate;
        const double buffer = info.framesPerCycle * 4.0;
        // For 1.5 s at 48000 Hz in cycles of 480, the bounds are 72000 + 1920 + 480 = 74400 and
        // 64800 - 1920 = 62880. The additional cycle leaves room for one that arrives between the
        // reading of elapsed and Stop.
        EXPECT_LE(static_cast<double>(frames), expected + buffer + info.framesPerCycle);
        EXPECT_GE(static_cast<double>(frames), 0.9 * expected - buffer);
        EXPECT_FALSE(gap);
        EXPECT_NEAR(clockElapsed / elapsed, 1.0, 0.05);
    }
}

}  // namespace
}  // namespace Cairn
