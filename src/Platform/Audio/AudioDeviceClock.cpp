// The audio-device clock: the device's sample time, measured against host time (or the manual clock that drives a
// simulated device). The device's IO thread publishes each cycle's sample and host times, without a lock; readers fold
// the latest of them into the clock. The clock's rate is the device's rate measured over the run so far, or since the
// device last stalled, nudged so that the clock closes on the device's own position within about a second; every
// change of rate is anchored where the clock stands, so the clock never steps, and it reads as its reference does
// before the first cycle.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/Audio/SoundDeviceRegistry.h"
#include "Platform/Core/HostTime.h"

namespace Cairn {

AudioDevice::~AudioDevice() = default;

void AudioDevice::BeginTimingRun() {
    ++mTiming->runs;
}

void AudioDevice::PublishTiming(const AudioTimeStamp& time, double sampleRate) {
    mTiming->Publish({std::max<UInt64>(mTiming->runs.load(std::memory_order_relaxed), 1), time.mSampleTime, sampleRate,
                      static_cast<SInt64>(time.mHostTime)});
}

namespace {

constexpr double kNanoseconds = 1e9;
constexpr double kShortestMeasurement = 0.25 * kNanoseconds;  // of reference time before a rate is measured
constexpr double kCatchUpTime = 1.0 * kNanoseconds;           // over which the clock closes on the device
constexpr double kLargestNudge = 0.002;                       // of the rate, while it closes
constexpr double kLargestCatchUp = 0.01;                      // of the rate, over a stretch nobody read
constexpr SInt64 kLongestUnreadStretch = 250'000'000;         // ns after which that stretch is fitted
// A device whose frames come this much later than its run so far foretold has stalled without a gap in its sample
// time, as a sound server does while it starts: its line begins again there.
constexpr double kShortestStall = 0.05 * kNanoseconds;

SInt64 Nanoseconds(const OrbTime& time) {
    return time.ConvertScale(kHostTimescale, Rounding::HalfAwayFromZero).value;
}

}  // namespace

class AudioDeviceClock final : public OrbClock {
public:
    // No device: the default output device, whichever it is.
    AudioDeviceClock(std::shared_ptr<AudioDevice::Timing> timing, Ref<OrbClock> reference)
        : mFixedTiming(std::move(timing)), mReference(std::move(reference)) {
        mState.anchorTime = mState.anchorReference = ReferenceNow();
    }

    OrbTime GetTime() const override {
        const std::lock_guard lock(mMutex);
        const SInt64 now = ReferenceNow();
        Update(now);
        return OrbTime::Make(TimeAt(now), kHostTimescale);
    }

    TimeAnchor GetAnchor() const override {
        const std::lock_guard lock(mMutex);
        const SInt64 now = ReferenceNow();
        Update(now);
        return {OrbTime::Make(TimeAt(now), kHostTimescale), OrbTime::Make(now, kHostTimescale), mState.rate};
    }

    // A simulated device on a test's clock runs against that clock, as a real one runs against host time.
    const OrbClock& GetReferenceClock() const override { return mReference ? *mReference : GetHostTimeClock(); }

private:
    struct State {
        SInt64 anchorTime = 0;
        SInt64 anchorReference = 0;
        double rate = 1;
        SInt64 lastRead = 0;
        // The run being followed: where it began, on the device's line and on the clock's.
        const AudioDevice::Timing* timing = nullptr;  // for identity only
        UInt64 run = 0;
        double firstSampleTime = 0;
        SInt64 firstReference = 0;
        SInt64 timeAtFirst = 0;
        double measuredRate = 1;
        double lastSampleTime = -1;
    };

    SInt64 ReferenceNow() const {
        return Nanoseconds(mReference ? mReference->GetTime() : GetHostTimeClock().GetTime());
    }

    SInt64 TimeAt(SInt64 reference) const {
        return mState.anchorTime + std::llround(static_cast<double>(reference - mState.anchorReference) * mState.rate);
    }

    std::shared_ptr<AudioDevice::Timing> CurrentTiming() const {
        if (mFixedTiming) return mFixedTiming;
        const Ref<AudioDevice> device =
            AudioHardware::GetDevice(AudioHardware::GetDefaultDevice(AudioDirection::Output));
        return device ? device->mTiming : nullptr;
    }

