// ALSA devices, by their ALSA names. A device is opened once, when it is first named, to learn what each direction
// takes; a stream opens its PCM again when it starts and closes it when it stops. The PCM's buffer holds four cycles,
// and each cycle is exactly one period, so a frame written now is heard about three periods later: that is the
// device's latency, and each cycle's time stamp measures it again with the PCM's own delay. An xrun loses time, which
// the stream reports as an overload notice and a gap in sample time. A device that takes or gives frames faster than
// its rate (ALSA's null device takes every write at once) has its cycles held to its rate by the host clock, so that
// its sample time goes by as the host's time does, whatever the device.

#include <alsa/asoundlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Audio/SoundDeviceRegistry.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Core/ThreadPriority.h"

namespace Cairn {
namespace {

constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;
constexpr snd_pcm_uframes_t kPreferredPeriod = 1024;
constexpr unsigned kPeriodsPerBuffer = 4;
constexpr int kWaitMilliseconds = 20;  // how soon a stopping stream's thread sees the request
// How long a device may take before it plays steadily, and how long it must have done so before cycles begin.
constexpr UInt64 kLongestDeviceStart = 2 * kNanosecondsPerSecond;
constexpr UInt64 kSteadyStart = kNanosecondsPerSecond / 10;
constexpr UInt64 kLongestGapWhenSteady = 3;  // periods
constexpr SInt32 kIOThreadImportance = 10;

snd_pcm_stream_t StreamOf(AudioDirection direction) {
    return direction == AudioDirection::Output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

Status StatusFromAlsa(int error) {
    if (error == -ENOENT || error == -ENODEV) return kAudioHardwareBadDeviceError;
    if (error == -EINVAL) return kAudioDeviceUnsupportedFormatError;
    return StatusFromErrno(-error);
}

void CheckAlsa(int result) {
    if (result < 0) Throw(StatusFromAlsa(result));
}

struct PCMCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PCM = std::unique_ptr<snd_pcm_t, PCMCloser>;

// What a direction was set up with; the same settings each time it opens.
struct Setup {
    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_FLOAT_LE;
    unsigned rate = 0;
    unsigned channels = 0;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

PCM OpenPCM(const std::string& name, AudioDirection direction, Setup& setup) {
    snd_pcm_t* raw = nullptr;
    CheckAlsa(snd_pcm_open(&raw, name.c_str(), StreamOf(direction), 0));
    PCM pcm(raw);

    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    CheckAlsa(snd_pcm_hw_params_any(pcm.get(), hw));
    CheckAlsa(snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED));
    if (snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
        setup.sampleFormat = SND_PCM_FORMAT_FLOAT_LE;
    } else {
        CheckAlsa(snd_pcm_hw_params_set_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE));
        setup.sampleFormat = SND_PCM_FORMAT_S16_LE;
    }
    unsigned channels = setup.channels ? setup.channels : kPreferredChannels;
    CheckAlsa(snd_pcm_hw_params_set_channels_near(pcm.get(), hw, &channels));
    unsigned rate = setup.rate ? setup.rate : kPreferredRate;
    CheckAlsa(snd_pcm_hw_params_set_rate_resample(pcm.get(), hw, 1));
    CheckAlsa(snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, nullptr));
    snd_pcm_uframes_t period = setup.period ? setup.period : kPreferredPeriod;
    CheckAlsa(snd_pcm_hw_params_set_period_size_near(pcm.get(), hw, &period, nullptr));
    snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
    CheckAlsa(snd_pcm_hw_params_set_buffer_size_near(pcm.get(), hw, &buffer));
    CheckAlsa(snd_pcm_hw_params(pcm.get(), hw));
    CheckAlsa(snd_pcm_hw_params_get_period_size(hw, &period, nullptr));
    CheckAlsa(snd_pcm_hw_params_get_buffer_size(hw, &buffer));
    Require(channels > 0 && rate > 0 && period > 0 && buffer >= 2 * period, kAudioDeviceUnsupportedFormatError);
    setup.channels = channels;
    setup.rate = rate;
    setup.period = period;
    setup.buffer = buffer;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    CheckAlsa(snd_pcm_sw_params_current(pcm.get(), sw));
    CheckAlsa(snd_pcm_sw_params_set_avail_min(pcm.get(), sw, period));
    // Playback starts once the buffer is full, so that the first cycles do not run dry.
    const snd_pcm_uframes_t threshold = direction == AudioDirection::Output ? buffer : 1;
    CheckAlsa(snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, threshold));
    CheckAlsa(snd_pcm_sw_params(pcm.get(), sw));
    return pcm;
}

