#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"

#include <algorithm>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_OneToManyBase.Debug"};
std::atomic<int> sSerialNumber = 0;

long long SequenceNumberOf(const OrbSampleBuffer* buffer) {
    return static_cast<long long>(buffer ? buffer->GetSequenceNumber() : kNoSequenceNumber);
}

}  // namespace

KELUOneToManyBase::KELUOneToManyBase(ComponentInstance& instance, UInt32 numOutputs)
    : KELUBase(instance, 1, numOutputs), mSerialNumber(++sSerialNumber) {}

void KELUOneToManyBase::SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested) {
    mQueues.at(bus).limit = suggested;
}

void KELUOneToManyBase::Reset() {
    ReleaseRenderedBuffers();
    mInputEnded = false;
    KELUBase::Reset();
}

void KELUOneToManyBase::OutputConfigurationChanged() {
    KELUBase::OutputConfigurationChanged();
    const UInt32 count = GetOutputCount();
    if (count != mQueues.size()) {
        ReleaseRenderedBuffers();
        mQueues.resize(count);
        mResults.resize(count);
        mWanted = std::make_unique<bool[]>(count);
        for (UInt32 bus = 0; bus < count; ++bus) SetQueueLimit(bus, mQueues[bus].suggestedLimit);
    }
    for (UInt32 bus = 0; bus < count; ++bus) mQueues[bus].connected = IsOutputConnected(bus);
}

Ref<OrbSampleBuffer> KELUOneToManyBase::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    Require(HasInput(0), kCairnErr_NoConnection);
    if (mEndOfStreamDelivered) {
        ioFlags = kEndOfStream;
        return nullptr;
    }
    Require(bus < mQueues.size(), kErr_Param);

    Ref<OrbSampleBuffer> output;
    if (!mQueues[bus].entries.IsEmpty()) {
        output = HandOutOldest(bus, ioFlags, HandOut::AlreadyQueued);
    } else if (mInputEnded) {
        mEndOfStreamDelivered = !AnyQueueHasEntries();
        if (mEndOfStreamDelivered) ioFlags = kEndOfStream;
    } else if (bus == 0 || !mPullOnOutputZeroOnly) {
        output = PullAndHandOut(bus, flags, ioFlags);
    }

    KEL_LOG(sLog, 1, "%d: bus %d, %p, out process hints 0x%08x, PA=%c", mSerialNumber, bus, output.Get(), ioFlags,
            TF(ioFlags & kPullAgain));
    return output;
}

bool KELUOneToManyBase::AnyQueueHasEntries() const {
    return std::ranges::any_of(mQueues, [](const QueueInfo& queue) { return !queue.entries.IsEmpty(); });
}

Ref<OrbSampleBuffer> KELUOneToManyBase::PullAndHandOut(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    UInt32& inputFlags = mInputs[0].flags;
    const Ref<OrbSampleBuffer> input = PullInput(0, flags, inputFlags);
    KEL_LOG(sLog, 1, "%d: pulled input for output %d, %p, 0x%08x", mSerialNumber, bus, input.Get(), inputFlags);
    mInputEnded = inputFlags & kEndOfStream;

    std::optional<RenderedBusInfo> direct;
    if (input || mInputEnded || (inputFlags & kPullAgain)) direct = Distribute(input.Get(), flags, bus);

    Ref<OrbSampleBuffer> output;
    if (direct) {
        output = HandOutResult(bus, std::move(*direct), 0, ioFlags, HandOut::AfterRender);
    } else if (!mQueues[bus].entries.IsEmpty()) {
        output = HandOutOldest(bus, ioFlags, HandOut::AfterRender);
    } else if (mInputEnded && !input) {
        ioFlags = kPullAgain;  // the next render can tell of the end
    }

    if (input) KEL_LOG(sLog, 1, "releasing %p (%d)", input.Get(), input->GetRetainCount());
    return output;
}

// `bus` is the output being rendered, and its queue is empty.
std::optional<KELUOneToManyBase::RenderedBusInfo> KELUOneToManyBase::Distribute(OrbSampleBuffer* input, UInt32 flags,
                                                                                UInt32 bus) {
    const UInt32 count = static_cast<UInt32>(mQueues.size());
    for (QueueInfo& queue : mQueues) queue.lastFlags = mInputEnded ? kEndOfStream : 0u;
    const ScopeExit dropUnwanted([&] { std::ranges::fill(mResults, RenderedBusInfo{}); });

    std::optional<RenderedBusInfo> direct;
    for (bool firstCall = true, pullAgain = true; pullAgain; firstCall = false) {
        // Each result starts from the output's flags, and an output is wanted while it is connected and not full.
        for (UInt32 each = 0; each < count; ++each) {
            const QueueInfo& queue = mQueues[each];
            RenderedBusInfo& result = mResults[each];
            result.buffer = nullptr;
            result.flags = queue.lastFlags;
            result.status = kNoErr;
            mWanted[each] = queue.connected && !queue.IsAtLimit();
            if (queue.connected && !mWanted[each]) {
                KEL_LOG(sLog, 1, "%d: queue %d is at its limit", mSerialNumber, each);
            }
        }
        pullAgain = false;
        DoOneToMany(firstCall ? input : nullptr, flags, {mWanted.get(), count}, mResults, pullAgain);
        // With the log on, every result passes through the queue, so that its high-water marks count them all.
        const bool handsOutDirectly = firstCall && !pullAgain && mWanted[bus] && !sLog.IsOn();
        for (UInt32 other = 0; other < count; ++other) {
            if (mWanted[other] && !(handsOutDirectly && other == bus)) QueueResult(other, firstCall);
        }
        if (handsOutDirectly) {
            RenderedBusInfo& result = mResults[bus];
            result.flags &= ~(kPullAgain | kEndOfStream);
            mQueues[bus].lastFlags = result.flags;
            direct = std::move(result);
        }
    }
    return direct;
}

