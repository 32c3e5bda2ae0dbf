/*
 * Maps times and rates between clocks and the timebases that run on them. Each line gives an
 * anchor, a pair of matching instants and a rate, and conversion is linear extrapolation from it.
 * To cross between two master clocks, a time climbs one chain of reference clocks to the first
 * clock both share, then descends the other. A timebase guards its rate and anchors with a mutex,
 * but calls its master clock and posts notifications outside it.
 */
#include "Platform/MediaCore/Clock.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/Core/HostTime.h"
#include "Platform/Core/Status.h"

namespace Cairn {
namespace {

// Deeper than any real chain: a test clock on a device clock on host time is three.
constexpr std::size_t kLongestReferenceChain = 8;

class HostTimeClock final : public OrbClock {
public:
    OrbTime GetTime() const override { return OrbTime::Make(static_cast<SInt64>(GetHostTime()), kHostTimescale); }
    TimeAnchor GetAnchor() const override {
        const OrbTime now = GetTime();
        // One reading serves for both, so that the two instants are equal.
        return {now, now};
    }
};

// Where one line stands when another, against which it runs at `rate`, has gone on by `elapsed`.
OrbTime Extrapolate(const OrbTime& start, const OrbTime& elapsed, double rate) {
    return start + elapsed.MultiplyByFloat64(rate);
}

// Between a clock's line and its reference clock's.
OrbTime ToReference(const OrbTime& time, const OrbClock& clock) {
    if (&clock == &clock.GetReferenceClock()) return time;
    const TimeAnchor anchor = clock.GetAnchor();
    // The inverse of FromReference. With time 5 anchored at reference 100 and rate 2, time 9 gives
    // 102. A clock at rate 0 has no inverse, as all reference times share one reading.
    return anchor.rate == 0 ? kOrbTimeInvalid : Extrapolate(anchor.hostTime, time - anchor.time, 1 / anchor.rate);
}

OrbTime FromReference(const OrbTime& referenceTime, const OrbClock& clock) {
    if (&clock == &clock.GetReferenceClock()) return referenceTime;
    const TimeAnchor anchor = clock.GetAnchor();
    return Extrapolate(anchor.time, referenceTime - anchor.hostTime, anchor.rate);
}

double RateAgainstMaster(const OrbTimeline& line) {
    const auto* timebase = dynamic_cast<const OrbTimebase*>(&line);
    return timebase ? timebase->GetEffectiveRate() : 1;
}

// The clock and the references beneath it, down to the one that is its own: host time.
std::vector<const OrbClock*> ReferenceChain(const OrbClock& clock) {
    std::vector<const OrbClock*> chain{&clock};
    for (const OrbClock* next = &clock.GetReferenceClock(); next != chain.back(); next = &next->GetReferenceClock()) {
        // Also ends the walk when clocks refer to each other in a ring, which would never reach a
        // clock that is its own reference.
        Require(chain.size() < kLongestReferenceChain, kErr_Param);
        chain.push_back(next);
    }
    return chain;
}

// Where two clocks' chains meet: the index of the first reference that they share in each.
std::pair<std::size_t, std::size_t> CommonReference(const std::vector<const OrbClock*>& a,
                                                    const std::vector<const OrbClock*>& b) {
    // Chains {test, device, host} and {other, host} give 2 and 1. If one clock is itself in the
    // other's chain, its own index is 0 and it needs no steps.
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (const auto found = std::ranges::find(b, a[i]); found != b.end())
            return {i, static_cast<std::size_t>(found - b.begin())};
    }
    return {a.size(), b.size()};  // every chain ends in host time, so this never happens
}

// The rate of the chain's first clock against its reference at `depth`.
double RateAgainstReference(const std::vector<const OrbClock*>& chain, std::size_t depth) {
    double rate = 1;
    for (std::size_t i = 0; i < depth; ++i) rate *= chain[i]->GetAnchor().rate;
    return rate;
}

}  // namespace

