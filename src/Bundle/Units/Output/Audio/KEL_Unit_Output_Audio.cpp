/*
 * Plays audio on a chosen or default output device and can swap that device while it plays.
 * Initialize makes the clock and the output chain, Start brings up the message thread or the wait
 * for the queue, the listeners and then the stream, and Stop takes them down with the stream
 * first. A change of device replaces the chain but leaves the output base and the coordinator
 * alone. The kRunning flag tells whether the stream runs, while mWantRunning holds what the unit
 * wants to be and outlives a rebuild. mMixerMutex guards the mixer and its volumes, and _SetDevice
 * holds mRenderMutex throughout.
 */
#include "Bundle/Units/Output/Audio/KEL_Unit_Output_Audio.h"

#include <cfloat>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Audio.Debug"};

constexpr UInt32 kReservedInputBuffers = 32;

// Runs a platform step; a failure is logged and thrown on.
template <typename Step>
auto Platform(Step&& step) {
    try {
        return step();
    } catch (...) {
        const Status status = CurrentExceptionStatus();
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
        throw;
    }
}

}  // namespace

KELUAudioOutput::KELUAudioOutput(ComponentInstance& instance, UInt32 numInputs)
    : KELUOutputBase(instance, numInputs),
      mWriteDebugFiles(KELModuleDebugLevel("KEL_Unit_Output_Audio.DebugFiles", 1)) {
    // Room is made up front, so the queue needn't grow until it holds more than 32 buffers.
    mSBufInputQueue.reserve(kReservedInputBuffers);
}

KELUAudioOutput::~KELUAudioOutput() {
    // An exception that left a destructor would end the process, so a failed clean-up is swallowed
    // here.
    CatchStatus([&] { _Cleanup(true); });
    // The listener's callback captures `this`, and _Cleanup doesn't remove it, so it has to go
    // before the object does.
    mDeviceAliveListener.Remove();
}

void KELUAudioOutput::SetInitialElementMediaTypes() {
    GetInput(0).SetMediaType(kMediaType_Audio);
}

void KELUAudioOutput::Initialize() {
    if (IsInitialized()) return;
    // A clock is made when none is left from before. An empty UID means that no device was chosen,
    // and is passed as null.
    if (!mClock) {
        mClock = Platform([&] { return OrbAudioDeviceClockCreate(mDeviceUID.empty() ? nullptr : &mDeviceUID); });
    }
    _SetupAudioOutputUnit();
    // A set-up that throws never gets here, so the base isn't initialised over a chain that isn't
    // there.
    KELUOutputBase::Initialize();
}

void KELUAudioOutput::Start() {
    if (_Running()) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    // These flags may be left from an earlier run and would be taken for events of this one.
    mPlayState.Clear(PlayFlag::kReconfiguringForDefaultDeviceChange | PlayFlag::kResetRequested |
                     PlayFlag::kDeviceStopSeen);
    mLastSyncCheckTime = 0;
    // The mode is settled once for each run; the timebase property isn't writable while the unit
    // runs, so the two can't drift apart.
    const bool realTime = mTimebase != nullptr;
    mPlayState.Assign(PlayFlag::kRealTimeMode, realTime);
    KEL_LOG(sLog, 1, "Audio preview unit is%s running in real-time mode, mDeviceID=%u", realTime ? "" : "n't",
            mDeviceID);
    // With a coordinator, a message thread brings the audio in. Without one there is no such
    // thread, and the unit starts out waiting for its queue to fill.
    if (mOutputCoordinator) {
        _CreateThreadForMachMessageHandling();
    } else {
        mPlayState.Set(PlayFlag::kWaitingForQueueToFill);
    }
    try {
        // The unknown ID means that the unit follows the system's default device, which has to be
        // looked up again at each start.
        if (mDeviceID == kAudioObjectUnknown) {
            _UpdateDefaultAudioOutputDeviceID();
            // The default device may have changed while the unit stood still, unheard.
            if (!mOutput.mAudioDevice || mOutput.mAudioDevice->GetID() != mDefaultDeviceID) {
                _CleanupForDeviceChange();
                _SetupAudioOutputUnit();
            }
        }
        // Comes after the default device is settled, since a rebuild above replaces the output
        // that the listeners belong to.
        _AddOutputDevicePropertyListeners();
        _StartRunning();
    } catch (...) {
        // A failed Start leaves nothing running: the stream stops before the message thread, its one producer, ends.
        CatchStatus([&] { _StopRunning(); });
        _RemoveOutputDevicePropertyListeners();
        mSystemListener.Remove();
        _DisposeAudioOutputPrimedThread();
        throw;
    }
    // Reached on success alone; a Start that throws doesn't turn the wish to run on.
    mWantRunning = true;
}

