// Methods 1 and 2: intra-only frames on a regular grid of presentation times on the timebase. Each output starts where
// the previous one ended; the frame's arrival, its clock time on the timebase, only has to fall near its slot. Ten
// misses in a row, or one far off, make the unit act: an early frame is dropped, a late one covers the slots it
// missed, repeated (method 1) or lengthened (method 2).

#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video.h"
#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video_Log.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

// A single far miss sets the counter to this value at once. Acting does not clear it, so further
// misses are acted on immediately until a frame lands inside the window.
constexpr UInt32 kMissesBeforeActing = 10;

}  // namespace

// With the previous output time gone, PlaceOnGrid starts a new grid at the next frame's own
// arrival. Copies still owed are given up, while the output sequence number runs on.
void KELUVideoSynchronizer::ResetGrid() {
    mGrid = {.previousOutputDuration = mGrid.previousOutputDuration};
    mRepeatBuffer = nullptr;
    mRepeatBlockBuffer = nullptr;
    mRepeatsLeft = 0;
    RestartMeasurements();
}

// For an output at 100 lasting 10, the next slot starts at 110, the window is 105 to 115 and the
// wide window 101 to 119. This must follow each output, copies included, because PlaceOnGrid
// measures the next arrival against these values.
void KELUVideoSynchronizer::PlaceWindows(const OrbTime& outputTime, const OrbTime& outputDuration) {
    const SInt32 timescale = outputDuration.timescale;
    mGrid.previousOutputTime = outputTime;
    mGrid.previousOutputDuration = outputDuration;
    const OrbTime windowStart = outputTime + outputDuration.MultiplyByFloat64(0.5);
    const OrbTime wideWindowStart = outputTime + outputDuration.MultiplyByFloat64(0.1);
    mGrid.windowStart = windowStart.ConvertScale(timescale);
    mGrid.windowEnd = (windowStart + outputDuration).ConvertScale(timescale);
    mGrid.wideWindowStart = wideWindowStart.ConvertScale(timescale);
    mGrid.wideWindowEnd = (wideWindowStart + outputDuration.MultiplyByFloat64(1.8)).ConvertScale(timescale);
}

Ref<OrbSampleBuffer> KELUVideoSynchronizer::SyncUsingIntegralFrameTiming(OrbSampleBuffer& input, UInt32& ioFlags) {
    // A buffer without data takes no slot, so it passes on without touching the grid.
    if (!input.GetDataBuffer()) return Retain(&input);
    OrbFormatDescription* format = input.GetFormatDescription();
    Require(format != nullptr, kCairnErr_BadInputData);

    // TakeFormat has to run before the test below, as it is what updates mOnlyHasIFrames for this
    // frame's format.
    UInt32 hardFlags = (input.GetDiscontinuityFlags() & ~kSoftDiscontinuities) | TakeFormat(*format);
    if (!mOnlyHasIFrames) return RecalculateTimestamps(input);

    const OrbSampleTimingInfo& timing = RequireOneTiming(input);
    // The exchange stands first so that the jump is used up even when the frame has hard flags of
    // its own; one reset then serves both, and the next frame does not cause a second.
    if (mTimebaseJumped.exchange(false) && !hardFlags) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: creating discontinuity because the timebase jumped", this);
        hardFlags = kDiscontinuity_TimebaseJumped;
    }
    if (hardFlags) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: discontinuity 0x%08x, resetting timing", this, hardFlags);
        ResetGrid();
    }
    if (MeasurementsOn(mDisableIntegralFrameMeasurements)) StartMeasurement(mInputMeasurement, input, "input");

    const OrbTime arrival = ArrivalOnTimebase(input, timing);
    const OrbTime& duration = timing.duration;
    // A grid of durations that do not move forward would never cover a late frame's gap.
    if (duration == kOrbTimeZero) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer of zero duration", this);
        Throw(kCairnErr_BadDuration);
    }
    if (duration < kOrbTimeZero) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: buffer of negative duration", this);
        Throw(kCairnErr_BadDuration);
    }

    const std::optional<GridSlot> slot = PlaceOnGrid(arrival, duration);
    // An early frame leaves the previous output and its windows as they were, so the next frame is
    // measured against the same slot.
    if (!slot) return nullptr;

    ++mOutputSequenceNumber;  // from none to 0
    // The timing is kept in a member because RepeatPreviousFrame uses its duration again and moves
    // only the presentation time.
    mOutputTiming = {.duration = slot->duration, .presentationTimeStamp = slot->time};
    Ref<OrbSampleBuffer> output;
    if (CatchStatus([&] {
            output =
                CreateRetimedSampleBuffer(mOutputTiming, input, Retain(input.GetDataBuffer()), mOutputSequenceNumber);
        })) {
        return nullptr;  // dropped: the grid waits for the next frame
    }

    // The grid moves on only now that the output exists. After a failed creation the slot stays
    // open, and a later frame can fill it.
    PlaceWindows(slot->time, slot->duration);
    mRepeatsLeft = slot->repeats;
    if (slot->repeats > 0) {
        // The copies are made from the re-timed output, so they carry on what it took over from
        // the input. With 2 repeats, this pull returns the frame itself and two calls of
        // RepeatPreviousFrame supply the rest.
        mRepeatBuffer = output;
        mRepeatBlockBuffer = Retain(input.GetDataBuffer());
        ioFlags |= kPullAgain;
    }
    ReportMeasurements(&input, output.Get(), mDisableIntegralFrameMeasurements);
    return output;
}

