/*
 * Ties a device's producer to the lifetime of an input unit's initialization. The device ID must
 * be set first; Initialize then builds the producer for it, and Cleanup or the destructor takes it
 * down. The ID is locked in between, because the producer is bound to the device it was made with.
 */
#include "Bundle/Units/Input/Device/KEL_Unit_Input_Device.h"

#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit {

DeviceInput::DeviceInput(ComponentInstance& instance) : KELUInputFromProcs(instance, 1) {}

DeviceInput::~DeviceInput() {
    DestroyProducer();
}

void DeviceInput::Initialize() {
    if (mInitialized) return;
    Require(mDeviceID != 0, kCairnErr_InvalidValue);
    try {
        mProducer = std::make_unique<DALPlugInProducer>(mDeviceID, GetHostUnit());
        KELUInputFromProcs::Initialize();
    } catch (...) {
        if (mProducer) {
            // The teardown detaches the producer from the unit before it is destroyed, and its own
            // failure must not replace the error being rethrown.
            CatchStatus([&] { mProducer->Teardown(); });
            mProducer.reset();
        }
        throw;
    }
    mInitialized = true;
}

// The producer goes with the initialization that made it, so that neither it nor the unit handle it holds outlives
// the unit.
void DeviceInput::Cleanup() {
    mInitialized = false;
    // A client that is no longer initialized refuses the reset that ends the base's Cleanup.
    const ScopeExit destroy([&] { DestroyProducer(); });
    KELUInputFromProcs::Cleanup();
}

// Does nothing without a producer, so the destructor may run it again after Cleanup. The unit and
// the producer let go of each other before the producer is freed.
void DeviceInput::DestroyProducer() {
    if (!mProducer) return;
    ForgetClient();
    mProducer->ForgetOwningUnit();
    mProducer.reset();
}

PropertyInfo DeviceInput::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id != kCairnUnitProperty_DeviceID) return KELUInputFromProcs::GetPropertyInfo(address);
    RequireScope(address, Scope::Global);
    return Writable<UInt32>(!mInitialized);
}

void DeviceInput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id != kCairnUnitProperty_DeviceID) return KELUInputFromProcs::GetProperty(address, result);
    result.Set(mDeviceID);
}

void DeviceInput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id != kCairnUnitProperty_DeviceID) return KELUInputFromProcs::SetProperty(address, value);
    Require(!mInitialized, kCairnErr_AlreadyInitialized);
    RequireScope(address, Scope::Global);
    const auto deviceID = value.As<UInt32>(kCairnErr_BadSize);
    if (deviceID == mDeviceID) return value.MarkUnannounced();
    mDeviceID = deviceID;
    PropertyChanged(address);
}

// Asks the device itself, not the producer, so it needs no prior Initialize.
FourCC DeviceInput::GetBusMediaType(Scope, UInt32 element) {
    return DALA::CommonMediaTypeOfStream(mDeviceID, kCairnDevicePropertyScopeInput, element);
}

KEL_UNIT_ENTRY(CairnUnitDALInputEntry, DeviceInput)

}  // namespace KEL::Unit
