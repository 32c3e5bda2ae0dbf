// Taking part in the coordinated start-up, asking for a reset when playback breaks down, telling the audio
// synchronizer how far the queue drifted, and following the default device.

#include "Bundle/Units/Output/Audio/KEL_Unit_Output_Audio.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

// Turns events from several threads into changes of mPlayState and a few atomics, and leaves the
// heavy work to others. Coordinator notices drive a start-up through flush, muted fill, green
// light and unmute, while device and system listeners ask for a reset or a rebuild by setting a
// flag. The IO thread reports through the message channel, and the message thread passes the
// primed note on to the coordinator. The pulling thread does the slow parts, which are the rebuild
// for a new default device and the sync check.
constinit LogModule sLog{"KEL_Unit_Output_Audio.Debug"};

const Key kSendingFirstSyncedBuffer{"AudioSynchronizerSendingFirstSyncedBuffer"};
const Key kPrintingFrameIOStatistics{"AudioSynchronizerPrintingFrameIOStatistics"};

// The highest byte comes first, so 0x644F7574 gives "dOut".
std::string FourChars(FourCC code) {
    return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

}  // namespace

void KELUAudioOutput::_NewOutputCoordinator(Ref<CairnOutputCoordinator> coordinator) {
    // The unit follows one coordinator at a time. The listener goes before the reference, so that
    // no notice from the old coordinator arrives once it has been let go. A null coordinator just
    // ends the following.
    if (mOutputCoordinator) {
        mCoordinatorListener.Remove();
        mOutputCoordinator = nullptr;
    }
    if (!coordinator) return;
    const void* object = coordinator.Get();
    // No name is given, so every notice posted for this coordinator arrives and is sorted by name
    // later. The callback holds a bare pointer to the unit and must be removed before the unit
    // goes.
    mCoordinatorListener = CairnGraphGetNotificationCenter().AddListener(
        std::nullopt, object, [this, object](const OrbNotificationCenter::Notification& notification) {
            if (notification.object != object) {
                KEL_LOG(sLog, 1, "received notification for unknown object %p!!!", notification.object);
                return;
            }
            _DoOutputCoordinatorNotification(notification.name);
        });
    // Kept only once the listener is in place: if adding it throws, the unit has no coordinator
    // rather than one it cannot hear.
    mOutputCoordinator = std::move(coordinator);
}

// On the posting thread. Only the mute and unmute take a lock.
void KELUAudioOutput::_DoOutputCoordinatorNotification(Key name) {
    // A start-up runs through these branches in order. Reset flushes and withdraws the green
    // light, the primed synchronizers mute the mixer and start the wait for the queue to fill, the
    // primed outputs give the green light, and the completed start-up unmutes.
    if (name == kCairnOutputCoordinatorNotification_Reset) {
        KEL_LOG(sLog, 1, "Received kCairnOutputCoordinatorNotification_Reset");
        // The wait ends before the generation moves: a device cycle that sees the new generation sees no wait from
        // before the reset, and so tells a queue that this reset emptied from one that ran dry.
        mPlayState.Clear(PlayFlag::kWaitingForQueueToFill);
        ++mResetGeneration;  // every element made before this goes, wherever it is
        // Zero switches _RunSyncCheck off until a new time is stored, because the queue latency it
        // compares against belongs to the playback that this reset ends.
        mLastSyncCheckTime = 0;
        mPlayState.Change(PlayFlag::kFlushQueues, PlayFlag::kCoordinatorGreenLight);
    } else if (name == kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed) {
        KEL_LOG(sLog, 1,
                "Received kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed (muted mixer)");
        {
            // The lock covers the mixer only and is released before the state changes. A mute that
            // fails is caught, so it neither reaches the poster nor keeps the wait from starting.
            const CAMutex::Locker lock(mMixerMutex);
            CatchStatus([&] { _SetMixerVolumes(mMixerUnit.Get(), MixerVolumes::kMaster, 0.0F); });
        }
        mPlayState.Change(PlayFlag::kWaitingForQueueToFill, PlayFlag::kFlushQueues);
    } else if (name == kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed) {
        KEL_LOG(sLog, 1, "Received kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed");
        // Both flags go up in one call, so a device cycle that sees the green light also sees that
        // its first play must send the primed note. Raised one after the other, the first play
        // could slip in between and the note would be missed.
        mPlayState.Set(PlayFlag::kSendPrimedNoteOnFirstPlay | PlayFlag::kCoordinatorGreenLight);
    } else if (name == kCairnOutputCoordinatorNotification_StartupComplete) {
        KEL_LOG(sLog, 1, "Received kCairnOutputCoordinatorNotification_StartupComplete (unmuted mixer)");
        const CAMutex::Locker lock(mMixerMutex);
        // The mute left mMasterVolume alone, so it still holds the volume to return to, including
        // one set during the start-up.
        CatchStatus([&] { _SetMixerVolumes(mMixerUnit.Get(), MixerVolumes::kMaster, mMasterVolume); });
    }
}

