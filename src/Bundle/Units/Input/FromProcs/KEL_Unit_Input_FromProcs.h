#pragma once

#include "Bundle/KELUPublic/KELUClientEdge.h"
#include "Bundle/KELUPublic/KELUInputBase.h"

namespace KEL::Unit {

// A source that a client feeds through its CairnProducerCallbacks.
class KELUInputFromProcs : public KELUClientEdge<KELUInputBase, CairnProducerCallbacks> {
public:
    KELUInputFromProcs(ComponentInstance& instance, UInt32 numOutputs);

protected:
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;
};

}  // namespace KEL::Unit
