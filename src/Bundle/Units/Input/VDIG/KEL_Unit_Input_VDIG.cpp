#include "Bundle/Units/Input/VDIG/KEL_Unit_Input_VDIG.h"

#include <algorithm>
#include <map>

#include "Bundle/Units/Input/VDIG/VDIGLog.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/KEL_CallbackDrivenOrbDerivedClock.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Core/ScopeExit.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL::Unit {
namespace {

constexpr Status kNotReaped = -12345;

bool SameComponent(const ComponentDescription& a, const ComponentDescription& b) {
    return a.componentType == b.componentType && a.componentSubType == b.componentSubType &&
           a.componentManufacturer == b.componentManufacturer;
}

// Names compared as the Component Manager does: letters without regard to case. Other bytes must match.
bool EqualString(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The bundle's strings table of input kinds, in English. "^n" stands for the input's number among those of its kind,
// so that two inputs of one kind read apart and can be chosen by name.
struct LocalizedString {
    std::string_view key;
    std::string_view text;
};
constexpr LocalizedString kInputKindNames[] = {
    {"Composite", "Composite ^n"},         {"S-Video", "S-Video ^n"},
    {"Component RGB", "Component RGB ^n"}, {"Component RGB - Sync", "Component RGB - Sync ^n"},
    {"Component YUV", "Component YUV ^n"}, {"Component YUV - Sync", "Component YUV - Sync ^n"},
    {"TV Tuner", "TV Tuner ^n"},           {"SDI", "SDI ^n"},
};

// The text of a key of the table; a key without one is its own text.
std::string LocalizedInputName(std::string_view key) {
    const auto* entry = std::ranges::find(kInputKindNames, key, &LocalizedString::key);
    return std::string(entry != std::end(kInputKindNames) ? entry->text : key);
}

// A generic input name: "^n" gives way to the input's number among those of its format, or goes when it is alone.
std::string GenericName(SInt16 format, SInt16 counter, bool alone) {
    std::string text = LocalizedInputName(GenericVideoInputName(format));
    const std::size_t at = text.find("^n");
    if (at == std::string::npos) return text;
    if (!alone) return text.replace(at, 2, std::to_string(counter));
    // Alone, the number goes with the blank that set it off.
    const bool blankBefore = at > 0 && text[at - 1] == ' ';
    return text.erase(blankBefore ? at - 1 : at, blankBefore ? 3 : 2);
}

const ComponentDescription kAnyDigitizer{kVideoDigitizerComponentType, 0, 0, 0, 0};

}  // namespace

KELUVDIGInput::KELUVDIGInput(ComponentInstance& instance)
    : KELUInputBase(instance, 1),
      mThrowingCadence(KELPreferencesGetIntegerValue("KEL_Unit_Input_VDIG.Debug_Throwing_Cadence").value_or(0)) {
    if (mThrowingCadence != 0) {
        KEL_LOG(sVDIGLog, 1, "%s", "");
        KEL_LOG(sVDIGLog, 1, "!!!!!");
        KEL_LOG(sVDIGLog, 1, "using debug cadence - will drop every %d frame", mThrowingCadence);
        KEL_LOG(sVDIGLog, 1, "!!!!!");
        KEL_LOG(sVDIGLog, 1, "%s", "");
    }
}

KELUVDIGInput::~KELUVDIGInput() {
    CatchStatus([&] { Stop(); });
    StopIdleThread();
    CatchStatus([&] { _Cleanup(); });
    _DisposeGrabber();
}

void KELUVDIGInput::SetInitialElementMediaTypes() {
    GetOutput(0).SetMediaType(kMediaType_Video);
}

// Set-up.

void KELUVDIGInput::_SetupSequenceGrabber(bool restore) {
    try {
        if (!mGrabber) {
            mGrabber = SequenceGrabber::Create();
            mGrabber->Initialize();
            mGrabber->SetDataRef(nullptr, seqGrabDontMakeMovie);
            mGrabber->SetDataProc(&_SGVideoDataProc, this);
            KEL_LOG(sVDIGLog, 1, "using grabber %p", static_cast<void*>(mGrabber.Get()));
        }
        if (!mChannel) {
            if (mSavedSettings && restore) {
                _RestoreChannelSettings(mSavedSettings.Get());
            } else {
                mChannel = mGrabber->NewChannel(kVideoMediaType);
                mChannel->SetChannelUsage(seqGrabRecord);
            }
        }
    } catch (...) {
        KEL_LOG(sVDIGLog, 1, "closing grabber %p", static_cast<void*>(mGrabber.Get()));
        mChannel = nullptr;
        mGrabber = nullptr;
        throw;
    }
}

void KELUVDIGInput::_RestoreChannelSettings(const Data* settings) {
    if (settings) {
        mGrabber->SetSettings(*settings, 0);
        mChannel = mGrabber->GetIndChannel(1);
    } else if (mChannel) {
        if (mGrabber) mGrabber->DisposeChannel(*mChannel);
        mChannel = nullptr;
    }
}

void KELUVDIGInput::_UpdateChannelSettings(bool save) {
    mSavedSettings = nullptr;
    if (save) mSavedSettings = mGrabber->GetSettings(0);
}

void KELUVDIGInput::_SetupChannelGWorld() {
    if (!mChannel) return;
    VideoBounds bounds = mChannel->GetSrcVideoBounds();
    bounds = {0, 0, bounds.GetHeight(), bounds.GetWidth()};
    mGWorld = nullptr;
    // A bitmap in memory: its pixels never move, so there is nothing to lock.
    mGWorld = GWorld::Create({bounds.GetWidth(), bounds.GetHeight()}, kCVPixelFormatType_32ARGB);
    mChannel->SetGWorld(mGWorld);
    mChannel->SetChannelBounds(bounds);
}

void KELUVDIGInput::_UpdateFormatDescription() {
    Require(mChannel != nullptr, kCairnErr_NotConfigured);
    const std::vector<std::byte> sampleDescription = mChannel->GetChannelSampleDescription();
    Ref<OrbFormatDescription> format = ImageDescription::FromBytes(sampleDescription).CreateFormatDescription();
    if (!CairnFormatDescriptionGetOnlyHasIFrames(format.Get())) {
        const Ref<Dictionary> extensions = format->GetExtensions().Copy();
        extensions->Set(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true);
        format =
            OrbFormatDescription::CreateVideo(format->GetMediaSubType(), format->GetDimensions(), extensions.Get());
    }
    if (!mFormatDescription || !mFormatDescription->Equals(*format)) mFormatDescription = std::move(format);
}

void KELUVDIGInput::_DisposeGrabber() {
    mSavedSettings = nullptr;
    if (!mGrabber) return;
    KEL_LOG(sVDIGLog, 1, "closing grabber %p", static_cast<void*>(mGrabber.Get()));
    mChannel = nullptr;
    mGrabber = nullptr;
}

// The device list.

void KELUVDIGInput::_GetDeviceList(Ref<Array>* list, std::vector<DeviceRecord>* data,
                                   const std::vector<DeviceRecord>& excluded) {
    if (list) *list = Array::Create();
    if (data) data->clear();
    ComponentInstance* own = mChannel ? mChannel->GetVideoDigitizerComponent() : nullptr;

    for (const Component& component : FindComponents(kAnyDigitizer)) {
        const auto skip = [&](const DeviceRecord& record) { return SameComponent(record, component.description); };
        if (std::ranges::any_of(excluded, skip)) continue;

        std::unique_ptr<ComponentInstance> opened;
        ComponentInstance* digitizer =
            own && SameComponent(own->GetComponent().description, component.description) ? own : nullptr;
        if (!digitizer) {
            try {
                opened = std::make_unique<ComponentInstance>(component);
            } catch (const StatusError&) {
                continue;
            }
            digitizer = opened.get();
            KEL_LOG(sVDIGLog, 1, "opened vdig %p", static_cast<void*>(digitizer));
        }
        const ScopeExit close([&] {
            if (opened) KEL_LOG(sVDIGLog, 1, "closing vdig %p", static_cast<void*>(opened.get()));
        });

        Str255 deviceName{};
        UInt32 deviceFlags = 0;
        const Status named = VDGetDeviceNameAndFlags(*digitizer, deviceName, deviceFlags);
        if (named == kNoErr && (deviceFlags & kVDDeviceFlagHideDevice)) continue;
        if (named != kNoErr) deviceName[0] = 0;

        SInt16 lastInput = 0;
        if (VDGetNumberOfInputs(*digitizer, lastInput) != kNoErr) {
            const std::string_view name = deviceName[0] ? Str255View(deviceName) : component.name;
            if (name.empty()) continue;
            if (list) (*list)->Append(String::Create(name));
            if (data) data->push_back(component.description);
            continue;
        }
        SInt16 currentInput = 0;
        if (CallComponentCanDo(*digitizer, kVDGetInputSelect) == 1 && VDGetInput(*digitizer, currentInput) != kNoErr) {
            continue;
        }

        std::vector<SInt16> formats(std::max<SInt16>(lastInput + 1, 0), kVDCompositeIn);
        for (SInt16 input = 0; input <= lastInput; ++input) {
            static_cast<void>(VDGetInputFormat(*digitizer, input, formats[input]));
        }
        std::map<SInt16, SInt16> counters;
        for (SInt16 input = 0; input <= lastInput; ++input) {
            Str255 name{};
            const Status status = VDGetInputName(*digitizer, input, name);
            std::string text;
            if (name[0] != 0) {
                text = Str255View(name);
            } else if (status != kNoErr) {
                const SInt16 format = formats[input];
                const SInt16 counter = ++counters[format];
                const bool alone =
                    counter == 1 && std::find(formats.begin() + input + 1, formats.end(), format) == formats.end();
                text = GenericName(format, counter, alone);
            }
            if (!text.empty() && list) (*list)->Append(String::Create(text));
            if (data && (!list || !text.empty())) data->push_back(component.description);
        }
    }
}

Ref<String> KELUVDIGInput::CurrentDeviceName() {
    if (mDeviceName || !mGrabber || !mChannel) return mDeviceName;
    const SGDeviceList list = mChannel->GetChannelDeviceList(sgDeviceListIncludeInputs);
    if (list.selectedIndex < 0 || std::size_t(list.selectedIndex) >= list.entries.size()) return nullptr;
    const SGDeviceName& entry = list.entries[list.selectedIndex];
    const bool byInput = (entry.flags & sgDeviceNameFlagInputsAvailable) && entry.selectedInput >= 0 &&
                         std::size_t(entry.selectedInput) < entry.inputs.size();
    mDeviceName = String::Create(Str255View(byInput ? entry.inputs[entry.selectedInput].name : entry.name));
    return mDeviceName;
}

void KELUVDIGInput::SelectDeviceByName(const String& wanted) {
    _SetupSequenceGrabber(false);
    const SGDeviceList list = mChannel->GetChannelDeviceList(sgDeviceListIncludeInputs);
    const SGDeviceName* device = nullptr;
    std::optional<SInt16> input;
    for (const SGDeviceName& entry : list.entries) {
        if (entry.flags & sgDeviceNameFlagDeviceUnavailable) continue;
        for (std::size_t i = 0; i < entry.inputs.size() && !device; ++i) {
            if (Str255View(entry.inputs[i].name) == wanted.GetText()) {
                device = &entry;
                input = static_cast<SInt16>(i);
            }
        }
        if (!device && Str255View(entry.name) == wanted.GetText()) device = &entry;
        if (device) break;
    }
    Require(device != nullptr, kCairnErr_InvalidValue);

    ChooseDigitizer(device->name);
    if (input) mChannel->SetChannelDeviceInput(*input);
}

void KELUVDIGInput::ChooseDigitizer(const Str255& deviceName) {
    ComponentInstance* current = mChannel->GetVideoDigitizerComponent();
    const auto isCurrent = [&](const Component& component) {
        return current && SameComponent(current->GetComponent().description, component.description);
    };
    const std::vector<Component> components = FindComponents(kAnyDigitizer);

    const Component* found = nullptr;
    for (const Component& component : components) {
        if (EqualString(component.name, Str255View(deviceName))) {
            found = &component;
            break;
        }
    }

    // A digitizer may name its device otherwise than its component: ask each.
    std::unique_ptr<ComponentInstance> opened;
    if (!found) {
        for (const Component& component : components) {
            std::unique_ptr<ComponentInstance> candidate;
            if (!isCurrent(component)) {
                try {
                    candidate = std::make_unique<ComponentInstance>(component);
                } catch (const StatusError&) {
                    continue;
                }
            }
            ComponentInstance& digitizer = candidate ? *candidate : *current;
            Str255 name{};
            UInt32 flags = 0;
            if (VDGetDeviceNameAndFlags(digitizer, name, flags) != kNoErr || (flags & kVDDeviceFlagHideDevice)) {
                continue;
            }
            if (EqualString(Str255View(name), Str255View(deviceName))) {
                found = &component;
                opened = std::move(candidate);
                break;
            }
        }
    }
    Require(found != nullptr, kErr_Param);
    if (isCurrent(*found)) return;

    // The channel keeps its digitizer when the new one fails.
    if (!opened) opened = std::make_unique<ComponentInstance>(*found);
    mChannel->SetVideoDigitizerComponent(std::move(opened));
    mDeviceName = nullptr;
}

// Properties.

PropertyInfo KELUVDIGInput::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_Clock:
    case kCairnUnitProperty_VDIGDeviceName:
    case kCairnUnitProperty_VDIGDeviceList:
    case kCairnUnitProperty_VDIGDeviceListData:
    case kCairnUnitProperty_SequenceGrabber:
    case kCairnUnitProperty_VDIGExcludedDevices: RequireGlobalElement(address); break;
    default: return KELUInputBase::GetPropertyInfo(address);
    }
    switch (address.id) {
    case kCairnUnitProperty_Clock: return ReadOnly<OrbClock*>();
    case kCairnUnitProperty_VDIGDeviceName: return Writable<String*>(!IsInitialized());
    case kCairnUnitProperty_VDIGDeviceList: return ReadOnly<Array*>();
    case kCairnUnitProperty_VDIGDeviceListData:
        _GetDeviceList(nullptr, &mDeviceListData, {});
        return ArrayOf<DeviceRecord>(mDeviceListData.size(), false);
    case kCairnUnitProperty_SequenceGrabber: return ReadOnly<SequenceGrabber*>();
    default: return ArrayOf<DeviceRecord>(mExcludedDevices.size(), true);
    }
}

