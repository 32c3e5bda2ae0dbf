#pragma once

// When the video output's tracking log prints its next line: every interval of host time from Start on, none when the
// interval is 0. A line is due at most once per call, so a late one does not bring a burst.
//
// On the host's thread at Start, then on the pull thread under the unit's lock.

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Output::Video {

class TrackingPrintSchedule {
public:
    explicit TrackingPrintSchedule(SInt32 intervalMicroseconds = 0) : mInterval(intervalMicroseconds) {}

    void Start(UInt64 nowNanoseconds) { mNext = mInterval != 0 ? nowNanoseconds + IntervalNanoseconds() : 0; }
    bool IsOn() const { return mNext != 0; }
    // True when a line is due at `now`; the next is then one interval after this one's time.
    bool TakeDue(UInt64 nowNanoseconds) {
        if (nowNanoseconds < mNext) return false;
        mNext += IntervalNanoseconds();
        return true;
    }

private:
    static constexpr UInt64 kNanosecondsPerMicrosecond = 1000;

    UInt64 IntervalNanoseconds() const { return UInt64(mInterval) * kNanosecondsPerMicrosecond; }

    SInt32 mInterval;  // microseconds
    UInt64 mNext = 0;  // host nanoseconds; 0 for no tracking
};

}  // namespace KEL::Unit::Output::Video
