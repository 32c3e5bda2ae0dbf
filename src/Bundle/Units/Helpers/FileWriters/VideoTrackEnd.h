#pragma once

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Helpers {

// Where the shown frames of a video track begin and end, media units, and how long its newest frame must last for the
// media's display to reach that end: a last frame that stands for dropped ones keeps their time, also when decode
// times lag behind display times, and an encoder's last B frame, shown closer to its decode time than the first
// frame, still reaches the end. Used on the writing thread only.
//
//     end.ShownBefore(pts, duration);       for the frame before the newest, once its duration is known
//     end.Add(pts, shownEnd); end.Reach(...);   for the newest frame
//     end.ShownSpan();                      when the track is built
class VideoTrackEnd {
public:
    // A frame before the newest is shown from `pts` for `duration`.
    void ShownBefore(SInt64 pts, SInt64 duration);
    // The newest frame is shown from `pts` until `shownEnd`.
    void Add(SInt64 pts, SInt64 shownEnd);
    // How long the newest frame, shown at `pts` and decoded at `dts`, lasts for the display to reach the latest end.
    // `firstOffset` is the first frame's display time less its decode time; `nominal` the nominal frame duration.
    SInt64 Reach(SInt64 pts, SInt64 dts, SInt64 firstOffset, SInt32 nominal) const;
    // From the earliest start to the latest end; 0 before a frame is shown.
    SInt64 ShownSpan() const { return mLatestEnd > mEarliestStart ? mLatestEnd - mEarliestStart : 0; }

private:
    SInt64 mEarliestStart = INT64_MAX;
    SInt64 mLatestEnd = INT64_MIN;
    SInt64 mLatestShownEndBefore = INT64_MIN;  // of the frames before the newest, as their durations show them
};

}  // namespace KEL::Unit::Helpers
