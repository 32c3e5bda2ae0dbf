/*
 * Follows one unit through open, start, close and unregistering, with a component entry point that
 * logs the selectors it is sent. Opening allocates a DeviceLike and makes it the instance's
 * storage, which comes back as the storage argument of later calls. The unit holds a reference to
 * its own handle, so the two keep each other until Close breaks the cycle.
 */
#include <gtest/gtest.h>

#include "Platform/Host/Unit.h"
#include "Platform/Host/UnitSelectors.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

constexpr ComponentDescription kDevice{"test"_4cc, "devc"_4cc, kCairnManufacturer};

// A unit that keeps its own handle, as the device units do, until it is closed.
struct DeviceLike {
    std::vector<SInt16> selectors;
    Ref<CairnUnit> self;
};
DeviceLike* sOpened = nullptr;

Status DeviceEntry(ComponentParameters* parameters, void* storage) {
    auto* unit = static_cast<DeviceLike*>(storage);
    switch (parameters->what) {
    case kComponentOpenSelect:
        // The open is logged by hand, since the storage argument of this call cannot yet point to
        // the new object.
        sOpened = new DeviceLike{{kComponentOpenSelect}, {}};
        static_cast<OpenParameters*>(parameters)->instance->SetStorage(sOpened);
        return kNoErr;
    case kCairnUnitSetHostHandleSelect:
        unit->selectors.push_back(parameters->what);
        unit->self = Retain(static_cast<SetHostHandleParameters*>(parameters)->unit);
        return kNoErr;
    // Deleting the unit also drops self, which takes the handle's count from 2 to 1.
    case kComponentCloseSelect: delete unit; return kNoErr;
    default: unit->selectors.push_back(parameters->what); return kNoErr;
    }
}

TEST(UnitHandles, AUnitIsOpenedThenGivenItsHandleAndTheHandleOutlivesItsClose) {
    RegisterComponent({kDevice, DeviceEntry, "device"});
    Ref<CairnUnit> unit = CairnUnit::CreateFromDescription(kDevice);
    ASSERT_NE(sOpened, nullptr);
    EXPECT_EQ(sOpened->self, unit);
    EXPECT_EQ(unit->GetRetainCount(), 2) << "the unit's own reference and the host's";
    EXPECT_EQ(unit->GetName(), "device");

    unit->Start();
    EXPECT_EQ(sOpened->selectors,
              (std::vector<SInt16>{kComponentOpenSelect, kCairnUnitSetHostHandleSelect, kCairnUnitStartSelect}));

    unit->Close();  // the unit lets go of its handle
    // What sOpened points to is deleted by now, so from here on the test looks at the handle
    // instead.
    EXPECT_EQ(unit->GetRetainCount(), 1);
    EXPECT_EQ(unit->GetInstanceStorage(), nullptr);
    EXPECT_STATUS(kErr_Param, unit->Stop());
    unit = nullptr;
    UnregisterComponent(kDevice);

    EXPECT_STATUS(kCairnErr_ObjectMissing, CairnUnit::CreateFromDescription(kDevice));
}

}  // namespace
}  // namespace Cairn
