/*
 * Plays the part of a sound device without hardware: it calls IO procs on a computed timetable,
 * feeds input from a function and records what output procs write. The engine holds one timeline
 * for both directions, whose origin is set once, by the first start of a stream. Each stream finds
 * its next cycle on that timeline and runs it on its own thread in real time or, with a manual
 * clock, on the thread that moves the clock. Streams keep the device alive, while the engine holds
 * plain pointers to them that their destructors clear.
 */
#include "Platform/Audio/SimulatedSoundDevice.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/Audio/SoundDeviceRegistry.h"
#include "Platform/Core/HostTime.h"

namespace Cairn {
namespace {

constexpr double kNanoseconds = 1e9;

// The slot of a direction in the engine's arrays, and the value that timingOwner takes for it.
int IndexOf(AudioDirection direction) {
    return direction == AudioDirection::Output ? 0 : 1;
}

SInt64 Nanoseconds(const OrbTime& time) {
    return time.ConvertScale(kHostTimescale).value;
}

class SimulatedStream;

// Where each cycle of a stream begins, in device frames: its sizes come round again and again.
struct CycleLayout {
    explicit CycleLayout(std::vector<UInt32> cycleSizes) : sizes(std::move(cycleSizes)) {
        for (const UInt32 size : sizes) {
            starts.push_back(round);
            round += size;
        }
    }

    // Sizes 512 and 480 give starts 0 and 512 and a round of 992. Cycle 3 is the second of the
    // second round, so it starts at 992 + 512 = 1504.
    UInt64 Start(UInt64 cycle) const { return cycle / sizes.size() * round + starts[cycle % sizes.size()]; }
    UInt32 Size(UInt64 cycle) const { return sizes[cycle % sizes.size()]; }
    UInt32 Largest() const { return *std::ranges::max_element(sizes); }

    std::vector<UInt32> sizes;
    std::vector<UInt64> starts;
    UInt64 round = 0;  // frames of all the sizes once
};

}  // namespace

struct SimulatedSoundDevice::Engine {
    Engine(SimulatedSoundDevice& owner, const SimulatedSoundDeviceOptions& options)
        : device(owner),
          options(options),
          framesPerSecond(options.sampleRate * (1 + options.driftPPM * 1e-6)),
          outputLatency(LatencyNanoseconds(AudioDirection::Output)) {}

    SInt64 Now() const { return options.clock ? Nanoseconds(options.clock->GetTime()) : SInt64(GetHostTime()); }

    // Zero for a direction the device lacks. 480 frames at 48000 a second are 10,000,000 ns.
    SInt64 LatencyNanoseconds(AudioDirection direction) const {
        const UInt32 frames = options.deviceLatencyFrames + options.streamLatencyFrames;
        return HasDirection(direction) ? std::llround(frames * kNanoseconds / framesPerSecond) : 0;
    }
    bool HasDirection(AudioDirection direction) const {
        return (direction == AudioDirection::Output ? options.outputChannels : options.inputChannels) > 0;
    }

    // Under mutex, or once the origin is set.
    SInt64 FrameTime(UInt64 frame) const {
        // Worked out from the origin each time, not added up cycle by cycle, so rounding to whole
        // nanoseconds does not accumulate.
        return origin + std::llround(static_cast<double>(frame) * kNanoseconds / framesPerSecond);
    }
    // An output cycle comes one latency before its first frame is heard, an input cycle one
    // latency after its last frame is captured. With 480-frame cycles, 480 frames of latency and
    // 48000 frames a second, the origin lies 10 ms after the first start: output cycle 0 comes at
    // once, output cycle 1 after 10 ms and input cycle 0 after 30 ms.
    SInt64 CycleTime(AudioDirection direction, const CycleLayout& layout, UInt64 cycle) const {
        const UInt64 frame = layout.Start(cycle);
        return direction == AudioDirection::Output
                   ? FrameTime(frame) - outputLatency
                   : FrameTime(frame + layout.Size(cycle)) + LatencyNanoseconds(AudioDirection::Input);
    }
    // The first cycle that has not yet come.
    UInt64 NextCycle(AudioDirection direction, const CycleLayout& layout, SInt64 now) const {
        // Guesses the start of the round at or after now, then steps to the exact cycle, which
        // also absorbs rounding. With sizes 512 and 480 and 500 frames elapsed the guess is cycle
        // 2; cycle 1, at frame 512, is still to come and cycle 0 is past, so the answer is 1. A
        // cycle due exactly now counts as still to come.
        const double elapsed =
            static_cast<double>(now - CycleTime(direction, layout, 0)) * framesPerSecond / kNanoseconds;
        UInt64 cycle = elapsed <= 0 ? 0
                                    : static_cast<UInt64>(std::ceil(elapsed / static_cast<double>(layout.round))) *
                                          layout.sizes.size();
        while (cycle > 0 && CycleTime(direction, layout, cycle - 1) >= now) --cycle;
        while (CycleTime(direction, layout, cycle) < now) ++cycle;
        return cycle;
    }
    CycleLayout LayoutOf(AudioDirection direction) const {
        const bool varies = direction == AudioDirection::Output && !options.outputCycleFrames.empty();
        return CycleLayout(varies ? options.outputCycleFrames : std::vector<UInt32>{options.framesPerCycle});
    }

