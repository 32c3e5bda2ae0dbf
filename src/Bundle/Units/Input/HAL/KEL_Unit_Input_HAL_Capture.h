#pragma once

// The input side of a sound device as the HAL input unit drives it: a current device, its formats and cycle size,
// an input callback that each IO cycle calls on the device's thread, and a render that, inside that callback, copies
// the cycle's captured samples into the caller's buffers. Samples are native float, one buffer a channel.
//
//     capture.SetCurrentDevice(id);   capture.SetInputCallback(proc, refCon);
//     capture.Start();   ...the callback runs, and calls Render...   capture.Stop();  // no callback after it returns
//
// Threads: the host's thread sets up, starts and stops; the device's IO thread runs the callback and Render, which
// take no lock and allocate nothing.

#include "Bundle/Utility/KEL.h"
#include "Platform/Audio/SoundDevices.h"

namespace KEL::Unit::Helpers {

class HALCapture : Pinned {
public:
    using InputCallback = Status (*)(void* refCon, UInt32& ioActionFlags, const AudioTimeStamp& timeStamp, UInt32 bus,
                                     UInt32 frames, AudioBufferList* data);
    static constexpr UInt32 kInputElement = 1;

    ~HALCapture() { Stop(); }

    // kAudioHardwareBadDeviceError for a device that does not capture, and nothing changes.
    void SetCurrentDevice(AudioDeviceID device);
    AudioDeviceID GetCurrentDevice() const { return mDeviceID; }
    const std::string& GetDeviceUID() const;

    // The device side of the input: what the device gives.
    AudioStreamBasicDescription GetDeviceFormat() const;
    // The client side; only the device's own format is taken (kAudioDeviceUnsupportedFormatError otherwise).
    void SetClientFormat(const AudioStreamBasicDescription& format);
    // What the hardware itself gives.
    AudioStreamBasicDescription GetPhysicalFormat() const;
    // The frames of every cycle.
    UInt32 GetMaximumFramesPerSlice() const;
    // The line of the cycles' host times: host time, or the manual clock that drives the device.
    Ref<OrbClock> GetHostTimeLine() const;

    void SetInputCallback(InputCallback callback, void* refCon);

    void Start();
    void Stop();
    bool IsRunning() const { return mStream && mStream->IsRunning(); }

    // Within the input callback only: the cycle's samples, `frames` of each channel, into the buffers, whose sizes
    // then say how much they hold. kErr_Param for another bus, another count of frames or buffers too small.
    Status Render(UInt32& ioActionFlags, const AudioTimeStamp& timeStamp, UInt32 bus, UInt32 frames,
                  AudioBufferList& data) const;

private:
    Status OnCycle(const AudioIOCycle& cycle);
    const AudioStreamInfo& Info() const;

    AudioDeviceID mDeviceID = kAudioObjectUnknown;
    Ref<AudioDevice> mDevice;
    AudioStreamInfo mInfo;
    Ref<AudioDeviceStream> mStream;
    InputCallback mCallback = nullptr;
    void* mRefCon = nullptr;
    const AudioIOCycle* mCycle = nullptr;  // the IO thread's, during the callback
};

}  // namespace KEL::Unit::Helpers
