#pragma once

// Clients of the two client-edge units, as classes: each callback of the record is a virtual operation, and a thrown
// status is its answer. A client outlives its unit's use of the record.

#include "Platform/Host/Unit.h"

namespace Cairn {

class CairnClient : Pinned {
public:
    virtual ~CairnClient() = default;

    virtual void Initialize() {}
    virtual void Cleanup() {}   // at Uninitialize, which then stops and resets
    virtual void Teardown() {}  // when the unit is closed
    virtual void Reset() {}
    virtual void Start() {}
    virtual void Stop() {}
    virtual Readiness CanRenderNow() { return {}; }
    virtual Ref<Array> AvailableFormats(UInt32 /*bus*/) { return nullptr; }
    virtual Ref<OrbClock> Clock() { return nullptr; }

    // Asks the host to pull the unit. Any thread; nothing happens while the client has no unit.
    void RequestRender() const {
        if (mRequestRender.proc) mRequestRender.proc(mRequestRender.refCon);
    }

protected:
    CairnRequestRenderCallback mRequestRender;
};

class CairnProducer : public CairnClient {
public:
    // At most one buffer. ioFlags comes in as 0.
    virtual Ref<OrbSampleBuffer> PullInput(UInt32 bus, UInt32 flags, UInt32& ioFlags) = 0;

protected:
    // Both fail while the unit is initialized.
    void InstallOn(CairnUnit& unit);
    void RemoveFrom(CairnUnit& unit);
};

class CairnConsumer : public CairnClient {
public:
    // The buffer is lent.
    virtual void ProcessBuffer(OrbSampleBuffer& /*buffer*/, UInt32 /*input*/, UInt32 /*flags*/, UInt32& /*ioFlags*/) {}

protected:
    void InstallOn(CairnUnit& unit);
    void RemoveFrom(CairnUnit& unit);
};

}  // namespace Cairn
