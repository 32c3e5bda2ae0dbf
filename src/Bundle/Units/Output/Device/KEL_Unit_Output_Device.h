#pragma once

// Sends a stream back to a device of the device layer: an HDV transport stream or DV frames to a deck. The device is
// chosen by kCairnUnitProperty_DeviceID before Initialize, which makes the consumer that drains the unit; Cleanup
// destroys it again. The end of the input reaches the consumer, which holds it back while the device plays.

#include <memory>

#include "Bundle/Units/Output/Device/KEL_Unit_Output_Device_DALPlugInConsumer.h"
#include "Bundle/Units/Output/ToProcs/KEL_Unit_Output_ToProcs.h"

namespace KEL::Unit {

class DeviceOutput : public KELUOutputToProcs {
public:
    explicit DeviceOutput(ComponentInstance& instance);
    ~DeviceOutput() override;

protected:
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    FourCC GetBusMediaType(Scope scope, UInt32 element) override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

private:
    void DestroyConsumer();

    UInt32 mDeviceID = 0;
    std::unique_ptr<DALPlugInConsumer> mConsumer;
    bool mInitialized = false;
    bool mInputEnded = false;  // since Start
};

}  // namespace KEL::Unit