// A new format is a hard discontinuity, after the first; only intra-only formats keep to the grid.
UInt32 KELUVideoSynchronizer::TakeFormat(OrbFormatDescription& format) {
    // Only the pointer is compared, so a new object counts as a change even if it describes the
    // same format, and the grid is reset for it.
    if (&format == mFormatDescription.Get()) return 0;
    const UInt32 flags = mFormatDescription ? UInt32{kDiscontinuity_FormatChanged} : 0;
    mFormatDescription = Retain(&format);
    mOnlyHasIFrames = CairnFormatDescriptionGetOnlyHasIFrames(&format);
    if (!mOnlyHasIFrames) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: format is not I-Frame Only;  falling back to RecalculateTimestamps()",
                this);
    }
    return flags;
}

// The result refers into the input's own timing array, so it must not be used after the input is
// gone. A numeric duration and at least one numeric time are guaranteed on return, and the callers
// rely on both.
const OrbSampleTimingInfo& KELUVideoSynchronizer::RequireOneTiming(OrbSampleBuffer& input) {
    const std::span<const OrbSampleTimingInfo> timings = input.GetSampleTimingInfoArray();
    if (timings.size() != 1) {
        KEL_LOG(sVideoSyncLog, 1, "OrbSampleBufferGetSampleTimingInfoArray returned %d entries, we only allow 1",
                static_cast<int>(timings.size()));
        Throw(kCairnErr_BadInputData);
    }
    const OrbSampleTimingInfo& timing = timings.front();
    if (!timing.duration.IsNumeric() ||
        (!timing.decodeTimeStamp.IsNumeric() && !timing.presentationTimeStamp.IsNumeric())) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: not enough valid timing information", this);
        Throw(kCairnErr_NoTiming);
    }
    return timing;
}

// When the frame reached the clock, on the timebase, at the frame's own timescale.
OrbTime KELUVideoSynchronizer::ArrivalOnTimebase(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing) {
    const OrbTimeline* clockLine = mClock.Get();
    OrbTime clockTime;
    if (const std::optional<UInt64> hostTime = GetAttachedHostTime(input)) {
        clockTime = OrbTime::Make(static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(*hostTime)), kHostTimescale);
        // The line has to match the source of the time: an attached host time counts on the host
        // clock, and converting it as a time of mClock would place the arrival wrongly.
        clockLine = &OrbClock::GetHostTimeClock();
    } else {
        clockTime = GetClockTimeForBuffer(input, *mClock);
    }
    OrbTime arrival = OrbSyncConvertTime(clockTime, *clockLine, *mTimebase);
    // This is checked before the value is rescaled and compared, since PlaceOnGrid's window tests
    // mean nothing for a time that is not a number.
    if (!arrival.IsNumeric()) {
        KEL_LOG(sVideoSyncLog, 1,
                "sync %p: %lld: OrbSyncConvertTime() overflowed when converting the buffer's clock time!!!", this,
                static_cast<long long>(input.GetSequenceNumber()));
        Throw(kCairnErr_BadDuration);
    }
    const OrbTime& pts = timing.presentationTimeStamp;
    // RequireOneTiming has made sure that one of the two times is numeric, so a usable timescale
    // is found here. Only the scale is taken from the frame's stamps; their values do not affect
    // the arrival.
    arrival = arrival.ConvertScale(pts.IsNumeric() ? pts.timescale : timing.decodeTimeStamp.timescale);
    KEL_LOG(sVideoSyncLog, 5, "sync %p: clock time %lld : %d arrives at %lld : %d, rate %lf", this, ValueOf(clockTime),
            clockTime.timescale, ValueOf(arrival), arrival.timescale, OrbSyncGetRelativeRate(*mTimebase, *clockLine));
    return arrival;
}

