// Method 3: each frame's times, read on its source's time line, are converted to the destination's.

#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video.h"
#include "Bundle/Units/Synchronizer/Video/KEL_Unit_Synchronizer_Video_Log.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

// A conversion that overflows, or meets a timebase that has not started, gives what it gave.
OrbTime Convert(const OrbTime& time, const OrbTimeline& from, const OrbTimeline& to, bool& overflowed) {
    const OrbTime converted = OrbSyncConvertTime(time, from, to);
    // Written on success and failure alike, so one flag can serve several calls in turn.
    overflowed = !converted.IsNumeric();
    // The converted time may come back in another timescale; this returns it to the one the
    // caller's time had.
    return overflowed ? converted : converted.ConvertScale(time.timescale);
}

}  // namespace

Ref<OrbSampleBuffer> KELUVideoSynchronizer::RecalculateTimestamps(OrbSampleBuffer& input) {
    // A buffer without data is passed through with its own reference. Leaving this early keeps a
    // pending timebase jump for the next buffer that has data.
    if (!input.GetDataBuffer()) return Retain(&input);

    const std::span<const OrbSampleTimingInfo> timings = input.GetSampleTimingInfoArray();
    // Only the front entry is read below, so an empty array is refused as well as a longer one.
    if (timings.size() != 1) {
        KEL_LOG(sVideoSyncLog, 1, "OrbSampleBufferGetSampleTimingInfoArray returned %d entries, we only allow 1",
                static_cast<int>(timings.size()));
        Throw(kCairnErr_BadInputData);
    }
    const OrbSampleTimingInfo& timing = timings.front();
    const OrbTime& dts = timing.decodeTimeStamp;
    const OrbTime& pts = timing.presentationTimeStamp;
    // One numeric time is enough, but the duration is required. Like the check above, this throws
    // before the jump flag is taken.
    if (!timing.duration.IsNumeric() || (!dts.IsNumeric() && !pts.IsNumeric())) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: not enough valid timing information", this);
        Throw(kCairnErr_NoTiming);
    }

    UInt32 hardFlags = input.GetDiscontinuityFlags() & ~kSoftDiscontinuities;
    // The exchange stands first so that the jump is consumed even when the buffer brings hard
    // flags of its own. With the operands swapped, the jump would stay pending and reset the
    // timing again later.
    if (mTimebaseJumped.exchange(false) && !hardFlags) {
        KEL_LOG(sVideoSyncLog, 1, "sync %p: creating discontinuity because the timebase jumped", this);
        hardFlags = kDiscontinuity_TimebaseJumped;
    }
    if (hardFlags) {
        KEL_LOG(sVideoSyncLog, 5, "sync %p: discontinuity 0x%08x, resetting timing", this, hardFlags);
        // The two anchors are only meaningful as a pair, so both go; the next buffer that is timed
        // by the clock sets them anew.
        mFirstClockTime = mFirstMediaTime = kOrbTimeInvalid;
    }

    // These defaults serve every direction but input; both input branches below replace them.
    const OrbTimeline* source = mTimebase.Get();
    const OrbTimeline* destination = mClock.Get();
    OrbTime newDTS = dts;
    OrbTime newPTS = pts;
    const std::optional<UInt64> hostTime = GetAttachedHostTime(input);
    if (mDirection == kDirection_Input && hostTime) {
        source = &OrbClock::GetHostTimeClock();
        destination = mTimebase.Get();
        // The attached host time stands in for the decode time, and the presentation time keeps
        // its distance. With dts 100 and pts 103 at timescale 30, a capture at 2 s gives 60 and
        // 63.
        const OrbTime captured =
            OrbTime::Make(static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(*hostTime)), kHostTimescale);
        if (dts.IsNumeric()) {
            newDTS = captured.ConvertScale(dts.timescale);
            if (pts.IsNumeric()) newPTS = (newDTS + (pts - dts)).ConvertScale(dts.timescale);
        } else {
            newPTS = captured.ConvertScale(pts.timescale);
        }
    } else if (mDirection == kDirection_Input) {
        KEL_LOG(sVideoSyncLog, 5, "sync %p: from clock %p to timebase %p", this, mClock.Get(), mTimebase.Get());
        source = mClock.Get();
        destination = mTimebase.Get();
        // Anchors are taken once and then kept, so later frames follow the spacing of their media
        // times rather than a fresh clock reading each.
        if (!mFirstClockTime.IsValid()) {
            const Status status = CatchStatus([&] { mFirstClockTime = GetClockTimeForBuffer(input, *mClock); });
            if (status != kNoErr) {
                KEL_LOG(sVideoSyncLog, 1, "sync %p: GetClockTimeForBuffer() returned error %d", this, status);
                Throw(status);
            }
            mFirstMediaTime = dts.IsNumeric() ? dts : pts;
            // Brought to the media timescale so that the sums in onClock stay in one scale.
            mFirstClockTime = mFirstClockTime.ConvertScale(mFirstMediaTime.timescale);
        }
        // Places a media time on the clock by its distance from the anchor. With media 300
        // anchored at clock 9000, media 303 becomes 9003.
        const auto onClock = [&](const OrbTime& media) {
            return mFirstClockTime + (media.ConvertScale(mFirstMediaTime.timescale) - mFirstMediaTime);
        };
        if (dts.IsNumeric()) newDTS = onClock(dts);
        if (pts.IsNumeric()) newPTS = onClock(pts);
    } else {
        KEL_LOG(sVideoSyncLog, 5, "sync %p: from timebase %p to clock %p", this, mTimebase.Get(), mClock.Get());
    }

    // A time that is not numeric is never converted and keeps this struct's default.
    OrbSampleTimingInfo output{.duration = timing.duration};
    bool overflowed = false;
    if (newDTS.IsNumeric()) {
        output.decodeTimeStamp = Convert(newDTS, *source, *destination, overflowed);
        if (overflowed) {
            KEL_LOG(sVideoSyncLog, 1,
                    "sync %p: OrbSyncConvertTime() overflowed when converting the decode timestamp!!!", this);
        }
    }
    // Equal times share one conversion, so they leave exactly equal even if the time lines move
    // between two calls.
    if (newPTS.IsNumeric() && newDTS.IsNumeric() && newDTS == newPTS) {
        output.presentationTimeStamp = output.decodeTimeStamp;
    } else if (newPTS.IsNumeric()) {
        output.presentationTimeStamp = Convert(newPTS, *source, *destination, overflowed);
        if (overflowed) {
            KEL_LOG(sVideoSyncLog, 1,
                    "sync %p: OrbSyncConvertTime() overflowed when converting the presentation timestamp!!!", this);
        }
    }
    // The duration is scaled by how fast the destination runs against the source: at 1.001, a
    // duration of 1000 becomes 1001. Without drift it is passed on unchanged.
    const double rate = mClockAndTimebaseMightDrift ? OrbSyncGetRelativeRate(*destination, *source) : 1.0;
    if (mClockAndTimebaseMightDrift) output.duration = timing.duration.MultiplyByFloat64(rate);

    KEL_LOG(sVideoSyncLog, 5, "sync %p: retiming %lld : %d, %lld : %d , %lld : %d", this, ValueOf(dts), dts.timescale,
            ValueOf(pts), pts.timescale, ValueOf(timing.duration), timing.duration.timescale);
    KEL_LOG(sVideoSyncLog, 5, "sync %p:      --> %lld : %d, %lld : %d , %lld : %d", this,
            ValueOf(output.decodeTimeStamp), output.decodeTimeStamp.timescale, ValueOf(output.presentationTimeStamp),
            output.presentationTimeStamp.timescale, ValueOf(output.duration), output.duration.timescale);
    KEL_LOG(sVideoSyncLog, 5, "sync %p: delta:   %lld --> %lld; rate: %lf : %lf", this, ValueOf(pts - dts),
            ValueOf(output.presentationTimeStamp - output.decodeTimeStamp), rate, 1 / rate);

    // The payload is shared: the new buffer receives another reference to the input's data buffer.
    return CreateRetimedSampleBuffer(output, input, Retain(input.GetDataBuffer()), kNoSequenceNumber);
}

}  // namespace KEL::Unit
