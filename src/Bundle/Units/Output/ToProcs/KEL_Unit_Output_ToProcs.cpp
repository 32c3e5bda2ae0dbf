#include "Bundle/Units/Output/ToProcs/KEL_Unit_Output_ToProcs.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_ToProcs.Debug"};

}  // namespace

KELUOutputToProcs::KELUOutputToProcs(ComponentInstance& instance, UInt32 numInputs)
    : KELUClientEdge(instance, numInputs,
                     {kCairnUnitProperty_ConsumerCallbacks, "CairnConsumerCallbacks", Scope::Input, sLog}) {}

void KELUOutputToProcs::DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) {
    const CairnConsumerCallbacks& client = GetClient();
    Require(IsInitialized() && client.render, kCairnErr_Uninitialized);

    Status firstFailure = kNoErr;
    for (UInt32 i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].buffer) continue;
        UInt32 clientFlags = ioFlags & ~kEndOfStream;
        KeepFirstError(firstFailure, client.render(client.refCon, i, flags, &clientFlags, inputs[i].buffer.Get()));
        ioFlags |= clientFlags;
    }
    Check(firstFailure);
}

KEL_UNIT_ENTRY(CairnUnitOutputToProcsEntry, KELUOutputToProcs, 1)

}  // namespace KEL::Unit
