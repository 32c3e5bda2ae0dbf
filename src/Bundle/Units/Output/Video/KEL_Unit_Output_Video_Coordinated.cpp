/*
 * Steers each coordinated pull: a frame is primed, put on standby, scheduled or handed back for
 * the uncoordinated path. A pull first follows the buffer's discontinuity flags, then takes up a
 * pending Reset, then looks at trick play and the timebase usage, and only then at the
 * coordinator's state. Notifications arrive outside the pull: Reset leaves an atomic flag for the
 * next one, while StartingToRun takes mStateMutex and sets mStartingToRun, which moves frames from
 * standby to scheduling. ReleasePrimedFrames undoes both priming and running.
 */
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/CAException.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

// The first flag is a negative one, so flags of 0 mean a sync frame. mediaSampleNotSync alone
// gives false; together with mediaSamplePartialSync it gives true.
constexpr bool IsSyncOrPartialSync(UInt32 flags) {
    return !(flags & mediaSampleNotSync) || (flags & mediaSamplePartialSync);
}

}  // namespace

// Lets go of the coordinator held, with its timebase and time base, and takes the new one. On a failure the unit holds
// no coordinator and listens to none.
Status KELUVideoOutput::NewOutputCoordinator(CairnOutputCoordinator* coordinator) {
    if (mCoordinator.Release()) mStartingToRun = false;
    if (!coordinator) return kNoErr;
    // The handler holds a bare pointer to this unit, so the coordinator must be released before
    // the unit is gone; _Cleanup, which the destructor runs, sees to that.
    return mCoordinator.Attach(*coordinator, [this](const Key& name) { OutputCoordinatorNotificationHandler(name); });
}

void KELUVideoOutput::OutputCoordinatorNotificationHandler(const Key& name) {
    if (name == kCairnOutputCoordinatorNotification_Reset) {
        // Takes no lock and drops nothing here: the queues and the decoder are left to the pull,
        // which owns that work.
        mCoordinatorHasReset = true;
    } else if (name == kCairnOutputCoordinatorNotification_StartingToRun) {
        const CAMutex::Locker lock(mStateMutex);
        SchedulePrimedFrames();
        // Set after the primed frames are scheduled and under the same lock, so no pull can
        // schedule a newer frame ahead of them.
        mStartingToRun = true;
    }
}

void KELUVideoOutput::Start() {
    if (mStarted) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    mRealTimeSource = mTimebase != nullptr;
    mCoordinatedPresentation = mCoordinator.GetCoordinator() && mTimebase;
    if (KELModuleDebugLevel("KEL_Unit_Output_Video.WriteDebugFiles", 1)) mDebugFiles.Open();
    mTrackingPrint.Start(CAHostTimeBase::GetCurrentTimeInNanos());
    KELUOutputBase::Start();
    // Set last: if the base class's Start throws, the unit still counts as stopped and Start can
    // be tried again.
    mStarted = true;
}

void KELUVideoOutput::Stop() {
    if (!mStarted) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    DecoderReset();
    mLastQueuedPTS = kOrbTimeInvalid;
    mLastQueuedTimescale = 0;
    KELUOutputBase::Stop();
    mStarted = false;

    // Comes after the decoder reset, because the decoder's callbacks feed these counts.
    mStatistics.LogAndClear();
    mDebugFiles.Close();
}

// Takes the unit back to the point before priming. With mStartingToRun false, frames that arrive
// while the coordinator is running wait on standby until the next StartingToRun.
void KELUVideoOutput::ReleasePrimedFrames() {
    mPrimingQueue.Clear();
    mStandbyQueue.Clear();
    mStartingToRun = false;
    mPrimed = false;
}

void KELUVideoOutput::Standby(OrbSampleBuffer& buffer, const char* message, const char* fullMessage) {
    // When the queue is full it is the new frame that is lost, not one already waiting. Both
    // messages must take exactly one pointer argument.
    const bool held = mStandbyQueue.Hold(buffer);
    KEL_LOG(sLog, 1, held ? message : fullMessage, static_cast<void*>(&buffer));
}

