#pragma once

#include "Bundle/KELUPublic/KELUBase.h"

namespace KEL::Unit {

// The base of units that combine several inputs into one output. Buffers are gathered across renders until every input
// has one. An input that stays empty past its retry limit drops what was gathered; one that ends, ends the unit, unless
// the unit goes on past ended inputs.
class KELUManyToOneBase : public KELUBase {
public:
    // The primary input is pulled first, and the others only once it has a buffer.
    KELUManyToOneBase(ComponentInstance& instance, UInt32 numInputs, std::optional<UInt32> primaryInput = std::nullopt)
        : KELUBase(instance, numInputs, 1), mPrimaryInput(primaryInput) {}

protected:
    // The buffers stay the base's. Clearing an input's `release` keeps its buffer for the next call, and that input is
    // not pulled meanwhile. ioFlags comes in as the union of the inputs' flags and goes out as the render's.
    virtual Ref<OrbSampleBuffer> DoManyToOne(std::span<InputState> inputs, UInt32 flags, UInt32& ioFlags) = 0;

    void Initialize() override;
    void Reset() override;
    void ResetScope(Scope scope, UInt32 element) override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

    // With mGoesOnPastEndedInputs: the input answered the end without a buffer, and is not pulled again until a reset.
    bool HasInputEnded(UInt32 input) const { return input < mEnded.size() && mEnded[input]; }

    // Set in a constructor: DoManyToOne is called as soon as one input has a buffer.
    bool mPartialRender = false;
    // Set in a constructor: an input that ends is left alone while the others go on, and once every input has ended,
    // DoManyToOne is still called, without buffers, until it answers the end itself.
    bool mGoesOnPastEndedInputs = false;

private:
    // What a round of pulls found.
    struct Gathering {
        bool anyPresent = false;
        bool anyMissing = false;
        bool ended = false;
        bool askedAgain = false;
        bool gaveUp = false;
        Status firstFailure = kNoErr;
    };

    bool PullPrimary(UInt32 bus, UInt32 flags, UInt32& ioFlags);
    Gathering Gather(UInt32 bus, UInt32 flags);
    void PullSecondary(UInt32 bus, UInt32 index, UInt32 flags, Gathering& gathering);
    bool GoesOnWithoutAll(const Gathering& gathering, UInt32& ioFlags);
    Ref<OrbSampleBuffer> CallHook(UInt32 flags, UInt32& ioFlags);
    void ReleaseUsedInputs();

    bool AllInputsEnded() const;

    const std::optional<UInt32> mPrimaryInput;
    std::vector<bool> mEnded;  // one an input, while mGoesOnPastEndedInputs
};

}  // namespace KEL::Unit
