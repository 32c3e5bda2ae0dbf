#pragma once

#include <vector>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit {

// Measures how media times drift against a timebase: the mean difference over a sliding window, less the mean of the
// first full window. All times are nanoseconds.
class TimingTracker {
public:
    // With a window of 0 it measures nothing.
    explicit TimingTracker(UInt32 windowSize);

    // Discards the window and the reference.
    void Reset();
    // The drift; 0 until the first window is full.
    SInt64 ProcessNewTimes(SInt64 timebaseNanos, SInt64 mediaNanos);

private:
    SInt64 GetMean() const;
    void PrintWhenDue(SInt64 drift, SInt64 timebaseNanos, SInt64 mediaNanos);

    SInt32 mSerialNumber;
    UInt64 mPrintInterval;        // 0 for never
    std::vector<SInt64> mWindow;  // a ring of differences
    UInt64 mCount = 0;            // of differences since the last reset
    SInt64 mSum = 0;
    SInt64 mReference = 0;
    UInt64 mNextPrintTime = 0;
};

}  // namespace KEL::Unit
