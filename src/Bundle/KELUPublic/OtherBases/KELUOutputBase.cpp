#include "Bundle/KELUPublic/OtherBases/KELUOutputBase.h"

#include <algorithm>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_OutputBase.Debug"};

}  // namespace

Status KELUOutputBase::ComponentEntryDispatch(ComponentParameters& parameters) {
    switch (parameters.what) {
    case kCairnUnitSinkCanRenderNowSelect: {
        const auto& request = static_cast<SinkCanRenderNowParameters&>(parameters);
        AnswerCanRenderNow(request.canRender, request.retryHint);
        return kNoErr;
    }
    case kCairnUnitPullSelect: {
        const auto& request = static_cast<PullParameters&>(parameters);
        Require(request.ioFlags != nullptr, kErr_Param);
        DoPull(request.flags, *request.ioFlags);
        return kNoErr;
    }
    default: return KELUEdgeBase::ComponentEntryDispatch(parameters);
    }
}

void KELUOutputBase::Start() {
    RestartPulling();
    for (InputState& input : mInputs) input.flags = 0;
    mReadyToPull = true;
    KELUEdgeBase::Start();
}

void KELUOutputBase::Cleanup() {
    mReadyToPull = false;
    KELUEdgeBase::Cleanup();
}

void KELUOutputBase::ResetScope(Scope scope, UInt32 element) {
    if (scope == Scope::Input) RestartPulling();
    KELUEdgeBase::ResetScope(scope, element);
}

void KELUOutputBase::Reset() {
    RestartPulling();
    KELUEdgeBase::Reset();
}

void KELUOutputBase::InputConfigurationChanged() {
    KELUEdgeBase::InputConfigurationChanged();
    mPullStates.resize(GetInputCount());
}

void KELUOutputBase::RestartPulling() {
    std::ranges::fill(mPullStates, PullState{});
}

void KELUOutputBase::DoPull(UInt32 flags, UInt32& ioFlags) {
    if (GetInputCount() == 0) return;
    Ref<OrbSampleBuffer> none;
    Check(DoRender(kSinkBus, flags, ioFlags, none));
}

Ref<OrbSampleBuffer> KELUOutputBase::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    Require(HasAnyInput(), kCairnErr_NoConnection);
    Require(bus == kSinkBus, kErr_Param);
    Require(mReadyToPull, kCairnErr_Uninitialized);
    if (mEndOfStreamDelivered) {
        ioFlags = kEndOfStream;
        return nullptr;
    }

    const ScopeExit release([&] { ReleaseInputs(); });
    PullInputs(flags);

    bool hasData = false;
    for (const InputState& input : mInputs) {
        ioFlags |= input.flags & ~kEndOfStream;
        hasData |= input.buffer != nullptr;
    }

    if (hasData) {
        DoOutput(mInputs, flags, ioFlags);
    } else if (AllInputsEnded()) {
        for (InputState& input : mInputs) input.flags |= kEndOfStream;
        ioFlags |= kEndOfStream;
        const ScopeExit deliver([&] { mEndOfStreamDelivered = true; });
        DoOutput(mInputs, flags, ioFlags);
    }
    return nullptr;
}

// While some inputs ask to be pulled again, the others wait. A failure is thrown after every input has had its turn.
void KELUOutputBase::PullInputs(UInt32 flags) {
    Status firstFailure = kNoErr;
    bool anyAskedAgain = false;
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        InputState& input = mInputs[i];
        PullState& state = mPullStates[i];
        if (!HasInput(i) || !state.needsPull || state.ended) continue;

        const Status status = CatchStatus([&] { input.buffer = PullInput(i, flags, input.flags); });
        KeepFirstError(firstFailure, status);
        if (status != kNoErr) continue;

        state.needsPull = input.flags & kPullAgain;
        state.ended = !input.buffer && (input.flags & kEndOfStream);
        anyAskedAgain |= state.needsPull;
    }

    if (!anyAskedAgain) {
        for (PullState& state : mPullStates) state.needsPull = true;
    }
    Check(firstFailure);
}

bool KELUOutputBase::AllInputsEnded() const {
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        if (HasInput(i) && !mPullStates[i].ended) return false;
    }
    return true;
}

void KELUOutputBase::ReleaseInputs() {
    for (UInt32 i = 0; i < mInputs.size(); ++i) {
        InputState& input = mInputs[i];
        if (input.buffer)
            KEL_LOG(sLog, 1, "%d. releasing %p (%d)", i, input.buffer.Get(), input.buffer->GetRetainCount());
        input = {};
    }
}

PropertyInfo KELUOutputBase::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id == kCairnUnitProperty_OutputEnabled) {
        RequireScope(address, Scope::Global);
        return Writable<UInt8>();
    }
    if (address.id == kCairnUnitProperty_Clock) RequireGlobalElement(address);
    return KELUEdgeBase::GetPropertyInfo(address);
}

void KELUOutputBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id == kCairnUnitProperty_OutputEnabled) return result.Set(mOutputEnabled.load());
    KELUEdgeBase::GetProperty(address, result);
}

void KELUOutputBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id != kCairnUnitProperty_OutputEnabled) return KELUEdgeBase::SetProperty(address, value);
    RequireScope(address, Scope::Global);
    const auto enabled = value.As<UInt8>();
    if (mOutputEnabled.exchange(enabled) != enabled) PropertyChanged(address);
}

}  // namespace KEL::Unit
