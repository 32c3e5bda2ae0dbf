#include "Bundle/Units/Helpers/FileWriters/VideoTrackEnd.h"

#include <algorithm>

namespace KEL::Unit::Helpers {

void VideoTrackEnd::ShownBefore(SInt64 pts, SInt64 duration) {
    mLatestShownEndBefore = std::max(mLatestShownEndBefore, pts + duration);
}

void VideoTrackEnd::Add(SInt64 pts, SInt64 shownEnd) {
    mEarliestStart = std::min(mEarliestStart, pts);
    mLatestEnd = std::max(mLatestEnd, shownEnd);
}

SInt64 VideoTrackEnd::Reach(SInt64 pts, SInt64 dts, SInt64 firstOffset, SInt32 nominal) const {
    const SInt64 decodeReach = mLatestEnd - firstOffset - dts;
    // Durations that alternate by a tick, as 59.94 frames a second at 90 kHz do, miss the end by that tick.
    const bool shownUntilTheEnd = mLatestShownEndBefore + nominal / 2 >= mLatestEnd;
    return shownUntilTheEnd ? decodeReach : std::max(decodeReach, mLatestEnd - pts);
}

}  // namespace KEL::Unit::Helpers