    // Defined further down, where SimulatedStream is a complete type.
    void RunDue(SInt64 now);
    bool AnyStreamRunning() const;  // under mutex

    void BeginTiming() { device.BeginTimingRun(); }
    void PublishTiming(const AudioTimeStamp& time) { device.PublishTiming(time, options.sampleRate); }
    // Raises the mark and never lowers it. A separate load and store are enough because only the
    // output stream's cycles come here, one at a time.
    void NoteHeard(UInt64 end) {
        if (end > device.mHeardFrames.load(std::memory_order_relaxed)) device.mHeardFrames.store(end);
    }

    SimulatedSoundDevice& device;
    const SimulatedSoundDeviceOptions& options;
    // The speed with drift: 48000 Hz and 100 ppm give 48004.8. It must stay declared before
    // outputLatency, whose initializer uses it.
    const double framesPerSecond;
    const SInt64 outputLatency;

    std::mutex runMutex;  // held while a manual clock's move runs cycles; taken before `mutex`
    std::mutex mutex;     // host side: streams coming and going, the origin, the recording's size
    bool originSet = false;
    SInt64 origin = 0;
    SimulatedStream* streams[2] = {};
    std::atomic<int> timingOwner = -1;  // the direction whose cycles time the device
    OrbNotificationCenter::Listener clockListener;

    // While false, streams still count as running, but their cycles pass without a call of the
    // proc.
    std::atomic<bool> deviceRunning = true;
    std::atomic<bool> overloads[2] = {};
    std::atomic<UInt64> cycles[2] = {};
    std::vector<std::vector<float>> heard;  // sized at the first playing start
};

namespace {

class SimulatedStream final : public AudioDeviceStream {
public:
    // mDevice must be initialized before mInfo, which is read through it. GetStreamInfo throws for
    // a direction without channels, and that is how CreateStream refuses one.
    SimulatedStream(Ref<SimulatedSoundDevice> device, SimulatedSoundDevice::Engine& engine, AudioDirection direction,
                    AudioDeviceIOProc proc)
        : mDevice(std::move(device)),
          mEngine(engine),
          mDirection(direction),
          mProc(std::move(proc)),
          mInfo(mDevice->GetStreamInfo(direction)),
          mLayout(engine.LayoutOf(direction)),
          mSamples(mInfo.format.mChannelsPerFrame, std::vector<float>(mLayout.Largest())) {
        for (auto& channel : mSamples) mBuffers.push_back({1, std::as_writable_bytes(std::span(channel))});
    }

    // Stops first, since destroying a joinable thread ends the program. Taking runMutex waits for
    // a clock move that has already copied this stream's pointer.
    ~SimulatedStream() override {
        Stop();
        const std::lock_guard runLock(mEngine.runMutex);
        const std::lock_guard lock(mEngine.mutex);
        mEngine.streams[IndexOf(mDirection)] = nullptr;
    }

