#pragma once

// A sound device for tests: it keeps time exactly, plays at a chosen rate, period (or periods that vary), latency and
// drift, and records what is heard and when. It can overload, stop and start, die, and become the default device.
//
// Its frame f is heard (or captured) at the reference time origin + f / (rate × (1 + drift)), where the origin is the
// first Start plus the output latency. A playing cycle runs its latency before its first frame is heard; a capturing
// cycle runs its latency after its last frame was captured. The reference is host time, on a thread of the device's
// own that a ManualHostClock also drives, or an OrbManualClock, whose every move runs the cycles then due on the
// thread that moved it, before the move returns.
//
//     auto clock = OrbManualClock::Create();
//     auto device = SimulatedSoundDevice::Create({.clock = clock, .driftPPM = 1000});
//     device->MakeDefault(AudioDirection::Output);
//     ...start a stream on it...
//     clock->Advance(OrbTime::Make(1, 1));     // one second of cycles has run
//     device->GetHeard(0);                     // channel 0 as heard, from frame 0

#include <atomic>
#include <functional>

#include "Platform/Audio/SoundDevices.h"
#include "Platform/MediaCore/ManualClock.h"

namespace Cairn {

struct SimulatedSoundDeviceOptions {
    std::string uid = "simulated";
    std::string name = "Simulated sound device";
    double sampleRate = 48000;
    UInt32 outputChannels = 2;  // 0: it does not play
    UInt32 inputChannels = 0;   // 0: it does not capture
    UInt32 framesPerCycle = 512;
    // The sizes of successive playing cycles, over and over, as a device whose cycles vary in size asks; it then
    // reports the largest as its variable frames per cycle. Empty: each asks for framesPerCycle.
    std::vector<UInt32> outputCycleFrames;
    UInt32 deviceLatencyFrames = 0;
    UInt32 streamLatencyFrames = 0;
    double driftPPM = 0;  // positive: its frames go by faster than the reference's seconds
    std::optional<AudioChannelLayout> preferredLayout;
    UInt32 stereoPair[2] = {1, 2};
    // What the hardware takes or gives; native float by default.
    UInt32 physicalFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    UInt32 physicalBitsPerChannel = 32;
    Ref<OrbManualClock> clock;  // none: host time
    double recordSeconds = 30;  // of heard audio kept, from the first Start
    // The captured signal: the sample of a channel at a frame. Silence when none is given. Runs on the IO thread.
    std::function<float(UInt32 channel, UInt64 frame)> inputSignal;
};

class SimulatedSoundDevice final : public AudioDevice {
public:
    // Joins the system's devices, where it stays until Unplug.
    static Ref<SimulatedSoundDevice> Create(SimulatedSoundDeviceOptions options = {});
    ~SimulatedSoundDevice() override;

    // Posts 'dOut' or 'dIn ' on the system object when the default changes.
    void MakeDefault(AudioDirection direction);
    // The next cycle of each running stream is lost, as a cycle that came too late: an output plays silence for it,
    // an input gives nothing. Posts 'over'.
    void Overload();
    // The device stops calling its streams (and plays silence) until StartRunning; each posts 'goin'.
    void StopRunning();
    void StartRunning();
    // It dies: its streams stop, it leaves the system's devices (and stops being the default) and posts 'livn'.
    void Unplug();

    // Channel `channel` as heard, from frame 0 (the first frame of the first Start) up to the last frame played.
    // Frames of lost cycles and of stopped times are silence.
    std::vector<float> GetHeard(UInt32 channel) const;
    UInt64 GetHeardFrameCount() const { return mHeardFrames.load(std::memory_order_acquire); }
    // The reference time (host time, or the manual clock's) at which frame `frame` is heard or captured.
    OrbTime GetFrameTime(UInt64 frame) const;
    UInt64 GetCycleCount(AudioDirection direction) const;

    bool HasStreams(AudioDirection direction) const override;
    AudioStreamInfo GetStreamInfo(AudioDirection direction) const override;
    bool IsAlive() const override { return mAlive.load(); }
    bool IsRunning() const override;
    Ref<AudioDeviceStream> CreateStream(AudioDirection direction, AudioDeviceIOProc proc) override;
    Ref<OrbClock> GetReferenceClock() const override { return mOptions.clock; }

    // For its streams.
    struct Engine;

private:
    explicit SimulatedSoundDevice(SimulatedSoundDeviceOptions options);

    const SimulatedSoundDeviceOptions mOptions;
    std::atomic<bool> mAlive = true;
    std::atomic<UInt64> mHeardFrames = 0;
    std::unique_ptr<Engine> mEngine;
};

}  // namespace Cairn
