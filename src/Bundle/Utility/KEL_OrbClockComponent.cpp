/*
 * Wraps an OrbClock as a clock component and ties a time base to an OrbTimebase through it. The
 * dispatch function receives every component call, serves a few from the per-instance storage and
 * forwards the rest to a delegate clock opened with the instance.
 * Cairn3_NewTimeBaseFromOrbTimebase registers the component, makes it the master clock of a new
 * time base, hands it the OrbClock as a property and adds two listeners that copy later time jumps
 * and rate changes. The listeners are kept in a process-wide map under a mutex until
 * Cairn3_DetachTimeBaseFromOrbTimebase removes them.
 */
#include "Bundle/Utility/KEL_OrbClockComponent.h"

#include <map>
#include <mutex>

#include "Platform/Host/Unit.h"

namespace KEL {
namespace {

// One for each open instance: made by open, deleted by close.
struct OrbClockStorage {
    std::unique_ptr<ComponentInstance> delegate;  // the microsecond clock
    // Null until the set-property call supplies it, then unchanged until close.
    Ref<OrbClock> clock;
};

constexpr ComponentDescription kRegisteredDescription{kClockComponentType, kOrbClockSubType, kCairnManufacturer, 3, 0};
constexpr ComponentDescription kSearchedDescription{kClockComponentType, kOrbClockSubType, 0, 0, 0};

bool IsOurProperty(FourCC propertyClass, FourCC propertyID) {
    return propertyClass == kOrbClockPropertyClass && propertyID == kOrbClockPropertyID;
}

Status QTOrbClockOpen(ComponentInstance* self) {
    auto storage = std::make_unique<OrbClockStorage>();
    try {
        // Inside the try so that a failure leaves as a status; the unique_ptr then frees the
        // storage.
        storage->delegate = OpenADefaultComponent(kClockComponentType, kMicrosecondClockSubType);
    } catch (...) {
        return CurrentExceptionStatus();  // a failed open is never closed, so nothing stays behind
    }
    // From here the instance holds the storage, and only the close call deletes it.
    self->SetStorage(storage.release());
    return kNoErr;
}

// Close can come with null storage, since the dispatcher does not check it first; delete then does
// nothing.
Status QTOrbClockClose(OrbClockStorage* storage) {
    delete storage;  // closes the delegate, releases the clock
    return kNoErr;
}

// The ranges rely on the order of the selector constants: set property lies lowest of the three
// property calls, and version lies below open. It must agree with the cases in the dispatcher.
bool HandlesItself(SInt16 selector) {
    return (selector >= kComponentSetPropertySelect && selector <= kComponentGetPropertyInfoSelect) ||
           (selector >= kComponentVersionSelect && selector <= kComponentOpenSelect) || selector == kClockGetTimeSelect;
}

// The 1 or 0 returned is an answer, not an error code. It can be asked without storage, and then
// only the component's own selectors get a yes.
Status QTOrbClockCanDo(OrbClockStorage* storage, SInt16 selector) {
    if (HandlesItself(selector)) return 1;
    if (!storage || !storage->delegate) return 0;
    CanDoParameters request;
    request.selector = selector;
    return storage->delegate->Call(request);
}

Status QTOrbClockGetTime(OrbClockStorage* storage, TimeRecord* record) {
    if (!record || !storage->clock) return kErr_Param;
    const OrbTime time = storage->clock->GetTime();
    // A clock may have no time yet, such as a callback-driven one before its first event. The
    // record is then left untouched.
    if (!time.IsNumeric()) return kErr_Param;
    *record = {time.value, time.timescale};
    return kNoErr;
}

Status QTOrbClockGetComponentPropertyInfo(OrbClockStorage* storage, const GetComponentPropertyInfoParameters& p) {
    // Unlike get and set, a question about a foreign property is not passed to the delegate.
    if (!IsOurProperty(p.propertyClass, p.propertyID)) return kComponentErr_PropertyNotSupported;
    if (p.type) *p.type = kOrbClockPropertyType;
    if (p.size) *p.size = sizeof(OrbClock*);
    // The property can be set only while there is no clock, which matches the refusal in the set
    // call.
    if (p.flags) {
        *p.flags = kComponentPropertyFlag_CanGetNow | kComponentPropertyFlag_ValueIsAnObject |
                   (storage->clock ? 0U : UInt32{kComponentPropertyFlag_CanSetNow});
    }
    return kNoErr;
}

Status QTOrbClockGetComponentProperty(OrbClockStorage* storage, GetComponentPropertyParameters& p) {
    if (!IsOurProperty(p.propertyClass, p.propertyID)) return storage->delegate->Call(p);
    if (p.size < sizeof(OrbClock*) || !p.value) return kComponentErr_PropertyValueTooSmall;
    *static_cast<OrbClock**>(p.value) = storage->clock.Get();  // lent, not retained
    if (p.sizeUsed) *p.sizeUsed = sizeof(OrbClock*);
    return kNoErr;
}

Status QTOrbClockSetComponentProperty(OrbClockStorage* storage, SetComponentPropertyParameters& p) {
    // Tested before the property is looked at, so a null value is refused for the delegate's
    // properties too.
    if (!p.value) return kErr_Param;
    if (!IsOurProperty(p.propertyClass, p.propertyID)) return storage->delegate->Call(p);
    if (p.size < sizeof(OrbClock*)) return kComponentErr_PropertyValueTooSmall;
    if (storage->clock) return kComponentErr_PropertyAlreadySet;
    // The value must hold an Object pointer, as HandClock passes it; the cast then finds out
    // whether it is a clock, and a null object fails it as well.
    Object* object = *static_cast<Object* const*>(p.value);
    auto* clock = dynamic_cast<OrbClock*>(object);
    if (!clock) return kErr_Param;
    // Takes a reference of its own, which lasts until the storage is deleted at close.
    storage->clock = Retain(clock);
    return kNoErr;
}

// The listeners that tie each time base to its timebase.
struct Bridge {
    OrbNotificationCenter::Listener timeJumped;
    OrbNotificationCenter::Listener rateChanged;
};

struct Bridges {
    std::mutex mutex;
    // The pointers serve only as keys; an entry keeps neither object alive.
    std::map<std::pair<const TimeBase*, const OrbTimebase*>, Bridge> joined;
};

Bridges& GetBridges() {
    static auto* bridges = new Bridges;  // outlives every thread
    return *bridges;
}

// The time base is lent to the listeners: its owner detaches before letting it go.
void timebaseBridgeTimeJumpedCallback(TimeBase& timeBase, const OrbTimebase& timebase) {
    const OrbTime time = timebase.GetTime();
    // A time that is not numeric leaves the time base where it was.
    if (time.IsNumeric()) timeBase.SetTime({time.value, time.timescale, &timeBase});
}

void timebaseBridgeEffectiveRateChangedCallback(TimeBase& timeBase, const OrbTimebase& timebase) {
    // 16.16 fixed point: a rate of 1.0 becomes 65536, -0.5 becomes -32768, and 1.00001 is cut to
    // 65536.
    timeBase.SetRate(static_cast<Fixed16>(timebase.GetEffectiveRate() * 65536.0));  // truncated toward zero
}

Component FindOrbClockComponent() {
    const std::vector<Component> found = FindComponents(kSearchedDescription);
    Require(!found.empty(), kClockErr_NoClock);
    return found.front();
}

void HandClock(ComponentInstance& instance, OrbClock& clock) {
    // Converted to Object* first, because the set call reads the value as exactly that type.
    Object* value = &clock;
    SetComponentPropertyParameters request;
    request.propertyClass = kOrbClockPropertyClass;
    request.propertyID = kOrbClockPropertyID;
    request.size = sizeof(value);
    request.value = &value;
    Check(instance.Call(request));
}

}  // namespace

Status QTOrbClockComponentDispatch(ComponentParameters* parameters, void* storageWord) {
    if (!parameters) return kErr_Param;
    auto* storage = static_cast<OrbClockStorage*>(storageWord);
    const SInt16 selector = parameters->what;
    // Open, close, can-do and version are answered before the storage check, since they may come
    // when there is none.
    if (selector == kComponentOpenSelect) return QTOrbClockOpen(static_cast<OpenParameters*>(parameters)->instance);
    if (selector == kComponentCloseSelect) return QTOrbClockClose(storage);
    if (selector == kComponentCanDoSelect) {
        return QTOrbClockCanDo(storage, static_cast<CanDoParameters*>(parameters)->selector);
    }
    if (selector == kComponentVersionSelect) return 0x10001;
    if (!storage) return kErr_Param;
    switch (selector) {
    case kComponentGetPropertyInfoSelect:
        return QTOrbClockGetComponentPropertyInfo(storage,
                                                  *static_cast<GetComponentPropertyInfoParameters*>(parameters));
    case kComponentGetPropertySelect:
        return QTOrbClockGetComponentProperty(storage, *static_cast<GetComponentPropertyParameters*>(parameters));
    case kComponentSetPropertySelect:
        return QTOrbClockSetComponentProperty(storage, *static_cast<SetComponentPropertyParameters*>(parameters));
    case kClockGetTimeSelect: return QTOrbClockGetTime(storage, static_cast<ClockGetTimeParameters*>(parameters)->time);
    case 0: return kErr_BadSelector;
    default:
        // Selectors that fall between the property calls and version, and have no case above, are
        // refused here and not forwarded.
        if (selector > kComponentSetPropertySelect && selector < kComponentVersionSelect) return kErr_BadSelector;
        return storage->delegate ? storage->delegate->Call(*parameters) : kErr_BadSelector;
    }
}

void registerOrbClockComponent() {
    static std::once_flag sRegisterOrbClockComponentOnce;
    // Threads that arrive together wait for the one registration. If it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(sRegisterOrbClockComponentOnce, [] {
        RegisterComponent({kRegisteredDescription, QTOrbClockComponentDispatch, "Orb clock"});
    });
}

