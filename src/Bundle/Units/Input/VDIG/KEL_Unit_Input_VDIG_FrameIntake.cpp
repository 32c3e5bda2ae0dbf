// What happens to each frame that the grabber delivers, on the idle thread inside SGIdle.
//
// The frame is placed against the channel's time base and the host clock, feeds one timing event to the unit's
// clock, and is copied; the frame held before it then goes out, timed at the distance between the two frames' times,
// and the new one is held. Presentation times are at timescale 30000 on the host clock: the clock's base time plus
// the frame's time. Times in the channel's timescale are 32-bit, as the grabber gives them; their products are not.

#include <cmath>

#include "Bundle/Units/Input/VDIG/KEL_Unit_Input_VDIG.h"
#include "Bundle/Units/Input/VDIG/VDIGLog.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/KEL_CallbackDrivenOrbDerivedClock.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kMeasureIgnoredFrames = 10;
constexpr SInt32 kMeasuredFrames = 100;
constexpr UInt32 kOverrunFrames = 100;
constexpr double kFutureMargin = 0.1;  // seconds beyond the time base's present
constexpr UInt32 kLostFlags = kDiscontinuity_DataLost | kDiscontinuity_InputDropped;

// Counts emissions while a throwing cadence is set, across every instance.
std::atomic<UInt32> sThrowCounter = 0;

}  // namespace

Status _SGVideoDataProc(SGChannel* channel, const std::byte* data, SInt32 length, SInt32*, SInt32, SInt32 time, SInt16,
                        void* refCon) {
    static_cast<KELUVDIGInput*>(refCon)->_SGVideoDataProcHandler(channel, data, length, time);
    return kNoErr;
}

void KELUVDIGInput::_SGVideoDataProcHandler(SGChannel* channel, const std::byte* data, SInt32 length, SInt32 time) {
    bool queued = false;
    {
        const std::lock_guard lock(mIntakeMutex);
        try {
            queued = TakeFrame(channel, data, length, time);
        } catch (...) {
            // The arriving frame is lost; the held one goes out with the next, marked.
            mPendingDiscontinuityFlags = kLostFlags;
        }
    }
    if (queued) RequestRender();
}

bool KELUVDIGInput::TakeFrame(SGChannel* channel, const std::byte* data, SInt32 length, SInt32 time) {
    FrameIntake& intake = mIntake;
    const SInt32 frameTime = time + intake.timeOffset;
    if (channel != mChannel.Get()) {
        KEL_LOG(sVDIGLog, 1, "invalid channel passed:  %p != %p", static_cast<void*>(channel),
                static_cast<void*>(mChannel.Get()));
        return false;
    }
    if (intake.heldFrame && frameTime == intake.heldFrameTime) {
        KEL_LOG(sVDIGLog, 1, "VDIG time has not advanced... its stuck at %d", frameTime);
        return false;
    }

    if (!mFormatDescription) _UpdateFormatDescription();
    if (intake.channelTimeScale == 0) intake.channelTimeScale = mChannel->GetChannelTimeScale();
    Require(intake.channelTimeScale > 0, kCairnErr_NoTiming);
    if (!intake.channelTimeBase) {
        intake.channelTimeBase = mChannel->GetChannelTimeBase();
        if (!intake.channelTimeBase) intake.channelTimeBase = &mGrabber->GetTimeBase();
    }

    // Both clocks, sampled around two readings of the time base.
    const auto timeBaseTime = [&] {
        const SInt64 value = intake.channelTimeBase->GetTime().ConvertScale(kTimeScale, Rounding::TowardZero).value;
        return static_cast<SInt32>(value) + intake.timeBaseOffset;
    };
    const UInt64 h1 = GetHostTime();
    mLastFrameHostTime = h1;
    const SInt32 b1 = timeBaseTime();
    const SInt32 b2 = timeBaseTime();
    const UInt64 h2 = GetHostTime();
    SInt32 present = b1 + (b2 - b1) / 2;
    const UInt64 hostTime = h1 + (h2 - h1) / 2;
    OrbTime eventTime = OrbTime::Make(present, kTimeScale);

    const double toTimeScale = double(kTimeScale) / intake.channelTimeScale;
    const auto frameTime30000 = static_cast<SInt32>(frameTime * toTimeScale);
    bool forceResync = false;
    if (present > frameTime30000) {
        MeasureLatency(frameTime30000, present - frameTime30000, frameTime);
    } else {
        // The frame claims a time at or after the present: the time base is behind, and goes a little beyond.
        const auto advance =
            static_cast<SInt32>(((frameTime30000 - present) / double(kTimeScale) + kFutureMargin) * kTimeScale);
        KEL_LOG(sVDIGLog, 1,
                "back to the future:  the \"time\" parameter is %d (%d), but the timebase time is %d, delta %d",
                frameTime, frameTime30000, present, frameTime30000 - present);
        KEL_LOG(sVDIGLog, 1, "setting timebase time offset from %d to %d, and resyncing clock", intake.timeBaseOffset,
                intake.timeBaseOffset + advance);
        present += advance;
        eventTime = OrbTime::Make(present, kTimeScale);
        intake.timeBaseOffset += advance;
        intake.overrunDuration = 0;
        intake.overrunCount = 0;
        intake.latencyFrames = 0;
        intake.averageLatency = 0;
        forceResync = true;
    }
    CallbackDrivenOrbDerivedClock::PostTimingEvent(eventTime, hostTime, forceResync, mClock.Get());

    Ref<OrbBlockBuffer> copy = OrbBlockBuffer::CreateWithCopy(ByteSpan(data, static_cast<std::size_t>(length)));
    bool queued = false;
    if (intake.heldFrame) {
        const Ref<OrbSampleBuffer> buffer = MakeHeldFrameBuffer(frameTime, present, hostTime);
        queued = HandOver(buffer);
        if (!queued) return false;  // dropped: the held frame stays, and covers the gap when it goes
    }
    HoldFrame(std::move(copy), frameTime, eventTime, hostTime);
    return queued;
}

