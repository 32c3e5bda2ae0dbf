#pragma once

#include "Bundle/KELUPublic/KELUEdgeBase.h"

namespace KEL::Unit {

// The base of sinks. A pull by the host takes at most one buffer from each input and hands them to DoOutput together.
// A sink overrides DoOutput, CanRenderNow and AvailableFormats, and calls RequestRender when it wants to be pulled.
class KELUOutputBase : public KELUEdgeBase {
public:
    KELUOutputBase(ComponentInstance& instance, UInt32 numInputs)
        : KELUEdgeBase(instance, numInputs, 0, kCairnUnitProperty_PullRequested) {}

    Status ComponentEntryDispatch(ComponentParameters& parameters) override;

protected:
    // One pass: for each input its buffer, lent and perhaps null, and its pull flags. ioFlags is their union, and holds
    // kEndOfStream only in the one last call, which brings no buffers.
    virtual void DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) = 0;
    virtual void DoPull(UInt32 flags, UInt32& ioFlags);

    void Start() override;
    void Cleanup() override;
    void ResetScope(Scope scope, UInt32 element) override;
    void Reset() override;
    void InputConfigurationChanged() override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    // While it is off, a sink ignores its input.
    bool IsOutputEnabled() const { return mOutputEnabled != 0; }

private:
    struct PullState {
        bool needsPull = true;
        bool ended = false;
    };

    void RestartPulling();
    void PullInputs(UInt32 flags);
    bool AllInputsEnded() const;
    void ReleaseInputs();

    std::vector<PullState> mPullStates;
    bool mReadyToPull = false;  // from the first Start until Cleanup
    std::atomic<UInt8> mOutputEnabled = 1;
};

}  // namespace KEL::Unit