// The counters are cleared before the device can begin to pull. kRunning is set last, so when the
// output unit or the base throws it stays clear, and Start's handler therefore calls _StopRunning
// directly and not Stop.
void KELUAudioOutput::_StartRunning() {
    mStatistics.Zero();
    Platform([&] { mOutput.mOutputUnit->Start(); });
    KELUOutputBase::Start();
    mPlayState.Set(PlayFlag::kRunning);
}

void KELUAudioOutput::Stop() {
    if (!_Running()) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    _PrintFrameIOStatistics();
    // The stream stops before the message thread goes, as in Start's handler, so the device isn't
    // left pulling from a chain without a producer.
    _StopRunning();
    _RemoveOutputDevicePropertyListeners();
    mSystemListener.Remove();
    KELUOutputBase::Stop();
    _DisposeAudioOutputPrimedThread();
    // Stop is a request to stay stopped, so a later rebuild won't start the device again.
    // _CleanupForDeviceChange has to keep this value from being lost.
    mWantRunning = false;
    if (mWriteDebugFiles && mPostConverterDebugFile) {
        // A debug file that fails to close mustn't make Stop fail.
        CatchStatus([&] { mPostConverterDebugFile->Dispose(); });
        mPostConverterDebugFile = nullptr;
    }
}

void KELUAudioOutput::_StopRunning() {
    // There may be no output unit yet, or none any more, as _Cleanup also calls this on a unit
    // that was never set up. When the unit's stop throws, kRunning stays set.
    if (mOutput.mOutputUnit) Platform([&] { mOutput.mOutputUnit->Stop(); });
    mPlayState.Clear(PlayFlag::kRunning);
}

void KELUAudioOutput::Reset() {
    Require(IsInitialized(), kCairnErr_Uninitialized);
    // What is queued goes before the base resets its own state.
    _ClearSBufInputQueue();
    KELUOutputBase::Reset();
}

// What the device and the chain hold. The coordinator stays unless `dropCoordinator`.
void KELUAudioOutput::_Cleanup(bool dropCoordinator) {
    // A failure in Stop is swallowed so that the rest of the clean-up still happens.
    if (_Running()) CatchStatus([&] { Stop(); });
    // Repeated for the case where Stop failed part way or wasn't called because the flag was
    // already clear.
    _StopRunning();
    if (dropCoordinator) _NewOutputCoordinator(nullptr);
    _ClearSBufInputQueue();
    // The clock follows the default device, so a change of device keeps it.
    if (dropCoordinator) mClock = nullptr;
    // Follows the stop above, since the output unit mustn't go while its stream still plays.
    mOutput = {};
    {
        // The level and volume properties use the mixer under this lock. Once it is null, a
        // request for levels answers -FLT_MAX for each channel.
        const CAMutex::Locker lock(mMixerMutex);
        mMixerUnit = nullptr;
    }
    mMixerInputFormat = {};
    mPartiallyFilledMixerInputBuffer.reset();
    mConversion.Clear();
    mCurSBuf = {};
    mChainReady = false;
    mPlayQueue.reset();
}

void KELUAudioOutput::Cleanup() {
    // The coordinator and the clock go too, so the next Initialize makes a new clock.
    _Cleanup(true);
    KELUOutputBase::Cleanup();
}

// Keeps the output base's pull state, and what the unit wants to be (running or not), for the rebuild. The device's
// listeners go before its stream stops: the unit's own stop is no stall of the device.
void KELUAudioOutput::_CleanupForDeviceChange() {
    // Kept in a local because _Cleanup may call Stop, which sets mWantRunning to false.
    const bool wantRunning = mWantRunning;
    if (_Running()) {
        _RemoveOutputDevicePropertyListeners();
        mSystemListener.Remove();
        // Clears kRunning, so _Cleanup below doesn't call Stop. Stop would also stop the output
        // base and end the message thread, and both are to carry on over the change of device.
        _StopRunning();
    }
    _Cleanup(false);
    mWantRunning = wantRunning;
}

Readiness KELUAudioOutput::CanRenderNow() {
    return {_Running(), 0};
}

