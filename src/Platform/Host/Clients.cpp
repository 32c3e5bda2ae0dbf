/*
 * Turns the callback records of the producer and consumer units into virtual calls on a client
 * object. InstallOn sets a record on the unit with the client as its refCon; the free functions
 * here cast that back and run the operation inside CatchStatus, so a thrown status does not cross
 * the callback. RemoveFrom sets an empty record. InstallOn also fetches the unit's request
 * callback, which RequestRender uses for calls in the other direction.
 */
#include "Platform/Host/Clients.h"

namespace Cairn {
namespace {

CairnClient& ClientOf(void* refCon) {
    return *static_cast<CairnClient*>(refCon);
}

// Each member function gets its own instance, and so a plain function pointer for the record. The
// call through the member pointer is still virtual, so overrides run.
template <void (CairnClient::*operation)()>
Status Forward(void* refCon) {
    return CatchStatus([&] { (ClientOf(refCon).*operation)(); });
}

bool CanRenderNow(void* refCon, UInt32* retryHint) {
    Readiness readiness{.canRender = false, .retryHint = *retryHint};
    // A throw leaves the readiness as set up above: not ready, with the caller's own hint
    // unchanged.
    CatchStatus([&] { readiness = ClientOf(refCon).CanRenderNow(); });
    *retryHint = readiness.retryHint;
    return readiness.canRender;
}

Array* CopyAvailableFormats(void* refCon, UInt32 bus) {
    Ref<Array> formats;
    CatchStatus([&] { formats = ClientOf(refCon).AvailableFormats(bus); });
    // Detach gives the reference up to the caller. After a throw the result is null.
    return formats.Detach();
}

OrbClock* CopyClock(void* refCon) {
    Ref<OrbClock> clock;
    CatchStatus([&] { clock = ClientOf(refCon).Clock(); });
    return clock.Detach();
}

Status Produce(void* refCon, UInt32 bus, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer** buffer) {
    auto& producer = static_cast<CairnProducer&>(ClientOf(refCon));
    return CatchStatus([&] { *buffer = producer.PullInput(bus, flags, *ioFlags).Detach(); });
}

Status Consume(void* refCon, UInt32 input, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer* buffer) {
    auto& consumer = static_cast<CairnConsumer&>(ClientOf(refCon));
    return CatchStatus([&] { consumer.ProcessBuffer(*buffer, input, flags, *ioFlags); });
}

// The parameter is a CairnClient*, so that refCon holds the address of that base, the type
// ClientOf casts it back to before Produce or Consume casts down.
template <typename RenderProc>
CairnClientCallbacks<RenderProc> CallbacksFor(CairnClient* client, RenderProc render) {
    return {.refCon = client,
            .render = render,
            .initialize = Forward<&CairnClient::Initialize>,
            .uninitialize = Forward<&CairnClient::Cleanup>,
            .start = Forward<&CairnClient::Start>,
            .stop = Forward<&CairnClient::Stop>,
            .reset = Forward<&CairnClient::Reset>,
            .deallocate = Forward<&CairnClient::Teardown>,
            .canRenderNow = CanRenderNow,
            .copyAvailableFormats = CopyAvailableFormats,
            .copyClock = CopyClock};
}

CairnRequestRenderCallback RequestRenderCallbackOf(CairnUnit& unit) {
    CairnRequestRenderCallback callback;
    // When the property cannot be read, the callback stays empty and RequestRender does nothing.
    CatchStatus([&] { callback = unit.GetProperty<decltype(callback)>(kCairnUnitProperty_RequestRenderCallback); });
    return callback;
}

}  // namespace

void CairnProducer::InstallOn(CairnUnit& unit) {
    unit.SetProperty(kCairnUnitProperty_ProducerCallbacks, CallbacksFor(this, Produce));
    mRequestRender = RequestRenderCallbackOf(unit);
}

void CairnProducer::RemoveFrom(CairnUnit& unit) {
    mRequestRender = {};
    unit.SetProperty(kCairnUnitProperty_ProducerCallbacks, CairnProducerCallbacks{});
}

void CairnConsumer::InstallOn(CairnUnit& unit) {
    unit.SetProperty(kCairnUnitProperty_ConsumerCallbacks, CallbacksFor(this, Consume));
    mRequestRender = RequestRenderCallbackOf(unit);
}

void CairnConsumer::RemoveFrom(CairnUnit& unit) {
    mRequestRender = {};
    unit.SetProperty(kCairnUnitProperty_ConsumerCallbacks, CairnConsumerCallbacks{});
}

}  // namespace Cairn
