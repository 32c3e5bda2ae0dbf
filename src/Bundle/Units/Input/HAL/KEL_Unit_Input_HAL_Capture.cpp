/*
 * Binds one input device and carries its IO cycles to a client callback. Choosing a device caches
 * its stream info, which the format and size getters then answer from. Start makes the device
 * stream on demand, and each cycle passes through OnCycle, which lends the cycle to Render for the
 * length of the callback.
 */
#include "Bundle/Units/Input/HAL/KEL_Unit_Input_HAL_Capture.h"

#include <cstring>

namespace KEL::Unit::Helpers {

void HALCapture::SetCurrentDevice(AudioDeviceID device) {
    Require(!mStream, kAudioHardwareIllegalOperationError);
    const Ref<AudioDevice> found = AudioHardware::GetDevice(device);
    Require(found && found->HasStreams(AudioDirection::Input), kAudioHardwareBadDeviceError);
    // The stream info is fetched before any other member changes, so a throw here leaves the
    // former device and ID in place.
    mInfo = found->GetStreamInfo(AudioDirection::Input);
    mDevice = found;
    mDeviceID = device;
}

const AudioStreamInfo& HALCapture::Info() const {
    Require(mDevice != nullptr, kAudioHardwareBadDeviceError);
    return mInfo;
}

const std::string& HALCapture::GetDeviceUID() const {
    // Called only for its check, which throws before a null mDevice could be used.
    Info();
    return mDevice->GetUID();
}

AudioStreamBasicDescription HALCapture::GetDeviceFormat() const {
    return Info().format;
}

void HALCapture::SetClientFormat(const AudioStreamBasicDescription& format) {
    Require(format == Info().format, kAudioDeviceUnsupportedFormatError);
}

AudioStreamBasicDescription HALCapture::GetPhysicalFormat() const {
    return Info().physicalFormat;
}

UInt32 HALCapture::GetMaximumFramesPerSlice() const {
    return Info().framesPerCycle;
}

Ref<OrbClock> HALCapture::GetHostTimeLine() const {
    Info();
    Ref<OrbClock> reference = mDevice->GetReferenceClock();
    return reference ? reference : Retain(&OrbClock::GetHostTimeClock());
}

void HALCapture::SetInputCallback(InputCallback callback, void* refCon) {
    Require(!mStream, kAudioHardwareIllegalOperationError);
    mCallback = callback;
    mRefCon = refCon;
}

void HALCapture::Start() {
    if (IsRunning()) return;
    Info();
    if (!mStream) {
        mStream =
            mDevice->CreateStream(AudioDirection::Input, [this](const AudioIOCycle& cycle) { return OnCycle(cycle); });
    }
    try {
        mStream->Start();
    } catch (...) {
        // Without this a failed start would leave a stream behind, and SetCurrentDevice and
        // SetInputCallback would go on refusing.
        mStream = nullptr;
        throw;
    }
}

void HALCapture::Stop() {
    if (!mStream) return;
    mStream->Stop();
    mStream = nullptr;
}

Status HALCapture::OnCycle(const AudioIOCycle& cycle) {
    if (!mCallback) return kNoErr;
    mCycle = &cycle;
    UInt32 actionFlags = 0;
    const Status status = mCallback(mRefCon, actionFlags, cycle.time, kInputElement, cycle.frames, nullptr);
    mCycle = nullptr;
    return status;
}

Status HALCapture::Render(UInt32&, const AudioTimeStamp&, UInt32 bus, UInt32 frames, AudioBufferList& data) const {
    if (!mCycle || bus != kInputElement || frames != mCycle->frames || data.size() != mCycle->data.size()) {
        return kErr_Param;
    }
    for (std::size_t channel = 0; channel < data.size(); ++channel) {
        const MutableByteSpan from = mCycle->data[channel].mData;
        if (data[channel].mData.size() < from.size()) return kErr_Param;
        std::memcpy(data[channel].mData.data(), from.data(), from.size());
        // The span shrinks to what was written: 512 float frames in a 4096-byte buffer leave 2048
        // bytes. A caller that reuses the buffer must restore its full size first, or a longer
        // cycle is refused.
        data[channel].mData = data[channel].mData.first(from.size());
        data[channel].mNumberChannels = 1;
    }
    return kNoErr;
}

}  // namespace KEL::Unit::Helpers
