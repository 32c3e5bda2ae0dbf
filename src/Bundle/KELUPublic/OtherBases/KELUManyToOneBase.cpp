#include "Bundle/KELUPublic/OtherBases/KELUManyToOneBase.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_ManyToOne_Base.Debug"};

// The numbers that begin the log line of a render's answer.
enum class Answer { PrimaryEmpty = 1, PrimaryEnded = 2, PullFailed = 3, Waiting = 4, Rendered = 5 };

void LogAnswer(Answer answer, UInt32 bus, const OrbSampleBuffer* output, UInt32 ioFlags) {
    KEL_LOG(sLog, 1, "%d. %d: %p, 0x%08x, PA=%c", static_cast<int>(answer), bus, output, ioFlags,
            TF(ioFlags & kPullAgain));
}

}  // namespace

void KELUManyToOneBase::Initialize() {
    KELUBase::Initialize();
    for (InputState& input : mInputs) input.flags = 0;
    mEnded.clear();
}

void KELUManyToOneBase::Reset() {
    KELUBase::Reset();
    mEnded.clear();
}

// Any reset, of the unit or of its buses, pulls the ended inputs again.
void KELUManyToOneBase::ResetScope(Scope scope, UInt32 element) {
    mEnded.clear();
    KELUBase::ResetScope(scope, element);
}

Ref<OrbSampleBuffer> KELUManyToOneBase::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    Require(HasAnyInput(), kCairnErr_NoConnection);
    Require(bus < GetOutputCount(), kErr_Param);
    if (mEndOfStreamDelivered) {
        ioFlags = kEndOfStream;
        return nullptr;
    }

    if (!PullPrimary(bus, flags, ioFlags)) {
        LogAnswer(mEndOfStreamDelivered ? Answer::PrimaryEnded : Answer::PrimaryEmpty, bus, nullptr, ioFlags);
        return nullptr;
    }

    const Gathering gathering = Gather(bus, flags);
    if (gathering.firstFailure != kNoErr) {
        for (InputState& input : mInputs) input = {};
        LogAnswer(Answer::PullFailed, bus, nullptr, ioFlags);
        Throw(gathering.firstFailure);
    }
    if (gathering.anyMissing && !GoesOnWithoutAll(gathering, ioFlags)) {
        LogAnswer(Answer::Waiting, bus, nullptr, ioFlags);
        return nullptr;
    }

    Ref<OrbSampleBuffer> output = CallHook(flags, ioFlags);
    if (mGoesOnPastEndedInputs && (ioFlags & kEndOfStream) && AllInputsEnded()) mEndOfStreamDelivered = true;
    LogAnswer(Answer::Rendered, bus, output.Get(), ioFlags);
    return output;
}

bool KELUManyToOneBase::AllInputsEnded() const {
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        if (HasInput(i) && !HasInputEnded(i)) return false;
    }
    return true;
}

// False when the render ends here, because the primary input has nothing.
bool KELUManyToOneBase::PullPrimary(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    if (!mPrimaryInput || *mPrimaryInput >= GetInputCount()) return true;
    const UInt32 index = *mPrimaryInput;
    InputState& input = mInputs[index];
    if (input.buffer || !HasInput(index)) return true;

    input.buffer = PullInput(index, flags, input.flags);
    KEL_LOG(sLog, 1, "%d: PI %d, %p, 0x%08x, PA=%c", bus, index, input.buffer.Get(), input.flags,
            TF(input.flags & kPullAgain));
    if (input.buffer) return true;

    mEndOfStreamDelivered = input.flags & kEndOfStream;
    ioFlags = input.flags;
    return false;
}

KELUManyToOneBase::Gathering KELUManyToOneBase::Gather(UInt32 bus, UInt32 flags) {
    Gathering gathering;
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        const InputState& input = mInputs[i];
        // An input that has ended is neither there nor missing.
        if (HasInputEnded(i)) continue;
        const bool heldBack = (flags & kRenderFlag_OnlyPullAgainInputs) && !(input.flags & kPullAgain);
        if (!input.buffer && !heldBack) {
            if (!HasInput(i)) continue;
            PullSecondary(bus, i, flags, gathering);
            if (HasInputEnded(i)) continue;
        }
        (input.buffer ? gathering.anyPresent : gathering.anyMissing) = true;
    }
    return gathering;
}

void KELUManyToOneBase::PullSecondary(UInt32 bus, UInt32 index, UInt32 flags, Gathering& gathering) {
    InputState& input = mInputs[index];
    KeepFirstError(gathering.firstFailure, CatchStatus([&] { input.buffer = PullInput(index, flags, input.flags); }));
    KEL_LOG(sLog, 1, "%d: si %d, %p, 0x%08x, PA=%c", bus, index, input.buffer.Get(), input.flags,
            TF(input.flags & kPullAgain));
    if (input.buffer) return;

    if ((input.flags & kEndOfStream) && mGoesOnPastEndedInputs) {
        if (mEnded.size() < GetInputCount()) mEnded.resize(GetInputCount());
        mEnded[index] = true;
    } else if (input.flags & kEndOfStream) {
        gathering.ended = true;
    } else if (input.flags & kPullAgain) {
        gathering.askedAgain = true;
    } else if (input.retryCount < GetInput(index).GetRetryLimit()) {
        ++input.retryCount;
    } else {
        gathering.gaveUp = true;
    }
}

// Deals with missing inputs, and tells whether the hook is called all the same.
bool KELUManyToOneBase::GoesOnWithoutAll(const Gathering& gathering, UInt32& ioFlags) {
    if (gathering.ended) {
        for (InputState& input : mInputs) input.buffer = nullptr;
        mEndOfStreamDelivered = true;
        ioFlags = kEndOfStream;
        return false;
    }

    if (gathering.gaveUp && !mPartialRender) {
        for (InputState& input : mInputs) input = {.flags = input.flags};
    } else if (gathering.askedAgain && !gathering.gaveUp) {
        ioFlags = kPullAgain;
    }
    return mPartialRender && gathering.anyPresent;
}

Ref<OrbSampleBuffer> KELUManyToOneBase::CallHook(UInt32 flags, UInt32& ioFlags) {
    for (InputState& input : mInputs) {
        ioFlags |= input.flags;
        input.release = true;
    }
    const ScopeExit release([&] { ReleaseUsedInputs(); });
    return DoManyToOne(mInputs, flags, ioFlags);
}

void KELUManyToOneBase::ReleaseUsedInputs() {
    for (UInt32 i = 0; i < mInputs.size(); ++i) {
        InputState& input = mInputs[i];
        input.retryCount = 0;
        if (!input.release || !input.buffer) continue;
        KEL_LOG(sLog, 1, "%d. releasing %p (%d)", i, input.buffer.Get(), input.buffer->GetRetainCount());
        input.buffer = nullptr;
    }
}

}  // namespace KEL::Unit