class AlsaDevice;

class AlsaStream final : public AudioDeviceStream {
public:
    AlsaStream(Ref<AlsaDevice> device, AudioDirection direction, AudioDeviceIOProc proc, AudioStreamInfo info,
               Setup setup);
    ~AlsaStream() override;

    void Start() override;
    void Stop() override;
    bool IsRunning() const override { return mRunning; }
    AudioDevice& GetDevice() const override;
    AudioDirection GetDirection() const override { return mDirection; }
    const AudioStreamInfo& GetInfo() const override { return mInfo; }

private:
    void Run();
    void RunCycle(snd_pcm_sframes_t delay);
    void BeginPace();
    UInt64 NanosecondsAhead() const;
    void PlaySilenceUntilSteady();
    void Recover(int error);
    void Convert(bool toDevice);

    const Ref<AlsaDevice> mDevice;
    const AudioDirection mDirection;
    const AudioDeviceIOProc mProc;
    const AudioStreamInfo mInfo;
    Setup mSetup;

    std::mutex mMutex;  // host side: starting and stopping
    PCM mPCM;
    std::thread mThread;
    std::atomic<bool> mRunning = false;
    std::atomic<bool> mStopRequested = false;

    // The IO thread's own, made at Start.
    std::vector<std::vector<float>> mSamples;
    AudioBufferList mBuffers;
    std::vector<std::byte> mInterleaved;
    double mSampleTime = 0;
    UInt64 mLastCycleHostTime = 0;
    // Where the device last kept time itself (it made a cycle wait, or began again after an xrun): from there its
    // cycles may run at most a buffer ahead of the host clock.
    UInt64 mPaceHostTime = 0;
    double mPaceSampleTime = 0;
};

class AlsaDevice final : public AudioDevice {
public:
    AlsaDevice(std::string name, std::string description) : AudioDevice(std::move(name), std::move(description)) {}

    // False when neither direction opens.
    bool Probe() {
        for (const AudioDirection direction : {AudioDirection::Output, AudioDirection::Input}) {
            Setup& setup = mSetups[Index(direction)];
            const Status status = CatchStatus([&] { OpenPCM(GetUID(), direction, setup); });
            if (status != kNoErr) setup = {};
        }
        return HasStreams(AudioDirection::Output) || HasStreams(AudioDirection::Input);
    }

    bool HasStreams(AudioDirection direction) const override { return mSetups[Index(direction)].rate != 0; }

