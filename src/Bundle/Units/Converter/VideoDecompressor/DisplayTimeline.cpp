#include "Bundle/Units/Converter/VideoDecompressor/DisplayTimeline.h"

#include <algorithm>

#include "Bundle/KELUPublic/KELUBase.h"
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"

namespace KEL::Unit {

void DisplayTimeline::Restart(bool intraOnlySession) {
    mDecoder = {.intraOnlySession = intraOnlySession};
}

void DisplayTimeline::Rewind() {
    mDecoder.frameNumber = 0;
    mDecoder.phase = Phase::kWaiting;
}

void DisplayTimeline::Cleanup() {
    mDisplayList.clear();
    mHostTimeFIFO.clear();
}

OrbSampleTimingInfo DisplayTimeline::ToOutputTimescale(OrbSampleTimingInfo timing) {
    const SInt32 timescale = mDecoder.timescale;
    if (timescale <= 0) {
        mDecoder.timescale = timing.decodeTimeStamp.timescale;
    } else if (timing.decodeTimeStamp.timescale != timescale) {
        timing.decodeTimeStamp = timing.decodeTimeStamp.ConvertScale(timescale);
    }
    if (timing.presentationTimeStamp.timescale != mDecoder.timescale)
        timing.presentationTimeStamp = timing.presentationTimeStamp.ConvertScale(mDecoder.timescale);
    if (timing.duration.timescale != mDecoder.timescale)
        timing.duration = timing.duration.ConvertScale(mDecoder.timescale);
    return timing;
}

void DisplayTimeline::Wait(const OrbSampleTimingInfo& timing, UInt32 imposedLatency) {
    const SInt64 pts = timing.presentationTimeStamp.value;
    const SInt64 dts = timing.decodeTimeStamp.value;
    const UInt32 submitted = mDecoder.framesSubmitted;
    if (!mDecoder.referenceTime.IsValid()) {
        mDecoder.referenceTime = timing.presentationTimeStamp;
        if (!mDecoder.intraOnlySession || dts != pts) {
            KEL_LOG(sDecompressorLog, 1, "using display list (DTS = %lld : %d, PTS = %lld : %d, i-frame-only = %c)",
                    static_cast<long long>(dts), mDecoder.timescale, static_cast<long long>(pts), mDecoder.timescale,
                    TF(mDecoder.intraOnlySession));
        } else if (submitted > imposedLatency) {
            mDecoder.phase = Phase::kReleasingOwn;
            KEL_LOG(sDecompressorLog, 1, "can now set decode time");
        } else {
            KEL_LOG(sDecompressorLog, 1, "skipping setting decode time (%d of %d)", submitted, imposedLatency);
        }
        return;
    }
    if (timing.presentationTimeStamp < mDecoder.referenceTime) mDecoder.referenceTime = timing.presentationTimeStamp;
    if (timing.decodeTimeStamp >= mDecoder.referenceTime) {
        if (submitted > imposedLatency) {
            mDecoder.phase = Phase::kReleasingQueued;
            KEL_LOG(sDecompressorLog, 1, "can now set decode time");
        } else {
            KEL_LOG(sDecompressorLog, 1, "skipping setting decode time (%d of %d)", submitted, imposedLatency);
        }
    }
}

// An equal value goes before its twin, so that twins leave in submission order.
void DisplayTimeline::Queue(const CairnNonSchedDisplayTimeInfo& display, const CairnHosttimeInfo& hostTime) {
    const auto place =
        std::find_if(mDisplayList.begin(), mDisplayList.end(),
                     [&](const CairnNonSchedDisplayTimeInfo& entry) { return entry.value <= display.value; });
    mDisplayList.insert(place, display);
    mHostTimeFIFO.push_back(hostTime);
}

std::optional<SInt64> DisplayTimeline::Submitted(const OrbSampleTimingInfo& timing,
                                                 const CairnNonSchedDisplayTimeInfo& display,
                                                 const CairnHosttimeInfo& hostTime, UInt32 imposedLatency) {
    ++mDecoder.framesSubmitted;
    if (mDecoder.phase == Phase::kWaiting) Wait(timing, imposedLatency);
    switch (mDecoder.phase) {
    case Phase::kWaiting: Queue(display, hostTime); return std::nullopt;
    case Phase::kReleasingQueued:
        Queue(display, hostTime);
        mReleased = {mDisplayList.back(), mHostTimeFIFO.front()};
        mDisplayList.pop_back();
        mHostTimeFIFO.pop_front();
        break;
    case Phase::kReleasingOwn: mReleased = {display, hostTime}; break;
    }
    return mReleased.display.value;
}

std::optional<SInt64> DisplayTimeline::ReleaseQueued() {
    if (mDisplayList.empty()) return std::nullopt;
    mReleased.display = mDisplayList.back();
    mDisplayList.pop_back();
    if (!mHostTimeFIFO.empty()) {
        mReleased.hostTime = mHostTimeFIFO.front();
        mHostTimeFIFO.pop_front();
    }
    return mReleased.display.value;
}

}  // namespace KEL::Unit
