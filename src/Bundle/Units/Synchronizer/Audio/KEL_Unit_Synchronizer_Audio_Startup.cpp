// How the output side takes part in the coordinated start-up, and follows its audio output's sync corrections.

#include <cmath>

#include "Bundle/Units/Synchronizer/Audio/AudioStartupAlignment.h"
#include "Bundle/Units/Synchronizer/Audio/KEL_Unit_Synchronizer_Audio.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Synchronizer_Audio.Debug"};

const Key kSendingFirstSyncedBuffer{"AudioSynchronizerSendingFirstSyncedBuffer"};

long long Value64(const OrbTime& time) {
    return static_cast<long long>(time.value);
}

}  // namespace

// Each branch sets one flag and clears the other, so holding and aligning are never both on. Other
// notification names change nothing. The lock keeps the flags from changing under an output-side
// render on another thread.
void KELUAudioSynchronizer::OutputCoordinatorNotificationHandler(Key name, const Value&) {
    const CAMutex::Locker lock(mOutputRenderMutex);
    if (name == kCairnOutputCoordinatorNotification_Reset) {
        KEL_LOG(sLog, 1, "%s", "Received kCairnOutputCoordinatorNotification_Reset");
        _Reset(false);
        // A Reset that follows the priming cancels an alignment that has not happened yet.
        mAlignPending = false;
        mHoldOutput = true;
    } else if (name == kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed) {
        KEL_LOG(sLog, 1, "%s", "Received kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed");
        mHoldOutput = false;
        // The alignment is only marked as due here, because it needs queued audio, and the queue
        // may still be empty at this moment.
        mAlignPending = true;
    }
}

// An invalid result stands for "no video time to align with", whether there is no coordinator or
// the coordinator has none to give.
OrbTime KELUAudioSynchronizer::EarliestVideoTime() {
    if (!mOutputCoordinator) {
        KEL_LOG(sLog, 1, "%s", "No coordinator, setting earliest video pts to earliest audio pts");
        return kOrbTimeInvalid;
    }
    const OrbTime video = mOutputCoordinator->GetEarliestVideoPresentationTime();
    if (video.IsValid()) {
        KEL_LOG(sLog, 1, "Got earliest video pts { %lld / %d }", Value64(video), video.timescale);
    } else {
        KEL_LOG(sLog, 1, "%s", "No valid earliest video pts, using earliest audio pts");
    }
    return video;
}

// When the queue cannot be aligned yet, this returns false and leaves mAlignPending set, so a
// later call can try again.
bool KELUAudioSynchronizer::_AlignInputBufferQueueWithEarliestVideoPTS() {
    if (!AlignQueueWithEarliestVideoTime(mInputBufferQueue, [this] { return EarliestVideoTime(); })) return false;
    mAlignPending = false;
    // Posted only while the debug log is on at level 1, so normal operation must not depend on it.
    if (sLog.IsOn(1)) PostNotification(kSendingFirstSyncedBuffer);
    return true;
}

void KELUAudioSynchronizer::SetSyncCorrectionAmount(const OrbTime& amount) {
    const CAMutex::Locker lock(mOutputRenderMutex);
    mSyncCorrectionAmount = amount;
    // Before any audio there is no rate to spread it over; the first reset after the audio starts clears it anyway.
    const double perFrame =
        mASBD.mSampleRate > 0 ? amount.GetSeconds() / (mASBD.mSampleRate * kSyncCorrectionSeconds) : 0.0;
    // An amount that is not a finite number of seconds ends up as no correction. As an example of
    // the division, at 48000 Hz the 4.75 s are 228000 frames, so 0.0228 s becomes 0.0000001 s per
    // frame.
    mResampler.SetPerFrameCorrection(std::isfinite(perFrame) ? perFrame : 0.0);
    KEL_LOG(sLog, 1, "sync correction request received: %.10f secs, per frame: %.10f", amount.GetSeconds(),
            mResampler.GetPerFrameCorrection());
}

// An output that refuses the check interval gets no listener, and the unit then runs without sync
// corrections.
void KELUAudioSynchronizer::ListenForSyncCorrections() {
    const Status status = CatchStatus([&] {
        mOutputUnit->SetProperty({kCairnUnitProperty_SyncCheckInterval, Scope::Global, 0}, kSyncCheckInterval);
    });
    if (status != kNoErr) {
        KEL_LOG(sLog, 1, "setting the output's sync check interval returned %d", status);
        return;
    }
    mSyncCorrectionListener = CairnGraphGetNotificationCenter().AddListener(
        kPrivateCairnUnitNotification_SyncCorrectionAmountNeeded, mOutputUnit,
        [this](const OrbNotificationCenter::Notification& note) {
            const auto* payload = note.payload.As<Dictionary>();
            // A payload that is no dictionary, or an amount that is no number, counts as zero.
            // That ends a correction in progress instead of leaving the old one running.
            const OrbTime amount = payload ? OrbTime::MakeFromDictionary(payload) : kOrbTimeZero;
            // Through the unit itself, not the host, so that no listener of 'cora' hears of it.
            SetSyncCorrectionAmount(amount.IsNumeric() ? amount : kOrbTimeZero);
        });
}

}  // namespace KEL::Unit
