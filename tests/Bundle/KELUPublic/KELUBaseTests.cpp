/*
 * Drives the unit base classes through the same calls that a host makes, using small units whose
 * hooks record calls or run a function that the test supplies. Most checks go through CairnUnit,
 * and ObjectOf reaches the C++ object behind it where a test has to plant a render function or
 * look at an element. The tests cover opening and dispatch, properties and their listeners, saved
 * state, connections and the render path. Many depend on order, because reading an error clears it
 * and initializing a unit locks some of its properties.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "Bundle/KELUPublic/KELUBase.h"
#include "Bundle/KELUPublic/KELUInputBase.h"
#include "Bundle/KELUPublic/TestUnits.h"
#include "Bundle/Utility/CAException.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::Buffers;
using Cairn::Testing::MakeBuffer;

// Two inputs and two outputs. Input 0 takes only video and output 0 gives only sound; the others take anything.
class Probe : public KELUBase {
public:
    explicit Probe(ComponentInstance& instance) : KELUBase(instance, 2, 2) {}
    // Logged last, so a test can see that Cleanup ran before the object went.
    ~Probe() override { sCalls.push_back("destroyed"); }

    // Static because the entry made by the destructor has to outlive the object. Every Probe in
    // the program writes to it, so a test that reads it clears it first.
    static inline std::vector<std::string> sCalls;
    // While this is empty, RenderBus answers with a null buffer and no error. A test that installs
    // a lambda capturing its locals must keep those alive for as long as the unit may render.
    std::function<Ref<OrbSampleBuffer>(UInt32 bus, UInt32& ioFlags)> render;

    using KELUBase::GetInput;
    using KELUBase::GetOutput;
    using KELUBase::mInputs;
    using KELUBase::PullInput;

protected:
    // Fixing only bus 0 on each side leaves bus 1 open, which gives the connection tests both a
    // fixed and an adaptable end.
    void SetInitialElementMediaTypes() override {
        GetInput(0).FixMediaType(kMediaType_Video);
        GetOutput(0).FixMediaType(kMediaType_Audio);
    }
    void Initialize() override {
        // The entry is made before the base class runs, so the log shows the call even if the base
        // were to throw.
        sCalls.push_back("Initialize");
        KELUBase::Initialize();
    }
    void Cleanup() override {
        sCalls.push_back("Cleanup");
        KELUBase::Cleanup();
    }
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32, UInt32& ioFlags) override {
        return render ? render(bus, ioFlags) : nullptr;
    }
};

// An input unit with one output that is never ready. The retry hint of 5 differs from zero, so a
// test can tell that the answer came from here.
class Source : public KELUInputBase {
public:
    explicit Source(ComponentInstance& instance) : KELUInputBase(instance, 1) {}

    using KELUInputBase::RequestRender;
    int stops = 0;

protected:
    void Stop() override { ++stops; }
    Readiness CanRenderNow() override { return {.canRender = false, .retryHint = 5}; }
    Ref<Array> AvailableFormats(UInt32) override { return Array::Create(); }
};

// The kind selects what the constructor throws. The base is fully built by then, so each open
// fails half way and the base has to be unwound.
template <int kind>
class FailsToOpen : public KELUBase {
public:
    explicit FailsToOpen(ComponentInstance& instance) : KELUBase(instance, 0, 0) {
        if constexpr (kind == 0) Throw(kErr_Param);
        if constexpr (kind == 1) throw std::bad_alloc();
        if constexpr (kind == 2) throw CAException(kErr_Param);
        if constexpr (kind == 3) throw SInt32{kFileErr_NotFound};
        if constexpr (kind == 4) throw SInt16{kErr_Param};
        if constexpr (kind == 5) throw SInt32{kNoErr};
    }
};

// Takes the open function itself and runs it inside CatchStatus, so that a failed open becomes a
// value to compare.
Status OpenStatus(Ref<CairnUnit> (*open)(FourCC)) {
    return CatchStatus([&] { open("test"_4cc); });
}

// Buffers with equal dimensions have equal formats, so a test forces a format change by passing
// other dimensions.
Ref<OrbSampleBuffer> VideoBuffer(VideoDimensions dimensions = {720, 480}) {
    return MakeBuffer({}, OrbFormatDescription::CreateVideo("dvc "_4cc, dimensions));
}

TEST(UnitDispatch, InitializesOnceAndCleansUpOnlyAnInitializedUnit) {
    Probe::sCalls.clear();
    Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    // This comes before any Initialize and so must not reach Cleanup; the log has no entry for it.
    unit->Uninitialize();
    unit->Initialize();
    // The second call in a row succeeds but does not reach the object again, so the log holds one
    // Initialize for the pair.
    unit->Initialize();
    unit->Uninitialize();
    unit->Initialize();
    unit = nullptr;  // closes it while it is initialized
    EXPECT_EQ(Probe::sCalls, (std::vector<std::string>{"Initialize", "Cleanup", "Initialize", "Cleanup", "destroyed"}));
}

TEST(UnitDispatch, CanDoListsTheUnitBaseAndTheContainerOnly) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    const Ref<CairnUnit> source = OpenTestUnit<Source>();
    // Each row pairs a selector with the answer 1 for yes or 0 for no. Both units are held to the
    // same rows, so what Source adds to the base must not alter the list.
    const struct {
        SInt16 selector;
        Status answer;
    } cases[] = {{1, 1}, {5, 1},   {9, 1},   {14, 1},  {18, 1}, {255, 1}, {769, 1}, {770, 1},
                 {6, 0}, {515, 0}, {516, 0}, {771, 0}, {-1, 1}, {-2, 1},  {-4, 1},  {-5, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CanDo(*unit, c.selector), c.answer) << c.selector;
        EXPECT_EQ(CanDo(*source, c.selector), c.answer) << c.selector;
    }

    // This selector answers with a number, here 1, where other calls answer with a status.
    ComponentParameters version{kComponentVersionSelect};
    EXPECT_EQ(unit->Call(version), 1);
    ComponentParameters unknown{12345};
    EXPECT_EQ(unit->Call(unknown), kErr_BadSelector);
}

TEST(UnitDispatch, OpenAnswersWhatTheConstructorThrew) {
    EXPECT_EQ(OpenStatus(OpenTestUnit<FailsToOpen<0>>), kErr_Param);
    EXPECT_EQ(OpenStatus(OpenTestUnit<FailsToOpen<1>>), kErr_OutOfMemory);
    // The kErr_Param inside the CAException is not looked at. Only plain numbers, whether SInt32
    // or SInt16, are taken as the status themselves.
    EXPECT_EQ(OpenStatus(OpenTestUnit<FailsToOpen<2>>), kErr_Unknown);
    EXPECT_EQ(OpenStatus(OpenTestUnit<FailsToOpen<3>>), kFileErr_NotFound) << "a plain number is a status";
    EXPECT_EQ(OpenStatus(OpenTestUnit<FailsToOpen<4>>), kErr_Param);
    // Passing the 0 on would tell the caller that the open had succeeded although no object
    // exists.
    EXPECT_EQ(OpenStatus(OpenTestUnit<FailsToOpen<5>>), kErr_Unknown) << "a thrown 0 is still a failure";
}

TEST(UnitDispatch, KeepsTheFirstHostHandle) {
    ListenerLog log;
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    log.Listen(*unit, kCairnUnitProperty_FrameDroppingAllowed);

    int other = 0;
    // The unit already has its handle, so this one is refused. The pointer leads to an int and not
    // to a unit, so nothing may ever dereference it; the listener call below shows that the first
    // handle is still the one in use.
    EXPECT_EQ(Ask<SetHostHandleParameters>(*unit, reinterpret_cast<CairnUnit*>(&other)),
              kCairnErr_HostHandleAlreadySet);
    unit->SetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed, 0);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].unit, unit.Get());
}

TEST(UnitDispatch, ResetsOnlyOutputsThatExist) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    // With two outputs, bus 5 is out of range and bus 1 is the last good one. The element is
    // checked for outputs only: group 9 does not exist either, and yet its reset succeeds.
    EXPECT_STATUS(kErr_Param, unit->Reset(Scope::Output, 5));
    EXPECT_STATUS(kNoErr, unit->Reset(Scope::Output, 1));
    EXPECT_STATUS(kNoErr, unit->Reset(Scope::Group, 9));
    EXPECT_STATUS(kNoErr, unit->Reset(Scope::Input, 0));
}

TEST(UnitProperties, AFreshUnitHasItsCountsOfElementsAndTheirTypes) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    const auto count = [&](Scope scope) { return unit->GetProperty<UInt32>({kCairnUnitProperty_ElementCount, scope}); };
    // The global scope has its one element without being asked, the two inputs and two outputs
    // come from Probe's constructor, and groups start out empty.
    EXPECT_EQ(count(Scope::Global), 1u);
    EXPECT_EQ(count(Scope::Input), 2u);
    EXPECT_EQ(count(Scope::Output), 2u);
    EXPECT_EQ(count(Scope::Group), 0u);

    const auto type = [&](Scope scope, UInt32 bus) {
        return unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, scope, bus});
    };
    EXPECT_EQ(type(Scope::Input, 0), kMediaType_Video);
    EXPECT_EQ(type(Scope::Input, 1), kMediaType_Any);
    EXPECT_EQ(type(Scope::Output, 0), kMediaType_Audio);
    EXPECT_EQ(type(Scope::Output, 1), kMediaType_Any);
}

TEST(UnitProperties, AnAddressIsCheckedForItsScopeAndElement) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    // A scope value for which the unit must answer that the scope is invalid, even for the element
    // count.
    const auto four = static_cast<Scope>(4);
    // The rows separate a wrong scope, a wrong element, a missing value and an unknown property.
    // For example, input 1 exists but has no name, which is an invalid value, while group 0 does
    // not exist at all, which is an invalid element.
    const struct {
        PropertyAddress address;
        Status status;
    } cases[] = {
        {{kCairnUnitProperty_RenderEntry, Scope::Global, 1}, kCairnErr_InvalidElement},
        {{kCairnUnitProperty_FormatDescription, Scope::Global, 0}, kCairnErr_InvalidScope},
        {{kCairnUnitProperty_FormatDescription, Scope::Output, 1}, kNoErr},
        {{kCairnUnitProperty_BusMediaType, Scope::Output, 7}, kCairnErr_InvalidElement},
        {{kCairnUnitProperty_BusMediaType, four, 0}, kCairnErr_InvalidScope},
        {{kCairnUnitProperty_ElementCount, four, 0}, kCairnErr_InvalidScope},
        {{kCairnUnitProperty_ElementName, Scope::Group, 0}, kCairnErr_InvalidElement},
        {{kCairnUnitProperty_ElementName, Scope::Input, 1}, kCairnErr_InvalidValue},  // it has none
        {{kCairnUnitProperty_LastRenderError, Scope::Input, 0}, kCairnErr_InvalidScope},
        {{kCairnUnitProperty_InputRetryLimit, Scope::Output, 0}, kCairnErr_InvalidScope},
        {{kCairnUnitProperty_TailTime, Scope::Global, 0}, kCairnErr_InvalidProperty},
        {{kCairnUnitProperty_UIComponentList, Scope::Global, 0}, kCairnErr_InvalidProperty},
        {{kCairnUnitProperty_FactoryPresets, Scope::Global, 0}, kCairnErr_InvalidProperty},
        {{kCairnUnitProperty_Clock, Scope::Global, 0}, kCairnErr_InvalidProperty},
    };
    for (const auto& c : cases) {
        // The room is larger than any value asked for here, so the status speaks of the address
        // and not of the size.
        std::array<std::byte, 64> room{};
        UInt32 size = 0;
        EXPECT_EQ(Ask<GetPropertyParameters>(*unit, c.address, room.data(), UInt32{room.size()}, &size), c.status)
            << c.address.id << " in scope " << static_cast<int>(c.address.scope) << " element " << c.address.element;
    }
}

TEST(UnitProperties, AGetObeysItsSizeRules) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    const PropertyAddress type{kCairnUnitProperty_BusMediaType, Scope::Input, 0};
    const FourCC video = kMediaType_Video;

    std::array<std::byte, 2> half{};
    // 99 is neither the full size nor zero, so a call that leaves the size alone would be noticed.
    UInt32 size = 99;
    // A short buffer is not an error. The four-byte type is cut to the two bytes that fit, and the
    // size reports the full 4, from which the caller can tell that it was cut.
    EXPECT_EQ(Ask<GetPropertyParameters>(*unit, type, half.data(), UInt32{2}, &size), kNoErr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(half.data(), &video, 2), 0);
    // Without a place for the size the caller could not learn that the value was cut, so a get
    // with a data pointer needs one.
    EXPECT_EQ(Ask<GetPropertyParameters>(*unit, type, half.data(), UInt32{2}, nullptr), kErr_Param);

    size = 99;
    // A null data pointer makes the get a question about the size, and even the size pointer may
    // then be null.
    EXPECT_EQ(Ask<GetPropertyParameters>(*unit, type, nullptr, UInt32{0}, &size), kNoErr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Ask<GetPropertyParameters>(*unit, type, nullptr, UInt32{0}, nullptr), kNoErr);
    // A data pointer with no room is a mistake and not a question, and the size comes back as 0
    // instead of 4.
    EXPECT_EQ(Ask<GetPropertyParameters>(*unit, type, half.data(), UInt32{0}, &size), kErr_Param);
    EXPECT_EQ(size, 0u);

    // A set, and a removal, which no framework property allows.
    EXPECT_EQ(Ask<SetPropertyParameters>(*unit, type, nullptr, UInt32{4}), kErr_Param);
    EXPECT_EQ(Ask<SetPropertyParameters>(*unit, type, &video, UInt32{0}), kErr_Param);
    EXPECT_EQ(Ask<SetPropertyParameters>(*unit, type, nullptr, UInt32{0}), kErr_Param);
}

TEST(UnitProperties, UnchangedValuesOfFrameDroppingAndRetryLimitAreNotAnnounced) {
    ListenerLog log;
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    log.Listen(*unit, kCairnUnitProperty_FrameDroppingAllowed);
    log.Listen(*unit, kCairnUnitProperty_InputRetryLimit);
    const PropertyAddress retryLimit{kCairnUnitProperty_InputRetryLimit, Scope::Input, 1};

    // A fresh unit already allows frame dropping and has a retry limit of 0, so both of these sets
    // repeat the present value.
    unit->SetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed, 1);
    unit->SetProperty<UInt32>(retryLimit, 0);
    EXPECT_TRUE(log.calls.empty());

    unit->SetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed, 0);
    unit->SetProperty<UInt32>(retryLimit, 5);
    EXPECT_EQ(log.CountOf(kCairnUnitProperty_FrameDroppingAllowed), 1);
    EXPECT_EQ(log.CountOf(kCairnUnitProperty_InputRetryLimit), 1);
    EXPECT_EQ(unit->GetProperty<UInt32>(retryLimit), 5u);
    // The limit has to arrive in the input element itself and not only in what the property
    // reports.
    EXPECT_EQ(ObjectOf<Probe>(*unit).GetInput(1).GetRetryLimit(), 5u);

    unit->Initialize();
    // The value is 0 by now, so setting 1 would be a real change; the refusal comes from the unit
    // being initialized.
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed, 1));
    EXPECT_FALSE(unit->GetPropertyInfo(kCairnUnitProperty_FrameDroppingAllowed).writable);
    // Inputs are 0 and 1, so 2 is the first element out of range.
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  unit->SetProperty<UInt32>({kCairnUnitProperty_InputRetryLimit, Scope::Input, 2}, 1));
}

TEST(UnitProperties, ListenersRunOncePerRegistrationAndMayLeaveWhileCalled) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    struct Counter {
        // A static member, because a listener is a plain function. The counter travels in the
        // refCon, and the unit that calls comes in as an argument.
        static void Count(void* refCon, CairnUnit* unit, UInt32 id, Scope, UInt32) {
            auto& counter = *static_cast<Counter*>(refCon);
            ++counter.calls;
            // Removal goes by property and function, so a single call takes out both
            // registrations, and it does so while the unit is still going through its listeners.
            if (counter.leaveWhenCalled) unit->RemovePropertyListener(id, Count);
        }
        int calls = 0;
        bool leaveWhenCalled = false;
    } counter;
    const PropertyAddress name{kCairnUnitProperty_ElementName, Scope::Output, 1};
    const Ref<String> text = String::Create("out");

    unit->AddPropertyListener(name.id, Counter::Count, &counter);
    // The same function with the same refCon is registered a second time and not merged with the
    // first, so one set makes two calls.
    unit->AddPropertyListener(name.id, Counter::Count, &counter);
    unit->SetProperty(name, text);
    EXPECT_EQ(counter.calls, 2);

    counter.leaveWhenCalled = true;
    // The text is the same as before, but a name is announced on every set. The first registration
    // runs and removes both, so the second is skipped and the count goes from 2 to 3; the next set
    // finds no listener.
    unit->SetProperty(name, text);
    unit->SetProperty(name, text);
    EXPECT_EQ(counter.calls, 3);
}

TEST(UnitProperties, ListenersMayComeAndGoWhileAnotherThreadAnnounces) {
    const Ref<CairnUnit> unit = OpenTestUnit<Source>();
    // Static so that the lambda can use it without a capture; a lambda with captures would not
    // convert to a plain listener function. It is atomic because two threads touch it.
    static std::atomic<int> sCalls = 0;
    const auto count = [](void*, CairnUnit*, UInt32, Scope, UInt32) { ++sCalls; };
    const auto other = [](void*, CairnUnit*, UInt32, Scope, UInt32) {};
    unit->AddPropertyListener(kCairnUnitProperty_RenderRequested, count, nullptr);

    std::atomic<bool> done = false;
    std::thread announcer([&] {
        while (!done) ObjectOf<Source>(*unit).RequestRender();
    });
    while (sCalls == 0) std::this_thread::yield();  // it is announcing
    // Adds and removes a listener on the very property that the other thread is announcing, so the
    // list changes again and again while it is being read.
    for (int i = 0; i < 2000; ++i) {
        unit->AddPropertyListener(kCairnUnitProperty_RenderRequested, other, nullptr);
        unit->RemovePropertyListener(kCairnUnitProperty_RenderRequested, other);
    }
    done = true;
    // The announcer has to be finished before the count is read, or its calls would spoil the
    // exact comparison below.
    announcer.join();

    const int before = sCalls;
    ObjectOf<Source>(*unit).RequestRender();
    // One more request gives exactly one more call, so the first listener survived all the
    // removals of the other.
    EXPECT_EQ(sCalls, before + 1);
}

TEST(UnitProperties, TheLastRenderErrorIsTheFirstSinceItWasRead) {
    ListenerLog log;
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    log.Listen(*unit, kCairnUnitProperty_LastRenderError);
    // Used up from the front, one entry for each render that reaches RenderBus.
    std::vector<std::function<void()>> failures = {[] { Throw(kCairnErr_BadInputData); },
                                                   [] { Throw(kCairnErr_NoConnection); }};
    ObjectOf<Probe>(*unit).render = [&](UInt32, UInt32&) -> Ref<OrbSampleBuffer> {
        // The function is copied out and its entry erased before it is called, because the call
        // throws and nothing after it would run.
        auto fail = failures.front();
        failures.erase(failures.begin());
        fail();
        return nullptr;
    };

    EXPECT_STATUS(kCairnErr_BadInputData, unit->Render(0));
    // The caller gets the new error, but the property keeps the older one, which nobody has read
    // yet, and no second announcement is made.
    EXPECT_STATUS(kCairnErr_NoConnection, unit->Render(0));
    EXPECT_EQ(log.CountOf(kCairnUnitProperty_LastRenderError), 1);
    EXPECT_EQ(unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_BadInputData);
    // The read just before cleared the error, so this one finds none. Two reads in a row are
    // therefore not interchangeable.
    EXPECT_EQ(unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kNoErr);

    // The list of failures is empty by now, so the unit must refuse bus 3 before it gets to
    // RenderBus.
    EXPECT_STATUS(kCairnErr_InvalidElement, unit->Render(3));
    EXPECT_EQ(unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_InvalidElement);
    // The reads above cleared the first error, so a new one is stored and announced again.
    EXPECT_EQ(log.CountOf(kCairnUnitProperty_LastRenderError), 2);
}

// A unit downstream that swallows its input's failure leaves property 22 as the only trace of it.
TEST(UnitProperties, EveryKindOfRenderFailureBecomesTheLastRenderError) {
    // Each row has an exception and the status it must turn into. As with a failed open, the
    // number inside a CAException is lost and becomes kErr_Unknown.
    const struct {
        std::function<void()> fail;
        Status status;
    } cases[] = {
        {[] { Throw(kCairnErr_BadInputData); }, kCairnErr_BadInputData},
        {[] { throw std::bad_alloc(); }, kErr_OutOfMemory},
        {[] { throw CAException(kCairnErr_BadInputData); }, kErr_Unknown},
        {[] { throw std::runtime_error("lost"); }, kErr_Unknown},
    };
    for (const auto& c : cases) {
        ListenerLog log;
        // Each case needs a unit of its own, because an unread error would keep the next one from
        // being stored.
        const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
        log.Listen(*unit, kCairnUnitProperty_LastRenderError);
        ObjectOf<Probe>(*unit).render = [&](UInt32, UInt32&) -> Ref<OrbSampleBuffer> {
            c.fail();
            // Never reached, as each case throws.
            return nullptr;
        };
        EXPECT_STATUS(c.status, unit->Render(1));
        EXPECT_EQ(log.CountOf(kCairnUnitProperty_LastRenderError), 1) << c.status;
        EXPECT_EQ(unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), c.status);
    }
}

TEST(UnitProperties, PresetsKeepTheirNameEvenWhenItIsSetAgain) {
    ListenerLog log;
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    log.Listen(*unit, kCairnUnitProperty_CurrentPreset);
    const auto current = [&] { return unit->GetProperty<CairnUnitPreset>(kCairnUnitProperty_CurrentPreset); };
    EXPECT_EQ(current().presetNumber, -1);
    EXPECT_EQ(current().presetName->GetText(), "Untitled");

    // The String is gone at the end of the statement unless the unit keeps a reference or a copy
    // of its own.
    unit->SetProperty(kCairnUnitProperty_CurrentPreset, CairnUnitPreset{-3, String::Create("Tape A").Get()});
    // The name passed in is the one the unit already holds. Releasing the old name before
    // retaining the new one would destroy it in between.
    unit->SetProperty(kCairnUnitProperty_CurrentPreset, current());  // the very object that it holds
    EXPECT_EQ(current().presetNumber, -3);
    EXPECT_EQ(current().presetName->GetText(), "Tape A");
    // Both sets are announced, although the second changed nothing.
    EXPECT_EQ(log.CountOf(kCairnUnitProperty_CurrentPreset), 2);

    // This property hands its name out with a reference that the caller must release, so Adopt
    // takes it over. The count of 2 is the unit's and this one, which also shows that the reads
    // through CurrentPreset added none.
    const Ref<String> retained = Adopt(unit->GetProperty<CairnUnitPreset>(kCairnUnitProperty_PresentPreset).presetName);
    EXPECT_EQ(retained->GetRetainCount(), 2);

    // A preset without a name is an invalid value, while number 0 is refused as an invalid
    // property even though it comes with a name.
    EXPECT_STATUS(kCairnErr_InvalidValue, unit->SetProperty(kCairnUnitProperty_CurrentPreset, CairnUnitPreset{-1}));
    EXPECT_STATUS(kCairnErr_InvalidProperty,
                  unit->SetProperty(kCairnUnitProperty_CurrentPreset, CairnUnitPreset{0, retained.Get()}));

    // The same for an element's name, when the element holds the only reference.
    const PropertyAddress name{kCairnUnitProperty_ElementName, Scope::Input, 0};
    unit->SetProperty(name, String::Create("Camera"));
    // A raw pointer on purpose: a Ref would add a second reference and hide the case that is
    // tested here.
    String* const held = ObjectOf<Probe>(*unit).GetInput(0).GetName().Get();
    ASSERT_EQ(held->GetRetainCount(), 1);
    unit->SetProperty<String*>(name, held);
    EXPECT_EQ(unit->CopyProperty<String>(name)->GetText(), "Camera");
}

TEST(UnitState, ASavedStateComesBackOnAUnitOfTheSameKindOnly) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    unit->SetProperty(kCairnUnitProperty_CurrentPreset, CairnUnitPreset{-2, String::Create("Dub").Get()});
    unit->SetProperty({kCairnUnitProperty_ElementName, Scope::Output, 1}, String::Create("preview"));
    const Ref<Dictionary> state = unit->CopyProperty<Dictionary>(kCairnUnitProperty_ClassInfo);

    // The same class opened under another subtype, which is enough to make the state foreign to
    // it.
    const Ref<CairnUnit> other = OpenTestUnit<Probe>("othr"_4cc);
    EXPECT_STATUS(kCairnErr_InvalidValue, other->SetProperty(kCairnUnitProperty_ClassInfo, state));
    // The refused state must not have been applied in part.
    EXPECT_EQ(other->GetProperty<CairnUnitPreset>(kCairnUnitProperty_CurrentPreset).presetName->GetText(), "Untitled");

    ListenerLog log;
    const Ref<CairnUnit> same = OpenTestUnit<Probe>();
    log.Listen(*same, kCairnUnitProperty_CurrentPreset);
    log.Listen(*same, kCairnUnitProperty_PresentPreset);
    same->SetProperty(kCairnUnitProperty_ClassInfo, state);
    const CairnUnitPreset preset = same->GetProperty<CairnUnitPreset>(kCairnUnitProperty_CurrentPreset);
    // The name comes back but the number does not: -2 was saved, and the restored unit reports -1.
    EXPECT_EQ(preset.presetNumber, -1);
    EXPECT_EQ(preset.presetName->GetText(), "Dub");
    EXPECT_EQ(same->CopyProperty<String>({kCairnUnitProperty_ElementName, Scope::Output, 1})->GetText(), "preview");
    // One restore announces both preset properties, once each and in this order.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].id, kCairnUnitProperty_CurrentPreset);
    EXPECT_EQ(log.calls[1].id, kCairnUnitProperty_PresentPreset);

    // Works on a copy, since the complete state is needed again below.
    const Ref<Dictionary> unnamed = state->Copy();
    unnamed->Remove(Key("name"));
    // A state without a name is still accepted, and the preset falls back to the name of a fresh
    // unit.
    same->SetProperty(kCairnUnitProperty_ClassInfo, unnamed);
    EXPECT_EQ(same->GetProperty<CairnUnitPreset>(kCairnUnitProperty_CurrentPreset).presetName->GetText(), "Untitled");

    const Ref<Dictionary> partial = state->Copy();
    // The mere presence of this key gets an otherwise good state refused.
    partial->Set(Key("part"), 1);
    EXPECT_STATUS(kCairnErr_InvalidValue, same->SetProperty(kCairnUnitProperty_ClassInfo, partial));
    EXPECT_STATUS(kCairnErr_InvalidValue, same->SetProperty(kCairnUnitProperty_ClassInfo, String::Create("state")));
}

TEST(UnitState, ANamedElementBeyondTheLastGrowsTheScopeAndItsInputState) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    Ref<Dictionary> state = unit->CopyProperty<Dictionary>(kCairnUnitProperty_ClassInfo);
    // The outer key is the number of the scope, 1 for input, and the inner key is the number of
    // the element. Element 3 lies beyond the two inputs, so the scope grows to four; the key x is
    // not a number and is skipped.
    state->Set(Key("element-name"),
               Dictionary::Create({{Key("1"), Dictionary::Create({{Key("3"), String::Create("fourth")},
                                                                  {Key("x"), String::Create("ignored")}})}}));

    ListenerLog log;
    log.Listen(*unit, kCairnUnitProperty_ElementCount);
    unit->SetProperty(kCairnUnitProperty_ClassInfo, state);

    EXPECT_EQ(unit->GetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Input}), 4u);
    // Two elements were added, but the growth is announced once.
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].scope, Scope::Input);
    // The inputs' own list has to grow with the elements, or a later use of input 3 would reach
    // past its end.
    EXPECT_EQ(ObjectOf<Probe>(*unit).mInputs.size(), 4u);
    EXPECT_EQ(unit->CopyProperty<String>({kCairnUnitProperty_ElementName, Scope::Input, 3})->GetText(), "fourth");
    // Element 2 came into being only to fill the gap. It exists, so the error is the missing value
    // and not the element.
    EXPECT_STATUS(kCairnErr_InvalidValue,
                  unit->CopyProperty<String>({kCairnUnitProperty_ElementName, Scope::Input, 2}));
}

// A component that takes its handle and answers no property.
Status Mute(ComponentParameters* parameters, void*) {
    if (parameters->what == kComponentOpenSelect) {
        // Only the address is used as the handle, so all instances can share it and nothing has to
        // free it.
        static int storage;
        static_cast<OpenParameters*>(parameters)->instance->SetStorage(&storage);
    }
    // Negative selectors and the host handle succeed, which lets the component open and close.
    // Everything else gets the answer for an unknown property.
    const bool known = parameters->what < 0 || parameters->what == kCairnUnitSetHostHandleSelect;
    return known ? kNoErr : kCairnErr_InvalidProperty;
}

TEST(SourceBase, KeepsAClockUntilInitializeAndReportsRequests) {
    const Ref<CairnUnit> unit = OpenTestUnit<Source>();
    EXPECT_FALSE(unit->CopyProperty<OrbClock>(kCairnUnitProperty_Clock));
    const Ref<OrbClock> clock = Retain(&OrbClock::GetHostTimeClock());
    // The clock is shared by the whole process, so counts are compared with this one and not with
    // fixed numbers.
    const int before = clock->GetRetainCount();
    unit->SetProperty(kCairnUnitProperty_Clock, clock);
    unit->SetProperty(kCairnUnitProperty_Clock, clock);
    // Setting the same clock twice leaves one reference and not two.
    EXPECT_EQ(clock->GetRetainCount(), before + 1);
    unit->Initialize();
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty<OrbClock*>(kCairnUnitProperty_Clock, nullptr));
    EXPECT_EQ(unit->CopyProperty<OrbClock>(kCairnUnitProperty_Clock), clock);

    // A request raises the flag that the property reports, and the next render lowers it. A host
    // can read the flag but not set it.
    ObjectOf<Source>(*unit).RequestRender();
    EXPECT_EQ(unit->GetProperty<UInt8>(kCairnUnitProperty_RenderRequested), 1);
    unit->Render();
    EXPECT_EQ(unit->GetProperty<UInt8>(kCairnUnitProperty_RenderRequested), 0);
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  unit->GetPropertyInfo({kCairnUnitProperty_RenderRequested, Scope::Global, 1}));
    EXPECT_STATUS(kCairnErr_InvalidScope, unit->GetPropertyInfo({kCairnUnitProperty_RenderRequested, Scope::Input}));
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty<UInt8>(kCairnUnitProperty_RenderRequested, 1));

    EXPECT_EQ(unit->CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output})->GetCount(), 0u);
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  unit->GetPropertyInfo({kCairnUnitProperty_AvailableFormats, Scope::Output, 1}));
    const Readiness readiness = unit->SourceCanRenderNow();
    EXPECT_FALSE(readiness.canRender);
    EXPECT_EQ(readiness.retryHint, 5u);
    // The answer consists of two results, and with no place for either the call is refused.
    EXPECT_EQ(Ask<SourceCanRenderNowParameters>(*unit, static_cast<bool*>(nullptr), static_cast<UInt32*>(nullptr)),
              kErr_Param);

    unit->Uninitialize();  // stops it, and then it takes a clock again
    // The unit was never started, and still Uninitialize calls Stop once.
    EXPECT_EQ(ObjectOf<Source>(*unit).stops, 1);
    unit->SetProperty<OrbClock*>(kCairnUnitProperty_Clock, nullptr);
    // Setting null gave back the one reference that the unit had taken.
    EXPECT_EQ(clock->GetRetainCount(), before);
}

TEST(UnitProperties, DependentUnitsAreACopyKeptUntilInitialize) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    EXPECT_FALSE(unit->CopyProperty<Array>(kCairnUnitProperty_DependentUnits));
    const Ref<Array> units = Array::Create({Value(unit)});
    unit->SetProperty(kCairnUnitProperty_DependentUnits, units);
    const Ref<Array> copy = unit->CopyProperty<Array>(kCairnUnitProperty_DependentUnits);
    // The unit hands out an equal array but not the caller's object, so later changes to the
    // caller's array do not reach it.
    EXPECT_NE(copy, units);
    EXPECT_TRUE(Equal(copy.Get(), units.Get()));
    // Null is a valid value here and clears the list.
    unit->SetProperty<Array*>(kCairnUnitProperty_DependentUnits, nullptr);
    EXPECT_FALSE(unit->CopyProperty<Array>(kCairnUnitProperty_DependentUnits));
    unit->Initialize();
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty(kCairnUnitProperty_DependentUnits, units));
}

TEST(UnitConnections, MediaTypesDecideAndAnInputTakesOneConnection) {
    ListenerLog log;
    const Ref<CairnUnit> upstream = OpenTestUnit<Probe>();
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    log.Listen(*unit, kCairnUnitProperty_MakeConnection);
    // Joins an output of the source to an input of the unit under test; a null source breaks the
    // connection instead.
    const auto connect = [&](UInt32 output, UInt32 input, CairnUnit* source) {
        unit->SetProperty({kCairnUnitProperty_MakeConnection, Scope::Input, input},
                          CairnUnitConnection{source, output, input});
    };
    const auto type = [](CairnUnit& of, Scope scope, UInt32 bus) {
        return of.GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, scope, bus});
    };

    EXPECT_STATUS(kCairnErr_MediaTypeMismatch, connect(0, 0, upstream.Get()));  // video from sound
    EXPECT_FALSE(ObjectOf<Probe>(*unit).GetInput(0).IsConnected());

    // Input 1 takes anything, so it adopts sound from the upstream output. The next connection
    // works the other way: the open output 1 adopts video from the fixed input 0.
    connect(0, 1, upstream.Get());
    EXPECT_EQ(type(*unit, Scope::Input, 1), kMediaType_Audio);
    connect(1, 0, upstream.Get());
    EXPECT_EQ(type(*upstream, Scope::Output, 1), kMediaType_Video);
    // The refused attempt was not announced, only the two that succeeded.
    EXPECT_EQ(log.calls.size(), 2u);

    // Even the same connection is refused while one exists; it has to be broken first, which also
    // returns the input to any type.
    EXPECT_STATUS(kCairnErr_AlreadyConnected, connect(0, 1, upstream.Get()));
    connect(0, 1, nullptr);
    EXPECT_EQ(type(*unit, Scope::Input, 1), kMediaType_Any);
    connect(0, 1, upstream.Get());
    EXPECT_EQ(log.calls.back().element, 1u);
    EXPECT_STATUS(kCairnErr_InvalidElement, connect(0, 2, upstream.Get()));

    // The upstream unit renders on the pulling thread, through its render entry.
    ObjectOf<Probe>(*upstream).render = [](UInt32 bus, UInt32& ioFlags) {
        ioFlags = kPullAgain;
        return bus == 0 ? VideoBuffer() : nullptr;
    };
    UInt32 flags = 0;
    // Input 1 is fed by output 0, and the render function delivers a buffer for bus 0 only, so a
    // buffer here proves that the output's number was passed on and not the input's.
    EXPECT_TRUE(ObjectOf<Probe>(*unit).PullInput(1, 0, flags));
    EXPECT_EQ(flags, kPullAgain);
}

TEST(UnitConnections, AnUpstreamUnitWithoutARenderEntryConnectsAndDeliversNothing) {
    const Ref<CairnUnit> mute = CairnUnit::Create({{"ctst"_4cc, "mute"_4cc, kCairnManufacturer}, Mute, "mute"});
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    // The connection is made although Mute fails every property call, including the one for its
    // render entry.
    unit->SetProperty({kCairnUnitProperty_MakeConnection, Scope::Input, 1}, CairnUnitConnection{mute.Get(), 0, 1});

    // Starts at 7 so that the 0 below shows that the pull itself cleared the flags.
    UInt32 flags = 7;
    EXPECT_FALSE(ObjectOf<Probe>(*unit).PullInput(1, 0, flags));
    EXPECT_EQ(flags, 0u);
    // Input 0 was never connected, which is an error, while a connected source with nothing to
    // deliver gives only a null buffer.
    EXPECT_STATUS(kCairnErr_NoConnection, ObjectOf<Probe>(*unit).PullInput(0, 0, flags));
}

TEST(UnitConnections, AnOutputIsMarkedConnectedOnce) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    unit->SetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 1}, kMediaType_Muxed);
    unit->SetOutputConnectionState(1, true);
    EXPECT_STATUS(kCairnErr_AlreadyConnected, unit->SetOutputConnectionState(1, true));
    unit->SetOutputConnectionState(1, false);
    // Disconnecting returns the output to any type, even though its type had been set by hand
    // before it was connected.
    EXPECT_EQ(unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 1}), kMediaType_Any);
    EXPECT_STATUS(kCairnErr_InvalidElement, unit->SetOutputConnectionState(2, true));
}

struct Notification {
    char name;
    UInt32 flags;
    // A copy of what the callback found on entry, taken before it may change the value.
    UInt32 ioFlags;
};

// Global because the callbacks are plain functions and are registered here with a null refCon.
std::vector<Notification> sNotifications;
Ref<OrbSampleBuffer> sReplacement;

// The name as a template parameter gives each letter a function of its own, so the unit sees
// different callbacks.
template <char name>
Status Notify(void*, UInt32, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer** buffer) {
    sNotifications.push_back({name, flags, *ioFlags});
    if (name == 'A' && (flags & kRenderFlag_PostRender)) {
        *ioFlags = 0;  // not passed on
        // The slot owns one reference to the rendered buffer. Adopt takes it over so that it is
        // released here, and the replacement goes in with a new reference of its own, which keeps
        // sReplacement valid.
        Ref<OrbSampleBuffer> rendered = Adopt(*buffer);
        *buffer = Ref(sReplacement).Detach();
    }
    return kNoErr;
}

TEST(UnitRenderPath, NotificationsRunNewestFirstAroundEveryRender) {
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    unit->AddRenderNotification({Notify<'A'>, nullptr});
    unit->AddRenderNotification({Notify<'B'>, nullptr});
    // A second registration of the same callback is ignored and does not move it to the front;
    // otherwise the names would not come out as B before A.
    unit->AddRenderNotification({Notify<'A'>, nullptr});
    EXPECT_STATUS(kErr_Param, unit->AddRenderNotification({}));
    ObjectOf<Probe>(*unit).render = [](UInt32, UInt32& ioFlags) {
        ioFlags = kPullAgain;
        return VideoBuffer();
    };
    sReplacement = VideoBuffer();

    const RenderResult result = unit->Render(1, 0x10);
    EXPECT_EQ(result.buffer, sReplacement);
    // Notification A wrote 0 to its flags, yet the caller still gets what the render function
    // reported.
    EXPECT_EQ(result.flags, kPullAgain);
    std::string names;
    for (const Notification& notification : sNotifications) names += notification.name;
    // B and A run before the render, then B and A again after it.
    EXPECT_EQ(names, "BABA");
    // The caller's 0x10 is kept and the phase is added to it: 0x11 before the render and 0x12
    // after it.
    EXPECT_EQ(sNotifications[0].flags, 0x11u);
    EXPECT_EQ(sNotifications[0].ioFlags, 0u);
    // Entry 2 is B's call after the render. It runs ahead of A and so still sees the flags of the
    // render.
    EXPECT_EQ(sNotifications[2].flags, 0x12u);
    EXPECT_EQ(sNotifications[2].ioFlags, kPullAgain);

    sNotifications.clear();
    unit->RemoveRenderNotification({Notify<'A'>, nullptr});
    unit->Render(1);
    // One call before and one after the render, both from B.
    EXPECT_EQ(sNotifications.size(), 2u);
    // Drops the buffer now, so that the global does not hold it until the program ends.
    sReplacement = nullptr;
}

TEST(UnitRenderPath, AFormatIsAnnouncedWhenItChanges) {
    ListenerLog log;
    const Ref<CairnUnit> unit = OpenTestUnit<Probe>();
    log.Listen(*unit, kCairnUnitProperty_FormatDescription);
    // The first buffer sets a format and is announced, the second has an equal one and is not. The
    // third changes the dimensions and the fourth has no format at all, which makes three
    // announcements for four renders.
    Buffers buffers = {VideoBuffer(), VideoBuffer(), VideoBuffer({1440, 1080}), MakeBuffer({})};
    ObjectOf<Probe>(*unit).render = [&](UInt32, UInt32&) {
        // Takes its own reference before the erase, which releases the one in the list.
        Ref<OrbSampleBuffer> next = buffers.front();
        buffers.erase(buffers.begin());
        return next;
    };

    for (int i = 0; i < 4; ++i) unit->Render(1);
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0].scope, Scope::Output);
    EXPECT_EQ(log.calls[0].element, 1u);
    // A buffer without a format clears the stored one, so the property ends up null.
    EXPECT_FALSE(unit->CopyProperty<OrbFormatDescription>({kCairnUnitProperty_FormatDescription, Scope::Output, 1}));
}

}  // namespace
}  // namespace KEL::Unit::Testing
