#include <gtest/gtest.h>

#include "Platform/Audio/SoundDevices.h"
#include "Platform/MediaCore/ManualClock.h"

namespace Cairn {
namespace {

constexpr double kRate = 48000;
constexpr UInt32 kPeriod = 1024;
constexpr double kLatency = 0.064;  // seconds from a cycle to its first frame being heard

// A device whose cycles the test tells, each with the times its IO thread would publish.
class ToldDevice final : public AudioDevice {
public:
    explicit ToldDevice(Ref<OrbManualClock> clock) : AudioDevice("told", "Told"), mClock(std::move(clock)) {}

    // A cycle run now, whose first frame is heard a latency later.
    void Cycle() {
        AudioTimeStamp time;
        time.mSampleTime = mSampleTime;
        time.mHostTime = static_cast<UInt64>((mClock->GetTime().GetSeconds() + kLatency) * 1e9);
        time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        PublishTiming(time, kRate);
        mSampleTime += kPeriod;
    }

    bool HasStreams(AudioDirection) const override { return true; }
    AudioStreamInfo GetStreamInfo(AudioDirection) const override { return {}; }
    bool IsAlive() const override { return true; }
    bool IsRunning() const override { return true; }
    Ref<AudioDeviceStream> CreateStream(AudioDirection, AudioDeviceIOProc) override { Throw(kErr_Param); }
    Ref<OrbClock> GetReferenceClock() const override { return mClock; }

private:
    const Ref<OrbManualClock> mClock;
    double mSampleTime = 0;
};

// A sound server that starts late takes its first periods at once and then stands still for a while: measured across
// that, the rate would read low for seconds, and a resampler that follows it would stretch the sound.
TEST(AudioDeviceClock, ADeviceThatStallsAsItStartsIsMeasuredAtItsRateAfterwardsWithoutAStep) {
    const Ref<OrbManualClock> reference = OrbManualClock::Create();
    const Ref<ToldDevice> device = MakeRef<ToldDevice>(reference);
    const Ref<OrbClock> clock = device->CreateClock();
    const OrbTime period = OrbTime::Make(kPeriod, static_cast<SInt32>(kRate));

    for (int burst = 0; burst < 3; ++burst) device->Cycle();
    reference->Advance(OrbTime::Make(9, 10));
    OrbTime last = clock->GetTime();
    for (int cycle = 0; cycle < 100; ++cycle) {
        device->Cycle();
        const OrbTime now = clock->GetTime();
        ASSERT_GE(now, last) << "the clock stepped back at cycle " << cycle;
        last = now;
        reference->Advance(period);
    }

    EXPECT_NEAR(clock->GetAnchor().rate, 1.0, 0.003);
    // It runs with the device: two more seconds of cycles move it by two seconds.
    const OrbTime before = clock->GetTime();
    for (int cycle = 0; cycle < 94; ++cycle) {
        device->Cycle();
        reference->Advance(period);
    }
    EXPECT_NEAR((clock->GetTime() - before).GetSeconds(), 94 * kPeriod / kRate, 0.005);
}

}  // namespace
}  // namespace Cairn