void KELUVDIGInput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_VDIGDeviceName: result.Set<String*>(nullptr); return result.Set(CurrentDeviceName());
    case kCairnUnitProperty_VDIGDeviceList: {
        Ref<Array> list;
        _GetDeviceList(&list, &mDeviceListData, mExcludedDevices);
        return result.Set(std::move(list));
    }
    case kCairnUnitProperty_VDIGDeviceListData: return result.SetArray(mDeviceListData);
    case kCairnUnitProperty_SequenceGrabber: return result.Set(mGrabber.Get());
    case kCairnUnitProperty_VDIGExcludedDevices: return result.SetArray(mExcludedDevices);
    default: return KELUInputBase::GetProperty(address, result);
    }
}

void KELUVDIGInput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    switch (address.id) {
    case kCairnUnitProperty_Clock:
    case kCairnUnitProperty_VDIGDeviceList:
    case kCairnUnitProperty_VDIGDeviceListData:
    case kCairnUnitProperty_SequenceGrabber: Throw(kCairnErr_NotWritable);
    case kCairnUnitProperty_VDIGDeviceName: {
        RequireUninitialized();
        RequireScope(address, Scope::Global);
        const Ref<String> wanted = value.AsObject<String>(kCairnErr_InvalidValue);
        const Ref<String> current = CurrentDeviceName();
        if (wanted == current || (wanted && current && wanted->Equals(*current))) return;
        if (!wanted) {
            mDeviceName = nullptr;
            _DisposeGrabber();
        } else {
            SelectDeviceByName(*wanted);
            mDeviceName = wanted;
        }
        return PropertyChanged({kCairnUnitProperty_VDIGDeviceName, Scope::Global, address.element});
    }
    case kCairnUnitProperty_VDIGExcludedDevices: {
        std::vector<DeviceRecord> excluded = value.AsArray<DeviceRecord>();
        if (excluded == mExcludedDevices) return;
        mExcludedDevices = std::move(excluded);
        return PropertyChanged(address);
    }
    default: return KELUInputBase::SetProperty(address, value);
    }
}