Ref<Array> KELUAudioOutput::AvailableFormats(UInt32) {
    std::vector<Value> formats;
    // The list is empty until the output is set up, and again after _Cleanup.
    if (mOutput.mDeviceFormatDescription) formats.emplace_back(mOutput.mDeviceFormatDescription);
    return Array::Create(std::move(formats));
}

UInt32 KELUAudioOutput::_ChannelCount(Scope scope) const {
    // The input's count comes from the current input format and the output's from the device.
    // Callers must allow for 0, which GetPropertyInfo turns into an error.
    return scope == Scope::Input ? mConversion.Format().mChannelsPerFrame : mOutput.mDeviceFormat.mChannelsPerFrame;
}

PropertyInfo KELUAudioOutput::GetPropertyInfo(const PropertyAddress& address) {
    // The rules on scope and on writing live here, and SetProperty asks this method before it
    // changes one of the unit's own properties.
    switch (address.id) {
    case kCairnUnitProperty_DeviceID:
        RequireScope(address, Scope::Global);
        Require(address.element == 0, kCairnErr_InvalidElement);
        // Writable while running too, because _SetDevice rebuilds the chain and starts it again.
        return Writable<AudioDeviceID>();
    case kCairnUnitProperty_SyncCheckInterval:
        RequireScope(address, Scope::Global);
        return Writable<OrbTime>(!_Running());
    case kCairnUnitProperty_OutputCoordinator:
        RequireScope(address, Scope::Global);
        return Writable<CairnOutputCoordinator*>(!_Running());
    case kCairnUnitProperty_Timebase: RequireScope(address, Scope::Global); return Writable<OrbTimebase*>(!_Running());
    case kCairnUnitProperty_MasterVolume: RequireScope(address, Scope::Global); return Writable<float>();
    case kCairnUnitProperty_LevelMetersEnabled:
        RequireScope(address, Scope::Input, Scope::Output);
        return Writable<UInt8>();
    case kCairnUnitProperty_ChannelVolumes: {
        RequireScope(address, Scope::Input, Scope::Output);
        const auto& stored = address.scope == Scope::Input ? mInputChannelVolumes : mOutputChannelVolumes;
        // Stored volumes decide the size, whatever the channel count: six stored values are
        // reported as six on a stereo device.
        if (!stored.empty()) return ArrayOf<float>(stored.size(), true);
        const UInt32 channels = _ChannelCount(address.scope);
        // The two scopes fail differently on purpose: SetProperty lets kCairnErr_NotConfigured
        // pass and throws kCairnErr_Uninitialized.
        Require(channels > 0, address.scope == Scope::Input ? kCairnErr_NotConfigured : kCairnErr_Uninitialized);
        return ArrayOf<float>(channels, true);
    }
    case kCairnUnitProperty_PeakHoldLevels:
    case kCairnUnitProperty_AveragePowerLevels: {
        RequireScope(address, Scope::Input, Scope::Output);
        // The input's format is also set up under the mixer lock, so the count can't be read
        // half-changed.
        const CAMutex::Locker lock(mMixerMutex);
        const UInt32 channels = _ChannelCount(address.scope);
        Require(channels > 0, address.scope == Scope::Input ? kCairnErr_NotConfigured : kCairnErr_Uninitialized);
        return ArrayOf<float>(channels, false);
    }
    default: return KELUOutputBase::GetPropertyInfo(address);
    }
}

