#pragma once

#include "Bundle/KELUPublic/KELUEdgeBase.h"

namespace KEL::Unit {

// The base of sources. A source overrides RenderBus, CanRenderNow and AvailableFormats; one whose data arrives on a
// thread of its own calls RequestRender there.
class KELUInputBase : public KELUEdgeBase {
public:
    KELUInputBase(ComponentInstance& instance, UInt32 numOutputs)
        : KELUEdgeBase(instance, 0, numOutputs, kCairnUnitProperty_RenderRequested) {}

    Status ComponentEntryDispatch(ComponentParameters& parameters) override;

protected:
    // Produces nothing, and clears the request flag.
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
};

}  // namespace KEL::Unit
