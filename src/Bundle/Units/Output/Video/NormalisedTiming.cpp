/*
 * Brings a frame's times into one timescale by filling the gap between the two stamps first and
 * converting afterwards; if both stamps are invalid, they stay so and the duration is left as it
 * came.
 */
#include "Bundle/Units/Output/Video/NormalisedTiming.h"

namespace KEL::Unit::Output::Video {

NormalisedTiming NormalisedTiming::From(const OrbSampleTimingInfo& timing) {
    NormalisedTiming times{timing.duration, timing.presentationTimeStamp, timing.decodeTimeStamp};
    if (!times.decode.IsValid()) {
        times.decode = times.presentation;
    } else if (!times.presentation.IsValid()) {
        times.presentation = times.decode;
    } else if (times.presentation.timescale != times.decode.timescale) {
        times.presentation = times.presentation.ConvertScale(times.decode.timescale, Rounding::HalfAwayFromZero);
    }
    if (times.duration.IsNumeric() && times.decode.IsNumeric()) {
        // For example, 1001/30000 in timescale 600 is 20.02, which becomes 20.
        times.duration = times.duration.ConvertScale(times.decode.timescale, Rounding::HalfAwayFromZero);
    }
    return times;
}

}  // namespace KEL::Unit::Output::Video
