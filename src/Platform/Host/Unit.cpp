/*
 * Turns typed calls on a unit into parameter records, passes them through Call, and hands each
 * status to Check. A record carries its request's selector plus the arguments. Answers come back
 * through pointers to the caller's locals, so they are read after the call has succeeded.
 */
#include "Platform/Host/Unit.h"

#include "Platform/Host/UnitSelectors.h"

namespace Cairn {
namespace {

template <typename Parameters, typename... Arguments>
void Send(CairnUnit& unit, Arguments... arguments) {
    // The empty braces initialize the ParametersOf base, and the arguments fill the fields in
    // declaration order. Swapping two fields of one type in a record therefore still compiles but
    // sends them crossed. Braces also refuse narrowing, hence the casts of span sizes to UInt32.
    Parameters parameters{{}, arguments...};
    Check(unit.Call(parameters));
}

void Send(CairnUnit& unit, SInt16 selector) {
    ComponentParameters parameters{selector};
    Check(unit.Call(parameters));
}

template <typename Parameters>
Readiness AskReadiness(CairnUnit& unit) {
    Readiness readiness;
    // Readiness starts as true with a hint of 0, so a unit that succeeds without writing either
    // field counts as ready.
    Send<Parameters>(unit, &readiness.canRender, &readiness.retryHint);
    return readiness;
}

}  // namespace

Ref<CairnUnit> CairnUnit::CreateFromDescription(const ComponentDescription& description) {
    const std::vector<Component> components = FindComponents(description);
    Require(!components.empty(), kCairnErr_ObjectMissing);
    return Create(components.front());
}

Ref<CairnUnit> CairnUnit::Create(const Component& component) {
    Ref<CairnUnit> unit = Adopt(new CairnUnit(component));
    SetHostHandleParameters parameters{{}, unit.Get()};
    // Uses Call rather than Send, because a failure has to close the unit before the throw.
    if (const Status status = unit->Call(parameters); status != kNoErr) {
        unit->Close();  // it may have retained the handle already
        Throw(status);
    }
    return unit;
}

void CairnUnit::Initialize() {
    Send(*this, kCairnUnitInitializeSelect);
}

void CairnUnit::Uninitialize() {
    Send(*this, kCairnUnitUninitializeSelect);
}

void CairnUnit::Start() {
    Send(*this, kCairnUnitStartSelect);
}

void CairnUnit::Stop() {
    Send(*this, kCairnUnitStopSelect);
}

void CairnUnit::Reset(Scope scope, UInt32 element) {
    Send<ResetParameters>(*this, scope, element);
}

PropertyInfo CairnUnit::GetPropertyInfo(const PropertyAddress& address) {
    PropertyInfo info;
    Send<GetPropertyInfoParameters>(*this, address, &info.size, &info.writable);
    return info;
}

void CairnUnit::GetPropertyBytes(const PropertyAddress& address, MutableByteSpan value) {
    // Without a returnedSize the span must match the property's size exactly: one byte will not do
    // for a UInt32.
    Send<GetPropertyParameters>(*this, address, value.data(), static_cast<UInt32>(value.size()), nullptr);
}

void CairnUnit::SetPropertyBytes(const PropertyAddress& address, ByteSpan value) {
    // An empty span arrives as null with size 0, which is how RemovePropertyValue asks for
    // removal.
    Send<SetPropertyParameters>(*this, address, value.data(), static_cast<UInt32>(value.size()));
}

void CairnUnit::AddPropertyListener(UInt32 id, CairnPropertyListenerProc proc, void* refCon) {
    Send<AddPropertyListenerParameters>(*this, id, proc, refCon);
}

void CairnUnit::RemovePropertyListener(UInt32 id, CairnPropertyListenerProc proc) {
    // No refCon goes along, so the request cannot tell apart two registrations of one procedure
    // under the same id.
    Send<RemovePropertyListenerParameters>(*this, id, proc);
}

void CairnUnit::AddRenderNotification(CairnRenderCallback callback) {
    Send<AddRenderNotifyParameters>(*this, callback);
}

void CairnUnit::RemoveRenderNotification(CairnRenderCallback callback) {
    Send<RemoveRenderNotifyParameters>(*this, callback);
}

void CairnUnit::SetOutputConnectionState(UInt32 bus, bool connected) {
    Send<SetOutputConnectionStateParameters>(*this, bus, connected);
}

RenderResult CairnUnit::Render(UInt32 bus, UInt32 flags) {
    RenderResult result;
    OrbSampleBuffer* buffer = nullptr;
    RenderParameters parameters{{}, bus, flags, &result.flags, &buffer};
    const Status status = Call(parameters);
    // Adopted before the status is checked, so that a buffer delivered together with an error is
    // released when Check throws.
    result.buffer = Adopt(buffer);
    Check(status);
    return result;
}

UInt32 CairnUnit::Pull(UInt32 flags) {
    UInt32 pullFlags = 0;
    Send<PullParameters>(*this, flags, &pullFlags);
    return pullFlags;
}

Readiness CairnUnit::SourceCanRenderNow() {
    return AskReadiness<SourceCanRenderNowParameters>(*this);
}

Readiness CairnUnit::SinkCanRenderNow() {
    return AskReadiness<SinkCanRenderNowParameters>(*this);
}

}  // namespace Cairn
