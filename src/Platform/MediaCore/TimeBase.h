#pragma once

// A time base: a time line that a clock component drives, as movies and scheduled decoding count time. Its time runs
// at its rate against its master clock's, from the last time that was set:
//
//     time = anchor + (clock now - clock at anchor) x rate
//
// A new time base stands at 0 with rate 0, driven by the microsecond clock ('clok' 'micr'), which reads host time.
// SetMasterClock opens another clock component in its place. Each change of time, rate or clock is posted as
// kTimeBaseNotification_Changed on OrbSyncGetNotificationCenter(), object the time base, so that whoever waits for a
// time looks again. A clock that cannot tell its time holds the time base where it was last anchored.
//
// SetMasterClock belongs to the set-up, before the time base is shared; the rest is safe on any thread, and no lock
// is held while a clock component is called.

#include <mutex>

#include "Platform/Core/Components.h"
#include "Platform/MediaCore/Clock.h"

namespace Cairn {

using Fixed16 = SInt32;  // 16.16
inline constexpr Fixed16 kFixed16One = 0x10000;

class TimeBase;

struct TimeRecord {
    SInt64 value = 0;
    SInt32 scale = 0;
    TimeBase* base = nullptr;
};

inline constexpr FourCC kClockComponentType = "clok"_4cc;
inline constexpr FourCC kMicrosecondClockSubType = "micr"_4cc;

enum : Status {
    kClockErr_NoClock = -9405,  // no clock component fits the description
    kComponentErr_PropertyValueTooSmall = -210,
    kComponentErr_PropertyAlreadySet = -2191,
    kComponentErr_PropertyNotSupported = -2195,
    kComponentErr_NoDelegate = static_cast<Status>(0x80008001),
};

// Selectors of a clock component, besides the generic ones.
enum : SInt16 {
    kComponentGetPropertyInfoSelect = -11,
    kComponentGetPropertySelect = -12,
    kComponentSetPropertySelect = -13,
    kClockGetTimeSelect = 1,
};

struct ClockGetTimeParameters : ParametersOf<kClockGetTimeSelect> {
    TimeRecord* time = nullptr;
};

enum ComponentPropertyFlag : UInt32 {
    kComponentPropertyFlag_CanSetNow = 0x2,
    kComponentPropertyFlag_CanGetNow = 0x8,
    kComponentPropertyFlag_ValueIsAnObject = 0x40,
};

struct GetComponentPropertyInfoParameters : ParametersOf<kComponentGetPropertyInfoSelect> {
    FourCC propertyClass = 0;
    FourCC propertyID = 0;
    FourCC* type = nullptr;
    UInt32* size = nullptr;
    UInt32* flags = nullptr;
};

struct GetComponentPropertyParameters : ParametersOf<kComponentGetPropertySelect> {
    FourCC propertyClass = 0;
    FourCC propertyID = 0;
    UInt32 size = 0;
    void* value = nullptr;
    UInt32* sizeUsed = nullptr;
};

struct SetComponentPropertyParameters : ParametersOf<kComponentSetPropertySelect> {
    FourCC propertyClass = 0;
    FourCC propertyID = 0;
    UInt32 size = 0;
    const void* value = nullptr;
};

// The first component that fits, opened; kClockErr_NoClock when none does.
std::unique_ptr<ComponentInstance> OpenADefaultComponent(FourCC type, FourCC subType);
// The time of a clock component, or the status of its answer.
Status ClockGetTime(ComponentInstance& clock, TimeRecord& time);

// Posted after every change of a time base's time, rate or master clock.
inline const Key kTimeBaseNotification_Changed{"TimeBaseChanged"};

class TimeBase final : public Object {
public:
    static Ref<TimeBase> Create();
    ~TimeBase() override;

    // Opens `clock` as the master clock, in place of the one before, and goes on from the present time.
    void SetMasterClock(const Component& clock);
    ComponentInstance* GetMasterClock() const { return mClock.get(); }

    // kErr_Param for a scale that is not positive.
    void SetTime(const TimeRecord& time);
    // In `scale` units, truncated toward zero.
    TimeRecord GetTime(SInt32 scale) const;
    OrbTime GetOrbTime() const;

    void SetRate(Fixed16 rate);
    Fixed16 GetRate() const;

private:
    TimeBase();
    // The master clock's time; invalid when it cannot say.
    OrbTime ReadClock() const;
    OrbTime TimeAt(const OrbTime& clockTime) const;  // under mMutex
    void Reanchor(const OrbTime& time, const OrbTime& clockTime);
    void PostChanged();

    std::unique_ptr<ComponentInstance> mClock;
    mutable std::mutex mMutex;
    OrbTime mAnchorTime = kOrbTimeZero;
    OrbTime mAnchorClockTime;
    Fixed16 mRate = 0;
};

}  // namespace Cairn
