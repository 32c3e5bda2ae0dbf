#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit::Helpers {

// Frames a second, from a sample's duration.
inline double FrameRate(const OrbSampleTimingInfo& timing) {
    return static_cast<double>(timing.duration.timescale) / static_cast<double>(timing.duration.value);
}

// How video and timecode media times are chosen.
enum class VideoTimeScaleMode {
    Stream,     // the stream's own time scale and times
    NLELegacy,  // a regular grid of 100 units a frame (125 at 23.976)
};

// Where a run of decode times began, and its latest decode time, in media units. A run restarts where decode times go
// back.
struct DecodeRun {
    SInt64 firstSampleIndex = -1;
    SInt64 firstDecodeTime = -1;
    SInt64 lastDecodeTime = -1;
};

// Turns the times of a track's samples into media times, for video and timecode alike. It holds only the mode, so one
// serves every track of a writer.
class MediaTimeScale {
public:
    struct Choice {
        SInt32 timeScale = 0;
        SInt32 sampleDuration = 0;  // the nominal one, media units
    };

    explicit MediaTimeScale(VideoTimeScaleMode mode) : mMode(mode) {}

    VideoTimeScaleMode Mode() const { return mMode; }
    // The media time scale and nominal sample duration, from a track's first sample.
    Choice ChooseFromFirstSample(const OrbSampleTimingInfo& timing) const;
    SInt32 getSampleDuration(const OrbSampleTimingInfo& timing, SInt32 timeScale) const;
    SInt64 ToMediaDecodeTime(const OrbTime& dts, SInt32 timeScale) const;
    // A run that starts at this sample.
    DecodeRun StartRun(const OrbTime& dts, SInt64 index, SInt32 timeScale) const;
    // In the legacy mode, puts the sample on the grid of the run: its decode time from its index, its display time
    // the same whole number of frames from it as before.
    void adjustPTSAndDTS(OrbSampleTimingInfo& timing, SInt64 index, SInt64 firstDecodeTime, SInt64 firstIndex,
                         SInt32 sampleDuration) const;
    // In the legacy mode, the nearest whole number of video frames of `sampleDuration`; otherwise `time`.
    SInt32 touchupVideoMediaTimeValue(SInt32 time, SInt32 sampleDuration) const;

private:
    VideoTimeScaleMode mMode;
};

}  // namespace KEL::Unit::Helpers
