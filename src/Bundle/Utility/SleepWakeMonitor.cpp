/*
 * Polls the system's counts of sleep and wake notices and hands them to the caller one event per
 * call. The counters hold what has happened since Start, and the shadows follow them as
 * SleepWakeCycleInProgress reports each event. A sleep and wake that both fell between two calls
 * are therefore still reported.
 */
#include "Bundle/Utility/SleepWakeMonitor.h"

#include "Bundle/Utility/Logging.h"

namespace KEL {
namespace {

constinit LogModule sLog{"KEL_SleepWakeMonitor.Debug"};

}  // namespace

SleepWakeMonitor::SleepWakeMonitor() {
    KEL_LOG(sLog, 1, "%p", this);
}

SleepWakeMonitor::~SleepWakeMonitor() {
    KEL_LOG(sLog, 1, "%p", this);
    Stop();
}

void SleepWakeMonitor::Start() {
    KEL_LOG(sLog, 1, "%p", this);
    if (mRegistered) return;
    mCycles = {};
    mCountsAtStart = GetPowerNoticeCounts();
    // Set last, so that a thread that sees it true also finds the cleared cycles and the new
    // starting counts.
    mRegistered = true;
    KEL_LOG(sLog, 1, "%p registered", this);
}

Status SleepWakeMonitor::Stop() {
    KEL_LOG(sLog, 1, "%p", this);
    // The exchange lets only the call that ends the registration log it; a repeated Stop changes
    // nothing.
    if (mRegistered.exchange(false)) KEL_LOG(sLog, 1, "%p unregistered", this);
    return kNoErr;
}

bool SleepWakeMonitor::SleepWakeCycleInProgress() {
    if (!mRegistered) return false;
    ReadNotices();
    if (!NoticeOneEvent()) return false;
    KEL_LOG(sLog, 1, "%p: in progress, waiting to end = %c", this, mCycles.waitingToEnd ? 'T' : 'F');
    return true;
}

void SleepWakeMonitor::ReadNotices() {
    const PowerNoticeCounts counts = GetPowerNoticeCounts();
    // Steps by one so that each notice gets its own log line.
    while (mCycles.sleepStartedCounter != counts.sleeps - mCountsAtStart.sleeps) {
        ++mCycles.sleepStartedCounter;
        KEL_LOG(sLog, 1, "%p: going to sleep (%d)", this, mCycles.sleepStartedCounter);
    }
    while (mCycles.sleepEndedCounter != counts.wakes - mCountsAtStart.wakes) {
        ++mCycles.sleepEndedCounter;
        KEL_LOG(sLog, 1, "%p: awake (%d)", this, mCycles.sleepEndedCounter);
    }
}

// Pending sleeps go before pending wakes. After one sleep and one wake, the first call reports the
// sleep, the second the wake, and the third returns false.
bool SleepWakeMonitor::NoticeOneEvent() {
    if (mCycles.sleepStartedShadow != mCycles.sleepStartedCounter) {
        KEL_LOG(sLog, 1, "%p: starting: mSleepStartedShadow (%d) != mSleepStartedCounter (%d)", this,
                mCycles.sleepStartedShadow, mCycles.sleepStartedCounter);
        ++mCycles.sleepStartedShadow;
        mCycles.waitingToEnd = true;
        return true;
    }
    if (mCycles.sleepEndedShadow != mCycles.sleepEndedCounter) {
        KEL_LOG(sLog, 1, "%p: maybe ending: mSleepEndedShadow (%d) != mSleepEndedCounter (%d)", this,
                mCycles.sleepEndedShadow, mCycles.sleepEndedCounter);
        // Waiting ends with the last known wake: with two pending, the first leaves it true and
        // the second clears it. This call still returns true.
        mCycles.waitingToEnd = ++mCycles.sleepEndedShadow != mCycles.sleepEndedCounter;
        return true;
    }
    if (mCycles.waitingToEnd) KEL_LOG(sLog, 1, "%p: waiting to end", this);
    // With nothing new, the answer stays true between a reported sleep and its wake.
    return mCycles.waitingToEnd;
}

}  // namespace KEL
