#pragma once

// Follows from each buffer's discontinuity flags whether a coordinated video output's input is in trick play, and
// tells when the decoder must start again: at a hard discontinuity, and on the way into or out of trick play. In trick
// play the frames are shown as they come.
//
// On the pull thread, under the unit's lock.

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Output::Video {

enum class PlayMode { Normal, TrickPlay };

class PlayModeTracker {
public:
    enum class Verdict {
        Gap,  // a hard discontinuity without data: it only marks the gap, and goes no further
        KeepDecoder,
        ResetDecoder,
    };

    // `buffer` is for the log only.
    Verdict Follow(UInt32 discontinuityFlags, bool hasData, const void* buffer);

    PlayMode GetMode() const { return mMode; }
    bool IsTrickPlay() const { return mMode == PlayMode::TrickPlay; }

private:
    PlayMode mMode = PlayMode::Normal;
};

}  // namespace KEL::Unit::Output::Video