    // Under mMutex. The clock's path up to the last read is fixed; from there it heads for where the device is.
    void Update(SInt64 now) const {
        State& s = mState;
        const SInt64 lastSeen = std::max(s.lastRead, s.anchorReference);
        s.lastRead = std::max(s.lastRead, now);
        const std::shared_ptr<AudioDevice::Timing> timing = CurrentTiming();
        if (!timing) return;
        const AudioDevice::Timing::Observation seen = timing->Read();
        if (seen.run == 0 || seen.sampleRate <= 0) return;
        if (timing.get() != s.timing || seen.run != s.run) {
            s.timing = timing.get();
            s.run = seen.run;
            s.firstSampleTime = seen.sampleTime;
            s.firstReference = seen.hostTime;
            s.timeAtFirst = TimeAt(std::max(seen.hostTime, lastSeen));
            s.lastSampleTime = seen.sampleTime;
            return;
        }
        if (seen.sampleTime == s.lastSampleTime) return;
        s.lastSampleTime = seen.sampleTime;

        const double deviceElapsed = (seen.sampleTime - s.firstSampleTime) / seen.sampleRate * kNanoseconds;
        const double referenceElapsed = static_cast<double>(seen.hostTime - s.firstReference);
        if (referenceElapsed - deviceElapsed / s.measuredRate >= kShortestStall) {
            // Measured across the stall, the rate would read low for as long as the run lasts.
            s.firstSampleTime = seen.sampleTime;
            s.firstReference = seen.hostTime;
            s.timeAtFirst = TimeAt(std::max(seen.hostTime, lastSeen));
            return;
        }
        if (referenceElapsed >= kShortestMeasurement) s.measuredRate = deviceElapsed / referenceElapsed;
        const double deviceAtSeen = static_cast<double>(s.timeAtFirst) + deviceElapsed;

        if (seen.hostTime - lastSeen >= kLongestUnreadStretch) {
            // Nobody has read the clock for a while: it may reach the device's position at the observation exactly.
            const SInt64 clockAtLastSeen = TimeAt(lastSeen);
            const double slope =
                (deviceAtSeen - static_cast<double>(clockAtLastSeen)) / static_cast<double>(seen.hostTime - lastSeen);
            s.anchorTime = clockAtLastSeen;
            s.anchorReference = lastSeen;
            s.rate = std::clamp(slope, s.measuredRate * (1 - kLargestCatchUp), s.measuredRate * (1 + kLargestCatchUp));
            return;
        }
        const SInt64 anchor = std::max(seen.hostTime, lastSeen);
        const double deviceThere = deviceAtSeen + static_cast<double>(anchor - seen.hostTime) * s.measuredRate;
        const SInt64 clockThere = TimeAt(anchor);
        const double nudge =
            std::clamp((deviceThere - static_cast<double>(clockThere)) / kCatchUpTime, -kLargestNudge, kLargestNudge);
        s.anchorTime = clockThere;
        s.anchorReference = anchor;
        s.rate = s.measuredRate * (1 + nudge);
    }

    const std::shared_ptr<AudioDevice::Timing> mFixedTiming;
    const Ref<OrbClock> mReference;
    mutable std::mutex mMutex;
    mutable State mState;
};

Ref<OrbClock> AudioDevice::CreateClock() {
    return MakeRef<AudioDeviceClock>(mTiming, GetReferenceClock());
}

Ref<OrbClock> OrbAudioDeviceClockCreate(const std::string* deviceUID) {
    if (deviceUID) {
        const Ref<AudioDevice> device = AudioHardware::GetDeviceForUID(*deviceUID);
        Require(device != nullptr, kAudioHardwareBadDeviceError);
        return device->CreateClock();
    }
    const Ref<AudioDevice> current = AudioHardware::GetDevice(AudioHardware::GetDefaultDevice(AudioDirection::Output));
    return MakeRef<AudioDeviceClock>(nullptr, current ? current->GetReferenceClock() : nullptr);
}

}  // namespace Cairn
