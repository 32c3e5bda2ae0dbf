#include "Bundle/Units/Input/FromProcs/KEL_Unit_Input_FromProcs.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Input_FromProcs.Debug"};

}  // namespace

KELUInputFromProcs::KELUInputFromProcs(ComponentInstance& instance, UInt32 numOutputs)
    : KELUClientEdge(instance, numOutputs,
                     {kCairnUnitProperty_ProducerCallbacks, "CairnProducerCallbacks", Scope::Output, sLog}) {}

Ref<OrbSampleBuffer> KELUInputFromProcs::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    const CairnProducerCallbacks& client = GetClient();
    Require(client.render != nullptr, kCairnErr_Uninitialized);
    if (mEndOfStreamDelivered) {
        ioFlags = kEndOfStream;
        return nullptr;
    }
    Require(bus < GetOutputCount(), kCairnErr_InvalidElement);

    OrbSampleBuffer* produced = nullptr;
    const Status status = client.render(client.refCon, bus, flags, &ioFlags, &produced);
    Ref<OrbSampleBuffer> buffer = Adopt(produced);
    ioFlags &= ~kPullAgain;
    Check(status);
    return buffer;
}

KEL_UNIT_ENTRY(CairnUnitInputFromProcsEntry, KELUInputFromProcs, 1)

}  // namespace KEL::Unit
