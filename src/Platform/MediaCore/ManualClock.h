#pragma once

// A clock that stands still until its owner moves it: tests drive presentation with it, step by step. Lines on it
// convert exactly among themselves; against host time it reads as stopped, so whatever waits for one of its times
// re-checks when it hears kOrbClockNotification_Moved. A simulated device's clock may take it as its reference, and
// then runs, and drifts, against it as a real device's clock does against host time.

#include "Platform/MediaCore/Clock.h"

namespace Cairn {

// Posted on OrbSyncGetNotificationCenter(), object the clock, after each move.
inline const Key kOrbClockNotification_Moved{"ClockMoved"};

class OrbManualClock final : public OrbClock {
public:
    static Ref<OrbManualClock> Create(const OrbTime& start = kOrbTimeZero);

    OrbTime GetTime() const override;
    TimeAnchor GetAnchor() const override;

    void SetTime(const OrbTime& time);  // kErr_Param unless numeric
    void Advance(const OrbTime& by);

private:
    explicit OrbManualClock(const OrbTime& start) : mTime(start) {}

    mutable std::mutex mMutex;
    OrbTime mTime;
};

}  // namespace Cairn
