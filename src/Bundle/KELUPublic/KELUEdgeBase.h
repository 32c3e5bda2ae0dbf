#pragma once

#include "Bundle/KELUPublic/KELUBase.h"
#include "Platform/Host/UnitSelectors.h"

namespace KEL::Unit {

// What sources and sinks share: a clock, the host's can-render-now question, and a way to ask for the host's attention.
class KELUEdgeBase : public KELUBase {
public:
    // Sets the request flag (RenderRequested of a source, PullRequested of a sink) and announces it. Any thread.
    void RequestRender();

protected:
    KELUEdgeBase(ComponentInstance& instance, UInt32 numInputs, UInt32 numOutputs, PropertyID requestProperty)
        : KELUBase(instance, numInputs, numOutputs), mRequestProperty(requestProperty) {}

    virtual Readiness CanRenderNow() = 0;
    // The descriptions that a bus can produce or take; may be null.
    virtual Ref<Array> AvailableFormats(UInt32 bus) = 0;

    // The can-render-now selector with the caller's own pointers; the base refuses null ones.
    virtual void AnswerCanRenderNow(bool* canRender, UInt32* retryHint);

    // Stops the unit, whatever comes of that, and resets it.
    void Cleanup() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    Ref<OrbClock> mClock;
    std::atomic<bool> mRenderRequested = false;

private:
    const PropertyID mRequestProperty;
};

}  // namespace KEL::Unit