// Lifecycle.

void KELUVDIGInput::Initialize() {
    mHostTimeClock = Retain(&OrbClock::GetHostTimeClock());
    _SetupSequenceGrabber(true);
    _SetupChannelGWorld();
    mGrabber->Prepare(false, true);
    CatchStatus([&] { _UpdateFormatDescription(); });  // the data procedure tries again
    ResetTiming();
    if (!mClock) {
        OrbClock* clock = nullptr;
        Check(CallbackDrivenOrbDerivedClock::Create(nullptr, "KEL::Unit::KELUVDIGInput", this, OrbTime::Make(1, 10), 60,
                                                    0, &clock));
        mClock = Adopt(clock);
    }
    KELUInputBase::Initialize();
}

void KELUVDIGInput::ResetTiming() {
    const std::lock_guard lock(mIntakeMutex);
    mCurrentTiming = kOrbTimingInfoInvalid;
    mIntake.channelTimeScale = 0;
    mPendingDiscontinuityFlags = 0;
    mSequenceNumber = kNoSequenceNumber;
}

void KELUVDIGInput::Start() {
    if (mRunning) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    KEL_LOG(sVDIGLog, 1, "starting");
    {
        // A frame held over a stop would go out with a duration that reaches back across it.
        const std::lock_guard lock(mIntakeMutex);
        mIntake = {};
        mCurrentTiming = kOrbTimingInfoInvalid;
        mPendingDiscontinuityFlags = 0;
        mSequenceNumber = kNoSequenceNumber;
    }
    mLastFrameHostTime = 0;

    mSleepWakeMonitor.Start();
    bool recording = false;
    try {
        mGrabber->StartRecord();
        recording = true;
        mStartTime = CAHostTimeBase::GetCurrentTimeInNanos();
        mNextReportTime = mStartTime + kReportInterval;
        if (!mIdleThread) {
            mIdleThread = KELThread::Create([this](KELThread::Worker& worker) { _SGVideoIdleHandler(worker); }, 0);
        }
        KELUInputBase::Start();
    } catch (...) {
        StopIdleThread();
        if (recording) CatchStatus([&] { mGrabber->Stop(); });
        mSleepWakeMonitor.Stop();
        throw;
    }
    mRunning = true;
}

