#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_OneToOneBase.Debug"};

}  // namespace

void KELUOneToOneBase::Initialize() {
    mRepeatPending = mInputEnded = false;
    KELUBase::Initialize();
}

void KELUOneToOneBase::Reset() {
    mRepeatPending = mInputEnded = false;
    KELUBase::Reset();
}

Ref<OrbSampleBuffer> KELUOneToOneBase::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    Require(HasInput(0), kCairnErr_NoConnection);
    if (mEndOfStreamDelivered && !mRepeatPending) {
        ioFlags = kEndOfStream;
        return nullptr;
    }
    Require(bus < GetOutputCount(), kCairnErr_InvalidElement);

    const Ref<OrbSampleBuffer> input = PullUnlessRepeating(flags);
    const ScopeExit release([&] {
        if (input) KEL_LOG(sLog, 1, "releasing %p (%d)", input.Get(), input->GetRetainCount());
    });
    UInt32 hookFlags = !input && mInputEnded ? kEndOfStream : 0u;
    Ref<OrbSampleBuffer> output;
    try {
        output = DoOneToOne(input.Get(), flags, hookFlags);
    } catch (...) {
        // A unit that failed while it still holds an input asks to be called for it before the next is pulled.
        mRepeatPending = (hookFlags & kPullAgain) != 0;
        throw;
    }

    if (hookFlags & kPullAgain) {
        hookFlags &= ~kEndOfStream;
        mRepeatPending = true;
    } else if (hookFlags & kEndOfStream) {
        mEndOfStreamDelivered = true;
    }
    ioFlags = hookFlags | (mInputs[0].flags & kPullAgain);
    return output;
}

Ref<OrbSampleBuffer> KELUOneToOneBase::PullUnlessRepeating(UInt32 flags) {
    if (std::exchange(mRepeatPending, false)) return nullptr;

    Ref<OrbSampleBuffer> input;
    const Status status = CatchStatus([&] { input = PullInput(0, flags, mInputs[0].flags); });
    if (status == kNoErr && (mInputs[0].flags & kEndOfStream)) mInputEnded = true;
    return input;
}

}  // namespace KEL::Unit
