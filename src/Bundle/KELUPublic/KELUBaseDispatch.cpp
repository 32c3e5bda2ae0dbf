// The selectors that every unit takes, and the size rules in front of its properties.

#include <algorithm>

#include "Bundle/KELUPublic/KELUBase.h"
#include "Platform/Host/UnitSelectors.h"

namespace KEL::Unit {
namespace {

constexpr SInt16 kUnitSelectors[] = {
    kCairnUnitInitializeSelect,
    kCairnUnitUninitializeSelect,
    kCairnUnitGetPropertyInfoSelect,
    kCairnUnitGetPropertySelect,
    kCairnUnitSetPropertySelect,
    kCairnUnitResetSelect,
    kCairnUnitAddPropertyListenerSelect,
    kCairnUnitRemovePropertyListenerSelect,
    kCairnUnitRenderSelect,
    kCairnUnitAddRenderNotifySelect,
    kCairnUnitRemoveRenderNotifySelect,
    kCairnUnitSetOutputConnectionStateSelect,
    kCairnUnitSetHostHandleSelect,
    kCairnUnitStartSelect,
    kCairnUnitStopSelect,
};

}  // namespace

Status KELUBase::ComponentEntryDispatch(ComponentParameters& parameters) {
    switch (parameters.what) {
    case kCairnUnitInitializeSelect: DoInitialize(); break;
    case kCairnUnitUninitializeSelect: DoCleanup(); break;
    case kCairnUnitStartSelect: Start(); break;
    case kCairnUnitStopSelect: Stop(); break;
    case kCairnUnitResetSelect: {
        const auto& request = static_cast<ResetParameters&>(parameters);
        ResetScope(request.scope, request.element);
        break;
    }
    case kCairnUnitGetPropertyInfoSelect: {
        const auto& request = static_cast<GetPropertyInfoParameters&>(parameters);
        const PropertyInfo info = DispatchGetPropertyInfo(request.address);
        if (request.size) *request.size = info.size;
        if (request.writable) *request.writable = info.writable;
        break;
    }
    case kCairnUnitGetPropertySelect: {
        const auto& request = static_cast<GetPropertyParameters&>(parameters);
        AnswerGetProperty(request.address, request.data, request.dataSize, request.returnedSize);
        break;
    }
    case kCairnUnitSetPropertySelect: {
        const auto& request = static_cast<SetPropertyParameters&>(parameters);
        AnswerSetProperty(request.address, request.data, request.dataSize);
        break;
    }
    case kCairnUnitAddPropertyListenerSelect: {
        const auto& request = static_cast<AddPropertyListenerParameters&>(parameters);
        mPropertyListeners.Add(request.id, request.proc, request.refCon);
        break;
    }
    case kCairnUnitRemovePropertyListenerSelect: {
        const auto& request = static_cast<RemovePropertyListenerParameters&>(parameters);
        mPropertyListeners.Remove(request.id, request.proc);
        break;
    }
    case kCairnUnitRenderSelect: {
        const auto& request = static_cast<RenderParameters&>(parameters);
        KELUnitContainerBase* const storage = this;
        return KELUBaseRender(storage, request.bus, request.flags, request.ioFlags, request.buffer);
    }
    case kCairnUnitAddRenderNotifySelect:
        SetRenderNotification(static_cast<AddRenderNotifyParameters&>(parameters).callback);
        break;
    case kCairnUnitRemoveRenderNotifySelect:
        RemoveRenderNotification(static_cast<RemoveRenderNotifyParameters&>(parameters).callback);
        break;
    case kCairnUnitSetOutputConnectionStateSelect: {
        const auto& request = static_cast<SetOutputConnectionStateParameters&>(parameters);
        SetOutputConnectionState(request.bus, request.connected);
        break;
    }
    case kCairnUnitSetHostHandleSelect: SetHostUnit(static_cast<SetHostHandleParameters&>(parameters).unit); break;
    case kComponentCanDoSelect:
        if (std::ranges::count(kUnitSelectors, static_cast<CanDoParameters&>(parameters).selector) > 0) return 1;
        [[fallthrough]];
    default: return KELUnitContainerBase::ComponentEntryDispatch(parameters);
    }
    return kNoErr;
}

void KELUBase::AnswerGetProperty(const PropertyAddress& address, void* data, UInt32 dataSize, UInt32* returnedSize) {
    if (returnedSize) *returnedSize = 0;
    if (!data) {
        if (returnedSize) *returnedSize = DispatchGetPropertyInfo(address).size;
        return;
    }

    Require(dataSize > 0, kErr_Param);
    const UInt32 size = DispatchGetPropertyInfo(address).size;
    Require(returnedSize || dataSize == size, kErr_Param);

    if (dataSize >= size) {
        DispatchGetProperty(address, PropertyResult({static_cast<std::byte*>(data), size}));
    } else {
        std::vector<std::byte> whole(size);
        DispatchGetProperty(address, PropertyResult(whole));
        std::memcpy(data, whole.data(), dataSize);
    }
    if (returnedSize) *returnedSize = size;
}

void KELUBase::AnswerSetProperty(const PropertyAddress& address, const void* data, UInt32 dataSize) {
    Require((data == nullptr) == (dataSize == 0), kErr_Param);
    if (data) return DispatchSetProperty(address, PropertyValue({static_cast<const std::byte*>(data), dataSize}));
    Require(CatchStatus([&] { RemovePropertyValue(address); }) == kNoErr, kErr_Param);
}

}  // namespace KEL::Unit