void KELUVDIGInput::StopIdleThread() {
    if (!mIdleThread) return;
    // A stop from another thread than the start still waits for the thread, which would go on calling SGIdle.
    if (!mIdleThread.IsCalledByCreator()) {
        KEL_LOG(sVDIGLog, 1, "Stop() is being called on a different thread than Start()!!!");
    }
    Status exitValue = kNotReaped;
    mIdleThread.KillAndWait(&exitValue);
    if (exitValue != kNoErr) {
        KEL_LOG(sVDIGLog, 1,
                "Could not stop SGIdle worker thread: KELThreadKill() returned = %ld, return value = %ld!!!",
                long{kNoErr}, long{exitValue});
    }
}

void KELUVDIGInput::Stop() {
    if (!mRunning) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    StopIdleThread();
    try {
        mGrabber->Stop();
        KELUInputBase::Stop();
    } catch (...) {
        mSleepWakeMonitor.Stop();
        throw;
    }
    mSleepWakeMonitor.Stop();
    mRunning = false;
}

void KELUVDIGInput::Reset() {
    ResetTiming();
    mOutputQueue->Reset();
    mRenderRequested = false;
    KELUInputBase::Reset();
}

void KELUVDIGInput::Cleanup() {
    if (mRunning) CatchStatus([&] { Stop(); });
    if (mGrabber) {
        KEL_LOG(sVDIGLog, 1, "SGRelease for grabber %p", static_cast<void*>(mGrabber.Get()));
        mGrabber->Release();
        _UpdateChannelSettings(true);
    }
    _Cleanup();
    KELUInputBase::Cleanup();
}

