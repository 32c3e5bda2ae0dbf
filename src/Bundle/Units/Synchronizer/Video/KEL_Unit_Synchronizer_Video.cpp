/*
 * Fits video frames to a clock and the timebase, or lets them through unchanged. DoOneToOne
 * chooses the road for each call: coordinated output if direction, coordinator, clock and timebase
 * allow it, then a repeat of the previous frame while repeats are left, and otherwise Retime,
 * which anchors the timebase as master or applies the chosen method. CreateRetimedSampleBuffer
 * builds a frame with new timing that keeps the source's format, flags and attachments. ResetState
 * and CleanupState divide the state between them, so a new member has to be placed with care. The
 * rate measurements only feed the log.
 */
#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video.h"

#include <cmath>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video_Log.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

using Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer;
using Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer;

constexpr UInt64 kNanosPerMs = kNanosecondsPerMillisecond;

UInt64 NowMs() {
    return CAHostTimeBase::GetCurrentTimeInNanos() / kNanosPerMs;
}

}  // namespace

KELUVideoSynchronizer::KELUVideoSynchronizer(ComponentInstance& instance) : KELUSynchronizerBase(instance) {
    const SInt32 required =
        KELPreferencesGetIntegerValue("KEL_Unit_VideoSynchronizer.NumRequiredPrimedNonBFrames").value_or(0);
    // The result is at least 1: a missing, zero or negative preference gives 1, while 3 stays 3.
    mNumRequiredPrimedNonBFrames = required > 0 ? static_cast<UInt32>(required) : 1;
    mDisableIntegralFrameMeasurements =
        KELPreferencesGetBooleanValue("KEL_Unit_VideoSynchronizer.DisableIntegralFrameMeasurements").value_or(false);
    mDisableCoordinatedOutputMeasurements =
        KELPreferencesGetBooleanValue("KEL_Unit_VideoSynchronizer.DisableCoordinatedOutputMeasurements")
            .value_or(false);
    RestartMeasurements();
}

KELUVideoSynchronizer::~KELUVideoSynchronizer() {
    // Covers a unit that is destroyed without a Cleanup before it.
    CleanupState();
}

void KELUVideoSynchronizer::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Video);
    GetOutput(0).FixMediaType(kMediaType_Video);
}

void KELUVideoSynchronizer::Initialize() {
    if ((mSynchronizationMethod == kMethod_RepeatFrames || mSynchronizationMethod == kMethod_LengthenFrames) &&
        mDirection != kDirection_Input) {
        KEL_LOG(sVideoSyncLog, 1, "invalid combination of method %d and direction %d", mSynchronizationMethod,
                mDirection);
    }
    ResetState();
    KELUSynchronizerBase::Initialize();
    // Cleared last, so a coordinator reset noted before or during Initialize is not taken for one
    // that happened while rendering.
    mOutputCoordinatorWasReset = false;
}

void KELUVideoSynchronizer::Cleanup() {
    // Has to come first: the base class lets go of the coordinator and the clock, and the primed
    // frames are released while both are still there.
    CleanupState();
    KELUSynchronizerBase::Cleanup();
}

// Drops the held buffers, the repeats, the primed frames and the recalculation's anchor. Sequence
// numbers, output timing, grid and measurements are left as they are, since Initialize renews them
// through ResetState.
void KELUVideoSynchronizer::CleanupState() {
    mOutputCoordinatorWasReset = false;
    mFormatDescription = nullptr;
    mOnlyHasIFrames = false;
    mRepeatBuffer = nullptr;
    mRepeatBlockBuffer = nullptr;
    mRepeatsLeft = 0;
    ReleasePrimedFrames();
    mFirstClockTime = mFirstMediaTime = kOrbTimeInvalid;
}

// What a new stream starts from. The priming queue, the trick-play state, the recalculation's anchor and the miss
// counter stay: the coordinator's Reset, a discontinuity and Cleanup deal with those.
void KELUVideoSynchronizer::ResetState() {
    mOutputSequenceNumber = mLastInputSequenceNumber = kNoSequenceNumber;
    mOutputTiming = kOrbTimingInfoInvalid;
    mGrid = {};
    RestartMeasurements();
    mFormatDescription = nullptr;
    mOnlyHasIFrames = false;
    mRepeatBuffer = nullptr;
    mRepeatBlockBuffer = nullptr;
    mRepeatsLeft = 0;
}

void KELUVideoSynchronizer::Reset() {
    KEL_LOG(sVideoSyncLog, 1, "%s", "");
    ResetState();
    if (mOutputCoordinator) mOutputCoordinator->Reset();  // its notification releases the primed frames
    KELUSynchronizerBase::Reset();
}

PropertyInfo KELUVideoSynchronizer::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id != kCairnUnitProperty_VideoSynchronizationMethod) {
        return KELUSynchronizerBase::GetPropertyInfo(address);
    }
    RequireScope(address, Scope::Global);
    return Writable<UInt32>(!IsInitialized());
}

void KELUVideoSynchronizer::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id == kCairnUnitProperty_VideoSynchronizationMethod) return result.Set(mSynchronizationMethod);
    KELUSynchronizerBase::GetProperty(address, result);
}

