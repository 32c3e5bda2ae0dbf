#include "Bundle/KELUPublic/KELUInputBase.h"

namespace KEL::Unit {

Status KELUInputBase::ComponentEntryDispatch(ComponentParameters& parameters) {
    if (parameters.what != kCairnUnitSourceCanRenderNowSelect) return KELUEdgeBase::ComponentEntryDispatch(parameters);

    const auto& request = static_cast<SourceCanRenderNowParameters&>(parameters);
    AnswerCanRenderNow(request.canRender, request.retryHint);
    return kNoErr;
}

Ref<OrbSampleBuffer> KELUInputBase::RenderBus(UInt32, UInt32, UInt32&) {
    mRenderRequested = false;
    return nullptr;
}

PropertyInfo KELUInputBase::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id != kCairnUnitProperty_AvailableFormats) return KELUEdgeBase::GetPropertyInfo(address);
    RequireScope(address, Scope::Output);
    RequireElement(address);
    return ReadOnly<Array*>();
}

void KELUInputBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id != kCairnUnitProperty_AvailableFormats) return KELUEdgeBase::GetProperty(address, result);
    result.Set<Array*>(nullptr);
    result.Set(AvailableFormats(address.element));
}

void KELUInputBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    Require(address.id != kCairnUnitProperty_AvailableFormats, kCairnErr_NotWritable);
    KELUEdgeBase::SetProperty(address, value);
}

}  // namespace KEL::Unit