void KELUVDIGInput::MeasureLatency(SInt32, SInt32 latency, SInt32 arrivingTime) {
    FrameIntake& intake = mIntake;
    if (intake.latencyFrames < kMeasureIgnoredFrames) {
        ++intake.latencyFrames;
    } else if (intake.latencyFrames < kMeasureIgnoredFrames + kMeasuredFrames) {
        ++intake.latencyFrames;
        intake.averageLatency += latency;
        if (intake.latencyFrames == kMeasureIgnoredFrames + kMeasuredFrames) {
            intake.averageLatency /= kMeasuredFrames;
            KEL_LOG(sVDIGLog, 1, "average latency %d", intake.averageLatency);
        }
    } else if (intake.heldFrame) {
        const double toTimeScale = double(kTimeScale) / intake.channelTimeScale;
        const auto heldDuration = static_cast<SInt32>((arrivingTime - intake.heldFrameTime) * toTimeScale);
        if (latency > heldDuration + intake.averageLatency) {
            intake.overrunDuration = intake.overrunCount == 0 ? heldDuration : intake.overrunDuration + heldDuration;
            if (++intake.overrunCount == kOverrunFrames) {
                intake.overrunDuration /= static_cast<SInt32>(kOverrunFrames);
                const SInt32 oldOffset = intake.timeOffset;
                const SInt32 half = intake.overrunDuration / 2;
                intake.timeOffset += static_cast<SInt32>(half * (intake.channelTimeScale / double(kTimeScale)));
                KEL_LOG(sVDIGLog, 1, "increasing the time offset %d by 1/2 average duration during overrun %d to %d",
                        oldOffset, half, intake.timeOffset);
                intake.overrunCount = 0;
            }
        } else {
            intake.overrunCount = 0;
        }
    }
}

Ref<OrbSampleBuffer> KELUVDIGInput::MakeHeldFrameBuffer(SInt32 arrivingTime, SInt32 present, UInt64 hostTime) {
    FrameIntake& intake = mIntake;
    const SInt32 timescale = intake.channelTimeScale;
    const auto inTimeScale = [&](SInt64 value) {
        const OrbTime time = OrbTime::Make(value, timescale);
        return timescale == kTimeScale ? time : time.ConvertScale(kTimeScale, Rounding::HalfAwayFromZero);
    };

    mSavedTiming = mCurrentTiming;
    mSavedSequenceNumber = mSequenceNumber;
    if (!mCurrentTiming.presentationTimeStamp.IsValid()) {
        mBaseTime = OrbSyncConvertTime(OrbTime::Make(0, kTimeScale), *mClock, *mHostTimeClock);
        if (mBaseTime.timescale != kTimeScale)
            mBaseTime = mBaseTime.ConvertScale(kTimeScale, Rounding::HalfAwayFromZero);
    }
    mCurrentTiming = {.duration = inTimeScale(SInt64{arrivingTime} - intake.heldFrameTime),
                      .presentationTimeStamp = mBaseTime + inTimeScale(intake.heldFrameTime),
                      .decodeTimeStamp = kOrbTimeInvalid};
    mSequenceNumber = mSequenceNumber == kNoSequenceNumber ? 0 : mSequenceNumber + 1;

    const std::size_t size = intake.heldFrame->GetDataLength();
    Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = intake.heldFrame,
                                                           .format = mFormatDescription,
                                                           .numSamples = 1,
                                                           .timing = One(mCurrentTiming),
                                                           .sizes = One(size),
                                                           .sequenceNumber = mSequenceNumber,
                                                           .discontinuityFlags = mPendingDiscontinuityFlags});
    if (mSleepWakeMonitor.SleepWakeCycleInProgress()) {
        intake.overrunDuration = 0;
        intake.overrunCount = 0;
        intake.latencyFrames = 0;
        intake.averageLatency = 0;
        buffer->SetDiscontinuityFlags(buffer->GetDiscontinuityFlags() | kDiscontinuity_SleepWake);
    }

    // The host time at which the arriving frame's time was current.
    const double rate = OrbSyncGetRelativeRate(*mHostTimeClock, *mClock);
    const SInt64 arriving30000 = inTimeScale(arrivingTime).value;
    const SInt64 lag = SInt64{present} - arriving30000;
    const auto scaledLag = static_cast<SInt64>(double(lag) * rate);
    const SInt64 lagNanoseconds = OrbTime::Make(scaledLag, kTimeScale)
                                      .ConvertScale(SInt32(kNanosecondsPerSecond), Rounding::HalfAwayFromZero)
                                      .value;
    const SInt64 lagTicks = lagNanoseconds >= 0 ? SInt64(CAHostTimeBase::ConvertFromNanos(UInt64(lagNanoseconds)))
                                                : -SInt64(CAHostTimeBase::ConvertFromNanos(UInt64(-lagNanoseconds)));
    AttachHostTime(*buffer, UInt64(SInt64(hostTime) - lagTicks));
    ReportTiming(hostTime, arriving30000, present, lag, rate, lagTicks);
    return buffer;
}