void KELUAudioOutput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_DeviceID: return result.Set(mDeviceID);
    case kCairnUnitProperty_SyncCheckInterval:
        return result.Set(OrbTime::Make(static_cast<SInt64>(mSyncCheckInterval), kHostTimescale));
    case kCairnUnitProperty_OutputCoordinator: return result.Set(mOutputCoordinator);
    case kCairnUnitProperty_Timebase: return result.Set(mTimebase);
    case kCairnUnitProperty_MasterVolume: return result.Set(mMasterVolume);
    case kCairnUnitProperty_LevelMetersEnabled:
        return result.Set(address.scope == Scope::Input ? mInputMeteringEnabled : mOutputMeteringEnabled);
    case kCairnUnitProperty_ChannelVolumes: {
        const auto& stored = address.scope == Scope::Input ? mInputChannelVolumes : mOutputChannelVolumes;
        std::vector<float> volumes = stored;
        // The caller's buffer decides how many values come back. A stored {0.5} read into room for
        // two gives {0.5, 1.0}, since a channel without a stored volume plays at full gain.
        volumes.resize(result.GetBytes().size() / sizeof(float), 1.0F);
        return result.SetArray(volumes);
    }
    case kCairnUnitProperty_PeakHoldLevels:
    case kCairnUnitProperty_AveragePowerLevels: {
        const CAMutex::Locker lock(mMixerMutex);
        const UInt32 id = address.id == kCairnUnitProperty_PeakHoldLevels ? kMatrixMixerParam_PostPeakHoldLevel
                                                                          : kMatrixMixerParam_PostAveragePower;
        // Levels are in decibels, where 0 would mean full scale, so the lowest float stands for no
        // signal when there is no mixer.
        std::vector<float> levels(result.GetBytes().size() / sizeof(float), -FLT_MAX);
        if (mMixerUnit) {
            for (UInt32 c = 0; c < levels.size(); ++c) {
                // The mixer addresses a whole input or output channel by a packed element number
                // in its global scope, whichever scope the caller asked about.
                const UInt32 element = address.scope == Scope::Input ? MatrixInputChannel(c) : MatrixOutputChannel(c);
                levels[c] = Platform([&] { return mMixerUnit->GetParameter(id, AudioUnitScope::Global, element); });
            }
        }
        return result.SetArray(levels);
    }
    default: return KELUOutputBase::GetProperty(address, result);
    }
}

