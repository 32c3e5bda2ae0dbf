#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit::Output::Video {

// A frame's single timing entry, with a missing decode or display time taken from the other and all three in the
// decode time's timescale (rounded half away from zero).
struct NormalisedTiming {
    OrbTime duration;
    OrbTime presentation;
    OrbTime decode;

    static NormalisedTiming From(const OrbSampleTimingInfo& timing);
};

}  // namespace KEL::Unit::Output::Video