void KELUVDIGInput::_Cleanup() {
    _RestoreChannelSettings(nullptr);
    {
        const std::lock_guard lock(mIntakeMutex);
        mIntake.heldFrame = nullptr;
    }
    mGWorld = nullptr;
    mOutputQueue->Reset();
    mFormatDescription = nullptr;
    if (mClock) {
        CallbackDrivenOrbDerivedClock::Invalidate(mClock.Get());
        mClock = nullptr;
    }
    mHostTimeClock = nullptr;
}

// Rendering.

Readiness KELUVDIGInput::CanRenderNow() {
    const bool ready = IsInitialized() && !mOutputQueue->IsEmpty();
    KEL_LOG(sVDIGLog, 7, "ready=%hhd", static_cast<signed char>(ready));
    return {ready, 0};
}

Ref<Array> KELUVDIGInput::AvailableFormats(UInt32 bus) {
    Require(bus == 0, kCairnErr_InvalidElement);
    Require(mFormatDescription != nullptr, kCairnErr_NotConfigured);
    return Array::Create({Value(mFormatDescription)});
}

Ref<OrbSampleBuffer> KELUVDIGInput::RenderBus(UInt32 bus, UInt32, UInt32& ioFlags) {
    ioFlags = 0;
    Require(mRunning, kCairnErr_WrongState);
    Require(bus < GetOutputCount(), kCairnErr_InvalidElement);
    mRenderRequested = false;
    Ref<OrbSampleBuffer> buffer = mOutputQueue->Dequeue();
    if (!mOutputQueue->IsEmpty()) mRenderRequested = true;
    if (!buffer) return nullptr;

    KEL_LOG(sVDIGLog, 5, "Dequeuing sbuf %p (retainCount=%d)", static_cast<void*>(buffer.Get()),
            RetainCountOf(buffer.Get()));
    if (buffer->GetDataBuffer() && sVDIGLog.IsOn(3)) {
        const OrbSampleTimingInfo timing = buffer->GetSampleTimingInfo(0);
        KEL_LOG_ERROR(
            "Dequeued buffer %p (seqNum = %lld, retainCount=%d, discontinuity = 0x%08x,  pts=(%lld/%ld), "
            "dts=(%lld/%ld), duration=(%lld/%ld)\n",
            static_cast<void*>(buffer.Get()), static_cast<long long>(buffer->GetSequenceNumber()),
            RetainCountOf(buffer.Get()), buffer->GetDiscontinuityFlags(),
            static_cast<long long>(timing.presentationTimeStamp.value), long{timing.presentationTimeStamp.timescale},
            static_cast<long long>(timing.decodeTimeStamp.value), long{timing.decodeTimeStamp.timescale},
            static_cast<long long>(timing.duration.value), long{timing.duration.timescale});
    }
    return buffer;
}

