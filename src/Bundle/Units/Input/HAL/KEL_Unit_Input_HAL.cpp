#include "Bundle/Units/Input/HAL/KEL_Unit_Input_HAL.h"

#include "Bundle/Units/Input/HAL/HALLog.h"
#include "Platform/Core/ScopeExit.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

Status KELUHALInputRenderCallback(void* refCon, UInt32& ioActionFlags, const AudioTimeStamp& timeStamp, UInt32 bus,
                                  UInt32 frames, AudioBufferList* data) {
    return static_cast<KELUHALInput*>(refCon)->DoInputRenderCallback(ioActionFlags, timeStamp, bus, frames, data);
}

std::string FourChars(UInt32 code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(code >> (24 - 8 * i));
    return text;
}

constexpr FourCC kListenedSelectors[] = {kAudioDevicePropertyDeviceIsAlive, kAudioDeviceProcessorOverload,
                                         kAudioDevicePropertyDeviceIsRunning};

}  // namespace

KELUHALInput::KELUHALInput(ComponentInstance& instance) : KELUInputBase(instance, 1) {
    mCapture.SetInputCallback(&KELUHALInputRenderCallback, this);
}

KELUHALInput::~KELUHALInput() {
    CatchStatus([&] { Stop(); });
    _RemoveOutputDevicePropertyListeners();
    mCapture.Stop();
    CatchStatus([&] { TearDownPool(); });
}

void KELUHALInput::SetInitialElementMediaTypes() {
    GetOutput(0).SetMediaType(kMediaType_Audio);
}

// Devices and formats.

void KELUHALInput::_SelectDevice(AudioDeviceID device) {
    mCapture.SetCurrentDevice(device);
    mDeviceID = device;
    _UpdateFormatDescriptions();
    mReselectDevice = false;
}

void KELUHALInput::_UpdateFormatDescriptions() {
    AudioStreamBasicDescription format = mCapture.GetDeviceFormat();
    if (!(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved)) {
        format.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
        format.mBytesPerPacket = 4;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = 4;
    }
    mCapture.SetClientFormat(format);
    mStreamFormat = format;

    mSourceFormatDescription = nullptr;
    AudioStreamBasicDescription physical = mCapture.GetPhysicalFormat();
    if (!(physical.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && physical.mChannelsPerFrame > 0) {
        physical.mBytesPerFrame = physical.mBytesPerFrame / physical.mChannelsPerFrame * format.mChannelsPerFrame;
        physical.mBytesPerPacket = physical.mBytesPerFrame;
    }
    physical.mChannelsPerFrame = format.mChannelsPerFrame;
    CatchStatus([&] { mSourceFormatDescription = OrbFormatDescription::CreateAudio(physical); });

    mFormatDescription = nullptr;
    mFormatDescription = OrbFormatDescription::CreateAudio(mStreamFormat);
}

// Properties.

PropertyInfo KELUHALInput::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_Clock: RequireScope(address, Scope::Global); return ReadOnly<OrbClock*>();
    case kCairnUnitProperty_DeviceID: RequireScope(address, Scope::Global); return Writable<UInt32>(!mInitialized);
    default: return KELUInputBase::GetPropertyInfo(address);
    }
}

void KELUHALInput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id == kCairnUnitProperty_DeviceID) return result.Set(mDeviceID);
    KELUInputBase::GetProperty(address, result);
}

void KELUHALInput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    switch (address.id) {
    case kCairnUnitProperty_Clock: RequireScope(address, Scope::Global); Throw(kCairnErr_NotWritable);
    case kCairnUnitProperty_DeviceID: {
        Require(!mInitialized, kCairnErr_AlreadyInitialized);
        RequireScope(address, Scope::Global);
        const auto device = value.As<AudioDeviceID>(kCairnErr_BadSize);
        if (device == mDeviceID) return;
        _SelectDevice(device);
        return PropertyChanged({kCairnUnitProperty_DeviceID, Scope::Global, address.element});
    }
    default: return KELUInputBase::SetProperty(address, value);
    }
}

// Lifecycle.

