#pragma once

// Time lines. Every clock is anchored on a reference clock, host time unless it says otherwise, and maps through it
// onto every other line of that reference. All are safe on any thread.

#include <mutex>

#include "Platform/MediaCore/NotificationCenter.h"
#include "Platform/MediaCore/Time.h"

namespace Cairn {

// One instant on a time line and on its reference clock's (host time, most often), and the line's speed against the
// reference from there.
struct TimeAnchor {
    OrbTime time;
    OrbTime hostTime;  // on the reference clock
    double rate = 1.0;
};

class OrbClock;

class OrbTimeline : public Object {
public:
    virtual TimeAnchor GetAnchor() const = 0;
    virtual OrbTime GetTime() const;
    // The clock that finally drives this line; a clock's is itself.
    virtual const OrbClock& GetUltimateMasterClock() const = 0;
    // Between this line and that clock's; invalid while this line stands still against it.
    virtual OrbTime ConvertToMasterTime(const OrbTime& time) const { return time; }
    virtual OrbTime ConvertFromMasterTime(const OrbTime& masterTime) const { return masterTime; }
};

// A device's or a source's clock derives from this.
class OrbClock : public OrbTimeline {
public:
    static OrbClock& GetHostTimeClock();

    const OrbClock& GetUltimateMasterClock() const override { return *this; }
    virtual bool MightDrift(const OrbClock& other) const { return this != &other; }
    // What its anchors are measured on: host time, or a clock that stands in for it, such as a test's manual clock.
    // Lines of two clocks convert into each other only through one reference.
    virtual const OrbClock& GetReferenceClock() const { return GetHostTimeClock(); }
};

// A time line that runs at a chosen rate against its master clock. It starts at time zero and rate 0.
class OrbTimebase final : public OrbTimeline {
public:
    static Ref<OrbTimebase> Create(Ref<OrbClock> masterClock);

    OrbClock& GetMasterClock() const { return *mMasterClock; }
    double GetRate() const;
    double GetEffectiveRate() const { return GetRate(); }  // against the ultimate master

    // It reads `time` when its master reads `masterTime`; kErr_Param unless both are numeric.
    // Posts EffectiveRateChanged if the rate changed, and then always TimeJumped.
    void SetRateAndAnchorTime(double rate, const OrbTime& time, const OrbTime& masterTime);
    // Goes on from the present time. Posts EffectiveRateChanged if the rate changed.
    void SetRate(double rate);

    TimeAnchor GetAnchor() const override;
    OrbTime GetTime() const override;
    const OrbClock& GetUltimateMasterClock() const override { return *mMasterClock; }
    OrbTime ConvertToMasterTime(const OrbTime& time) const override;
    OrbTime ConvertFromMasterTime(const OrbTime& masterTime) const override;

private:
    explicit OrbTimebase(Ref<OrbClock> masterClock);
    OrbTime TimeAt(const OrbTime& masterTime) const;  // under mMutex

    const Ref<OrbClock> mMasterClock;
    mutable std::mutex mMutex;
    double mRate = 0;
    OrbTime mAnchorTime = kOrbTimeZero;
    OrbTime mAnchorMasterTime;
};

// The same instant on another line; invalid when either is a timebase at rate 0, or when their clocks have no
// reference in common. Exact between lines of one master.
OrbTime OrbSyncConvertTime(const OrbTime& time, const OrbTimeline& from, const OrbTimeline& to);
// The rate of the first against the second; 0 when the second stands still.
double OrbSyncGetRelativeRate(const OrbTimeline& a, const OrbTimeline& b);
bool OrbSyncMightDrift(const OrbTimeline& a, const OrbTimeline& b);

// Where timebases post these, with the OrbTimebase as the object.
OrbNotificationCenter& OrbSyncGetNotificationCenter();
inline const Key kOrbTimebaseNotification_TimeJumped{"TimeJumped"};
inline const Key kOrbTimebaseNotification_EffectiveRateChanged{"EffectiveRateChanged"};

}  // namespace Cairn
