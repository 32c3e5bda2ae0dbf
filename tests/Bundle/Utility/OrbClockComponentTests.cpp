/*
 * Checks the bridge that makes a TimeBase follow an OrbTimebase, the clock component that wraps an
 * OrbClock for it, and a TimeBase running on the microsecond clock. Manual clocks supply the time,
 * so it moves only when a test advances it and the results can be exact. The component is driven
 * by parameter records passed to Call, and it gives no time until its clock property is set. Tests
 * that open the component register it first.
 */
#include "Bundle/Utility/KEL_OrbClockComponent.h"

#include <gtest/gtest.h>

#include "Platform/Core/HostTime.h"
#include "Platform/Host/Unit.h"
#include "Platform/MediaCore/ManualClock.h"

namespace KEL {
namespace {

OrbTime Seconds(SInt64 seconds) {
    return OrbTime::Make(seconds * 600, 600);
}

double SecondsOf(const TimeBase& timeBase) {
    return timeBase.GetOrbTime().GetSeconds();
}

struct Bridged {
    Ref<OrbManualClock> clock = OrbManualClock::Create(Seconds(100));
    Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    Ref<TimeBase> timeBase;

    Bridged() {
        // The bridge refuses a timebase that runs, so this one is stopped at 5 s, anchored at the
        // clock's present 100 s.
        timebase->SetRateAndAnchorTime(0, Seconds(5), Seconds(100));
        EXPECT_EQ(Cairn3_NewTimeBaseFromOrbTimebase(timebase.Get(), timeBase), kNoErr);
    }
};

TEST(TimeBaseBridge, FollowsTheTimebasesJumpsAndRatesOnItsClock) {
    Bridged bridged;
    TimeBase& timeBase = *bridged.timeBase;
    EXPECT_EQ(SecondsOf(timeBase), 5);
    EXPECT_EQ(timeBase.GetRate(), 0);

    // The time base was made before this call, so the new rate and the jump from 5 to 10 have to
    // reach it through the bridge.
    bridged.timebase->SetRateAndAnchorTime(1, Seconds(10), Seconds(100));
    EXPECT_EQ(timeBase.GetRate(), 0x10000);
    EXPECT_EQ(SecondsOf(timeBase), 10);
    bridged.clock->Advance(Seconds(2));
    EXPECT_EQ(SecondsOf(timeBase), 12);
    // The same 12 s in another scale: 12 * 90000 = 1080000 units.
    EXPECT_EQ(timeBase.GetTime(90000).value, 12 * 90000);

    const struct {
        double rate;
        // The rate with 16 fraction bits: 0.5 * 65536 = 0x8000.
        Fixed16 fixed;
    } rates[] = {{0.5, 0x8000}, {-1.0, -0x10000}, {1.0, 0x10000}};
    for (const auto& each : rates) {
        bridged.timebase->SetRate(each.rate);
        EXPECT_EQ(timeBase.GetRate(), each.fixed) << each.rate;
    }

    bridged.timebase->SetRate(0.5);
    bridged.clock->Advance(Seconds(2));
    // Two more seconds at half rate add 1 s to the 12, so both should read about 13.
    EXPECT_NEAR(SecondsOf(timeBase), bridged.timebase->GetTime().GetSeconds(), 1e-6);

    EXPECT_EQ(Cairn3_DetachTimeBaseFromOrbTimebase(&timeBase, bridged.timebase.Get()), kNoErr);
    // The clock stands at 100 + 2 + 2 = 104, so this change takes effect at once for the timebase;
    // the detached time base keeps its 0.5.
    bridged.timebase->SetRateAndAnchorTime(2, Seconds(50), Seconds(104));
    EXPECT_EQ(timeBase.GetRate(), 0x8000);
    // The link is gone already, so a second detach is an error and not a silent success.
    EXPECT_EQ(Cairn3_DetachTimeBaseFromOrbTimebase(&timeBase, bridged.timebase.Get()), kErr_Param);
}

TEST(TimeBaseBridge, RefusesATimebaseThatRunsOrHasNoTime) {
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    // Filled beforehand, so that the null below shows that a failed call clears the caller's
    // reference.
    Ref<TimeBase> timeBase = TimeBase::Create();

    timebase->SetRateAndAnchorTime(1, Seconds(0), Seconds(0));
    EXPECT_EQ(Cairn3_NewTimeBaseFromOrbTimebase(timebase.Get(), timeBase), kErr_Param);
    EXPECT_EQ(timeBase, nullptr);
    EXPECT_EQ(Cairn3_NewTimeBaseFromOrbTimebase(nullptr, timeBase), kErr_Param);
}

Status SetClockProperty(ComponentInstance& clock, Object* value, UInt32 size = sizeof(Object*)) {
    SetComponentPropertyParameters request;
    request.propertyClass = kOrbClockPropertyClass;
    request.propertyID = kOrbClockPropertyID;
    request.size = size;
    // The property's value is the pointer itself, so the request carries the address of that
    // pointer, and the size is that of a pointer.
    request.value = &value;
    return clock.Call(request);
}

TEST(OrbClockComponent, TakesItsClockOnceAndLendsIt) {
    registerOrbClockComponent();
    const std::unique_ptr<ComponentInstance> clock = OpenADefaultComponent(kClockComponentType, kOrbClockSubType);
    const Ref<OrbManualClock> orbClock = OrbManualClock::Create(Seconds(3));

    TimeRecord time;
    EXPECT_EQ(ClockGetTime(*clock, time), kErr_Param);  // no clock yet

    UInt32 flags = 0;
    GetComponentPropertyInfoParameters info;
    info.propertyClass = kOrbClockPropertyClass;
    info.propertyID = kOrbClockPropertyID;
    info.flags = &flags;
    EXPECT_EQ(clock->Call(info), kNoErr);
    // The flags lose 0x2 once the clock is set: 0x4A here, 0x48 below.
    EXPECT_EQ(flags, 0x4AU);

    // An Object of the wrong class, which the compiler accepts, so the component has to find out
    // at run time.
    const Ref<Object> notAClock = OrbTimebase::Create(orbClock);
    EXPECT_EQ(SetClockProperty(*clock, notAClock.Get()), kErr_Param);
    EXPECT_EQ(SetClockProperty(*clock, nullptr), kErr_Param);
    EXPECT_EQ(SetClockProperty(*clock, orbClock.Get(), 2), kComponentErr_PropertyValueTooSmall);
    // The three refused attempts have not used up the one setting allowed.
    EXPECT_EQ(SetClockProperty(*clock, orbClock.Get()), kNoErr);
    EXPECT_EQ(SetClockProperty(*clock, orbClock.Get()), kComponentErr_PropertyAlreadySet);
    EXPECT_EQ(clock->Call(info), kNoErr);
    EXPECT_EQ(flags, 0x48U);

    // Taken just before the property is read: an equal count afterwards shows that the pointer is
    // lent and the caller has nothing to release.
    const int retainCount = orbClock->GetRetainCount();
    OrbClock* lent = nullptr;
    GetComponentPropertyParameters get;
    get.propertyClass = kOrbClockPropertyClass;
    get.propertyID = kOrbClockPropertyID;
    get.size = sizeof(lent);
    get.value = &lent;
    EXPECT_EQ(clock->Call(get), kNoErr);
    EXPECT_EQ(lent, orbClock.Get());
    EXPECT_EQ(orbClock->GetRetainCount(), retainCount);

    EXPECT_EQ(ClockGetTime(*clock, time), kNoErr);
    // 3 s in the scale of 600 that the manual clock was given.
    EXPECT_EQ(time.value, 3 * 600);
    EXPECT_EQ(time.scale, 600);

    // The other fields of the request stay as they were, so the unknown ID alone causes the
    // refusal.
    info.propertyID = "othr"_4cc;
    EXPECT_EQ(clock->Call(info), kComponentErr_PropertyNotSupported);
}

TEST(OrbClockComponent, AnswersWhatItHandlesAndAsksTheMicrosecondClockTheRest) {
    registerOrbClockComponent();
    const std::unique_ptr<ComponentInstance> clock = OpenADefaultComponent(kClockComponentType, kOrbClockSubType);
    const std::unique_ptr<ComponentInstance> micro =
        OpenADefaultComponent(kClockComponentType, kMicrosecondClockSubType);
    const auto canDo = [](ComponentInstance& instance, SInt16 selector) {
        CanDoParameters request;
        request.selector = selector;
        return instance.Call(request);
    };
    for (const SInt16 selector : {-13, -11, -4, -1, 1}) EXPECT_EQ(canDo(*clock, selector), 1) << selector;
    for (const SInt16 selector : {-20, 2, 7}) {
        // Compared with the microsecond clock's own answer, not with a fixed number, so the test
        // holds whatever that clock can do.
        EXPECT_EQ(canDo(*clock, selector), canDo(*micro, selector)) << selector;
    }
    ParametersOf<kComponentVersionSelect> version;
    EXPECT_EQ(clock->Call(version), 0x10001);
    ParametersOf<-7> unused;
    EXPECT_EQ(clock->Call(unused), kErr_BadSelector);
}

// A failed bridge lets go of the clock instance once: the time base that holds it closes it.
TEST(TimeBaseBridge, AFailedBridgeClosesItsClockOnce) {
    registerOrbClockComponent();
    // Static, because a lambda that has to serve as a plain function pointer cannot capture a
    // local.
    static int closes = 0;
    const ComponentDescription description{kClockComponentType, kOrbClockSubType, kCairnManufacturer, 3, 0};
    // Registered under the same description, so that the bridge opens this clock; it refuses the
    // property and hands the rest to the real dispatcher.
    RegisterComponent({description,
                       [](ComponentParameters* parameters, void* storage) -> Status {
                           // Counts and then passes the close on, so the instance is still
                           // released.
                           if (parameters->what == kComponentCloseSelect) ++closes;
                           if (parameters->what == kComponentSetPropertySelect) return kComponentErr_PropertyAlreadySet;
                           return QTOrbClockComponentDispatch(parameters, storage);
                       },
                       "refusing clock"});

    const Ref<OrbManualClock> orbClock = OrbManualClock::Create();
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(orbClock);
    Ref<TimeBase> timeBase;
    EXPECT_EQ(Cairn3_NewTimeBaseFromOrbTimebase(timebase.Get(), timeBase), kComponentErr_PropertyAlreadySet);
    EXPECT_EQ(timeBase, nullptr);
    // 0 would mean a leaked instance, 2 an instance closed again after it was gone.
    EXPECT_EQ(closes, 1);
    // Puts the ordinary dispatcher back, since registrations outlive this test.
    RegisterComponent({description, QTOrbClockComponentDispatch, "Orb clock"});
}

TEST(TimeBase, RunsOnTheMicrosecondClockAtItsRate) {
    ManualHostClock host;
    const Ref<TimeBase> timeBase = TimeBase::Create();
    timeBase->SetTime({10, 1});
    host.Advance(kNanosecondsPerSecond);
    EXPECT_EQ(SecondsOf(*timeBase), 10);  // rate 0
    timeBase->SetRate(2 * kFixed16One);
    host.Advance(kNanosecondsPerSecond);
    // 10 + 2 * 1 s = 12. The second that passed at rate 0 must not count at the new rate, which
    // would give 14.
    EXPECT_EQ(SecondsOf(*timeBase), 12);
    EXPECT_EQ(timeBase->GetTime(1000).value, 12000);
}

}  // namespace
}  // namespace KEL