Status KELUVideoOutput::DoCoordinatedOutput(OrbSampleBuffer* buffer, ByteSpan data, bool& runUncoordinated) {
    // Tested before the lock is taken; the caller then shows the frame itself.
    if (!mCoordinator.GetTimeBase()) {
        KEL_LOG(sLog, 1, "no QT TimeBase, so we have to run uncooordinated");
        runUncoordinated = true;
        return kNoErr;
    }
    const CAMutex::Locker lock(mStateMutex);
    try {
        const bool hasData = buffer && !data.empty();
        bool resetDecoder = false;
        if (buffer) {
            const std::optional<bool> reset = DecoderResetFor(*buffer, hasData);
            // A gap ends the pull here, before the Reset flag is read, so a pending Reset stays
            // for the next pull.
            if (!reset) return kNoErr;
            resetDecoder = *reset;
        }

        if (hasData) {
            const auto timing = buffer->GetSampleTimingInfoArray();
            Require(timing.size() == 1, kCairnErr_BadInputData);
            const OrbSampleTimingInfo& entry = timing[0];
            // A duration and one of the two times are enough: a frame with a duration and only a
            // display time passes, one with neither time is refused.
            if (!entry.duration.IsNumeric() ||
                !(entry.decodeTimeStamp.IsNumeric() || entry.presentationTimeStamp.IsNumeric())) {
                KEL_LOG(sLog, 1, "not enough valid timing information for frame %p", static_cast<void*>(buffer));
                return kCairnErr_NoTiming;
            }
        }

        // Reads and clears in one atomic step, so a Reset posted from another thread in between is
        // kept for the next pull.
        if (mCoordinatorHasReset.exchange(false)) {
            KEL_LOG(sLog, 1, "output coordinator has reset");
            ReleasePrimedFrames();
            resetDecoder = true;
        }
        if (resetDecoder) {
            DecoderReset();
            mCoordinatedPresentation = !mPlayMode.IsTrickPlay();
        }
        if (mPlayMode.IsTrickPlay()) {
            runUncoordinated = true;
            return kNoErr;
        }

        // Read once, so that the whole pull acts on one state even if the coordinator moves on
        // meanwhile.
        const UInt32 state = mCoordinator.GetCoordinator()->GetState();
        if (!mTimebaseUsage.UsesTimebase()) {
            PassStandbyUncoordinated(state);
            runUncoordinated = true;
            return kNoErr;
        }

        HandOverInState(state, buffer, data, hasData);
        return kNoErr;
    } catch (...) {
        // Errors thrown further down, such as Prime's refusal of a frame, leave as this pull's
        // status.
        return StatusOfCurrentException();
    }
}

// Whether the decoder starts again for this buffer: at a hard discontinuity, into or out of trick play, or at a new
// use of the timebase. A hard discontinuity without data only marks the gap, and goes no further: none.
std::optional<bool> KELUVideoOutput::DecoderResetFor(OrbSampleBuffer& buffer, bool hasData) {
    const UInt32 flags = buffer.GetDiscontinuityFlags();
    const auto verdict = mPlayMode.Follow(flags, hasData, &buffer);
    if (verdict == Output::Video::PlayModeTracker::Verdict::Gap) {
        if (flags & kDiscontinuity_NoDataMarker) {
            KEL_LOG(sLog, 1, "No Data Proxy Buffer");
            if (mClearOnNoDataProxy) ClearQTVisualContext(kOrbTimeInvalid);
        } else {
            KEL_LOG(sLog, 1, "a buffer with no data");
        }
        return std::nullopt;
    }
    return verdict == Output::Video::PlayModeTracker::Verdict::ResetDecoder || mTimebaseUsage.IsChangeWaiting();
}