// Where the frame goes on the grid that the previous output ends, or none when it comes too early and is dropped.
std::optional<KELUVideoSynchronizer::GridSlot> KELUVideoSynchronizer::PlaceOnGrid(const OrbTime& arrival,
                                                                                  const OrbTime& duration) {
    const OrbTime& p = mGrid.previousOutputTime;
    const OrbTime& d = mGrid.previousOutputDuration;
    // Without a previous output the frame starts the grid: it is placed exactly where it arrived,
    // for its own duration.
    GridSlot slot{.time = arrival, .duration = duration};
    if (p.IsNumeric()) {
        // The slot follows from the previous output alone, which takes the jitter out of the
        // arrivals. After an output at 100 lasting 10, arrivals at 107 and 113 both go to 110.
        slot.time = (p + d).ConvertScale(arrival.timescale);
        if (arrival >= mGrid.windowStart && arrival <= mGrid.windowEnd) {
            if (mSyncErrorCount != 0) {
                const OrbTime delta = arrival - slot.time;
                KEL_LOG(sVideoSyncLog, 1,
                        "sync %p: in range, resetting sync error counter (%d):  delta = %lld : %d (%lld : %d, %lld : "
                        "%d, %lld : %d, %lld : %d)",
                        this, mSyncErrorCount, ValueOf(delta), delta.timescale, ValueOf(arrival), arrival.timescale,
                        ValueOf(slot.time), slot.time.timescale, ValueOf(mGrid.windowStart),
                        mGrid.windowStart.timescale, ValueOf(mGrid.windowEnd), mGrid.windowEnd.timescale);
            }
            mSyncErrorCount = 0;
        } else if (arrival > mGrid.windowEnd) {
            // A near miss is only counted and the frame still takes the next slot: with a window
            // ending at 115 and a wide one at 119, an arrival at 117 goes to 110 with its normal
            // duration until the count reaches ten.
            ++mSyncErrorCount;
            if (arrival > mGrid.wideWindowEnd) {
                KEL_LOG(sVideoSyncLog, 1,
                        "sync %p: observing getting frames too slowly by a lot:  %lld : %d < %lld : %d (%7.4lf), prev "
                        "time/dur: %lld : %d / %lld : %d",
                        this, ValueOf(mGrid.wideWindowEnd), mGrid.wideWindowEnd.timescale, ValueOf(arrival),
                        arrival.timescale, (arrival - p).GetSeconds() / d.GetSeconds(), ValueOf(p), p.timescale,
                        ValueOf(d), d.timescale);
                mSyncErrorCount = kMissesBeforeActing;
            }
            if (mSyncErrorCount >= kMissesBeforeActing) {
                // Two slots are the least that makes up for a late frame: its own and one more.
                // After an output at 100 lasting 10, a frame of duration 10 arriving at 125 moves
                // the end from 120 to 130, which gives 3 slots, from 110 to 140. On a tenth miss
                // at 117 the loop does not run and 2 slots remain.
                UInt32 slots = 2;
                for (OrbTime end = p + d + duration; end < arrival; end += duration) ++slots;
                if (mSynchronizationMethod == kMethod_LengthenFrames) {
                    // One long output covers the gap, so 3 slots of 10 become a duration of 30.
                    // PlaceWindows then works with 30, which widens the window for the next frame
                    // too.
                    slot.duration = (duration * slots).ConvertScale(duration.timescale);
                    KEL_LOG(sVideoSyncLog, 1,
                            "sync %p: extending sample duration of %lld : %d from %lld : %d to %lld : %d", this,
                            ValueOf(slot.time), slot.time.timescale, ValueOf(duration), duration.timescale,
                            ValueOf(slot.duration), slot.duration.timescale);
                } else {
                    // The frame itself fills the first slot, so 3 slots need 2 copies: the frame
                    // at 110, then copies at 120 and 130.
                    slot.repeats = slots - 1;
                    KEL_LOG(sVideoSyncLog, 1, "sync %p: repeating %lld : %d of duration %lld : %d for %d times", this,
                            ValueOf(slot.time), slot.time.timescale, ValueOf(duration), duration.timescale,
                            slot.repeats);
                }
            }
        } else {
            // Early frames mirror late ones: after an output at 100 lasting 10, an arrival at 103
            // is counted but still placed at 110, while one before 101 is dropped at once.
            // Dropping lets the arrivals catch up with the grid, and the first one back inside the
            // window clears the count.
            ++mSyncErrorCount;
            if (arrival < mGrid.wideWindowStart) {
                KEL_LOG(sVideoSyncLog, 1,
                        "sync %p: observing getting frames too quickly by a lot:  %lld : %d < %lld : %d (%7.4lf), "
                        "prev time / dur: %lld : %d / %lld : %d : dropping this frame",
                        this, ValueOf(arrival), arrival.timescale, ValueOf(mGrid.wideWindowStart),
                        mGrid.wideWindowStart.timescale, (arrival - p).GetSeconds() / d.GetSeconds(), ValueOf(p),
                        p.timescale, ValueOf(d), d.timescale);
                mSyncErrorCount = kMissesBeforeActing;
            }
            if (mSyncErrorCount >= kMissesBeforeActing) return std::nullopt;
        }
    }
    return slot;
}

