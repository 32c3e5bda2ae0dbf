// The output side under a coordinator: the unit re-times nothing, and takes part in the start-up of presentation.
// In state 1 it queues frames from an I-frame on until a new frame's decode time reaches the lowest presentation time
// queued before it, and tells the coordinator that time; once the coordinator has moved on, it hands the queue on one
// frame a pull and then passes frames straight through. Discontinuities reset the coordinator; trick play bypasses all.

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video.h"
#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video_Log.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

using Helpers::VTUtilities::FrameType;

constexpr UInt32 kSampleFlag_NotSync = 0x1;
constexpr UInt32 kSampleFlag_PartialSync = 0x10000;
constexpr UInt32 kSampleFlag_IsNotDependedOnByOthers = 0x08000000;

// A partial sync frame counts as well, so the queue may start on one that also has the not-sync
// bit: flags 0x0 and 0x10001 pass, 0x1 alone does not.
bool IsIFrame(UInt32 sampleFlags) {
    return !(sampleFlags & kSampleFlag_NotSync) || (sampleFlags & kSampleFlag_PartialSync);
}

// Both bits are needed: 0x08000001 is a B-frame, while 0x08000000, a sync frame that no other
// depends on, is not and so counts towards the primed non-B-frames.
bool IsBFrame(UInt32 sampleFlags) {
    return (sampleFlags & kSampleFlag_NotSync) && (sampleFlags & kSampleFlag_IsNotDependedOnByOthers);
}

// One of the two times is enough, because PrimeFrame fills in the missing one from the other.
bool HasUsableTiming(const OrbSampleBuffer& frame) {
    const std::span<const OrbSampleTimingInfo> timings = frame.GetSampleTimingInfoArray();
    return timings.size() == 1 && timings[0].duration.IsNumeric() &&
           (timings[0].decodeTimeStamp.IsNumeric() || timings[0].presentationTimeStamp.IsNumeric());
}

}  // namespace

// The order of steps matters: the input is checked first, since that may reset the coordinator;
// then a pending reset empties the queue; only then is the state read, to choose between priming,
// draining and passing on. A null input is an ordinary pull, which can still bring out a queued
// frame.
Ref<OrbSampleBuffer> KELUVideoSynchronizer::DoCoordinatedOutput(OrbSampleBuffer* input, UInt32& ioFlags) {
    CairnOutputCoordinator& coordinator = *mOutputCoordinator;
    coordinator.Idle();

    bool handOnAtOnce = false;
    if (input) {
        FollowTrickPlay(*input, CheckCoordinatedInput(*input), handOnAtOnce);
        if (input->GetDataBuffer() && !HasUsableTiming(*input)) {
            const std::size_t entries = input->GetSampleTimingInfoArray().size();
            if (entries != 1) {
                KEL_LOG(sVideoSyncLog, 1,
                        "sync %p: OrbSampleBufferGetSampleTimingInfoArray for frame %p returned %d entries, we only "
                        "allow 1",
                        this, input, static_cast<int>(entries));
            } else {
                KEL_LOG(sVideoSyncLog, 1, "sync %p: not enough valid timing information for frame %p", this, input);
            }
            // From here on the pull runs as if it had no input, so the frame is dropped, and once
            // priming is over a queued frame may go out in its place.
            input = nullptr;
            coordinator.Reset();
        }
    }
    // The exchange clears the flag as it reads it, so a reset noted later from the other thread is
    // kept for the next pull. The queue has to be emptied before the input is primed, or frames
    // from before the reset would lead the new start-up.
    if (mOutputCoordinatorWasReset.exchange(false)) ReleasePrimedFrames();
    // This comes ahead of the state check because the priming branch would swallow a marker that
    // has no data.
    if (mInTrickPlay || handOnAtOnce) return Retain(input);

    const UInt32 state = coordinator.GetState();
    const bool measuring = MeasurementsOn(mDisableCoordinatedOutputMeasurements);
    if (measuring && input && input->GetDataBuffer()) StartMeasurement(mInputMeasurement, *input, "input");
    Ref<OrbSampleBuffer> output;
    if (state == CairnOutputCoordinator::kState_VideoSynchronizersPriming) {
        if (!input || !input->GetDataBuffer()) {
            KEL_LOG(sVideoSyncLog, 1, "sync %p: still priming, so leaving without returning anything", this);
            return nullptr;
        }
        output = PrimeFrame(*input, ioFlags);
        // The state is read afresh, as PrimeFrame may just have moved the coordinator on. If so,
        // the pull continues with whatever frame PrimeFrame took from the queue.
        if (coordinator.GetState() == CairnOutputCoordinator::kState_VideoSynchronizersPriming) return nullptr;
    } else if (!input) {
        output = TakeFromQueue(ioFlags);
    } else if (!input->GetDataBuffer() || mPrimingQueue.empty()) {
        // A data frame goes straight through only when the queue is empty, or it would overtake
        // earlier frames. A buffer without data does not wait.
        output = Retain(input);
    } else {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: still draining the priming queue... pushing %p onto queue", this, input);
        // One in and one out keeps the order but not a shorter queue: with 3 queued, the new frame
        // makes 4, the oldest leaves, and 3 remain. The queue shrinks on pulls without input, and
        // TakeFromQueue sets kPullAgain while frames remain.
        mPrimingQueue.push_back(Retain(input));
        output = TakeFromQueue(ioFlags);
    }

    // Starting from Droppable means that a frame whose type cannot be read skips the rate check
    // instead of failing the pull.
    FrameType type = FrameType::Droppable;
    if (output && output->GetDataBuffer() &&
        CatchStatus([&] { type = Helpers::VTUtilities::GetFrameType(*output); }) == kNoErr &&
        type == FrameType::Needed) {
        coordinator.CheckOutputTimebaseRate(*output);
    }
    if (measuring) ReportMeasurements(input, output.Get(), mDisableCoordinatedOutputMeasurements);
    return output;
}

