/*
 * Runs a time line off a clock component and supplies the default clock, which turns host time
 * into microseconds. The state is an anchor, made of a time and the clock reading that belongs to
 * it, and a rate; the present time is worked out from these on demand. Methods read the clock
 * before they take the mutex and post a change after they release it.
 */
#include "Platform/MediaCore/TimeBase.h"

#include "Platform/Core/HostTime.h"

namespace Cairn {
namespace {

constexpr SInt32 kMicroseconds = 1'000'000;

// Reads host time in microseconds; knows no property.
Status MicrosecondClockEntry(ComponentParameters* parameters, void*) {
    switch (parameters->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect: return kNoErr;
    case kComponentCanDoSelect: {
        const SInt16 selector = static_cast<CanDoParameters*>(parameters)->selector;
        return selector == kClockGetTimeSelect ||
               (selector <= kComponentOpenSelect && selector >= kComponentVersionSelect);
    }
    case kComponentVersionSelect: return 0x10000;
    case kComponentGetPropertyInfoSelect:
    case kComponentGetPropertySelect:
    case kComponentSetPropertySelect: return kComponentErr_PropertyNotSupported;
    case kClockGetTimeSelect: {
        TimeRecord* time = static_cast<ClockGetTimeParameters*>(parameters)->time;
        if (!time) return kErr_Param;
        *time = {static_cast<SInt64>(GetHostTime() / (kNanosecondsPerSecond / kMicroseconds)), kMicroseconds};
        return kNoErr;
    }
    default: return kErr_BadSelector;
    }
}

// Called before each search for a component, but the initializer of the static runs once, even
// when several threads arrive together.
void RegisterMicrosecondClock() {
    static const bool registered = [] {
        RegisterComponent({{kClockComponentType, kMicrosecondClockSubType, "appl"_4cc, 0, 0},
                           MicrosecondClockEntry,
                           "Microsecond clock"});
        return true;
    }();
    (void)registered;
}

}  // namespace

std::unique_ptr<ComponentInstance> OpenADefaultComponent(FourCC type, FourCC subType) {
    RegisterMicrosecondClock();
    const std::vector<Component> found = FindComponents({type, subType, 0, 0, 0});
    Require(!found.empty(), kClockErr_NoClock);
    return std::make_unique<ComponentInstance>(found.front());
}

Status ClockGetTime(ComponentInstance& clock, TimeRecord& time) {
    ClockGetTimeParameters request;
    request.time = &time;
    return clock.Call(request);
}

TimeBase::TimeBase() : mClock(OpenADefaultComponent(kClockComponentType, kMicrosecondClockSubType)) {
    mAnchorClockTime = ReadClock();
}

TimeBase::~TimeBase() = default;

Ref<TimeBase> TimeBase::Create() {
    return Adopt(new TimeBase);
}

void TimeBase::SetMasterClock(const Component& clock) {
    // The present time has to come from the old clock, before it is replaced. The new clock may
    // count from another zero, so its own reading goes into the anchor.
    const OrbTime now = GetOrbTime();
    mClock = std::make_unique<ComponentInstance>(clock);
    Reanchor(now, ReadClock());
}

OrbTime TimeBase::ReadClock() const {
    TimeRecord time;
    if (!mClock || ClockGetTime(*mClock, time) != kNoErr) return kOrbTimeInvalid;
    // A scale that is not positive makes the time invalid, so such an answer counts as none.
    return OrbTime::Make(time.value, time.scale);
}

OrbTime TimeBase::TimeAt(const OrbTime& clockTime) const {
    if (mRate == 0 || !clockTime.IsNumeric() || !mAnchorClockTime.IsNumeric()) return mAnchorTime;
    // With an anchor of 10 s, a rate of 0x8000 (one half) and 4 s gone by on the clock, the time
    // is 12 s.
    return mAnchorTime + (clockTime - mAnchorClockTime).MultiplyByFloat64(mRate / double{kFixed16One});
}

void TimeBase::Reanchor(const OrbTime& time, const OrbTime& clockTime) {
    {
        const std::lock_guard lock(mMutex);
        mAnchorTime = time;
        mAnchorClockTime = clockTime;
    }
    // Posted outside the lock, since an observer that asks for the time during the post needs the
    // same mutex, which is not recursive.
    PostChanged();
}

void TimeBase::PostChanged() {
    OrbSyncGetNotificationCenter().PostNotification(kTimeBaseNotification_Changed, this);
}

void TimeBase::SetTime(const TimeRecord& time) {
    Require(time.scale > 0, kErr_Param);
    Reanchor(OrbTime::Make(time.value, time.scale), ReadClock());
}

OrbTime TimeBase::GetOrbTime() const {
    const OrbTime clockTime = ReadClock();
    const std::lock_guard lock(mMutex);
    return TimeAt(clockTime);
}

TimeRecord TimeBase::GetTime(SInt32 scale) const {
    Require(scale > 0, kErr_Param);
    const OrbTime time = GetOrbTime().ConvertScale(scale, Rounding::TowardZero);
    // The record holds a plain pointer and no reference, so the caller must keep the time base
    // alive while using it.
    return {time.value, scale, const_cast<TimeBase*>(this)};
}

void TimeBase::SetRate(Fixed16 rate) {
    const OrbTime clockTime = ReadClock();
    {
        const std::lock_guard lock(mMutex);
        if (rate == mRate) return;
        // The time gone by at the old rate is folded into the anchor before the rate changes;
        // otherwise the new rate would apply to the past as well. From 0 at rate 1, a change to
        // rate 2 after 10 s anchors at 10, and 3 s later the time is 16.
        mAnchorTime = TimeAt(clockTime);
        mAnchorClockTime = clockTime;
        mRate = rate;
    }
    PostChanged();
}

Fixed16 TimeBase::GetRate() const {
    const std::lock_guard lock(mMutex);
    return mRate;
}

}  // namespace Cairn
