// Elements, lifecycle, connections and the render path.

#include "Bundle/KELUPublic/KELUBase.h"

#include <algorithm>

namespace KEL::Unit {
namespace {

// Newest first. A notification may replace the buffer, and may remove notifications. Inline, since every render
// runs it twice.
inline void NotifyRender(const std::vector<CairnRenderCallback>& notifications, UInt32 bus, UInt32 flags,
                         UInt32 ioFlags, Ref<OrbSampleBuffer>& buffer) {
    OrbSampleBuffer* slot = buffer.Detach();
    for (std::size_t i = notifications.size(); i-- > 0;) {
        if (i >= notifications.size()) continue;
        const CairnRenderCallback callback = notifications[i];
        callback.proc(callback.refCon, bus, flags, &ioFlags, &slot);
    }
    buffer = Adopt(slot);
}

}  // namespace

KELUBase::KELUBase(ComponentInstance& instance, UInt32 numInputs, UInt32 numOutputs, UInt32 numGroups)
    : KELUnitContainerBase(instance),
      mInitialElementCounts{1, numInputs, numOutputs, numGroups},
      mScopes{{{*this, Scope::Global}, {*this, Scope::Input}, {*this, Scope::Output}, {*this, Scope::Group}}},
      mCurrentPreset{.name = String::Create("Untitled")} {}

void KELUBase::PostConstructor() {
    CreateElements();
    SetInitialElementMediaTypes();
}

void KELUBase::CreateElements() {
    for (std::size_t i = 0; i < mScopes.size(); ++i) mScopes[i].SetNumberOfElements(mInitialElementCounts[i]);
    IOConfigurationChanged();
}

std::unique_ptr<KELUElement> KELUBase::CreateElement(Scope scope, UInt32 index) {
    switch (scope) {
    case Scope::Input: return std::make_unique<KELUInputElement>(*this, index);
    case Scope::Output: return std::make_unique<KELUOutputElement>(*this, index);
    case Scope::Global:
    case Scope::Group: return std::make_unique<KELUElement>(*this, index);
    }
    Throw(kCairnErr_InvalidScope);
}

KELUScope& KELUBase::GetScope(Scope scope) {
    Require(scope <= Scope::Group, kCairnErr_InvalidScope);
    return mScopes[static_cast<UInt32>(scope)];
}

bool KELUBase::HasAnyInput() const {
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        if (HasInput(i)) return true;
    }
    return false;
}

void KELUBase::IOConfigurationChanged() {
    OutputConfigurationChanged();
    InputConfigurationChanged();
}

void KELUBase::SetBusCount(Scope scope, UInt32 count) {
    Require(scope != Scope::Global || count == 1, kCairnErr_InvalidScope);
    GetScope(scope).SetNumberOfElements(count);
    IOConfigurationChanged();
    SetInitialElementMediaTypes();
}

FourCC KELUBase::GetBusMediaType(Scope scope, UInt32 element) {
    return GetScope(scope).SafeGetElement(element).GetMediaType();
}

void KELUBase::SetBusMediaType(Scope scope, UInt32 element, FourCC type) {
    GetScope(scope).SafeGetElement(element).SetMediaType(type);
}

void KELUBase::DoInitialize() {
    if (mInitialized) return;
    Initialize();
    mInitialized = true;
}

void KELUBase::DoCleanup() {
    if (mInitialized) CatchStatus([&] { Cleanup(); });
    mInitialized = false;
}

void KELUBase::ResetScope(Scope scope, UInt32 element) {
    switch (scope) {
    case Scope::Global: return Reset();
    case Scope::Output: Require(element < mConfiguredOutputCount, kErr_Param); [[fallthrough]];
    case Scope::Input: return ReleaseInputsAndEnd();
    default: return;
    }
}

void KELUBase::ReleaseInputsAndEnd() {
    for (InputState& input : mInputs) input.buffer = nullptr;
    mEndOfStreamDelivered = false;
}

void KELUBase::SetConnection(const CairnUnitConnection& connection) {
    GetInput(connection.destInputNumber).SetConnection(connection);
    PropertyChanged({kCairnUnitProperty_MakeConnection, Scope::Input, connection.destInputNumber});
}

void KELUBase::SetInputCallback(UInt32 id, UInt32 element, CairnRenderCallback callback) {
    GetInput(element).SetInputCallback(callback);
    PropertyChanged({id, Scope::Input, element});
}

void KELUBase::SetOutputConnectionState(UInt32 bus, bool connected) {
    GetOutput(bus).SetConnected(connected);
    IOConfigurationChanged();
}

Ref<OrbSampleBuffer> KELUBase::RenderBus(UInt32, UInt32, UInt32&) {
    return nullptr;
}

Status KELUBase::DoRender(UInt32 bus, UInt32 flags, UInt32& ioFlags, Ref<OrbSampleBuffer>& buffer) noexcept {
    ioFlags = 0;
    const Status status = CatchStatus([&] {
        KELUOutputElement* output = bus == kSinkBus ? nullptr : &GetOutput(bus);

        NotifyRender(mRenderNotifications, bus, flags | kRenderFlag_PreRender, 0, buffer);
        const Status rendered = CatchStatus([&] { buffer = RenderBus(bus, flags, ioFlags); });
        NotifyRender(mRenderNotifications, bus, flags | kRenderFlag_PostRender, ioFlags, buffer);
        Check(rendered);

        if (output) output->UpdateFormatDescription(buffer.Get(), Scope::Output);
    });

    if (status != kNoErr) NoteRenderError(status);
    if (status != kNoErr || bus == kSinkBus) buffer = nullptr;
    return status;
}

void KELUBase::SetRenderNotification(RenderCallback callback) {
    Require(callback.proc != nullptr, kErr_Param);
    if (std::ranges::count(mRenderNotifications, callback) == 0) mRenderNotifications.push_back(callback);
}

// The first error stays until it is read.
void KELUBase::NoteRenderError(Status status) {
    Status none = kNoErr;
    if (!mLastRenderError.compare_exchange_strong(none, status)) return;
    CatchStatus([&] { PropertyChanged(kCairnUnitProperty_LastRenderError); });
}

Status KELUBaseRender(void* storage, UInt32 bus, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer** buffer) {
    if (!storage || !ioFlags || !buffer) return kErr_Param;

    auto& unit = static_cast<KELUBase&>(*static_cast<KELUnitContainerBase*>(storage));
    Ref<OrbSampleBuffer> rendered;
    const Status status = unit.DoRender(bus, flags, *ioFlags, rendered);
    *buffer = rendered.Detach();
    return status;
}

}  // namespace KEL::Unit