void KELUVideoSynchronizer::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id != kCairnUnitProperty_VideoSynchronizationMethod) {
        return KELUSynchronizerBase::SetProperty(address, value);
    }
    RequireScope(address, Scope::Global);
    // Any number is accepted here. In Retime, whatever is neither pass-through nor recalculation
    // goes to SyncUsingIntegralFrameTiming.
    const UInt32 method = value.As<UInt32>();
    RequireUninitialized();
    Assign(mSynchronizationMethod, method, address);
}

void KELUVideoSynchronizer::OutputCoordinatorNotificationHandler(Key name, const Value&) {
    // Only a flag is raised, and no frame state is touched, because the notification runs on the
    // poster's thread. It can also arrive from within this unit's own Reset, which resets the
    // coordinator.
    if (name == kCairnOutputCoordinatorNotification_Reset) mOutputCoordinatorWasReset = true;
}

Ref<OrbSampleBuffer> KELUVideoSynchronizer::DoOneToOne(OrbSampleBuffer* input, UInt32 flags, UInt32& ioFlags) {
    // Comes before the test for null input, so the coordinated road also sees calls that bring no
    // frame.
    if (mDirection == kDirection_Output && mOutputCoordinator && HasClockAndTimebase()) {
        return DoCoordinatedOutput(input, ioFlags);
    }
    if (mRepeatsLeft > 0) {
        // Repeats are served on calls without input. While any are left, a source frame is an
        // error, and that frame is not handed on.
        if (!input) return RepeatPreviousFrame(ioFlags);
        KEL_LOG(sVideoSyncLog, 1,
                "sync %p: something has gone wrong;  we are supposed to be repeating a frame, but we got source data;  "
                "this can't be good",
                this);
        // The repeat state is dropped before the throw, so the next call takes the normal road
        // instead of failing in the same way.
        mRepeatBuffer = nullptr;
        mRepeatBlockBuffer = nullptr;
        mRepeatsLeft = 0;
        Throw(kCairnErr_PoolExhausted);
    }
    if (!input) return nullptr;
    if (!input->GetDataBuffer()) {
        // A buffer without data can at most leave an anchor pending. The status is ignored on
        // purpose of passing the marker on in any event.
        if (mIsTimebaseMaster && HasClockAndTimebase()) CatchStatus([&] { ResyncTimebaseIfNecessary(*input); });
        return Retain(input);
    }

    // True when exactly one of the two is missing; Retime relies on this and tests the timebase
    // alone.
    if (!mTimebase != !mClock) {
        KEL_LOG(sVideoSyncLog, 1, "invalid timebase/clock values:  %p and %p", mTimebase.Get(), mClock.Get());
        Throw(kCairnErr_WrongState);
    }
    Ref<OrbSampleBuffer> output;
    if (const Status status = CatchStatus([&] { output = Retime(*input, flags, ioFlags); })) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: error %d occured", this, status);
        Throw(status);
    }
    return output;
}

// A data frame, with both of timebase and clock or neither.
Ref<OrbSampleBuffer> KELUVideoSynchronizer::Retime(OrbSampleBuffer& input, UInt32, UInt32& ioFlags) {
    if (!mTimebase) return Retain(&input);
    // A master's frames keep their own times, since the timebase is made to follow them. The
    // synchronization method is therefore not consulted for a master.
    if (mIsTimebaseMaster) {
        ResyncTimebaseIfNecessary(input);
        return Retain(&input);
    }
    switch (mSynchronizationMethod) {
    case kMethod_PassThrough: return Retain(&input);
    case kMethod_Recalculate: return RecalculateTimestamps(input);
    default: return SyncUsingIntegralFrameTiming(input, ioFlags);
    }
}

// The caller supplies the timing and the data block; everything else comes from the source.
// kNoSequenceNumber keeps the source's number: with 41 on the source the result has 41, while
// passing 7 gives 7.
Ref<OrbSampleBuffer> KELUVideoSynchronizer::CreateRetimedSampleBuffer(const OrbSampleTimingInfo& timing,
                                                                      const OrbSampleBuffer& source,
                                                                      Ref<OrbBlockBuffer> dataBlock,
                                                                      UInt64 sequenceNumber) {
    const UInt32 flags = source.GetDiscontinuityFlags();
    if (flags) KEL_LOG(sVideoSyncLog, 1, "sync %p: propogating discontinuity 0x%04x", this, flags);
    const std::span<const std::size_t> sizes = source.GetSampleSizeArray();
    // The new buffer is declared with one sample and one timing entry, so a source with no sample
    // size or with several is refused.
    Require(sizes.size() == 1, kCairnErr_BadInputData);

    Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create(
        {.data = std::move(dataBlock),
         .format = Retain(source.GetFormatDescription()),
         .numSamples = 1,
         .timing = One(timing),
         .sizes = sizes,
         .sequenceNumber = sequenceNumber == kNoSequenceNumber ? source.GetSequenceNumber() : sequenceNumber,
         .discontinuityFlags = flags});
    // Each call copies the attachments of one propagation mode, so both are needed to carry over
    // the two kinds.
    output->CopyNonRequiredAttachments(source, AttachmentMode::ShouldNotPropagate);
    output->CopyNonRequiredAttachments(source, AttachmentMode::ShouldPropagate);
    output->CopySampleAttachments(source);
    AttachMediaSampleFlagsToSampleBuffer(GetMediaSampleFlagsFromSampleBuffer(source), *output);
    return output;
}

