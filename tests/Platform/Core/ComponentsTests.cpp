/*
 * Checks how components are registered, found and opened, with entry functions that stand in for
 * real components. Opening an instance sends the open selector to its entry, which sets the
 * storage that later calls are handed. The probe notes each selector it gets in a global list, so
 * a test can compare the whole life of an instance with the expected order.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Components.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

constexpr ComponentDescription kProbe{"test"_4cc, "prob"_4cc, "kvxm"_4cc};

// A component that records the selectors it is sent, and keeps an int as its storage.
std::vector<SInt16> sSelectors;
int sStorage = 0;

// On open, the entry gives the instance the address of sStorage. Later calls succeed only if that
// same pointer comes back, so a lost or mixed-up storage shows as kErr_Unknown.
Status ProbeEntry(ComponentParameters* parameters, void* storage) {
    sSelectors.push_back(parameters->what);
    if (parameters->what == kComponentOpenSelect) {
        static_cast<OpenParameters*>(parameters)->instance->SetStorage(&sStorage);
        return kNoErr;
    }
    return storage == &sStorage ? kNoErr : kErr_Unknown;
}

// Fails whatever it is sent, so an instance that uses it does not get past the open call.
Status RefusingEntry(ComponentParameters*, void*) {
    return kErr_OutOfMemory;
}

class Components : public testing::Test {
protected:
    // The list is global and would otherwise still hold the selectors of the test before.
    void SetUp() override { sSelectors.clear(); }
    // Registrations outlast the test that made them, so the subtypes are taken out again,
    // including those a given test did not register.
    void TearDown() override {
        for (const FourCC subType : {"prob"_4cc, "othr"_4cc, "refu"_4cc})
            UnregisterComponent({"test"_4cc, subType, "kvxm"_4cc});
    }
};

TEST_F(Components, AreFoundByDescriptionWithZeroMatchingAny) {
    RegisterComponent({kProbe, ProbeEntry, "probe"});
    RegisterComponent({{"test"_4cc, "othr"_4cc, "kvxm"_4cc}, ProbeEntry, "other"});
    RegisterComponent({kProbe, ProbeEntry, "probe again"});  // replaces the first

    const struct {
        ComponentDescription wanted;
        std::vector<std::string> names;
    } cases[] = {
        {kProbe, {"probe again"}},
        {{"test"_4cc, 0, 0}, {"probe again", "other"}},
        {{0, "othr"_4cc, "kvxm"_4cc}, {"other"}},
        {{"test"_4cc, "prob"_4cc, "else"_4cc}, {}},
    };
    // The order counts too: "probe again" is listed before "other" although it was registered
    // after it. The last case agrees in two fields of three, which is not enough for a match.
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const Component& found : FindComponents(c.wanted)) names.push_back(found.name);
        EXPECT_EQ(names, c.names) << FourCCString(c.wanted.componentSubType);
    }
}

TEST_F(Components, AnInstanceOpensOnceClosesOnceAndIsThenRefused) {
    {
        ComponentInstance instance({kProbe, ProbeEntry, "probe"});
        EXPECT_EQ(instance.GetStorage(), &sStorage);
        ComponentParameters start{769};
        EXPECT_EQ(instance.Call(start), kNoErr);

        instance.Close();
        EXPECT_EQ(instance.GetStorage(), nullptr);
        // The refusal comes before the entry is reached, which is why 769 appears only once in the
        // list below.
        EXPECT_EQ(instance.Call(start), kErr_Param);
        instance.Close();
    }  // the destructor does not close again
    EXPECT_EQ(sSelectors, (std::vector<SInt16>{kComponentOpenSelect, 769, kComponentCloseSelect}));
}

TEST_F(Components, AFailedOpenThrowsItsStatus) {
    // A constructor has no result to return, so the entry's status travels in the exception.
    EXPECT_STATUS(kErr_OutOfMemory, ComponentInstance({{"test"_4cc, "refu"_4cc, "kvxm"_4cc}, RefusingEntry, "no"}));
    EXPECT_STATUS(kErr_Param, RegisterComponent({kProbe, nullptr, "none"}));
}

}  // namespace
}  // namespace Cairn
