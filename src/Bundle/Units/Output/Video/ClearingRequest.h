#pragma once

// When a clearing of the visual context shows: at the time the host asks for, or else a tenth of a second after the
// last frame sent to decode; scheduled on the QuickTime time base once the presentation runs, in the timescale of that
// last frame. Without a time, before the presentation runs, or when the time has passed, it shows at once.
//
// On the property or pull thread, under the unit's lock.

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/Clock.h"
#include "Platform/Video/DecompressionSession.h"

namespace KEL::Unit::Output::Video {

struct ClearingRequest {
    OrbTime asked = kOrbTimeInvalid;  // not numeric: after the last frame sent to decode
    OrbTime lastQueuedPTS = kOrbTimeInvalid;
    // The coordinated output timebase, none until the presentation runs; and the time base that follows it.
    const OrbTimebase* runningTimebase = nullptr;
    TimeBase* base = nullptr;

    // The frame time of the empty frame; none to show it at once.
    std::optional<ICMFrameTimeRecord> Schedule() const;
};

}  // namespace KEL::Unit::Output::Video
