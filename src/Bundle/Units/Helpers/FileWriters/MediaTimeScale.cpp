/*
 * Chooses the media time scale and frame duration from a track's first sample and converts later
 * times to suit. Outside the legacy mode, stream times pass through unchanged; in it, samples are
 * laid on a grid of whole frames. The object's only state is the mode, so callers keep the chosen
 * scale, duration and decode run and pass them back in.
 */
#include "Bundle/Units/Helpers/FileWriters/MediaTimeScale.h"

#include <cmath>

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

// The legacy grid: units a frame, and the time scale of film rate.
constexpr SInt32 kLegacyUnitsPerFrame = 100;
constexpr SInt32 kLegacyUnitsPerFilmFrame = 125;
constexpr SInt32 kLegacyFilmTimeScale = 2997;

// The tolerance takes in both 24000/1001 and a rounded 23.98, but not 24.
bool Is23976(double rate) {
    return std::abs(rate - 23.976) < 0.01;
}

}  // namespace

MediaTimeScale::Choice MediaTimeScale::ChooseFromFirstSample(const OrbSampleTimingInfo& timing) const {
    const double rate = FrameRate(timing);
    Choice choice;
    if (mMode == VideoTimeScaleMode::NLELegacy) {
        // At 29.97 this gives 2997 and at 25 it gives 2500. Film rate takes 125 units a frame
        // because 2997 / 125 is exactly 23.976.
        choice.timeScale =
            Is23976(rate) ? kLegacyFilmTimeScale : static_cast<SInt32>(std::lround(rate * kLegacyUnitsPerFrame));
    } else {
        choice.timeScale = timing.presentationTimeStamp.timescale;
    }
    choice.sampleDuration = getSampleDuration(timing, choice.timeScale);
    return choice;
}

SInt32 MediaTimeScale::getSampleDuration(const OrbSampleTimingInfo& timing, SInt32 timeScale) const {
    const double rate = FrameRate(timing);
    if (mMode == VideoTimeScaleMode::NLELegacy) return Is23976(rate) ? kLegacyUnitsPerFilmFrame : kLegacyUnitsPerFrame;
    // For example, a scale of 30000 at 30000/1001 frames a second gives 1001.
    return static_cast<SInt32>(std::lround(timeScale / rate));
}

SInt64 MediaTimeScale::ToMediaDecodeTime(const OrbTime& dts, SInt32 timeScale) const {
    if (mMode != VideoTimeScaleMode::NLELegacy) return dts.value;
    return static_cast<SInt64>(std::llround(static_cast<double>(dts.value) * timeScale / dts.timescale));
}

DecodeRun MediaTimeScale::StartRun(const OrbTime& dts, SInt64 index, SInt32 timeScale) const {
    const SInt64 first = ToMediaDecodeTime(dts, timeScale);
    return {.firstSampleIndex = index, .firstDecodeTime = first, .lastDecodeTime = first};
}

void MediaTimeScale::adjustPTSAndDTS(OrbSampleTimingInfo& timing, SInt64 index, SInt64 firstDecodeTime,
                                     SInt64 firstIndex, SInt32 sampleDuration) const {
    if (mMode != VideoTimeScaleMode::NLELegacy) return;
    const SInt64 n = index - firstIndex;
    // The display offset must be measured before either stamp is overwritten. A frame shown
    // 2002/30000 s after its decode time at 29.97 gives -2 frames, which becomes 200 units later
    // on the grid.
    const double frames = static_cast<double>(timing.decodeTimeStamp.value - timing.presentationTimeStamp.value) *
                          FrameRate(timing) / timing.decodeTimeStamp.timescale;
    // Rounds to the nearest whole frame, halves away from zero, so early and late offsets are
    // treated alike.
    const auto offsetFrames = static_cast<SInt64>(std::copysign(std::floor(std::abs(frames) + 0.5), frames));
    timing.decodeTimeStamp.value = firstDecodeTime + n * sampleDuration;
    timing.presentationTimeStamp.value = timing.decodeTimeStamp.value - offsetFrames * sampleDuration;
}

SInt32 MediaTimeScale::touchupVideoMediaTimeValue(SInt32 time, SInt32 sampleDuration) const {
    const SInt32 d = sampleDuration;
    if (mMode != VideoTimeScaleMode::NLELegacy || d == 0) return time;
    // With frames of 100 units, 149 becomes 100 and 150 becomes 200.
    const SInt32 conformed = d * ((time + d / 2) / d);
    KEL_LOG(sLog, 1, "media time conformed for video to %d (video sample duration = %d)", conformed, d);
    return conformed;
}

}  // namespace KEL::Unit::Helpers