void KELUHALInput::Initialize() {
    if (mInitialized) return;
    if (mDeviceID == kAudioObjectUnknown) {
        const AudioDeviceID device = AudioHardware::GetDefaultDevice(AudioDirection::Input);
        if (device != kAudioObjectUnknown) CatchStatus([&] { _SelectDevice(device); });
    } else if (mReselectDevice) {
        // The device that died may have come back under another ID: take the default input device, which is the
        // device that the system now reports.
        const AudioDeviceID device = AudioHardware::GetDefaultDevice(AudioDirection::Input);
        if (device != kAudioObjectUnknown) CatchStatus([&] { _SelectDevice(device); });
    }
    Require(mDeviceID != kAudioObjectUnknown && mCapture.GetCurrentDevice() == mDeviceID, kCairnErr_InvalidValue);

    _AllocateBuffers();
    if (!mClock) {
        const std::string uid = mCapture.GetDeviceUID();
        mClock = OrbAudioDeviceClockCreate(&uid);
    }
    KELUInputBase::Initialize();
    mInitialized = true;
}

void KELUHALInput::Start() {
    if (mRunning) return;
    mOverloadNoted = false;
    mDeviceDied = false;
    mSleepWakeMonitor.Start();
    try {
        {
            const CAMutex::Locker lock(mRenderMutex);
            _UpdateFormatDescriptions();
            // The pool was sized at Initialize; a device whose format has changed since needs slots of another size.
            if (CurrentShape() != mPoolShape) {
                TearDownPool();
                _AllocateBuffers();
            }
            _AddOutputDevicePropertyListeners();
            ResetCaptureState();
            mResetsSeen = mResetCount;
            mHostTimeLine = mCapture.GetHostTimeLine();
            StartAnnouncer();
            mCapture.Start();
        }
        // The device tells that it began to run: that notice is the start's own, and no overload. Not under the lock:
        // a death noticed meanwhile stops the unit, and so waits for the lock.
        AudioHardware::WaitForNotices();
        const CAMutex::Locker lock(mRenderMutex);
        Require(!mDeviceDied, kAudioHardwareBadDeviceError);
        KELUInputBase::Start();
        mRunning = true;
    } catch (...) {
        // Listeners that stayed would outlive the unit. Removed without the lock, as a notice in flight may wait for
        // it.
        _RemoveOutputDevicePropertyListeners();
        {
            const CAMutex::Locker lock(mRenderMutex);
            mCapture.Stop();
            StopAnnouncer();
        }
        mSleepWakeMonitor.Stop();
        throw;
    }
}

void KELUHALInput::Stop() {
    DeviceListeners leaving;
    {
        const CAMutex::Locker lock(mRenderMutex);
        if (!mRunning) return;
        try {
            mCapture.Stop();  // no input callback runs after it returns
        } catch (...) {
            mSleepWakeMonitor.Stop();
            throw;
        }
        TakeDeviceListeners(leaving);
        StopAnnouncer();
        mRunning = false;
        KELUInputBase::Stop();
        mSleepWakeMonitor.Stop();
    }
    // Outside the lock: a removal waits for a notice in flight, which may be waiting for the lock to stop the unit.
    for (auto listener = leaving.rbegin(); listener != leaving.rend(); ++listener) listener->Remove();
}

void KELUHALInput::StartAnnouncer() {
    if (mAnnouncer) return;
    mAnnouncer = KELThread::Create([this](KELThread::Worker& worker) {
        while (worker.WaitSignal() != KELThread::WaitResult::Killed) {
            if (mRenderRequested) RequestRender();
        }
    });
}

void KELUHALInput::StopAnnouncer() {
    mAnnouncer.KillAndWait();
}

void KELUHALInput::StopCapture() {
    CatchStatus([&] { Stop(); });
}

void KELUHALInput::Reset() {
    // The filled slots go back unseen; while capture runs, the IO thread starts its numbering and times over itself,
    // and a cycle that it began before this is dropped when it comes.
    ++mResetCount;
    if (mPool) {
        while (const std::optional<KELHALInputInfo*> slot = mPool->filledQueue->Dequeue()) mPool->Return(*slot);
    }
    if (!mRunning) ResetCaptureState();
    mRenderRequested = false;
    KELUInputBase::Reset();
}