// The input's hard discontinuity flags, with those that its sequence number and format add.
UInt32 KELUVideoSynchronizer::CheckCoordinatedInput(OrbSampleBuffer& input) {
    UInt32 hardFlags = input.GetDiscontinuityFlags() & ~kSoftDiscontinuities;
    const UInt64 sequenceNumber = input.GetSequenceNumber();
    // After 7, only 8 is in order; 9, or a second 7, counts as lost data. The number just seen is
    // then stored either way, so one gap is reported once. The first buffer has nothing to be
    // compared with.
    if (mLastInputSequenceNumber != kNoSequenceNumber && sequenceNumber != mLastInputSequenceNumber + 1) {
        hardFlags |= kDiscontinuity_DataLost;
        KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p: expected sequence number %lld but got %lld", this, &input,
                static_cast<long long>(mLastInputSequenceNumber + 1), static_cast<long long>(sequenceNumber));
    }
    mLastInputSequenceNumber = sequenceNumber;

    OrbFormatDescription* format = input.GetFormatDescription();
    if (!format) {
        hardFlags |= kDiscontinuity_UnusableFormat;
        KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p: no format description", this, &input);
    } else if (format != mFormatDescription.Get()) {
        // A different object with equal contents is no discontinuity, yet it is still stored
        // below, so the next buffer that shares it passes the pointer test alone.
        if (mFormatDescription && !format->Equals(*mFormatDescription)) {
            hardFlags |= kDiscontinuity_FormatChanged;
            KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p: format description was %p and now %p", this, &input,
                    mFormatDescription.Get(), format);
        }
        mFormatDescription = Retain(format);
        mOnlyHasIFrames = CairnFormatDescriptionGetOnlyHasIFrames(format);
    }
    return hardFlags;
}

// Trick play lasts while buffers carry its flag. Going in does not reset the coordinator, and
// other hard flags are ignored during it; the first buffer without the flag ends it and resets the
// coordinator, even if no other flag is set.
void KELUVideoSynchronizer::FollowTrickPlay(OrbSampleBuffer& input, UInt32 hardFlags, bool& handOnAtOnce) {
    const bool trickPlay = hardFlags & kDiscontinuity_TrickPlay;
    bool reset = false;
    if (!mInTrickPlay) {
        if (trickPlay) {
            KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p going into trick-play mode", this, &input);
            mInTrickPlay = true;
        } else if (hardFlags) {
            KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p has discontinuity flags 0x%08x, resetting output coordinator",
                    this, &input, hardFlags);
            reset = true;
        }
    } else if (!trickPlay) {
        if (hardFlags) {
            KEL_LOG(sVideoSyncLog, 1,
                    "sync %p: buffer %p has discontinuity flags 0x%08x, coming out of trick-play mode, resetting "
                    "output coordinator",
                    this, &input, hardFlags);
        } else {
            KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p coming out of trick-play mode, resetting output coordinator",
                    this, &input);
        }
        // The caller tests this after the call, so the buffer that ends trick play already takes
        // the coordinated path.
        mInTrickPlay = false;
        reset = true;
    }
    if (!reset) return;
    mOutputCoordinator->Reset();
    if (!input.GetDataBuffer() && (input.GetDiscontinuityFlags() & kDiscontinuity_NoDataMarker)) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer %p: no-data proxy buffer", this, &input);
        handOnAtOnce = true;
    }
}