    void Start() override {
        Require(mDevice->IsAlive(), kAudioHardwareBadDeviceError);
        bool deviceStarted = false;
        {
            const std::lock_guard lock(mEngine.mutex);
            if (mRunning) return;
            const SInt64 now = mEngine.Now();
            if (!mEngine.originSet) {
                mEngine.originSet = true;
                // Frame 0 is heard one output latency from now, which makes output cycle 0 due at
                // this moment.
                mEngine.origin = now + mEngine.outputLatency;
            }
            if (mDirection == AudioDirection::Output && mEngine.heard.empty()) {
                const auto frames =
                    static_cast<std::size_t>(mEngine.options.recordSeconds * mEngine.options.sampleRate);
                mEngine.heard.assign(mInfo.format.mChannelsPerFrame, std::vector<float>(frames));
            }
            if (mEngine.timingOwner < 0) {
                mEngine.timingOwner = IndexOf(mDirection);
                mEngine.BeginTiming();
            }
            // Asked before mRunning is set, or this stream would count itself.
            deviceStarted = mEngine.deviceRunning && !mEngine.AnyStreamRunning();
            // Must precede mRunning, which lets a clock move on another thread start using
            // mNextCycle. A restarted stream rejoins the timeline at the present and does not make
            // up what it missed.
            mNextCycle = mEngine.NextCycle(mDirection, mLayout, now);
            mRunning = true;
        }
        // With a manual clock there is no thread: even a cycle that is due now waits for the
        // clock's next notification.
        if (!mEngine.options.clock) mThread = std::thread([this] { RunInRealTime(); });
        if (deviceStarted) AudioHardware::PostNotice(mDevice->GetID(), {kAudioDevicePropertyDeviceIsRunning});
    }

    // Waits for a cycle in progress to end, so an IO proc must not call this on its own stream: it
    // would wait for itself.
    void Stop() override {
        {
            const std::lock_guard runLock(mEngine.runMutex);  // waits for the cycles that a manual clock's move runs
            const std::lock_guard lock(mEngine.mutex);
            if (!mRunning) return;
            mRunning = false;
            if (mEngine.timingOwner == IndexOf(mDirection)) mEngine.timingOwner = -1;
        }
        mWakeUp.Signal();
        // Joined without the mutex, because a proc in its last cycle may call the device's
        // IsRunning or GetFrameTime, which take it.
        if (mThread.joinable()) mThread.join();
        if (!mDevice->IsRunning()) AudioHardware::PostNotice(mDevice->GetID(), {kAudioDevicePropertyDeviceIsRunning});
    }

    bool IsRunning() const override { return mRunning; }
    AudioDevice& GetDevice() const override { return *mDevice; }
    AudioDirection GetDirection() const override { return mDirection; }
    const AudioStreamInfo& GetInfo() const override { return mInfo; }

    // On the thread that moved the manual clock, under the engine's runMutex.
    void RunDue(SInt64 now) {
        while (mRunning && mEngine.CycleTime(mDirection, mLayout, mNextCycle) <= now) RunCycle();
    }

private:
    void RunInRealTime() {
        // A signal ends the loop, and a timeout means the cycle is due. The clamp keeps a negative
        // time from turning into a huge unsigned one.
        while (!mWakeUp.WaitUntil(
            static_cast<UInt64>(std::max<SInt64>(mEngine.CycleTime(mDirection, mLayout, mNextCycle), 0)))) {
            if (!mRunning) break;
            RunCycle();
        }
    }

    void RunCycle() {
        const UInt64 frame = mLayout.Start(mNextCycle);
        const UInt32 frames = mLayout.Size(mNextCycle);
        // Moves on before the check below, so a dropped cycle is lost, not postponed, and later
        // frames keep their times.
        ++mNextCycle;
        const int index = IndexOf(mDirection);
        // While the device is stopped the overload flag is not consumed, so it still costs a cycle
        // once the device runs again.
        if (!mEngine.deviceRunning || mEngine.overloads[index].exchange(false)) return;

        AudioTimeStamp time;
        time.mSampleTime = static_cast<double>(frame);
        // The time of the cycle's first frame, not of this call: an output proc gets a time one
        // output latency after the moment its cycle is due.
        time.mHostTime = static_cast<UInt64>(mEngine.FrameTime(frame));
        time.mRateScalar = mEngine.framesPerSecond / mInfo.format.mSampleRate;
        time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
        for (std::size_t channel = 0; channel < mSamples.size(); ++channel) {
            // Rebuilt for each cycle because sizes may vary. Output samples are zeroed below, so a
            // proc that writes nothing plays silence.
            mBuffers[channel] = {1, std::as_writable_bytes(std::span(mSamples[channel]).first(frames))};
            for (UInt32 i = 0; i < frames; ++i) {
                mSamples[channel][i] = mDirection == AudioDirection::Input && mEngine.options.inputSignal
                                           ? mEngine.options.inputSignal(static_cast<UInt32>(channel), frame + i)
                                           : 0.0f;
            }
        }
        (void)mProc({time, frames, mBuffers});
        if (mDirection == AudioDirection::Output) Record(frame, frames);
        if (mEngine.timingOwner == index) mEngine.PublishTiming(time);
        // Counts only cycles whose proc was called, not those skipped above.
        ++mEngine.cycles[index];
    }

