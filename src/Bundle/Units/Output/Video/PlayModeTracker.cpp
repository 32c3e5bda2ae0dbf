/*
 * Compares each buffer's flags with the mode left by the buffers before it, and changes the mode
 * only together with a ResetDecoder verdict.
 */
#include "Bundle/Units/Output/Video/PlayModeTracker.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

}  // namespace

PlayModeTracker::Verdict PlayModeTracker::Follow(UInt32 flags, bool hasData, const void* buffer) {
    if (!IsHardDiscontinuity(flags)) {
        // Trick play lasts only while hard discontinuities keep coming: the first buffer without
        // one ends it, with data or without.
        if (!IsTrickPlay()) return Verdict::KeepDecoder;
        mMode = PlayMode::Normal;
        return Verdict::ResetDecoder;
    }
    // Leaves the mode alone, so the next buffer is still judged against the mode from before the
    // gap.
    if (!hasData) return Verdict::Gap;
    if (flags & kDiscontinuity_TrickPlay) {
        if (IsTrickPlay()) return Verdict::KeepDecoder;
        KEL_LOG(sLog, 1, "buffer %p going into trick-play mode", buffer);
        mMode = PlayMode::TrickPlay;
        return Verdict::ResetDecoder;
    }
    if (IsTrickPlay()) {
        KEL_LOG(sLog, 1, "buffer %p has discontinuity flags 0x%08x, coming out of trick-play mode", buffer,
                static_cast<unsigned>(flags));
        mMode = PlayMode::Normal;
    } else {
        KEL_LOG(sLog, 1, "buffer %p has discontinuity flags 0x%08x", buffer, static_cast<unsigned>(flags));
    }
    return Verdict::ResetDecoder;
}

}  // namespace KEL::Unit::Output::Video
