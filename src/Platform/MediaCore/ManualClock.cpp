/*
 * Holds a time that changes only through SetTime, guarded by a mutex, and posts a notification
 * after each change.
 */
#include "Platform/MediaCore/ManualClock.h"

#include "Platform/Core/Status.h"

namespace Cairn {

Ref<OrbManualClock> OrbManualClock::Create(const OrbTime& start) {
    Require(start.IsNumeric(), kErr_Param);
    return Adopt(new OrbManualClock(start));
}

OrbTime OrbManualClock::GetTime() const {
    const std::lock_guard lock(mMutex);
    return mTime;
}

TimeAnchor OrbManualClock::GetAnchor() const {
    const OrbTime hostNow = GetHostTimeClock().GetTime();
    const std::lock_guard lock(mMutex);
    return {mTime, hostNow, 0};
}

void OrbManualClock::SetTime(const OrbTime& time) {
    Require(time.IsNumeric(), kErr_Param);
    {
        const std::lock_guard lock(mMutex);
        mTime = time;
    }
    // Posted once the lock is released, since a listener may call GetTime, which takes the same
    // mutex.
    OrbSyncGetNotificationCenter().PostNotification(kOrbClockNotification_Moved, this);
}

void OrbManualClock::Advance(const OrbTime& by) {
    // Goes through SetTime, so a sum that is not numeric is refused.
    SetTime(GetTime() + by);
}

}  // namespace Cairn
