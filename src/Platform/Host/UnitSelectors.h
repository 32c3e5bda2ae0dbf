/*
 * Defines the selector numbers of a unit's requests and the records that carry their arguments. A
 * record derives from ParametersOf with its selector, so a host can pass it as plain
 * ComponentParameters and the receiver can tell from the selector which fields follow. Host and
 * unit must agree on both the numbers and the field order.
 */
#pragma once

// The requests that a unit's entry point takes, beside those of every component.

#include "Platform/Core/Components.h"
#include "Platform/Host/UnitRecords.h"

namespace Cairn {

// Initialize, Uninitialize, Start and Stop take no arguments and so have no record below; the
// selector alone is sent.
enum : SInt16 {
    kCairnUnitInitializeSelect = 1,
    kCairnUnitUninitializeSelect = 2,
    kCairnUnitGetPropertyInfoSelect = 3,
    kCairnUnitGetPropertySelect = 4,
    kCairnUnitSetPropertySelect = 5,
    kCairnUnitResetSelect = 9,
    kCairnUnitAddPropertyListenerSelect = 10,
    kCairnUnitRemovePropertyListenerSelect = 11,
    kCairnUnitRenderSelect = 14,
    kCairnUnitAddRenderNotifySelect = 15,
    kCairnUnitRemoveRenderNotifySelect = 16,
    kCairnUnitSetOutputConnectionStateSelect = 18,
    kCairnUnitSetHostHandleSelect = 255,
    kCairnUnitSinkCanRenderNowSelect = 515,
    kCairnUnitPullSelect = 516,
    kCairnUnitStartSelect = 769,
    kCairnUnitStopSelect = 770,
    kCairnUnitSourceCanRenderNowSelect = 771,
};

struct GetPropertyInfoParameters : ParametersOf<kCairnUnitGetPropertyInfoSelect> {
    PropertyAddress address;
    UInt32* size;    // optional
    bool* writable;  // optional
};

struct GetPropertyParameters : ParametersOf<kCairnUnitGetPropertySelect> {
    PropertyAddress address;
    void* data;  // null asks only for the size
    UInt32 dataSize;
    UInt32* returnedSize;  // without it, dataSize must be the property's size
};

struct SetPropertyParameters : ParametersOf<kCairnUnitSetPropertySelect> {
    PropertyAddress address;
    // For an object property this points at the object pointer, not at the object, so dataSize is
    // the size of a pointer: 8 in a 64-bit build.
    const void* data;  // null with a size of 0 removes the value
    UInt32 dataSize;
};

struct ResetParameters : ParametersOf<kCairnUnitResetSelect> {
    Scope scope;
    UInt32 element;
};

struct AddPropertyListenerParameters : ParametersOf<kCairnUnitAddPropertyListenerSelect> {
    UInt32 id;
    CairnPropertyListenerProc proc;
    void* refCon;
};

struct RemovePropertyListenerParameters : ParametersOf<kCairnUnitRemovePropertyListenerSelect> {
    UInt32 id;
    CairnPropertyListenerProc proc;
};

struct RenderParameters : ParametersOf<kCairnUnitRenderSelect> {
    UInt32 bus;
    UInt32 flags;
    // Receives PullFlag bits, while flags above carries RenderFlag bits in.
    UInt32* ioFlags;
    OrbSampleBuffer** buffer;
};

struct AddRenderNotifyParameters : ParametersOf<kCairnUnitAddRenderNotifySelect> {
    CairnRenderCallback callback;
};

struct RemoveRenderNotifyParameters : ParametersOf<kCairnUnitRemoveRenderNotifySelect> {
    CairnRenderCallback callback;
};

struct SetOutputConnectionStateParameters : ParametersOf<kCairnUnitSetOutputConnectionStateSelect> {
    UInt32 bus;
    bool connected;
};

struct SetHostHandleParameters : ParametersOf<kCairnUnitSetHostHandleSelect> {
    // A unit may retain this handle, which then stays alive until the unit is closed.
    CairnUnit* unit;
};

struct PullParameters : ParametersOf<kCairnUnitPullSelect> {
    UInt32 flags;
    UInt32* ioFlags;
};

// Both readiness requests share these fields, but each selector makes a distinct type, so the type
// argument of AskReadiness is enough to choose the request.
template <SInt16 selector>
struct CanRenderNowParameters : ParametersOf<selector> {
    bool* canRender;
    UInt32* retryHint;
};
using SinkCanRenderNowParameters = CanRenderNowParameters<kCairnUnitSinkCanRenderNowSelect>;
using SourceCanRenderNowParameters = CanRenderNowParameters<kCairnUnitSourceCanRenderNowSelect>;

}  // namespace Cairn
