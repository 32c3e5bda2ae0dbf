#pragma once

#include <atomic>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/Power.h"

namespace KEL {

// Tells a live source that a gap in time comes from the machine's sleep and is no fault of the stream.
// Start and Stop run on the control thread; one thread asks, and never waits.
class SleepWakeMonitor : Pinned {
public:
    SleepWakeMonitor();
    ~SleepWakeMonitor();

    // Earlier sleeps do not count. Does nothing while it is started.
    void Start();
    // Always succeeds.
    Status Stop();

    // True from the first call after a sleep up to the call that notices the wake. Each call notices one event.
    bool SleepWakeCycleInProgress();

private:
    // Counted from Start.
    struct Cycles {
        UInt32 sleepStartedCounter = 0;
        UInt32 sleepEndedCounter = 0;
        UInt32 sleepStartedShadow = 0;  // those that the source has been told of
        UInt32 sleepEndedShadow = 0;
        bool waitingToEnd = false;
    };

    void ReadNotices();
    bool NoticeOneEvent();

    std::atomic<bool> mRegistered = false;
    PowerNoticeCounts mCountsAtStart;
    Cycles mCycles;
};

}  // namespace KEL