// On the message thread.
void KELUAudioOutput::_SendAudioOutputPrimedNotification(const OrbTime& latency) {
    KEL_LOG(sLog, 1, "latency = %lld / %ld", static_cast<long long>(latency.value),
            static_cast<long>(latency.timescale));
    // The coordinator may have been taken away while the message was on its way; the note is then
    // dropped.
    if (mOutputCoordinator) mOutputCoordinator->NoteAudioOutputPrimed(GetHostUnit(), latency);
}

void KELUAudioOutput::_SendSyncResetNotification() {
    // Only asks the coordinator. The unit's own flags and mResetGeneration move when the Reset
    // notice comes back through _DoOutputCoordinatorNotification.
    if (!mOutputCoordinator) return;
    mOutputCoordinator->Reset();
    KEL_LOG(sLog, 1, "Sent CairnOutputCoordinatorReset()");
}

// From the IO thread: one enqueue on a lock-free ring and a semaphore post, neither of which locks or allocates.
Status KELUAudioOutput::_SendMachMessageWithSignature(FourCC signature) {
    // While the channel is closed a message is dropped and still counts as success, so the IO
    // thread needs no case for it.
    if (!mMessageChannel.IsOpen()) return kNoErr;
    // The time of sending travels along, so that the receiver can take the delay of the message
    // off the latency.
    return mMessageChannel.Send(
        {signature, this, OrbTime::Make(mDeviceLatencyFrames, _DeviceTimescale()), GetHostTime()});
}

void KELUAudioOutput::_CreateThreadForMachMessageHandling() {
    // Messages left from an earlier run would reach the new thread with stale send times. They are
    // drained before it starts, while nothing else is receiving.
    mMessageChannel.Drain();
    try {
        mMessageThread = std::thread([this] { _MachMessageReceiveThreadHandler(); });
        // Opened only once the thread exists. If the thread cannot be started, the channel stays
        // closed and nothing queues up unread.
        mMessageChannel.Open();
    } catch (const std::system_error&) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(kErr_OutOfMemory));
        Throw(kErr_OutOfMemory);
    }
}

void KELUAudioOutput::_DisposeAudioOutputPrimedThread() {
    // Nothing to do if the thread was never started or has already been joined, so a repeated call
    // is harmless.
    if (!mMessageThread.joinable()) return;
    // The IO thread has stopped, so the ring has one producer again: this one.
    mMessageChannel.Close(this);
    // Join waits for the receive loop to end, which is what closing the channel brings about, so
    // the order matters. The message thread must not call this itself, as it would wait for its
    // own end.
    mMessageThread.join();
}

void KELUAudioOutput::_MachMessageReceiveThreadHandler() {
    while (const std::optional<Message> message = mMessageChannel.Receive()) _ReceiveMessage(*message);
    KEL_LOG(sLog, 1, "Exiting with error code %d", 0);
}

