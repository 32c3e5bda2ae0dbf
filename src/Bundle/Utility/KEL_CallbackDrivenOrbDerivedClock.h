#pragma once

// A clock for a source that has none of its own but sees timed events, one a captured frame say. Each event pairs a
// time on the source's own line with the host time at which it held. Between events the clock runs on from the last
// at the rate measured over a window of events, smoothed. It never runs backwards: a forced or detected break makes
// it go on from where it stood, and the rate is measured afresh from 1.
//
// One thread posts events; any thread reads the clock, without waiting for the poster.
//
//     OrbClock* clock = nullptr;
//     CallbackDrivenOrbDerivedClock::Create(nullptr, "my source", this, OrbTime::Make(1, 10), 60, 0, &clock);
//     CallbackDrivenOrbDerivedClock::PostTimingEvent(frameTime, frameHostTime, false, clock);   // for each frame
//     CallbackDrivenOrbDerivedClock::Invalidate(clock);                                          // at clean-up
//     Adopt(clock);

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/Clock.h"

namespace KEL::CallbackDrivenOrbDerivedClock {

// `window` events of at least 1; `smoothing` 0 for an exponential filter, 1 for none, or the size of a moving mean.
// `identity` tells which clocks run together. On success *out is a clock that the caller owns. kErr_Param for a null
// out or a valid time that is not numeric.
Status Create(const void* allocator, const char* debugName, const void* identity, const OrbTime& time, UInt32 window,
              UInt32 smoothing, OrbClock** out);
// kErr_Param for a clock that Create did not make. A time that is not numeric is ignored.
Status PostTimingEvent(const OrbTime& eventTime, UInt64 hostTime, bool forceResync, OrbClock* clock);
// From then on the clock might drift against every other.
Status Invalidate(OrbClock* clock);

}  // namespace KEL::CallbackDrivenOrbDerivedClock
