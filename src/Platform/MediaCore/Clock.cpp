#include "Platform/MediaCore/Clock.h"

#include <cmath>

#include "Platform/Core/HostTime.h"
#include "Platform/Core/Status.h"

namespace Cairn {
namespace {

class HostTimeClock final : public OrbClock {
public:
    OrbTime GetTime() const override { return OrbTime::Make(static_cast<SInt64>(GetHostTime()), kHostTimescale); }
    TimeAnchor GetAnchor() const override {
        const OrbTime now = GetTime();
        return {now, now};
    }
};

// Where one line stands when another, against which it runs at `rate`, has gone on by `elapsed`.
OrbTime Extrapolate(const OrbTime& start, const OrbTime& elapsed, double rate) {
    return start + elapsed.MultiplyByFloat64(rate);
}

OrbTime ToHostTime(const OrbTime& time, const OrbClock& clock) {
    if (&clock == &OrbClock::GetHostTimeClock()) return time;
    const TimeAnchor anchor = clock.GetAnchor();
    return anchor.rate == 0 ? kOrbTimeInvalid : Extrapolate(anchor.hostTime, time - anchor.time, 1 / anchor.rate);
}

OrbTime FromHostTime(const OrbTime& hostTime, const OrbClock& clock) {
    if (&clock == &OrbClock::GetHostTimeClock()) return hostTime;
    const TimeAnchor anchor = clock.GetAnchor();
    return Extrapolate(anchor.time, hostTime - anchor.hostTime, anchor.rate);
}

double RateAgainstMaster(const OrbTimeline& line) {
    const auto* timebase = dynamic_cast<const OrbTimebase*>(&line);
    return timebase ? timebase->GetEffectiveRate() : 1;
}

}  // namespace

OrbTime OrbTimeline::GetTime() const {
    const TimeAnchor anchor = GetAnchor();
    return Extrapolate(anchor.time, OrbClock::GetHostTimeClock().GetTime() - anchor.hostTime, anchor.rate);
}

OrbClock& OrbClock::GetHostTimeClock() {
    static auto* clock = new HostTimeClock;  // outlives every thread
    return *clock;
}

OrbTimebase::OrbTimebase(Ref<OrbClock> masterClock) : mMasterClock(std::move(masterClock)) {}

Ref<OrbTimebase> OrbTimebase::Create(Ref<OrbClock> masterClock) {
    Require(masterClock != nullptr, kErr_Param);
    return Adopt(new OrbTimebase(std::move(masterClock)));
}

double OrbTimebase::GetRate() const {
    const std::lock_guard lock(mMutex);
    return mRate;
}

void OrbTimebase::SetRateAndAnchorTime(double rate, const OrbTime& time, const OrbTime& masterTime) {
    Require(std::isfinite(rate) && time.IsNumeric() && masterTime.IsNumeric(), kErr_Param);
    std::unique_lock lock(mMutex);
    const bool rateChanged = std::exchange(mRate, rate) != rate;
    mAnchorTime = time;
    mAnchorMasterTime = masterTime;
    lock.unlock();

    OrbNotificationCenter& center = OrbSyncGetNotificationCenter();
    if (rateChanged) center.PostNotification(kOrbTimebaseNotification_EffectiveRateChanged, this);
    center.PostNotification(kOrbTimebaseNotification_TimeJumped, this);
}

void OrbTimebase::SetRate(double rate) {
    const OrbTime masterTime = mMasterClock->GetTime();
    Require(std::isfinite(rate) && masterTime.IsNumeric(), kErr_Param);
    std::unique_lock lock(mMutex);
    if (rate == mRate) return;
    mAnchorTime = TimeAt(masterTime);
    mAnchorMasterTime = masterTime;
    mRate = rate;
    lock.unlock();

    OrbSyncGetNotificationCenter().PostNotification(kOrbTimebaseNotification_EffectiveRateChanged, this);
}

OrbTime OrbTimebase::TimeAt(const OrbTime& masterTime) const {
    return mRate == 0 ? mAnchorTime : Extrapolate(mAnchorTime, masterTime - mAnchorMasterTime, mRate);
}

TimeAnchor OrbTimebase::GetAnchor() const {
    const TimeAnchor master = mMasterClock->GetAnchor();
    const std::lock_guard lock(mMutex);
    return {TimeAt(master.time), master.hostTime, mRate * master.rate};
}

OrbTime OrbTimebase::GetTime() const {
    const OrbTime masterTime = mMasterClock->GetTime();
    const std::lock_guard lock(mMutex);
    return TimeAt(masterTime);
}

OrbTime OrbTimebase::ConvertToMasterTime(const OrbTime& time) const {
    const std::lock_guard lock(mMutex);
    return mRate == 0 ? kOrbTimeInvalid : Extrapolate(mAnchorMasterTime, time - mAnchorTime, 1 / mRate);
}

OrbTime OrbTimebase::ConvertFromMasterTime(const OrbTime& masterTime) const {
    const std::lock_guard lock(mMutex);
    return mRate == 0 ? kOrbTimeInvalid : TimeAt(masterTime);
}

OrbTime OrbSyncConvertTime(const OrbTime& time, const OrbTimeline& from, const OrbTimeline& to) {
    const OrbClock& fromMaster = from.GetUltimateMasterClock();
    const OrbClock& toMaster = to.GetUltimateMasterClock();
    OrbTime masterTime = from.ConvertToMasterTime(time);
    if (&from == &to && masterTime.IsValid()) return time;
    if (&fromMaster != &toMaster) masterTime = FromHostTime(ToHostTime(masterTime, fromMaster), toMaster);
    return to.ConvertFromMasterTime(masterTime);
}

double OrbSyncGetRelativeRate(const OrbTimeline& a, const OrbTimeline& b) {
    const bool oneMaster = &a.GetUltimateMasterClock() == &b.GetUltimateMasterClock();
    const auto rateOf = [&](const OrbTimeline& line) {
        return oneMaster ? RateAgainstMaster(line) : line.GetAnchor().rate;
    };
    const double reference = rateOf(b);
    return reference == 0 ? 0 : rateOf(a) / reference;
}

bool OrbSyncMightDrift(const OrbTimeline& a, const OrbTimeline& b) {
    const OrbClock& first = a.GetUltimateMasterClock();
    const OrbClock& second = b.GetUltimateMasterClock();
    // Either clock may know that it is locked to the other.
    return &first != &second && first.MightDrift(second) && second.MightDrift(first);
}

OrbNotificationCenter& OrbSyncGetNotificationCenter() {
    static auto* center = new OrbNotificationCenter;  // outlives every thread
    return *center;
}

}  // namespace Cairn