void KELUHALInput::Cleanup() {
    StopCapture();  // not under the lock, since it waits for notices in flight
    {
        const CAMutex::Locker lock(mRenderMutex);
        TearDownPool();
        mClock = nullptr;
        ResetCaptureState();
        mInitialized = false;
    }
    KELUInputBase::Cleanup();
}

// Device notices.

void KELUHALInput::_AddOutputDevicePropertyListeners() {
    _RemoveOutputDevicePropertyListeners();
    for (std::size_t i = 0; i < mDeviceListeners.size(); ++i) {
        try {
            mDeviceListeners[i] = AudioHardware::AddPropertyListener(
                mDeviceID,
                {kListenedSelectors[i], kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard},
                [this](AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
                    for (std::size_t n = 0; n < addresses.size(); ++n) {
                        KEL_LOG(sHALLog, 2, "[%lu] DeviceNotification id=%lu, prop='%s', scope='%s', element=%lu",
                                static_cast<unsigned long>(n), static_cast<unsigned long>(object),
                                FourChars(addresses[n].mSelector).c_str(), FourChars(addresses[n].mScope).c_str(),
                                static_cast<unsigned long>(addresses[n].mElement));
                    }
                    _HandleDevicePropertyChange(object, addresses);
                });
        } catch (const StatusError& error) {
            KEL_LOG_ERROR("### Err %ld", static_cast<long>(error.GetStatus()));
            if (i + 1 == mDeviceListeners.size()) throw;
        }
    }
}

void KELUHALInput::TakeDeviceListeners(DeviceListeners& into) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = std::move(mDeviceListeners[i]);
}

void KELUHALInput::_RemoveOutputDevicePropertyListeners() {
    DeviceListeners leaving;
    TakeDeviceListeners(leaving);
    for (auto listener = leaving.rbegin(); listener != leaving.rend(); ++listener) listener->Remove();
}

void KELUHALInput::_HandleDevicePropertyChange(AudioObjectID object,
                                               std::span<const AudioObjectPropertyAddress> addresses) {
    if (object != mDeviceID) return;
    for (const AudioObjectPropertyAddress& address : addresses) {
        if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
            KEL_LOG(sHALLog, 1, "noting device has died.  Stopping the unit.");
            mDeviceDied = true;  // before the stop: a Start in progress then fails
            StopCapture();
            mReselectDevice = true;
        } else if (address.mSelector == kAudioDeviceProcessorOverload && mRunning) {
            KEL_LOG(sHALLog, 1, "noting device overload");
            mOverloadNoted = true;
        } else if (address.mSelector == kAudioDevicePropertyDeviceIsRunning && mRunning) {
            KEL_LOG(sHALLog, 1, "noting running state has changed; treat as overload");
            mOverloadNoted = true;
        }
    }
}

// Rendering.

Readiness KELUHALInput::CanRenderNow() {
    return {mInitialized && mPool && mPool->filledQueue->GetCount() > 0, 0};
}

Ref<Array> KELUHALInput::AvailableFormats(UInt32 bus) {
    Require(bus == 0, kCairnErr_InvalidElement);
    Require(mFormatDescription != nullptr, kCairnErr_NotConfigured);
    return Array::Create({Value(mFormatDescription)});
}

Ref<OrbSampleBuffer> KELUHALInput::RenderBus(UInt32 bus, UInt32, UInt32& ioFlags) {
    ioFlags = 0;
    Require(bus == 0, kCairnErr_InvalidElement);
    mRenderRequested = false;
    if (!mPool) return nullptr;
    std::optional<KELHALInputInfo*> slot;
    while ((slot = mPool->filledQueue->Dequeue()) && (*slot)->resetCount != mResetCount) mPool->Return(*slot);
    if (!slot) return nullptr;
    if (mPool->filledQueue->GetCount() > 0) mRenderRequested = true;

    Ref<OrbSampleBuffer> buffer = WrapSlot(*slot);
    if (mSourceFormatDescription) {
        buffer->SetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription,
                              Value(mSourceFormatDescription));
    }
    CatchStatus([&] {
        buffer->SetAttachment(kCairnSampleBufferAttachmentKey_CAAudioTimeStamp, Value::FromRecord((*slot)->timeStamp));
    });
    return buffer;
}

KEL_UNIT_ENTRY(CairnUnitHALInputEntry, KELUHALInput)

}  // namespace KEL::Unit