// The idle thread.

void KELUVDIGInput::_SGVideoIdleHandler(KELThread::Worker& worker) {
    KEL_LOG(sVDIGLog, 1, "starting...");
    while (!worker.WasKilled()) {
        // Every 15 ms from the start of one round to the next, however long the round took.
        const UInt64 roundStart = GetHostTime();
        if (const Status status = CatchStatus([&] { mGrabber->Idle(); })) {
            KEL_LOG(sVDIGLog, 1, "SGIdle failed (%d)", static_cast<int>(status));
        }
        if (worker.WasKilled()) break;
        const UInt64 last = mLastFrameHostTime;
        const UInt64 now = GetHostTime();
        if (last != 0 && now - last > kNoDataInterval) QueueNoDataMarker(now);
        worker.WaitSignalUntil(roundStart + kIdlePeriodMilliseconds * kNanosecondsPerMillisecond);
    }
    KEL_LOG(sVDIGLog, 1, "stopping...");
}

// While frames stay away, one marker every five seconds. The next five seconds count from the moment the silence was
// seen, set before the marker can be taken: a consumer may act on the marker at once.
void KELUVDIGInput::QueueNoDataMarker(UInt64 now) {
    bool queued = false;
    {
        const std::lock_guard lock(mIntakeMutex);
        mLastFrameHostTime = now;
        mSequenceNumber = mSequenceNumber == kNoSequenceNumber ? 0 : mSequenceNumber + 1;
        CatchStatus([&] {
            const Ref<OrbSampleBuffer> marker = CairnSampleBufferCreateNoDataMarker(
                kNoDataReason_NoData, mFormatDescription.Get(), mSequenceNumber, kDiscontinuity_NoDataMarker);
            queued = mOutputQueue->Enqueue(marker);
        });
    }
    if (queued) RequestRender();
}

KEL_UNIT_ENTRY(CairnUnitVDIGInputEntry, KELUVDIGInput)

}  // namespace KEL::Unit