bool KELUVDIGInput::HandOver(const Ref<OrbSampleBuffer>& buffer) {
    const bool thrown = mThrowingCadence != 0 && ++sThrowCounter % static_cast<UInt32>(mThrowingCadence) == 0;
    if (thrown) {
        KEL_LOG(sVDIGLog, 3, "intentionally dropping a frame");
    } else if (mOutputQueue->Enqueue(buffer)) {
        mPendingDiscontinuityFlags = 0;
        TraceEmission(*buffer);
        return true;
    } else {
        KEL_LOG(sVDIGLog, 3, "%s",
                mThrowingCadence != 0 ? "intentionally dropping a frame" : "OrbBufferQueueEnqueue is full");
    }
    // The next emission carries the held frame again, over the gap, under the number this one would have had.
    mPendingDiscontinuityFlags |= kDiscontinuity_Soft;
    mCurrentTiming = mSavedTiming;
    mSequenceNumber = mSavedSequenceNumber;
    return false;
}

void KELUVDIGInput::HoldFrame(Ref<OrbBlockBuffer> frame, SInt32 arrivingTime, const OrbTime& eventTime,
                              UInt64 hostTime) {
    FrameIntake& intake = mIntake;
    if (!intake.heldFrame && intake.firstTimeBaseTime == 0) {
        intake.firstTimeBaseTime = static_cast<SInt32>(
            intake.channelTimeScale == kTimeScale
                ? eventTime.value
                : eventTime.ConvertScale(intake.channelTimeScale, Rounding::HalfAwayFromZero).value);
    }
    if (!intake.heldFrame && arrivingTime < intake.firstTimeBaseTime) {
        KEL_LOG(sVDIGLog, 1, "tossing frame because its time %d < %d (first timebase time)", arrivingTime,
                intake.firstTimeBaseTime);
        return;
    }
    intake.heldFrame = std::move(frame);
    intake.heldFrameTime = arrivingTime;
    intake.heldFrameHostTime = hostTime;
}

void KELUVDIGInput::ReportTiming(UInt64 hostTime, SInt64 frameTime, SInt32 timeBaseTime, SInt64 lag, double rate,
                                 SInt64 ticks) {
    if (hostTime < mNextReportTime) return;
    mNextReportTime += kReportInterval;
    KEL_LOG(sVDIGLog, 2,
            "%lld: frame time %lld : %d, time base time %d : %d, delta %lld, rate %8.5lf, host time adjustment %lld : "
            "%d",
            static_cast<long long>((hostTime - mStartTime) / kNanosecondsPerSecond), static_cast<long long>(frameTime),
            kTimeScale, timeBaseTime, kTimeScale, static_cast<long long>(lag), rate, static_cast<long long>(ticks),
            static_cast<int>(kNanosecondsPerSecond));
}

void KELUVDIGInput::TraceEmission(const OrbSampleBuffer& buffer) {
    if (!sVDIGLog.IsOn(3)) return;
    const OrbSampleTimingInfo timing = buffer.GetSampleTimingInfo(0);
    const UInt64 hostTime = GetAttachedHostTime(buffer).value_or(0);
    const SInt64 delta = timing.presentationTimeStamp.value - mSavedTiming.presentationTimeStamp.value;
    DebugPrint(stderr, sVDIGLog, 3, "%p\t%p\t%d\t%llu\t%lld/%d\t%lld/%d\t%lld/%d\t%llu\t0x%x\t%lld\t%lld\n",
               static_cast<const void*>(this), static_cast<const void*>(&buffer), RetainCountOf(&buffer),
               static_cast<unsigned long long>(buffer.GetSequenceNumber()),
               static_cast<long long>(timing.presentationTimeStamp.value), timing.presentationTimeStamp.timescale,
               static_cast<long long>(timing.decodeTimeStamp.value), timing.decodeTimeStamp.timescale,
               static_cast<long long>(timing.duration.value), timing.duration.timescale,
               static_cast<unsigned long long>(hostTime / kNanosecondsPerMillisecond), buffer.GetDiscontinuityFlags(),
               static_cast<long long>(delta),
               static_cast<long long>((SInt64(GetHostTime()) - SInt64(mIntake.heldFrameHostTime)) /
                                      SInt64(kNanosecondsPerMillisecond)));
}

}  // namespace KEL::Unit