Ref<OrbSampleBuffer> KELUVideoSynchronizer::PrimeFrame(OrbSampleBuffer& frame, UInt32& ioFlags) {
    UInt32 sampleFlags = 0;
    if (const Status status =
            CatchStatus([&] { sampleFlags = Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(frame); })) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: getting media sample flags for %p returned error %d!", this, &frame,
                status);
        return nullptr;
    }
    // Only the head of the queue must be an I-frame, since decoding cannot begin on a frame that
    // refers to others. Later frames of any kind are accepted.
    if (mPrimingQueue.empty() && !IsIFrame(sampleFlags)) {
        KEL_LOG(sVideoSyncLog, 1,
                "sync %p: need to start priming, but frame %p is not an I-Frame, so we are skipping it", this, &frame);
        return nullptr;
    }

    OrbTime dts = frame.GetDecodeTimeStamp();
    OrbTime pts = frame.GetPresentationTimeStamp();
    if (!dts.IsNumeric()) dts = pts;
    if (!pts.IsNumeric()) pts = dts;
    // Both times are brought to the decode timescale, so that the lowest time reported comes from
    // values on the frames' decode scale.
    pts = pts.ConvertScale(dts.timescale);
    KEL_LOG(sVideoSyncLog, 1, "sync %p: priming... pushing %p (DTS %lld : %d, PTS = %lld : %d) onto queue", this,
            &frame, ValueOf(dts), dts.timescale, ValueOf(pts), pts.timescale);
    mPrimingQueue.push_back(Retain(&frame));
    // A primed unit keeps queueing while the coordinator is still in the priming state, but its
    // count and lowest time are settled, and the coordinator is not told again.
    if (mPrimed) return nullptr;

    if (!IsBFrame(sampleFlags)) ++mNumPrimedNonBFrames;
    if (!mLowestPrimedPresentationTime.IsValid()) {
        // The first frame only sets the mark, so priming takes at least two frames. With (DTS,
        // PTS) of (0, 2), (1, 4) and (2, 3), the mark is 2 and the third frame primes the unit, as
        // its decode time has reached 2: frames decoded later are not presented before that.
        mLowestPrimedPresentationTime = pts;
        KEL_LOG(sVideoSyncLog, 1, "sync %p: first frame, lowest PTS = %lld : %d", this, ValueOf(pts), pts.timescale);
    } else if (dts >= mLowestPrimedPresentationTime &&
               (mOnlyHasIFrames || mNumPrimedNonBFrames >= mNumRequiredPrimedNonBFrames)) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: we are primed: DTS (%lld : %d) > lowest PTS (%lld : %d)", this,
                ValueOf(dts), dts.timescale, ValueOf(mLowestPrimedPresentationTime),
                mLowestPrimedPresentationTime.timescale);
        mPrimed = true;
        mOutputCoordinator->NoteVideoOutputSynchronizerPrimed(GetHostUnit(), mLowestPrimedPresentationTime);
        if (mOutputCoordinator->GetState() != CairnOutputCoordinator::kState_VideoSynchronizersPriming) {
            // The coordinator may move on during the call above, in which case the first queued
            // frame leaves in this same pull.
            return TakeFromQueue(ioFlags);
        }
    } else if (pts < mLowestPrimedPresentationTime) {
        mLowestPrimedPresentationTime = pts;
        KEL_LOG(sVideoSyncLog, 1, "sync %p: new lowest PTS = %lld : %d", this, ValueOf(pts), pts.timescale);
    }
    KEL_LOG(sVideoSyncLog, 1, "sync %p: still priming, so leaving without returning anything", this);
    return nullptr;
}

// An empty queue gives null and leaves ioFlags alone; kPullAgain is set only when another frame is
// waiting behind the one returned.
Ref<OrbSampleBuffer> KELUVideoSynchronizer::TakeFromQueue(UInt32& ioFlags) {
    if (mPrimingQueue.empty()) return nullptr;
    Ref<OrbSampleBuffer> frame = std::move(mPrimingQueue.front());
    mPrimingQueue.pop_front();
    KEL_LOG(sVideoSyncLog, 1, "returning %p from the queue, %d left on queue", frame.Get(),
            static_cast<int>(mPrimingQueue.size()));
    if (!mPrimingQueue.empty()) ioFlags |= kPullAgain;
    return frame;
}

// The queue, the primed flag, the count and the lowest time have to be cleared together: a primed
// flag left set would keep PrimeFrame from ever reporting the new start. The format, the last
// sequence number and the trick-play state describe the input and are kept.
void KELUVideoSynchronizer::ReleasePrimedFrames() {
    mPrimingQueue.clear();
    mPrimed = false;
    mNumPrimedNonBFrames = 0;
    mLowestPrimedPresentationTime = kOrbTimeInvalid;
    if (sVideoSyncLog.IsOn(2)) {
        KEL_LOG(sVideoSyncLog, 2, "sync %p: resetting measurement stats", this);
        RestartMeasurements();
    }
}

}  // namespace KEL::Unit