// This may be called only while mRepeatsLeft is above zero: it dereferences the stored buffer and
// counts down an unsigned number. Each copy starts where the previous output ended and lasts as
// long as the original.
Ref<OrbSampleBuffer> KELUVideoSynchronizer::RepeatPreviousFrame(UInt32& ioFlags) {
    const OrbTime outputTime =
        (mGrid.previousOutputTime + mGrid.previousOutputDuration).ConvertScale(mGrid.previousOutputTime.timescale);
    mOutputTiming.presentationTimeStamp = outputTime;
    KEL_LOG(sVideoSyncLog, 1, "sync %p: repeat   %lld : %d, %lld : %d , %lld : %d", this,
            ValueOf(mOutputTiming.decodeTimeStamp), mOutputTiming.decodeTimeStamp.timescale, ValueOf(outputTime),
            outputTime.timescale, ValueOf(mOutputTiming.duration), mOutputTiming.duration.timescale);

    ++mOutputSequenceNumber;
    Ref<OrbSampleBuffer> copy;
    if (CatchStatus([&] {
            copy = CreateRetimedSampleBuffer(mOutputTiming, *mRepeatBuffer, mRepeatBlockBuffer, mOutputSequenceNumber);
        })) {
        // No copy, and no more: the next frame comes on the next pull, and lands on the grid where the copies
        // made end, covering the rest of the gap itself.
        mRepeatBuffer = nullptr;
        mRepeatBlockBuffer = nullptr;
        mRepeatsLeft = 0;
        return nullptr;
    }
    copy->SetAttachment(kCairnSampleBufferAttachmentKey_RepeatedBufferContents, true, AttachmentMode::ShouldPropagate);
    // Moving the windows with each copy makes the next new frame's slot begin where the last copy
    // ends, with no gap or overlap.
    PlaceWindows(outputTime, mOutputTiming.duration);
    // The last copy lets go of the stored buffers; before that, another pull is asked for. With 2
    // repeats, the first call leaves 1 and sets kPullAgain, and the second leaves 0 and releases
    // them.
    if (--mRepeatsLeft == 0) {
        mRepeatBuffer = nullptr;
        mRepeatBlockBuffer = nullptr;
    } else {
        ioFlags |= kPullAgain;
    }
    return copy;
}

}  // namespace KEL::Unit
