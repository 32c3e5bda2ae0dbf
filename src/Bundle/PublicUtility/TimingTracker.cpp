/*
 * Keeps a ring of timebase-minus-media differences with a running sum, and answers how far the
 * present mean has moved from the mean of the first full window. ProcessNewTimes does the work.
 * Reset zeroes the ring as well as the sum, because the values swapped out while the window fills
 * must count as nothing.
 */
#include "Bundle/PublicUtility/TimingTracker.h"

#include <algorithm>
#include <utility>

#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/Preferences.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"TimingTracker.Debug"};
std::atomic<SInt32> sTrackersMade = 0;

UInt64 GetPrintInterval() {
    constexpr UInt64 kNanosecondsPerMicrosecond = 1000;
    const SInt32 microseconds =
        KELPreferencesGetIntegerValue("TimingTracker.Print_Tracking_Info_USec_Interval").value_or(0);
    // A negative or absent preference gives 0, which turns printing off; 500 microseconds gives
    // 500000.
    return std::max(microseconds, 0) * kNanosecondsPerMicrosecond;
}

SInt64 ToMilliseconds(SInt64 nanoseconds) {
    return nanoseconds / SInt64{kNanosecondsPerMillisecond};
}

}  // namespace

TimingTracker::TimingTracker(UInt32 windowSize)
    : mSerialNumber(++sTrackersMade), mPrintInterval(GetPrintInterval()), mWindow(windowSize) {
    if (windowSize > 0) Reset();
}

void TimingTracker::Reset() {
    std::ranges::fill(mWindow, 0);
    mCount = 0;
    mSum = 0;
    mReference = 0;
    mNextPrintTime = CAHostTimeBase::GetCurrentTimeInNanos() + mPrintInterval;
    KEL_LOG(sLog, 1, "%d", mSerialNumber);
}

SInt64 TimingTracker::ProcessNewTimes(SInt64 timebaseNanos, SInt64 mediaNanos) {
    if (mWindow.empty()) return 0;
    const SInt64 difference = timebaseNanos - mediaNanos;
    // The slot's old value leaves the sum as the new one enters, so no call walks the ring. With a
    // window of 4, four differences of 10 set the reference to 10; a fifth of 18 makes the sum 48,
    // the mean 12 and the drift 2.
    mSum += difference - std::exchange(mWindow[mCount++ % mWindow.size()], difference);

    if (mCount == mWindow.size()) mReference = GetMean();
    if (mCount <= mWindow.size()) return 0;
    const SInt64 drift = GetMean() - mReference;
    PrintWhenDue(drift, timebaseNanos, mediaNanos);
    return drift;
}

SInt64 TimingTracker::GetMean() const {
    // std::ssize is signed, so a negative sum is divided as a negative number.
    return (mSum + std::ssize(mWindow) / 2) / std::ssize(mWindow);
}

void TimingTracker::PrintWhenDue(SInt64 drift, SInt64 timebaseNanos, SInt64 mediaNanos) {
    constexpr SInt64 kPrintedUnitsPerMillisecond = 30;  // a timescale of 30000
    if (mPrintInterval == 0 || !sLog.IsOn() || CAHostTimeBase::GetCurrentTimeInNanos() < mNextPrintTime) return;
    KEL_LOG(sLog, 1, "%d:  %" PRId64 "ms, %" PRId64 " : 30000, timbase at %" PRId64 "ms, media at %" PRId64 "ms",
            mSerialNumber, ToMilliseconds(drift), ToMilliseconds(drift) * kPrintedUnitsPerMillisecond,
            ToMilliseconds(timebaseNanos), ToMilliseconds(mediaNanos));
    mNextPrintTime += mPrintInterval;
}

}  // namespace KEL::Unit