void KELUAudioOutput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    switch (address.id) {
    case kCairnUnitProperty_DeviceID:
    case kCairnUnitProperty_SyncCheckInterval:
    case kCairnUnitProperty_OutputCoordinator:
    case kCairnUnitProperty_Timebase:
    case kCairnUnitProperty_MasterVolume:
    case kCairnUnitProperty_ChannelVolumes:
    case kCairnUnitProperty_LevelMetersEnabled: {
        PropertyInfo info;
        const Status status = CatchStatus([&] { info = GetPropertyInfo(address); });
        // kCairnErr_NotConfigured passes, so input volumes can be stored before the first input
        // format is known. Other errors, such as a wrong scope, are thrown on.
        if (status != kNoErr && status != kCairnErr_NotConfigured) Throw(status);
        // Applies when the query succeeded: a new timebase while the unit runs is refused here.
        Require(status != kNoErr || info.writable, kCairnErr_NotWritable);
        break;
    }
    default: return Platform([&] { KELUOutputBase::SetProperty(address, value); });
    }

    switch (address.id) {
    case kCairnUnitProperty_DeviceID: {
        Require(!value.GetBytes().empty(), kCairnErr_InvalidValue);
        const auto device = value.As<AudioDeviceID>(kCairnErr_BadSize);
        // Choosing the current device again mustn't interrupt playback with a rebuild, and there
        // is no change to announce.
        if (device == mDeviceID) return value.MarkUnannounced();
        return _SetDevice(device);
    }
    case kCairnUnitProperty_SyncCheckInterval: {
        const auto interval = value.AsAtLeast<OrbTime>(kCairnErr_BadSize).ConvertScale(kHostTimescale);
        // Kept in host time units. An interval that isn't numeric, or is zero or negative, is
        // stored as 0; one of -1 s becomes 0.
        mSyncCheckInterval = interval.IsNumeric() && interval.value > 0 ? static_cast<UInt64>(interval.value) : 0;
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_OutputCoordinator: {
        Ref<CairnOutputCoordinator> coordinator = value.AsObject<CairnOutputCoordinator>();
        if (coordinator == mOutputCoordinator) return value.MarkUnannounced();
        const Status status = CatchStatus([&] { _NewOutputCoordinator(std::move(coordinator)); });
        if (status != kNoErr) KEL_LOG(sLog, 1, "_NewOutputCoordinator returned error %d!!!", static_cast<int>(status));
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_Timebase: {
        Ref<OrbTimebase> timebase = value.AsObject<OrbTimebase>(kCairnErr_BadSize);
        if (timebase == mTimebase) return value.MarkUnannounced();
        mTimebase = std::move(timebase);
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_MasterVolume: {
        const auto volume = value.As<float>(kCairnErr_BadSize);
        // Taken before the comparison, so that comparing, storing and applying the volume are one
        // step for other threads.
        const CAMutex::Locker lock(mMixerMutex);
        if (volume == mMasterVolume) return value.MarkUnannounced();
        mMasterVolume = volume;
        _SetMixerVolumes(mMixerUnit.Get(), MixerVolumes::kMaster);
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_ChannelVolumes: {
        const CAMutex::Locker lock(mMixerMutex);
        auto& stored = address.scope == Scope::Input ? mInputChannelVolumes : mOutputChannelVolumes;
        const std::vector<float> given = value.AsArray<float>();
        // A short list sets the remaining channels back to 1.0 and doesn't keep their older
        // values: {0.2, 0.3} for six channels is stored as {0.2, 0.3, 1, 1, 1, 1}. A list longer
        // than the channel count is kept whole.
        stored.assign(std::max<std::size_t>(_ChannelCount(address.scope), given.size()), 1.0F);
        std::copy(given.begin(), given.end(), stored.begin());
        _SetMixerVolumes(mMixerUnit.Get(),
                         address.scope == Scope::Input ? MixerVolumes::kInputChannels : MixerVolumes::kOutputChannels);
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_LevelMetersEnabled: {
        const UInt8 enabled = value.As<UInt8>(kCairnErr_BadSize);
        const CAMutex::Locker lock(mMixerMutex);
        UInt8& stored = address.scope == Scope::Input ? mInputMeteringEnabled : mOutputMeteringEnabled;
        if (stored == enabled) return value.MarkUnannounced();
        stored = enabled;
        PropertyChanged(address);
        return _SetMeteringMode(address.scope);
    }
    default: return;
    }
}

void KELUAudioOutput::_SetDevice(AudioDeviceID device) {
    // Held for the whole switch, so code that renders under this lock can't meet a chain that is
    // half taken down.
    const CAMutex::Locker lock(mRenderMutex);
    try {
        std::string uid;
        if (device == kAudioObjectUnknown) {
            // Without a chosen device there is none whose disappearance needs watching, and the
            // UID stays empty.
            mDeviceAliveListener.Remove();
        } else {
            const Ref<AudioDevice> chosen = AudioHardware::GetDevice(device);
            // Both checks come before any member changes, so an ID that doesn't exist or has no
            // output leaves the current device in place.
            Require(chosen != nullptr, kCairnErr_DeviceNotFound);
            Require(chosen->HasStreams(AudioDirection::Output), kCairnErr_NoOutputStreams);
            uid = chosen->GetUID();
            mDeviceAliveListener = AudioHardware::AddPropertyListener(
                device, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal},
                [this](AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
                    _HandleDevicePropertyChange(object, addresses);
                });
        }
        mDeviceUID = std::move(uid);
        mDeviceID = device;
        // Before Initialize there is no chain to replace; the stored UID and ID are used when it
        // is built. The change is announced below once a rebuild has succeeded.
        if (IsInitialized()) _RebuildForDevice(true);
    } catch (...) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(CurrentExceptionStatus()));
        throw;
    }
    PropertyChanged({kCairnUnitProperty_DeviceID, Scope::Global, 0});
}

// The device side made again, running again if the unit was; the output base stays as it is. A failure keeps what
// the unit wants to be, so that a later attempt can finish the job.
void KELUAudioOutput::_RebuildForDevice(bool newClock) {
    // Read before the clean-up, as both the restart and the handler below depend on it.
    const bool wantRunning = mWantRunning;
    try {
        _CleanupForDeviceChange();
        // A chosen device needs a clock of its own, so _SetDevice asks for a new one. Otherwise a
        // clock is made just when none is left.
        if (newClock || !mClock) {
            mClock = Platform([&] { return OrbAudioDeviceClockCreate(mDeviceUID.empty() ? nullptr : &mDeviceUID); });
        }
        _SetupAudioOutputUnit();
        if (wantRunning) {
            // The new queues are empty: running dry before the reset that follows the rebuild is no break-down.
            mPlayState.Change(PlayFlag::kWaitingForQueueToFill, PlayFlag::kDeviceStopSeen);
            // The default device is looked up before the listeners are added, in the same order as
            // in Start.
            if (mDeviceID == kAudioObjectUnknown) _UpdateDefaultAudioOutputDeviceID();
            _AddOutputDevicePropertyListeners();
            mStatistics.Zero();
            // Starts the output unit directly and not through _StartRunning, which would start the
            // output base a second time.
            Platform([&] { mOutput.mOutputUnit->Start(); });
            // Set once the unit has started, so a failed start isn't taken for a running stream.
            mPlayState.Set(PlayFlag::kRunning);
        }
    } catch (...) {
        // The clean-up may have failed before it put this back.
        mWantRunning = wantRunning;
        throw;
    }
}

KEL_UNIT_ENTRY(CairnUnitAudioOutputEntry, KELUAudioOutput, 1)

}  // namespace KEL::Unit