    AudioStreamInfo GetStreamInfo(AudioDirection direction) const override {
        Require(HasStreams(direction), kAudioHardwareUnknownPropertyError);
        const Setup& setup = mSetups[Index(direction)];
        AudioStreamInfo info;
        info.format = AudioStreamBasicDescription::PCM(setup.rate, setup.channels, 32, kAudioFormatFlagsCanonical);
        const bool isFloat = setup.sampleFormat == SND_PCM_FORMAT_FLOAT_LE;
        info.physicalFormat = AudioStreamBasicDescription::PCM(
            setup.rate, setup.channels, isFloat ? 32 : 16,
            (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked);
        info.framesPerCycle = static_cast<UInt32>(setup.period);
        // A cycle waits until a period is free (output) or filled (input): the rest of the buffer lies between.
        info.deviceLatencyFrames =
            static_cast<UInt32>(direction == AudioDirection::Output ? setup.buffer - setup.period : setup.period);
        if (setup.channels == 1) {
            info.preferredLayout = AudioChannelLayout{.mChannelDescriptions = {{kAudioChannelLabel_Center}}};
        }
        return info;
    }

    bool IsAlive() const override { return mAlive; }
    bool IsRunning() const override { return mRunningStreams > 0; }

    Ref<AudioDeviceStream> CreateStream(AudioDirection direction, AudioDeviceIOProc proc) override {
        Require(IsAlive(), kAudioHardwareBadDeviceError);
        Require(proc != nullptr, kErr_Param);
        AudioStreamInfo info = GetStreamInfo(direction);
        const std::lock_guard lock(mMutex);
        bool& open = mStreamOpen[Index(direction)];
        Require(!open, kAudioHardwareIllegalOperationError);
        open = true;
        return MakeRef<AlsaStream>(Retain(this), direction, std::move(proc), std::move(info),
                                   mSetups[Index(direction)]);
    }

    void StreamClosed(AudioDirection direction) {
        const std::lock_guard lock(mMutex);
        mStreamOpen[Index(direction)] = false;
    }

    // Whichever stream started first times the device.
    bool ClaimTiming(AudioDirection direction) {
        int expected = -1;
        if (mTimingOwner.compare_exchange_strong(expected, Index(direction))) {
            BeginTimingRun();
            return true;
        }
        return mTimingOwner == Index(direction);
    }
    void ReleaseTiming(AudioDirection direction) {
        int expected = Index(direction);
        mTimingOwner.compare_exchange_strong(expected, -1);
    }
    bool TimesDevice(AudioDirection direction) const { return mTimingOwner == Index(direction); }

    void StreamStarted() {
        if (mRunningStreams++ == 0) AudioHardware::PostNotice(GetID(), {kAudioDevicePropertyDeviceIsRunning});
    }
    void StreamStopped() {
        if (--mRunningStreams == 0) AudioHardware::PostNotice(GetID(), {kAudioDevicePropertyDeviceIsRunning});
    }

    // From the IO thread.
    void Overloaded(AudioDirection direction) {
        RaiseNoticeFromIOThread(kAudioDeviceProcessorOverload, kAudioObjectPropertyScopeGlobal);
        if (TimesDevice(direction)) BeginTimingRun();
    }
    void Died() {
        if (mAlive.exchange(false))
            RaiseNoticeFromIOThread(kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
    }
    void PublishCycle(AudioDirection direction, const AudioTimeStamp& time, double rate) {
        if (TimesDevice(direction)) PublishTiming(time, rate);
    }

private:
    static int Index(AudioDirection direction) { return direction == AudioDirection::Output ? 0 : 1; }

    Setup mSetups[2];
    std::mutex mMutex;
    bool mStreamOpen[2] = {};
    std::atomic<int> mTimingOwner = -1;
    std::atomic<int> mRunningStreams = 0;
    std::atomic<bool> mAlive = true;
};

AlsaStream::AlsaStream(Ref<AlsaDevice> device, AudioDirection direction, AudioDeviceIOProc proc, AudioStreamInfo info,
                       Setup setup)
    : mDevice(std::move(device)),
      mDirection(direction),
      mProc(std::move(proc)),
      mInfo(std::move(info)),
      mSetup(setup) {}

AlsaStream::~AlsaStream() {
    Stop();
    mDevice->StreamClosed(mDirection);
}

AudioDevice& AlsaStream::GetDevice() const {
    return *mDevice;
}

void AlsaStream::Start() {
    const std::lock_guard lock(mMutex);
    if (mRunning) return;
    Require(mDevice->IsAlive(), kAudioHardwareBadDeviceError);
    Setup setup = mSetup;
    mPCM = OpenPCM(mDevice->GetUID(), mDirection, setup);
    if (setup.rate != mSetup.rate || setup.channels != mSetup.channels || setup.period != mSetup.period) {
        mPCM.reset();
        Throw(kAudioDeviceUnsupportedFormatError);  // the device changed since it was first opened
    }
    mSetup = setup;

    const UInt32 frames = mInfo.framesPerCycle;
    mSamples.assign(mInfo.format.mChannelsPerFrame, std::vector<float>(frames));
    mBuffers.clear();
    for (auto& channel : mSamples) mBuffers.push_back({1, std::as_writable_bytes(std::span(channel))});
    mInterleaved.assign(snd_pcm_frames_to_bytes(mPCM.get(), mSetup.buffer), std::byte{0});

    if (mDirection == AudioDirection::Output) {
        // Silence fills the buffer, which starts the PCM, so that the first cycle's frame is heard a latency after it.
        CheckAlsa(static_cast<int>(snd_pcm_writei(mPCM.get(), mInterleaved.data(), mSetup.buffer)));
        PlaySilenceUntilSteady();
    } else {
        CheckAlsa(snd_pcm_start(mPCM.get()));
    }
    mDevice->ClaimTiming(mDirection);
    mStopRequested = false;
    mRunning = true;
    mThread = std::thread([this] { Run(); });
    mDevice->StreamStarted();
}

void AlsaStream::Stop() {
    const std::lock_guard lock(mMutex);
    if (!mRunning) return;
    mStopRequested = true;
    if (mThread.joinable()) mThread.join();
    snd_pcm_drop(mPCM.get());
    mPCM.reset();
    mRunning = false;
    mDevice->ReleaseTiming(mDirection);
    mDevice->StreamStopped();
}

void AlsaStream::Run() {
    SetCurrentThreadImportance(kIOThreadImportance);
    snd_pcm_t* pcm = mPCM.get();
    const auto period = static_cast<snd_pcm_sframes_t>(mSetup.period);
    BeginPace();
    while (!mStopRequested) {
        const int ready = snd_pcm_wait(pcm, kWaitMilliseconds);
        if (ready < 0) {
            Recover(ready);
            continue;
        }
        for (;;) {
            const snd_pcm_sframes_t available = snd_pcm_avail_update(pcm);
            if (available < 0) {
                Recover(static_cast<int>(available));
                break;
            }
            if (available < period) BeginPace();
            if (available < period || mStopRequested) break;
            if (const UInt64 ahead = NanosecondsAhead(); ahead > 0) {
                // The device would take this cycle before its time: the host clock holds it back.
                std::this_thread::sleep_for(std::chrono::nanoseconds(
                    std::min<UInt64>(ahead, kWaitMilliseconds * kNanosecondsPerSecond / 1000)));
                continue;
            }
            // A PCM that has not started yet knows no delay: then it is what the buffer holds.
            snd_pcm_sframes_t delay = 0;
            if (snd_pcm_delay(pcm, &delay) < 0) {
                delay = mDirection == AudioDirection::Output ? static_cast<snd_pcm_sframes_t>(mSetup.buffer) - available
                                                             : available;
            }
            RunCycle(delay);
        }
        if (!mDevice->IsAlive()) break;
    }
}

// A sound server may take a good part of a second to begin, and may take a few periods at once and then stand still
// meanwhile. Silence goes on until the device has taken a period in each period's time for a while, so that the
// stream's cycles, and their time stamps, come evenly from the first.
void AlsaStream::PlaySilenceUntilSteady() {
    snd_pcm_t* pcm = mPCM.get();
    const auto period = static_cast<snd_pcm_sframes_t>(mSetup.period);
    const auto periodTime = static_cast<UInt64>(static_cast<double>(period) * kNanosecondsPerSecond / mSetup.rate);
    const UInt64 deadline = GetHostTime() + kLongestDeviceStart;
    UInt64 steadySince = GetHostTime();
    UInt64 lastTaken = steadySince;
    for (UInt64 now = steadySince; now < deadline; now = GetHostTime()) {
        if (now - lastTaken > kLongestGapWhenSteady * periodTime) steadySince = now;
        if (now - steadySince >= kSteadyStart) return;
        if (snd_pcm_wait(pcm, kWaitMilliseconds) < 0) return;
        const snd_pcm_sframes_t available = snd_pcm_avail_update(pcm);
        if (available < 0) return;  // the IO thread recovers
        if (available < period) continue;
        if (snd_pcm_writei(pcm, mInterleaved.data(), static_cast<snd_pcm_uframes_t>(period)) < 0) return;
        now = GetHostTime();
        if (now - lastTaken > kLongestGapWhenSteady * periodTime) steadySince = now;
        lastTaken = now;
    }
}

// A device that made a cycle wait, or recovered from an xrun, keeps time itself there; from there its cycles are
// measured against the host clock.
void AlsaStream::BeginPace() {
    mPaceHostTime = GetHostTime();
    mPaceSampleTime = mSampleTime;
}

// How long the next cycle must wait so that the device runs no more than its buffer ahead of its rate; 0 when it may
// run now. A device that keeps time never waits here: it cannot take or give more than its buffer beyond what it has
// played or captured.
UInt64 AlsaStream::NanosecondsAhead() const {
    const double rate = mInfo.format.mSampleRate;
    const double due = static_cast<double>(mPaceHostTime) +
                       (mSampleTime - mPaceSampleTime - static_cast<double>(mSetup.buffer)) / rate * 1e9;
    const auto now = static_cast<double>(GetHostTime());
    return due > now ? static_cast<UInt64>(due - now) : 0;
}

// `delay`: frames between the application and the speaker (output) or the microphone (input).
void AlsaStream::RunCycle(snd_pcm_sframes_t delay) {
    snd_pcm_t* pcm = mPCM.get();
    const UInt32 frames = mInfo.framesPerCycle;
    const double rate = mInfo.format.mSampleRate;
    const UInt64 now = GetHostTime();
    const SInt64 offset = std::llround(static_cast<double>(delay) * kNanosecondsPerSecond / rate);

    AudioTimeStamp time;
    time.mSampleTime = mSampleTime;
    time.mRateScalar = 1;
    time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    for (std::size_t channel = 0; channel < mSamples.size(); ++channel) {
        mBuffers[channel] = {1, std::as_writable_bytes(std::span(mSamples[channel]))};
    }

    snd_pcm_sframes_t moved;
    if (mDirection == AudioDirection::Output) {
        time.mHostTime = now + offset;
        for (auto& channel : mSamples) std::fill(channel.begin(), channel.end(), 0.0f);
        (void)mProc({time, frames, mBuffers});
        Convert(true);
        moved = snd_pcm_writei(pcm, mInterleaved.data(), frames);
    } else {
        moved = snd_pcm_readi(pcm, mInterleaved.data(), frames);
        // The first frame read is the oldest of those that were waiting.
        time.mHostTime = static_cast<UInt64>(std::max<SInt64>(static_cast<SInt64>(now) - offset, 0));
        if (moved == static_cast<snd_pcm_sframes_t>(frames)) {
            Convert(false);
            (void)mProc({time, frames, mBuffers});
        }
    }
    if (moved < 0) {
        Recover(static_cast<int>(moved));
        return;
    }
    mDevice->PublishCycle(mDirection, time, rate);
    mSampleTime += frames;
    mLastCycleHostTime = now;
}

void AlsaStream::Recover(int error) {
    if (error == -ENODEV || error == -EBADFD) {
        mDevice->Died();
        return;
    }
    if (error == -EAGAIN || error == -EINTR) return;
    // An xrun: the time that went by without cycles is a gap in sample time.
    const UInt64 now = GetHostTime();
    if (mLastCycleHostTime != 0 && now > mLastCycleHostTime) {
        const double lost = static_cast<double>(now - mLastCycleHostTime) * mInfo.format.mSampleRate / 1e9;
        mSampleTime += std::floor(lost / mInfo.framesPerCycle) * mInfo.framesPerCycle;
    }
    mDevice->Overloaded(mDirection);
    if (snd_pcm_recover(mPCM.get(), error, 1) < 0) {
        mDevice->Died();
        return;
    }
    BeginPace();
    if (mDirection == AudioDirection::Output) {
        const snd_pcm_uframes_t fill = mSetup.buffer - mSetup.period;
        std::fill(mInterleaved.begin(), mInterleaved.end(), std::byte{0});
        (void)snd_pcm_writei(mPCM.get(), mInterleaved.data(), fill);
    } else {
        (void)snd_pcm_start(mPCM.get());
    }
}

// Between the stream's float buffers and the PCM's interleaved frames.
void AlsaStream::Convert(bool toDevice) {
    const std::size_t channels = mSamples.size();
    const UInt32 frames = mInfo.framesPerCycle;
    if (mSetup.sampleFormat == SND_PCM_FORMAT_FLOAT_LE) {
        auto* interleaved = reinterpret_cast<float*>(mInterleaved.data());
        for (UInt32 f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < channels; ++c) {
                float& sample = interleaved[f * channels + c];
                if (toDevice) {
                    sample = mSamples[c][f];
                } else {
                    mSamples[c][f] = sample;
                }
            }
        }
        return;
    }
    auto* interleaved = reinterpret_cast<SInt16*>(mInterleaved.data());
    for (UInt32 f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            SInt16& sample = interleaved[f * channels + c];
            if (toDevice) {
                const float clipped = std::clamp(mSamples[c][f], -1.0f, 1.0f);
                sample = static_cast<SInt16>(std::lrint(clipped * 32767.0f));
            } else {
                mSamples[c][f] = static_cast<float>(sample) / 32768.0f;
            }
        }
    }
}

}  // namespace

// ALSA's library would print its complaints on standard error; its statuses tell us what we need.
static void QuietAlsaError(const char*, int, const char*, int, const char*, ...) {}

Ref<AudioDevice> OpenAlsaDevice(std::string_view name) {
    static std::mutex opening;  // one probe at a time, so that a name joins the system once
    const std::lock_guard lock(opening);
    static const bool quiet = (snd_lib_error_set_handler(QuietAlsaError), true);
    (void)quiet;
    for (const auto& device : AudioHardware::GetDevices()) {
        if (device->GetUID() == name) return device;
    }
    auto device = MakeRef<AlsaDevice>(std::string(name), "ALSA " + std::string(name));
    if (!device->Probe()) return nullptr;
    AudioHardwareRegistry::Register(device);
    return device;
}

}  // namespace Cairn