Status Cairn3_NewTimeBaseFromOrbTimebase(OrbTimebase* timebase, Ref<TimeBase>& out) {
    out = nullptr;
    try {
        // The rate is not copied below, only its later changes are, so the timebase has to stand
        // still at this point.
        Require(timebase != nullptr && timebase->GetEffectiveRate() == 0.0, kErr_Param);
        OrbClock& masterClock = const_cast<OrbClock&>(timebase->GetUltimateMasterClock());
        const OrbTime time = timebase->GetTime();
        Require(time.IsValid(), kErr_Param);

        // On any failure from here on, the time base goes and closes its clock with it, once.
        Ref<TimeBase> timeBase = TimeBase::Create();
        // Must precede the search in FindOrbClockComponent, which fails when nothing is found.
        registerOrbClockComponent();
        timeBase->SetMasterClock(FindOrbClockComponent());
        ComponentInstance* clock = timeBase->GetMasterClock();
        Require(clock != nullptr, kComponentErr_NoDelegate);
        // Before SetTime, because the component answers get time with kErr_Param until it has a
        // clock.
        HandClock(*clock, masterClock);
        timeBase->SetTime({time.value, time.timescale, timeBase.Get()});

        // The listeners capture two plain pointers and retain neither, so both objects must live
        // until the pair is detached.
        TimeBase* follower = timeBase.Get();
        OrbNotificationCenter& center = OrbSyncGetNotificationCenter();
        Bridge bridge{
            center.AddListener(kOrbTimebaseNotification_TimeJumped, timebase,
                               [=](const auto&) { timebaseBridgeTimeJumpedCallback(*follower, *timebase); }),
            center.AddListener(kOrbTimebaseNotification_EffectiveRateChanged, timebase,
                               [=](const auto&) { timebaseBridgeEffectiveRateChangedCallback(*follower, *timebase); }),
        };
        Bridges& bridges = GetBridges();
        {
            const std::lock_guard lock(bridges.mutex);
            bridges.joined[{follower, timebase}] = std::move(bridge);
        }
        // Set last, so the caller gets a time base only once it is fully joined.
        out = std::move(timeBase);
        return kNoErr;
    } catch (...) {
        return CurrentExceptionStatus();
    }
}

Status Cairn3_DetachTimeBaseFromOrbTimebase(TimeBase* timeBase, OrbTimebase* timebase) {
    Bridges& bridges = GetBridges();
    Bridge bridge;
    {
        const std::lock_guard lock(bridges.mutex);
        const auto found = bridges.joined.find({timeBase, timebase});
        if (found == bridges.joined.end()) return kErr_Param;
        // Moved out and erased under the lock, so of two detaches of the same pair only one gets
        // the listeners and the other answers kErr_Param.
        bridge = std::move(found->second);
        bridges.joined.erase(found);
    }
    // Outside the lock: removal waits for a call in flight, which may be setting this time base.
    bridge.timeJumped.Remove();
    bridge.rateChanged.Remove();
    return kNoErr;
}

}  // namespace KEL