OrbTime OrbTimeline::GetTime() const {
    const TimeAnchor anchor = GetAnchor();
    // The anchor's hostTime is measured on this same reference, so the present must be read there
    // too. Host time is its own reference and would call itself here without end, which is why
    // HostTimeClock overrides GetTime.
    const OrbTime referenceNow = GetUltimateMasterClock().GetReferenceClock().GetTime();
    return Extrapolate(anchor.time, referenceNow - anchor.hostTime, anchor.rate);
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
    // The mutex is not recursive, so it is released before posting; an observer called on this
    // thread can then read the timebase.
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
    // TimeAt needs the old rate and both old anchors, so this comes before the other two
    // assignments. Going from rate 1, anchored at 0 and 0, to rate 2 at master time 10 anchors 10
    // at 10, and master time 15 then reads 20.
    mAnchorTime = TimeAt(masterTime);
    mAnchorMasterTime = masterTime;
    mRate = rate;
    lock.unlock();

    OrbSyncGetNotificationCenter().PostNotification(kOrbTimebaseNotification_EffectiveRateChanged, this);
}

OrbTime OrbTimebase::TimeAt(const OrbTime& masterTime) const {
    // At rate 0 the anchor time alone answers, so a new timebase reads zero without using
    // mAnchorMasterTime, which has not been set yet.
    return mRate == 0 ? mAnchorTime : Extrapolate(mAnchorTime, masterTime - mAnchorMasterTime, mRate);
}

TimeAnchor OrbTimebase::GetAnchor() const {
    const TimeAnchor master = mMasterClock->GetAnchor();
    const std::lock_guard lock(mMutex);
    // Carries the master's anchor through this line: the reference instant stays the same and the
    // rates multiply. Rate 2 on a master that runs at 1.5 gives 3.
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
    // A timebase stopped at 7 still answers 7 from GetTime, but converts no times in either
    // direction.
    return mRate == 0 ? kOrbTimeInvalid : TimeAt(masterTime);
}

OrbTime OrbSyncConvertTime(const OrbTime& time, const OrbTimeline& from, const OrbTimeline& to) {
    const OrbClock& fromMaster = from.GetUltimateMasterClock();
    const OrbClock& toMaster = to.GetUltimateMasterClock();
    OrbTime masterTime = from.ConvertToMasterTime(time);
    // Returns the input itself to spare it the rounding of a round trip. A stopped timebase falls
    // through and gives an invalid time, even onto itself.
    if (&from == &to && masterTime.IsValid()) return time;
    if (&fromMaster != &toMaster) {
        const auto up = ReferenceChain(fromMaster);
        const auto down = ReferenceChain(toMaster);
        const auto [i, j] = CommonReference(up, down);
        if (i == up.size()) return kOrbTimeInvalid;
        // Each step moves the time one clock closer to the shared reference, which is at index i
        // in `up` and j in `down`. The second loop runs backwards from j - 1 to 0 and does nothing
        // when j is 0.
        for (std::size_t k = 0; k < i; ++k) masterTime = ToReference(masterTime, *up[k]);
        for (std::size_t k = j; k-- > 0;) masterTime = FromReference(masterTime, *down[k]);
    }
    return to.ConvertFromMasterTime(masterTime);
}

double OrbSyncGetRelativeRate(const OrbTimeline& a, const OrbTimeline& b) {
    const OrbClock& first = a.GetUltimateMasterClock();
    const OrbClock& second = b.GetUltimateMasterClock();
    double rateOfA = RateAgainstMaster(a);
    double rateOfB = RateAgainstMaster(b);
    if (&first != &second) {
        const auto chainA = ReferenceChain(first);
        const auto chainB = ReferenceChain(second);
        const auto [i, j] = CommonReference(chainA, chainB);
        // Both rates are brought to the shared reference before they are divided. On a single
        // master this is not needed: timebases at 2 and 0.5 give 4.
        rateOfA *= RateAgainstReference(chainA, i);
        rateOfB *= RateAgainstReference(chainB, j);
    }
    return rateOfB == 0 ? 0 : rateOfA / rateOfB;
}

// Only the master clocks are compared, so two timebases on one master do not drift, whatever their
// rates.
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
