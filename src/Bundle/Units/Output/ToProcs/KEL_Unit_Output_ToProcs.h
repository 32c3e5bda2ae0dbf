#pragma once

#include "Bundle/KELUPublic/KELUClientEdge.h"
#include "Bundle/KELUPublic/OtherBases/KELUOutputBase.h"

namespace KEL::Unit {

// A sink that hands every buffer to a client's CairnConsumerCallbacks.
class KELUOutputToProcs : public KELUClientEdge<KELUOutputBase, CairnConsumerCallbacks> {
public:
    KELUOutputToProcs(ComponentInstance& instance, UInt32 numInputs);

protected:
    void DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) override;
};

}  // namespace KEL::Unit