void KELUAudioOutput::_ReceiveMessage(const Message& message) {
    if (!message.unit) {
        KEL_LOG(sLog, 1, "refCon == NULL.  Bad.");
        return;
    }
    switch (message.signature) {
    case kMessage_Primed: {
        // The first sound is heard the device's latency after the cycle that sent this, not after its arrival here.
        const UInt64 underway = GetHostTime() - message.sentAt;
        const OrbTime latency = message.latency.IsNumeric()
                                    ? message.latency - OrbTime::Make(SInt64(underway), SInt32(kNanosecondsPerSecond))
                                    : message.latency;
        return message.unit->_SendAudioOutputPrimedNotification(latency);
    }
    // Shares one flag with the device listeners, so several causes before the flag is taken make a
    // single request.
    case kMessage_Reset: message.unit->mPlayState.Set(PlayFlag::kResetRequested); return;
    default: KEL_LOG(sLog, 1, "bad signature, %ld", static_cast<long>(message.signature));
    }
}

void KELUAudioOutput::_UpdateDefaultAudioOutputDeviceID() {
    // The change notice sets a flag and leaves mDefaultDeviceID as it is, so until this runs again
    // the ID still names the device that was the default before.
    mDefaultDeviceID = AudioHardware::GetDefaultDevice(AudioDirection::Output);
    mSystemListener = AudioHardware::AddPropertyListener(
        kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal},
        [this](AudioObjectID, std::span<const AudioObjectPropertyAddress> addresses) {
            _HandleSystemPropertyChange(addresses);
        });
}

void KELUAudioOutput::_AddOutputDevicePropertyListeners() {
    // When following the default device this reads mDefaultDeviceID, so
    // _UpdateDefaultAudioOutputDeviceID has to run first.
    const AudioDeviceID device = mDeviceID != kAudioObjectUnknown ? mDeviceID : mDefaultDeviceID.load();
    const auto listen = [&](FourCC selector) {
        return AudioHardware::AddPropertyListener(
            device, {selector, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard},
            [this](AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses) {
                _HandleDevicePropertyChange(object, addresses);
            });
    };
    mDeviceRunningListener = listen(kAudioDevicePropertyDeviceIsRunning);
    mDeviceOverloadListener = listen(kAudioDeviceProcessorOverload);
    // The statistics cost nothing unless the log is on. Both listeners name no sender, so they
    // hear these notices from any synchronizer.
    if (sLog.IsOn(1)) {
        mPrintStatistics = false;
        mStatisticsListeners[0] = CairnGraphGetNotificationCenter().AddListener(
            kPrintingFrameIOStatistics, nullptr, [this](const auto&) { mPrintStatistics = true; });
        mStatisticsListeners[1] =
            CairnGraphGetNotificationCenter().AddListener(kSendingFirstSyncedBuffer, nullptr, [this](const auto&) {
                mStatistics.Zero();
                mStatistics.mStatisticsStartTime = GetHostTime();
            });
    }
}

void KELUAudioOutput::_RemoveOutputDevicePropertyListeners() {
    mDeviceOverloadListener.Remove();
    mDeviceRunningListener.Remove();
    for (auto& listener : mStatisticsListeners) listener.Remove();
}

// On the notice thread: only flags.
void KELUAudioOutput::_HandleSystemPropertyChange(std::span<const AudioObjectPropertyAddress> addresses) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto& address = addresses[i];
        KEL_LOG(sLog, 1, "[%lu] SystemNotification id=%lu, prop='%s', scope='%s', element=%lu",
                static_cast<unsigned long>(i), static_cast<unsigned long>(kAudioObjectSystemObject),
                FourChars(address.mSelector).c_str(), FourChars(address.mScope).c_str(),
                static_cast<unsigned long>(address.mElement));
        if (address.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
            // The rebuild takes mRenderMutex and may be slow, so it is left to the pulling thread,
            // which runs _HandleDefaultOutputDeviceChange.
            mPlayState.Set(PlayFlag::kReconfiguringForDefaultDeviceChange);
            KEL_LOG(sLog, 1, "Set a flag to reconfigure for default output device change");
        }
    }
}

