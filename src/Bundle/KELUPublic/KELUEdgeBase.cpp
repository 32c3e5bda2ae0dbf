#include "Bundle/KELUPublic/KELUEdgeBase.h"

namespace KEL::Unit {

void KELUEdgeBase::RequestRender() {
    mRenderRequested = true;
    PropertyChanged(mRequestProperty);
}

void KELUEdgeBase::AnswerCanRenderNow(bool* canRender, UInt32* retryHint) {
    Require(canRender && retryHint, kErr_Param);
    *canRender = false;
    *retryHint = 0;

    const Readiness readiness = CanRenderNow();
    *canRender = readiness.canRender;
    *retryHint = readiness.retryHint;
}

void KELUEdgeBase::Cleanup() {
    CatchStatus([&] { Stop(); });
    KELUBase::Cleanup();
}

PropertyInfo KELUEdgeBase::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id == kCairnUnitProperty_Clock) {
        RequireScope(address, Scope::Global);
        return Writable<OrbClock*>(!IsInitialized());
    }
    if (address.id == mRequestProperty) {
        RequireGlobalElement(address);
        return ReadOnly<UInt8>();
    }
    return KELUBase::GetPropertyInfo(address);
}

void KELUEdgeBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id == kCairnUnitProperty_Clock) return result.Set(mClock);
    if (address.id == mRequestProperty) return result.Set(mRenderRequested.load());
    KELUBase::GetProperty(address, result);
}

void KELUEdgeBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    Require(address.id != mRequestProperty, kCairnErr_NotWritable);
    if (address.id != kCairnUnitProperty_Clock) return KELUBase::SetProperty(address, value);

    RequireScope(address, Scope::Global);
    Ref<OrbClock> clock = value.AsObject<OrbClock>();
    RequireUninitialized();
    mClock = std::move(clock);
}

}  // namespace KEL::Unit