// The first call leaves an entry even without a buffer, so that every output answers each input buffer once.
void KELUOneToManyBase::QueueResult(UInt32 bus, bool firstCall) {
    QueueInfo& queue = mQueues[bus];
    RenderedBusInfo& result = mResults[bus];
    result.flags &= ~(kPullAgain | kEndOfStream);
    const UInt32 flagsBefore = std::exchange(queue.lastFlags, result.flags);
    if (!firstCall && !result.buffer && result.flags == flagsBefore && result.status == kNoErr) return;

    const OrbSampleBuffer* buffer = result.buffer.Get();
    KEL_LOG(sLog, 1, "%d: bus %d returning [ %p (%d - 2 sn=%lld), 0x%x !=? 0x%x, %d ]", mSerialNumber, bus, buffer,
            RetainCountOf(buffer), SequenceNumberOf(buffer), result.flags, flagsBefore, result.status);

    const OrbTime duration = buffer ? buffer->GetDuration() : kOrbTimeInvalid;
    if (duration.IsNumeric()) queue.duration += duration;
    queue.entries.Push({std::move(result), duration});
    if (sLog.IsOn()) LogHighWater(bus);
}

void KELUOneToManyBase::LogHighWater(UInt32 bus) {
    QueueInfo& queue = mQueues[bus];
    if (queue.duration > queue.durationHighWater) {
        queue.durationHighWater = queue.duration;
        KEL_LOG(sLog, 1, "%d: queue %d has new duration high-water of %lf seconds (max is %lf)", mSerialNumber, bus,
                queue.duration.GetSeconds(), queue.limit.maximumDuration.GetSeconds());
    }
    if (queue.entries.GetCount() > queue.countHighWater) {
        queue.countHighWater = static_cast<UInt32>(queue.entries.GetCount());
        KEL_LOG(sLog, 1, "%d: queue %d has new size high-water of %d entries (max is %d)", mSerialNumber, bus,
                queue.countHighWater, queue.limit.maximumCount);
    }
}

Ref<OrbSampleBuffer> KELUOneToManyBase::HandOutOldest(UInt32 bus, UInt32& ioFlags, HandOut when) {
    QueueInfo& queue = mQueues[bus];
    auto [result, duration] = queue.entries.TakeOldest();
    const std::size_t left = queue.entries.GetCount();
    if (left == 0) {
        queue.duration = kOrbTimeZero;
    } else if (duration.IsNumeric()) {
        queue.duration -= duration;
    }
    return HandOutResult(bus, std::move(result), left, ioFlags, when);
}

Ref<OrbSampleBuffer> KELUOneToManyBase::HandOutResult(UInt32 bus, RenderedBusInfo result, std::size_t left,
                                                      UInt32& ioFlags, HandOut when) {
    ioFlags = result.flags;
    if (left == 0) ioFlags |= mInputs[0].flags & ~kEndOfStream;
    if (left > 0 || mInputEnded) ioFlags |= kPullAgain;

    const OrbSampleBuffer* buffer = result.buffer.Get();
    const bool afterRender = when == HandOut::AfterRender;
    KEL_LOG(sLog, 1,
            "%d: bus %d %sreturning queued buffer [ %p (%d - %d sn=%lld), 0x%08x (0x%08x, PA=%c), %d, %zu bufs lef ]",
            mSerialNumber, bus, afterRender ? "after render " : "", buffer, RetainCountOf(buffer), afterRender ? 3 : 1,
            SequenceNumberOf(buffer), result.flags, ioFlags, TF(ioFlags & kPullAgain), result.status, left);

    Check(result.status);
    return std::move(result.buffer);
}

void KELUOneToManyBase::ReleaseRenderedBuffers() {
    for (UInt32 bus = 0; bus < mQueues.size(); ++bus) {
        QueueInfo& queue = mQueues[bus];
        KEL_LOG(sLog, 1, "%d: queue %d high-water marks:  duration = %lf (%lf) seconds, entry = %d (%d)", mSerialNumber,
                bus, queue.durationHighWater.GetSeconds(), queue.limit.maximumDuration.GetSeconds(),
                queue.countHighWater, queue.limit.maximumCount);
        queue = {.suggestedLimit = queue.suggestedLimit, .limit = queue.limit, .connected = queue.connected};
    }
}

PropertyInfo KELUOneToManyBase::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_SuggestedQueueLimit:
    case kCairnUnitProperty_QueueLimit:
        RequireScope(address, Scope::Output);
        RequireElement(address);
        return Writable<CairnUnitQueueLimit>(address.id == kCairnUnitProperty_SuggestedQueueLimit);
    default: return KELUBase::GetPropertyInfo(address);
    }
}

void KELUOneToManyBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_SuggestedQueueLimit: return result.Set(GetSuggestedQueueLimit(address.element));
    case kCairnUnitProperty_QueueLimit: return result.Set(GetQueueLimit(address.element));
    default: return KELUBase::GetProperty(address, result);
    }
}

void KELUOneToManyBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    switch (address.id) {
    case kCairnUnitProperty_SuggestedQueueLimit: {
        RequireScope(address, Scope::Output);
        const auto limit = value.As<CairnUnitQueueLimit>();
        RequireElement(address);
        if (std::exchange(mQueues[address.element].suggestedLimit, limit) == limit) return;
        SetQueueLimit(address.element, limit);
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_QueueLimit: Throw(kCairnErr_NotWritable);
    default: return KELUBase::SetProperty(address, value);
    }
}

}  // namespace KEL::Unit