// Makes a reset request out of two signs that playback broke down: a device that stopped and
// started again, or an overload.
void KELUAudioOutput::_HandleDevicePropertyChange(AudioObjectID device,
                                                  std::span<const AudioObjectPropertyAddress> addresses) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        KEL_LOG(sLog, 1, "[%lu] DeviceNotification id=%lu, prop='%s', scope='%s', element=%lu",
                static_cast<unsigned long>(i), static_cast<unsigned long>(device),
                FourChars(addresses[i].mSelector).c_str(), FourChars(addresses[i].mScope).c_str(),
                static_cast<unsigned long>(addresses[i].mElement));
    }
    // Either the chosen device or, with none chosen, the current default. A late notice for
    // another device ends here.
    const bool ours = device == mDeviceID || (mDeviceID == kAudioObjectUnknown && device == mDefaultDeviceID);
    if (!ours) return;
    for (const auto& address : addresses) {
        // Asked again for each address, because the unit may stop in the meantime. A device that
        // stops along with the unit is no breakdown.
        if (!_Running()) continue;
        if (address.mSelector == kAudioDevicePropertyDeviceIsRunning) {
            const Ref<AudioDevice> audioDevice = AudioHardware::GetDevice(device);
            if (!audioDevice) continue;
            // The notice says only that the property changed, so the device is asked for its
            // present state. A stop is remembered, and Take uses it up at the next start: stop,
            // start, start asks for one reset, and the first start of a run asks for none.
            if (!audioDevice->IsRunning()) {
                mPlayState.Set(PlayFlag::kDeviceStopSeen);
            } else if (mPlayState.Take(PlayFlag::kDeviceStopSeen)) {
                mPlayState.Set(PlayFlag::kResetRequested);
                KEL_LOG(sLog, 1, "Set a flag to reset, since device stop/start was detected");
            } else {
                KEL_LOG(sLog, 1, "Device started, but no prior device device stopped notification, so ignoring");
            }
        } else if (address.mSelector == kAudioDeviceProcessorOverload) {
            // An overload means that the IO thread missed its deadline, so what was heard no
            // longer matches the timeline and no stop needs to have been seen first.
            mPlayState.Set(PlayFlag::kResetRequested);
            KEL_LOG(sLog, 1, "Set a flag to reset, since device overload was detected");
        }
    }
}

// On the pulling thread, under mRenderMutex. A failure leaves the flag set, so the next pull tries again, and keeps
// what the unit wants to be.
void KELUAudioOutput::_HandleDefaultOutputDeviceChange() {
    try {
        _RebuildForDevice(false);
    } catch (...) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(CurrentExceptionStatus()));
        throw;
    }
    mPlayState.Clear(PlayFlag::kReconfiguringForDefaultDeviceChange);
    // Sent only after a rebuild that succeeded: the new device has its own latency, so the outputs
    // have to be primed together again.
    _SendSyncResetNotification();
}

// On the pulling thread.
void KELUAudioOutput::_RunSyncCheck() {
    // Read once, because a Reset on another thread can zero it at any moment, and the tests below
    // must all judge the same value.
    const UInt64 last = mLastSyncCheckTime;
    if (!mPlayState.Has(PlayFlag::kRealTimeMode) || last == 0 || mSyncCheckInterval == 0 || !mPlayQueue) return;
    const UInt64 now = GetHostTime();
    // The interval is added to the last time rather than the difference taken, since an unsigned
    // difference would wrap to a huge value if the last time lay ahead of now.
    if (now <= last + mSyncCheckInterval) return;
    const SInt32 timescale = _DeviceTimescale();
    // Counts whole live elements at full size; the partly filled mixer element is left out. The
    // result therefore moves in steps of one device cycle.
    const OrbTime current =
        OrbTime::Make(SInt64{mFramesPerPull} * static_cast<SInt64>(mPlayQueue->LiveCount()), timescale);
    const OrbTime initial = OrbTime::Make(mInitialQueueLatencyFrames, timescale);
    // Positive when the queue has drained since the start. From 94 elements of 512 frames down to
    // 92, the correction is 48128 - 47104 = 1024 frames, about 21.3 ms at 48000 Hz.
    const OrbTime correction = initial - current;
    KEL_LOG(sLog, 1, "initial: %.10f secs, current: %.10f secs", initial.GetSeconds(), current.GetSeconds());
    CairnGraphGetNotificationCenter().PostNotification(kPrivateCairnUnitNotification_SyncCorrectionAmountNeeded,
                                                       GetHostUnit(), Value(correction.CopyAsDictionary()));
    // The next check is measured from this one, so a correction is posted at most once an
    // interval.
    mLastSyncCheckTime = now;
}

}  // namespace KEL::Unit
