#pragma once

#include "Bundle/KELUPublic/KELUBase.h"

namespace KEL::Unit {

// The base of units with one input and one output. A render pulls the input once and hands the buffer to DoOneToOne.
// A failing pull counts as a pull without data: the unit upstream has kept the error as its own.
class KELUOneToOneBase : public KELUBase {
public:
    explicit KELUOneToOneBase(ComponentInstance& instance) : KELUBase(instance, 1, 1) {}

protected:
    // `input` is lent, and may be null. ioFlags comes in as kEndOfStream when the input has ended and there is no
    // buffer, else as 0. It goes out with kPullAgain to be called again without new input, or with kEndOfStream once
    // the unit has delivered everything. A hook that throws may still set kPullAgain, and is then called again
    // without new input.
    virtual Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32 flags, UInt32& ioFlags) = 0;

    void Initialize() override;
    void Reset() override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

private:
    Ref<OrbSampleBuffer> PullUnlessRepeating(UInt32 flags);

    bool mRepeatPending = false;
    bool mInputEnded = false;
};

}  // namespace KEL::Unit