// Without the timebase every frame goes out uncoordinated, those on standby first; priming counts as done.
void KELUVideoOutput::PassStandbyUncoordinated(UInt32 state) {
    if (state == CairnOutputCoordinator::kState_VideoOutputsPriming && !mPrimed) {
        KEL_LOG(sLog, 1, "forcing primed state because we are not using the timebase");
        // Keeps the coordinator from being told a second time on later pulls.
        mPrimed = true;
        mCoordinator.GetCoordinator()->NoteVideoOutputPrimed(GetHostUnit());
    }
    // The decoder that priming made may have found that the timebase is not used: what waited on standby
    // meanwhile goes first, the way every frame now goes, rather than waiting there until the next Reset.
    while (const Ref<OrbSampleBuffer> waiting = mStandbyQueue.TakeFront()) {
        // The reference in the loop keeps the buffer alive while the span from DataOf points into
        // it. The current frame follows once the queue is empty, so the order is kept.
        Check(DoUncoordinatedOutput(waiting.Get(), DataOf(*waiting)));
    }
}

// What the coordinator's state makes of a buffer: priming, standby, or the schedule.
void KELUVideoOutput::HandOverInState(UInt32 state, OrbSampleBuffer* buffer, ByteSpan data, bool hasData) {
    switch (state) {
    case CairnOutputCoordinator::kState_VideoOutputsPriming:
        if (!hasData) break;
        if (!mPrimed) {
            Prime(*buffer);
        } else {
            Standby(*buffer, "this unit is already primed, placing %p on standby queue",
                    "this unit is already primed, but standby queue is full, dropping %p");
        }
        break;
    case CairnOutputCoordinator::kState_WaitingForAudioOutputs:
        if (!hasData) break;
        Standby(*buffer, "waiting for audio to prime, placing %p on standby queue",
                "waiting for audio to prime, but standby queue is full, dropping %p");
        break;
    case CairnOutputCoordinator::kState_StartingToRun:
    case CairnOutputCoordinator::kState_Running:
        if (mStartingToRun) {
            // Called even without data, so that a pull with no new frame still moves the waiting
            // ones on. The coordinator's state may change before the notification has been handled
            // here, hence the standby branch below.
            ScheduleCoordinatedFrames(buffer, data);
        } else if (hasData) {
            Standby(*buffer, "waiting for output timebase to become valid, placing %p on standby queue",
                    "waiting for output timebase to become valid, but standby queue is full, dropping %p");
        }
        break;
    default: break;
    }
}

// Collects frames from a sync frame on until a decode time reaches the lowest display time, then decodes them.
void KELUVideoOutput::Prime(OrbSampleBuffer& buffer) {
    // Only the first frame must be a sync or partial sync frame, since decoding has to start
    // there; later ones build on it.
    if (mPrimingQueue.IsEmpty()) {
        UInt32 flags = 0;
        if (const Status status =
                CatchStatus([&] { flags = Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(buffer); });
            status != kNoErr) {
            KEL_LOG_ERROR("getting media sample flags for %p returned error %d!", static_cast<void*>(&buffer),
                          static_cast<int>(status));
            Throw(status);
        }
        if (!IsSyncOrPartialSync(flags)) {
            KEL_LOG(sLog, 1, "need to start priming, but frame %p is not an I-Frame, so we are skipping it",
                    static_cast<void*>(&buffer));
            // The queue is still empty, so the next frame is tested in the same way until one
            // qualifies.
            Throw(kCairnErr_WrongState);
        }
    }
    const auto times = Output::Video::NormalisedTiming::From(buffer.GetSampleTimingInfo(0));
    if (mPrimingQueue.Offer(buffer, times) == Output::Video::PrimingQueue::Offered::Collected) return;

    // The frame that ends the collecting goes on standby, behind the primed ones, and is scheduled
    // after them.
    mStandbyQueue.Append(buffer);
    if (const Status status = DecompressPrimedFrames(); status != kNoErr) {
        KEL_LOG_ERROR("DecompressPrimedFrames() returned error %d... repriming", static_cast<int>(status));
        // Empties the standby queue as well, including the frame just added. mPrimed stays false
        // and the pull reports no error, so priming starts over at the next sync frame.
        ReleasePrimedFrames();
        return;
    }
    mPrimed = true;
    mCoordinator.GetCoordinator()->NoteVideoOutputPrimed(GetHostUnit());
}

}  // namespace KEL::Unit
