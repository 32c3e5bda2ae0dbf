/*
 * Keeps the times of the current input and output and converts between the input's timescale and
 * the session's. TakeInput completes an input's times, EnterInput files its duration under its
 * display time, and TakeEncodedFrame finds it again when the frame comes out.
 * ChooseSessionTimescale has to run before the steps that convert to the session's timescale.
 */
#include "Bundle/Units/Converter/VideoCompressor/SessionTiming.h"

#include <cmath>

namespace KEL::Unit {
namespace {

// Without a frame duration, a key frame every 15 frames: half a second at 29.97.
constexpr UInt32 kDefaultKeyFrameInterval = 15;
constexpr double kKeyFrameSpacingInSeconds = 0.5;

OrbTime InTimescale(const OrbTime& time, SInt32 timescale) {
    return time.timescale != timescale ? time.ConvertScale(timescale) : time;
}

}  // namespace

UInt32 SessionTiming::KeyFrameIntervalFor(const OrbTime& duration) {
    if (!duration.IsValid() || duration.value <= 0) return kDefaultKeyFrameInterval;
    return static_cast<UInt32>(
        std::ceil(double(duration.timescale) / double(duration.value) * kKeyFrameSpacingInSeconds) + 0.1);
}

// Fills in a missing decode or presentation time from the other and puts all three values in the
// decode time's timescale. A rejected input leaves the previous one in place.
void SessionTiming::TakeInput(const OrbSampleTimingInfo& given) {
    Require(given.duration.IsValid() && (given.decodeTimeStamp.IsValid() || given.presentationTimeStamp.IsValid()),
            kCairnErr_NoTiming);
    OrbSampleTimingInfo timing = given;
    if (timing.decodeTimeStamp.IsNumeric()) {
        if (!timing.presentationTimeStamp.IsNumeric()) {
            timing.presentationTimeStamp = timing.decodeTimeStamp;
        } else if (timing.presentationTimeStamp.timescale != timing.decodeTimeStamp.timescale) {
            timing.presentationTimeStamp = timing.presentationTimeStamp.ConvertScale(timing.decodeTimeStamp.timescale);
        }
    } else {
        timing.decodeTimeStamp = timing.presentationTimeStamp;
    }
    timing.duration = InTimescale(timing.duration, timing.decodeTimeStamp.timescale);
    mTimes.input = timing;
}

std::optional<double> SessionTiming::GetFramesPerTick() const {
    const OrbTime& duration = mTimes.input.duration;
    const OrbTime& pts = mTimes.input.presentationTimeStamp;
    if (!duration.IsNumeric() || duration.value == 0 || pts.timescale <= 0) return std::nullopt;
    // With 1001 at 30000 and presentation times at 90000, a frame lasts 3003 ticks, so the result
    // is 1/3003.
    return double(duration.timescale) / (double(pts.timescale) * double(duration.value));
}

SInt32 SessionTiming::ChooseSessionTimescale() {
    mSessionTimescale = static_cast<SInt32>(std::lround(double(mTimes.input.decodeTimeStamp.timescale)));
    return mSessionTimescale;
}

void SessionTiming::StartOutput() {
    mTimes.output = mTimes.input;
    for (OrbTime* time :
         {&mTimes.output.duration, &mTimes.output.presentationTimeStamp, &mTimes.output.decodeTimeStamp}) {
        if (time->IsNumeric()) *time = InTimescale(*time, mSessionTimescale);
    }
}

SInt64 SessionTiming::EnterInput() {
    const OrbTime pts = InTimescale(mTimes.input.presentationTimeStamp, mSessionTimescale);
    mDurationsInSession[pts.value] = InTimescale(mTimes.input.duration, mSessionTimescale);
    return pts.value;
}

SessionTiming::EncodedTiming SessionTiming::TakeEncodedFrame(const ICMEncodedFrame& frame) {
    const UInt32 valid = frame.GetValidTimeFlags();
    Require((valid & (kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DecodeTimeStampIsValid)) != 0,
            kCairnErr_NoTiming);
    EncodedTiming encoded{.timing = {.duration = mTimes.output.duration}, .presentation = frame.GetDecodeTimeStamp()};
    // With only a decode time, the frame keeps the last output's duration, gets no time stamps,
    // and is presented at its decode time.
    if (!(valid & kICMValidTime_DisplayTimeStampIsValid)) return encoded;

    encoded.presentation = frame.GetDisplayTimeStamp();
    // Frames can come out in another order than they went in, hence the search by display time.
    // Erasing the entry keeps the map from growing; without a match the output's duration stands.
    if (const auto entry = mDurationsInSession.find(encoded.presentation); entry != mDurationsInSession.end()) {
        encoded.timing.duration = entry->second;
        mDurationsInSession.erase(entry);
    }
    mTimes.output.presentationTimeStamp = OrbTime::Make(encoded.presentation, mSessionTimescale);
    mTimes.output.decodeTimeStamp = OrbTime::Make(frame.GetDecodeTimeStamp(), mSessionTimescale);
    encoded.timing.presentationTimeStamp = mTimes.output.presentationTimeStamp;
    encoded.timing.decodeTimeStamp = mTimes.output.decodeTimeStamp;
    return encoded;
}

}  // namespace KEL::Unit
