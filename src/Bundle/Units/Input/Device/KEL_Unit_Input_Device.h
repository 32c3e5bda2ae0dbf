#pragma once

// A live stream from a device of the device layer: muxed DV or HDV from a deck, or whatever a device stream carries.
// The device is chosen by kCairnUnitProperty_DeviceID before Initialize, which makes the producer that feeds the
// unit; Cleanup destroys it again.

#include <memory>

#include "Bundle/Units/Input/Device/KEL_Unit_Input_Device_DALPlugInProducer.h"
#include "Bundle/Units/Input/FromProcs/KEL_Unit_Input_FromProcs.h"

namespace KEL::Unit {

class DeviceInput : public KELUInputFromProcs {
public:
    explicit DeviceInput(ComponentInstance& instance);
    ~DeviceInput() override;

protected:
    void Initialize() override;
    void Cleanup() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    FourCC GetBusMediaType(Scope scope, UInt32 element) override;

private:
    void DestroyProducer();

    UInt32 mDeviceID = 0;
    std::unique_ptr<DALPlugInProducer> mProducer;
    bool mInitialized = false;
};

}  // namespace KEL::Unit
