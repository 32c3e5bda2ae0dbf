#include "Bundle/Units/Output/Device/KEL_Unit_Output_Device.h"

#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit {

DeviceOutput::DeviceOutput(ComponentInstance& instance) : KELUOutputToProcs(instance, 1) {}

DeviceOutput::~DeviceOutput() {
    DestroyConsumer();
}

void DeviceOutput::Initialize() {
    if (mInitialized) return;
    Require(mDeviceID != 0, kCairnErr_InvalidValue);
    try {
        mConsumer = std::make_unique<DALPlugInConsumer>(mDeviceID, *GetHostUnit());
        KELUOutputToProcs::Initialize();
    } catch (...) {
        if (mConsumer) {
            CatchStatus([&] { mConsumer->Teardown(); });
            mConsumer.reset();
        }
        throw;
    }
    mInitialized = true;
}

// The consumer holds the unit's handle: it goes with the initialization that made it, so that both are freed.
void DeviceOutput::Cleanup() {
    mInitialized = false;
    // A client that is no longer initialized refuses the reset that ends the base's Cleanup.
    const ScopeExit destroy([&] { DestroyConsumer(); });
    KELUOutputToProcs::Cleanup();
}

void DeviceOutput::DestroyConsumer() {
    if (!mConsumer) return;
    ForgetClient();
    mConsumer->ForgetOwningUnit();
    mConsumer.reset();
}

void DeviceOutput::Start() {
    mInputEnded = false;
    KELUOutputToProcs::Start();
}

// Once the input has ended, every pull asks the consumer whether the device has played it all.
Ref<OrbSampleBuffer> DeviceOutput::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    if (!mInputEnded) {
        Ref<OrbSampleBuffer> none = KELUOutputToProcs::RenderBus(bus, flags, ioFlags);
        if (!(ioFlags & kEndOfStream)) return none;
        mInputEnded = true;
    }
    ioFlags |= kEndOfStream;
    if (mConsumer) mConsumer->ProcessEndOfStream(ioFlags);
    return nullptr;
}

PropertyInfo DeviceOutput::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id != kCairnUnitProperty_DeviceID) return KELUOutputToProcs::GetPropertyInfo(address);
    RequireScope(address, Scope::Global);
    return Writable<UInt32>(!mInitialized);
}

void DeviceOutput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id != kCairnUnitProperty_DeviceID) return KELUOutputToProcs::GetProperty(address, result);
    result.Set(mDeviceID);
}

void DeviceOutput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id != kCairnUnitProperty_DeviceID) {
        KELUOutputToProcs::SetProperty(address, value);
        // A set that changed nothing, such as the record that is already held, stays unheard here too.
        if (!value.IsUnannounced()) PropertyChanged(address);
        return;
    }
    Require(!mInitialized, kCairnErr_AlreadyInitialized);
    RequireScope(address, Scope::Global);
    const auto deviceID = value.As<UInt32>(kCairnErr_BadSize);
    if (deviceID == mDeviceID) return value.MarkUnannounced();
    mDeviceID = deviceID;
    PropertyChanged(address);
}

FourCC DeviceOutput::GetBusMediaType(Scope, UInt32 element) {
    return DALA::CommonMediaTypeOfStream(mDeviceID, kCairnDevicePropertyScopeOutput, element);
}

KEL_UNIT_ENTRY(CairnUnitDALOutputEntry, DeviceOutput)

}  // namespace KEL::Unit