    // Copies from the stream's own memory, so only what the proc wrote there is recorded. Frames
    // past the end of the recording are dropped but still raise the heard count.
    void Record(UInt64 frame, UInt32 frames) {
        auto& heard = mEngine.heard;
        for (std::size_t channel = 0; channel < heard.size(); ++channel) {
            for (UInt32 i = 0; i < frames && frame + i < heard[channel].size(); ++i) {
                heard[channel][frame + i] = mSamples[channel][i];
            }
        }
        mEngine.NoteHeard(frame + frames);
    }

    const Ref<SimulatedSoundDevice> mDevice;
    SimulatedSoundDevice::Engine& mEngine;
    const AudioDirection mDirection;
    const AudioDeviceIOProc mProc;
    const AudioStreamInfo mInfo;
    const CycleLayout mLayout;
    std::vector<std::vector<float>> mSamples;
    AudioBufferList mBuffers;

    std::atomic<bool> mRunning = false;
    UInt64 mNextCycle = 0;  // on the IO side once running
    std::thread mThread;
    HostEvent mWakeUp;
};

}  // namespace

void SimulatedSoundDevice::Engine::RunDue(SInt64 now) {
    const std::lock_guard runLock(runMutex);
    SimulatedStream* due[2];
    {
        // The mutex is released before cycles run, because a proc may call device methods that
        // take it. runMutex stays held, and the streams' destructors wait for it.
        const std::lock_guard lock(mutex);
        due[0] = streams[0];
        due[1] = streams[1];
    }
    // Output catches up fully before input: a move over three cycles of each runs three output
    // cycles, then three input ones. Smaller moves interleave them.
    for (SimulatedStream* stream : due) {
        if (stream) stream->RunDue(now);
    }
}

bool SimulatedSoundDevice::Engine::AnyStreamRunning() const {
    return std::ranges::any_of(streams, [](const SimulatedStream* stream) { return stream && stream->IsRunning(); });
}

SimulatedSoundDevice::SimulatedSoundDevice(SimulatedSoundDeviceOptions options)
    : AudioDevice(options.uid, options.name), mOptions(std::move(options)) {
    // These keep the divisors in the timetable above zero: a drift of -1,000,000 ppm would make
    // the speed 0, and a zero cycle size a round of 0 frames.
    Require(mOptions.sampleRate > 0 && mOptions.framesPerCycle > 0 && mOptions.driftPPM > -1e6, kErr_Param);
    Require(std::ranges::find(mOptions.outputCycleFrames, 0U) == mOptions.outputCycleFrames.end(), kErr_Param);
    mEngine = std::make_unique<Engine>(*this, mOptions);
}

Ref<SimulatedSoundDevice> SimulatedSoundDevice::Create(SimulatedSoundDeviceOptions options) {
    Ref<SimulatedSoundDevice> device = Adopt(new SimulatedSoundDevice(std::move(options)));
    if (device->mOptions.clock) {
        Engine& engine = *device->mEngine;
        // The listener refers to the engine without holding the device, so the device's destructor
        // has to remove it before the engine goes.
        engine.clockListener = OrbSyncGetNotificationCenter().AddListener(
            kOrbClockNotification_Moved, device->mOptions.clock.Get(),
            [&engine](const OrbNotificationCenter::Notification&) { engine.RunDue(engine.Now()); });
    }
    // Registered last, so the device that others can find already follows its clock.
    AudioHardwareRegistry::Register(device);
    return device;
}

SimulatedSoundDevice::~SimulatedSoundDevice() {
    mEngine->clockListener.Remove();
}

void SimulatedSoundDevice::MakeDefault(AudioDirection direction) {
    Require(mEngine->HasDirection(direction) && IsAlive(), kAudioHardwareBadDeviceError);
    AudioHardwareRegistry::SetDefault(direction, GetID());
}

void SimulatedSoundDevice::Overload() {
    // Each direction loses one cycle, the next that would have run; the notice goes out at once,
    // before that happens.
    mEngine->overloads[0] = mEngine->overloads[1] = true;
    AudioHardware::PostNotice(GetID(), {kAudioDeviceProcessorOverload});
}

void SimulatedSoundDevice::StopRunning() {
    // The exchange tells whether the state really changed, so a repeated call posts nothing.
    if (mEngine->deviceRunning.exchange(false)) {
        AudioHardware::PostNotice(GetID(), {kAudioDevicePropertyDeviceIsRunning});
    }
}

void SimulatedSoundDevice::StartRunning() {
    if (!mEngine->deviceRunning.exchange(true)) {
        AudioHardware::PostNotice(GetID(), {kAudioDevicePropertyDeviceIsRunning});
    }
}

void SimulatedSoundDevice::Unplug() {
    // Marked dead first, so that later calls to CreateStream and Start are refused; a second
    // Unplug returns here.
    if (!mAlive.exchange(false)) return;
    SimulatedStream* streams[2];
    {
        // Stop takes this mutex itself, so the pointers are copied and the lock is released before
        // the streams are stopped.
        const std::lock_guard lock(mEngine->mutex);
        streams[0] = mEngine->streams[0];
        streams[1] = mEngine->streams[1];
    }
    for (SimulatedStream* stream : streams) {
        if (stream) stream->Stop();
    }
    AudioHardwareRegistry::Unregister(*this);
}

std::vector<float> SimulatedSoundDevice::GetHeard(UInt32 channel) const {
    const UInt64 frames = GetHeardFrameCount();
    const auto& heard = mEngine->heard;
    if (channel >= heard.size()) return {};
    // The heard count can run past the recording: with room for 1000 frames and 1440 heard, 1000
    // come back.
    const auto end =
        heard[channel].begin() + static_cast<std::ptrdiff_t>(std::min<UInt64>(frames, heard[channel].size()));
    return {heard[channel].begin(), end};
}

OrbTime SimulatedSoundDevice::GetFrameTime(UInt64 frame) const {
    const std::lock_guard lock(mEngine->mutex);
    return mEngine->originSet ? OrbTime::Make(mEngine->FrameTime(frame), kHostTimescale) : kOrbTimeInvalid;
}

UInt64 SimulatedSoundDevice::GetCycleCount(AudioDirection direction) const {
    return mEngine->cycles[IndexOf(direction)];
}

bool SimulatedSoundDevice::HasStreams(AudioDirection direction) const {
    return mEngine->HasDirection(direction);
}

AudioStreamInfo SimulatedSoundDevice::GetStreamInfo(AudioDirection direction) const {
    Require(HasStreams(direction), kAudioHardwareUnknownPropertyError);
    const UInt32 channels = direction == AudioDirection::Output ? mOptions.outputChannels : mOptions.inputChannels;
    AudioStreamInfo info;
    // States the nominal rate; drift shows only in the time stamps and the spacing of cycles.
    info.format = AudioStreamBasicDescription::PCM(mOptions.sampleRate, channels, 32, kAudioFormatFlagsCanonical);
    info.physicalFormat = AudioStreamBasicDescription::PCM(
        mOptions.sampleRate, channels, mOptions.physicalBitsPerChannel, mOptions.physicalFormatFlags);
    info.framesPerCycle = mOptions.framesPerCycle;
    if (direction == AudioDirection::Output && !mOptions.outputCycleFrames.empty()) {
        // The largest of the varying sizes, 512 for cycles of 512 and 480, so a client can size
        // its buffers for any cycle.
        info.variableFramesPerCycle = mEngine->LayoutOf(direction).Largest();
    }
    info.deviceLatencyFrames = mOptions.deviceLatencyFrames;
    info.streamLatencyFrames = mOptions.streamLatencyFrames;
    info.preferredLayout = mOptions.preferredLayout;
    info.stereoPair[0] = mOptions.stereoPair[0];
    info.stereoPair[1] = mOptions.stereoPair[1];
    return info;
}

bool SimulatedSoundDevice::IsRunning() const {
    const std::lock_guard lock(mEngine->mutex);
    return mEngine->deviceRunning && mEngine->AnyStreamRunning();
}

Ref<AudioDeviceStream> SimulatedSoundDevice::CreateStream(AudioDirection direction, AudioDeviceIOProc proc) {
    Require(IsAlive(), kAudioHardwareBadDeviceError);
    Require(proc != nullptr, kErr_Param);
    const std::lock_guard lock(mEngine->mutex);
    SimulatedStream*& slot = mEngine->streams[IndexOf(direction)];
    // One stream a direction: the slot becomes free when the old stream is destroyed, not when it
    // stops.
    Require(slot == nullptr, kAudioHardwareIllegalOperationError);
    // The constructor calls GetStreamInfo and LayoutOf while the mutex is held, so neither may
    // take it.
    auto stream = MakeRef<SimulatedStream>(Retain(this), *mEngine, direction, std::move(proc));
    slot = stream.Get();
    return stream;
}

}  // namespace Cairn