// Rate measurements: how the frames' presentation times advance against host time, over each 10 s.

bool KELUVideoSynchronizer::MeasurementsOn(bool disabled) const {
    // Measuring needs log level 3 as well as a preference that does not disable it.
    return !disabled && sVideoSyncLog.IsOn(3);
}

void KELUVideoSynchronizer::RestartMeasurements() {
    mInputMeasurement = {};
    mOutputMeasurement = {};
    mNextMeasurementReportMs = NowMs() + kMeasurementReportIntervalMs;
}

void KELUVideoSynchronizer::StartMeasurement(RateMeasurement& measurement, const OrbSampleBuffer& frame,
                                             const char* which) {
    // A measurement starts once and keeps its starting point until RestartMeasurements clears it.
    // A frame without a valid presentation time or a host time leaves it unstarted, and a later
    // frame can start it.
    if (measurement.startTime.IsValid()) return;
    const OrbTime pts = frame.GetPresentationTimeStamp();
    const std::optional<UInt64> hostTime = GetAttachedHostTime(frame);
    if (!pts.IsValid()) return;
    if (!hostTime) {
        KEL_LOG(sVideoSyncLog, 3, "sync %p: cannot start %s measurements without a host time", this, which);
        return;
    }
    // The values are positional: presentation time, the current time in ms, then the frame's host
    // time in ms. Reordering the members of RateMeasurement would silently swap the two ms values.
    measurement = {pts, NowMs(), CAHostTimeBase::ConvertToNanos(*hostTime) / kNanosPerMs};
    KEL_LOG(sVideoSyncLog, 3, "sync %p: starting %s measurements:  %lld : %d, %llums, at %llums", this, which,
            ValueOf(pts), pts.timescale, static_cast<unsigned long long>(measurement.startHostMs),
            static_cast<unsigned long long>(measurement.startMs));
}

void KELUVideoSynchronizer::Report(RateMeasurement& measurement, const OrbSampleBuffer& frame, const char* heading) {
    const OrbTime pts = frame.GetPresentationTimeStamp();
    const std::optional<UInt64> hostTime = GetAttachedHostTime(frame);
    // If the frame lacks a time, reportDue stays set and the report waits for a later frame that
    // has both.
    if (!measurement.reportDue || !measurement.startTime.IsValid() || !pts.IsValid() || !hostTime) return;
    const UInt64 nowMs = NowMs();
    const UInt64 hostMs = CAHostTimeBase::ConvertToNanos(*hostTime) / kNanosPerMs;
    // Rounded to the nearest second, so 10400 ms shows as 10 and 10600 ms as 11.
    const int seconds = static_cast<int>(std::lround(static_cast<double>(nowMs - measurement.startMs) / 1000));
    // The rate can be read off by comparing the two advances. If presentation time goes from 0 to
    // 900900 at timescale 90000, that is 10.01 s; against 10000 ms of host time the stream runs
    // 0.1 % fast.
    KEL_LOG(sVideoSyncLog, 3,
            "sync %p: %s%d. starting:  %lld : %d, %llums, at %llums / current:  %lld : %d, %llums, at %llums", this,
            heading, seconds, ValueOf(measurement.startTime), measurement.startTime.timescale,
            static_cast<unsigned long long>(measurement.startHostMs),
            static_cast<unsigned long long>(measurement.startMs), ValueOf(pts), pts.timescale,
            static_cast<unsigned long long>(hostMs), static_cast<unsigned long long>(nowMs));
    measurement.reportDue = false;
}

void KELUVideoSynchronizer::ReportMeasurements(const OrbSampleBuffer* input, const OrbSampleBuffer* output,
                                               bool disabled) {
    if (!MeasurementsOn(disabled)) return;
    // Only calls that produce an output move the schedule on, and they make both reports due at
    // the same moment.
    if (output) {
        StartMeasurement(mOutputMeasurement, *output, "output");
        if (NowMs() >= mNextMeasurementReportMs) {
            mInputMeasurement.reportDue = mOutputMeasurement.reportDue = true;
            // The interval is added to the planned time, not to the current one, so late frames do
            // not shift the schedule. With reports every 10000 ms, one planned for 10000 and made
            // at 10030 is followed by one at 20000. After a long gap, reports come due on
            // successive outputs until the plan has caught up.
            mNextMeasurementReportMs += kMeasurementReportIntervalMs;
        }
    }
    // The headings line the two reports up.
    if (input) Report(mInputMeasurement, *input, "input measurements:   ");
    if (output) Report(mOutputMeasurement, *output, "output measurements:  ");
}

KEL_UNIT_ENTRY(CairnUnitVideoSynchronizerEntry, KELUVideoSynchronizer)

}  // namespace KEL::Unit
