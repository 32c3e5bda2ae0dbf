// The sound input's capture engine: a pool of slots made at Initialize, each able to hold one IO cycle of every
// channel; the IO callback, which renders a cycle into a free slot, numbers, times and queues it; and the return of a
// slot to the pool once every block of the buffer that lent its memory has been let go.
//
// The IO thread takes slots from the free queue and gives them to the filled queue, and never gives one back to the
// free queue: a slot that it took and could not fill stays with it for the next cycle. So the free queue's only
// producers are the threads that release buffers, Reset, and the render that passes over a cycle begun before a
// Reset, which take turns under the pool's lock.

#include <cmath>

#include "Bundle/Units/Input/HAL/HALLog.h"
#include "Bundle/Units/Input/HAL/KEL_Unit_Input_HAL.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

void ReturnSlot(KELUHALInput::KELHALInputInfo* slot) {
    // Holds the pool while the slot goes: the slot may hold the last reference.
    const std::shared_ptr<KELUHALInput::Pool> pool = slot->owner;
    KEL_LOG(sHALLog, 2, "requeueing element 0x%p to buffer pool", static_cast<void*>(slot));
    if (!pool) {
        delete slot;
        return;
    }
    pool->Return(slot);
}

}  // namespace

// Slots.

void KELUHALInput::KELHALInputInfo::Clear() {
    for (AudioBuffer& buffer : bufferList) buffer.mData = buffer.mData.first(0);
    frameCount = 0;
    sequenceNumber = kNoSequenceNumber;
    timing = kOrbTimingInfoInvalid;
    timeStamp = {};
    discontinuityFlags = 0;
}

Status KELUHALInput::KELHALInputInfo::AllocateBufferList(UInt32 channels, UInt32 bytes) {
    return CatchStatus([&] {
        memory.assign(channels, std::vector<std::byte>(bytes));
        bufferList.assign(channels, {});
        ResetBufferSizes();
    });
}

void KELUHALInput::KELHALInputInfo::ResetBufferSizes() {
    for (std::size_t channel = 0; channel < bufferList.size(); ++channel) {
        bufferList[channel] = {1, std::span(memory[channel])};
    }
}

void KELUHALInput::Pool::Return(KELHALInputInfo* slot) {
    const std::lock_guard lock(returnMutex);
    if (!inPlace) {
        KEL_LOG(sHALLog, 2, "###Memory block returned with no pool in place, deleting...");
        delete slot;
        return;
    }
    slot->Clear();
    if (!freeQueue->Enqueue(slot)) {
        KEL_LOG(sHALLog, 2, "###OrbSimpleQueueEnqueue failed (%d)", static_cast<int>(kOrbErr_SimpleQueueFull));
        delete slot;
    }
}

void KELUHALInput::Pool::TakeDown() {
    const std::lock_guard lock(returnMutex);
    inPlace = false;
    for (const auto& queue : {filledQueue, freeQueue}) {
        if (!queue) continue;
        while (const std::optional<KELHALInputInfo*> slot = queue->Dequeue()) delete *slot;
    }
}

// The pool.

KELUHALInput::PoolShape KELUHALInput::CurrentShape() const {
    UInt32 framesPerIO = 0;
    CatchStatus([&] { framesPerIO = mCapture.GetMaximumFramesPerSlice(); });
    return {mStreamFormat, framesPerIO != 0 ? framesPerIO : kDefaultFramesPerIO};
}

void KELUHALInput::_AllocateBuffers() {
    const PoolShape shape = CurrentShape();
    const UInt32 slotSize = mStreamFormat.mBytesPerFrame * shape.framesPerIO;
    Require(slotSize > 0, kCairnErr_NotConfigured);
    // The divisor is the slot's size in bytes: with 4-byte samples the pool holds about a second, whatever the cycle.
    const auto count = static_cast<UInt32>(std::ceil(mStreamFormat.mSampleRate / slotSize) * kPoolFactor);

    mPool = std::make_shared<Pool>();
    mPool->slotSize = slotSize;
    try {
        mPool->freeQueue = OrbSimpleQueue<KELHALInputInfo*>::Create(count);
        for (UInt32 i = 0; i < count; ++i) {
            auto slot = std::make_unique<KELHALInputInfo>();
            slot->owner = mPool;
            slot->Clear();
            Check(slot->AllocateBufferList(mStreamFormat.mChannelsPerFrame, slotSize));
            Require(mPool->freeQueue->Enqueue(slot.get()), kOrbErr_SimpleQueueFull);
            static_cast<void>(slot.release());  // the free queue owns it now
        }
        mPool->filledQueue = OrbSimpleQueue<KELHALInputInfo*>::Create(count);
    } catch (...) {
        TearDownPool();
        throw;
    }
    mPoolShape = shape;
}

// After capture has stopped. Slots still lent to buffers are destroyed when they come back.
void KELUHALInput::TearDownPool() {
    delete std::exchange(mSpareSlot, nullptr);
    if (!mPool) return;
    mPool->TakeDown();
    mPool = nullptr;
    mPoolShape = {};
}

// Numbering and times.

void KELUHALInput::ResetCaptureState() {
    mSequenceNumber = kNoSequenceNumber;
    mPendingDiscontinuityFlags = 0;
    mCurrentTiming = kOrbTimingInfoInvalid;
    mLastDuration = kOrbTimeInvalid;
    mTimeScale = static_cast<SInt32>(mStreamFormat.mSampleRate);
}

void KELUHALInput::AdvanceSequenceNumber() {
    mSequenceNumber = mSequenceNumber == kNoSequenceNumber ? 0 : mSequenceNumber + 1;
}

void KELUHALInput::StampPresentationTime(const AudioTimeStamp& timeStamp) {
    OrbTime& presentation = mCurrentTiming.presentationTimeStamp;
    if (presentation.IsValid() && mLastDuration.IsValid()) {
        presentation = presentation + mLastDuration;
        return;
    }
    const OrbTime onHost = timeStamp.mFlags & kAudioTimeStampHostTimeValid
                               ? OrbTime::Make(SInt64(timeStamp.mHostTime), SInt32(kNanosecondsPerSecond))
                               : mHostTimeLine->GetTime();
    const OrbTime onDevice = OrbSyncConvertTime(onHost, *mHostTimeLine, *mClock);
    presentation = onDevice.ConvertScale(mTimeScale, Rounding::HalfAwayFromZero);
    mCurrentTiming.duration = OrbTime::Make(1, mTimeScale);
    mCurrentTiming.decodeTimeStamp = kOrbTimeInvalid;
}

// A lost cycle: its number and its time are used by no buffer, and the next buffer says that data was lost.
Status KELUHALInput::DropCycle(const AudioTimeStamp& timeStamp, UInt32 frames) {
    mPendingDiscontinuityFlags = kLostFlags;
    AdvanceSequenceNumber();
    StampPresentationTime(timeStamp);
    mLastDuration = OrbTime::Make(frames, mTimeScale);
    return kNoErr;
}

// The IO callback.

Status KELUHALInput::DoInputRenderCallback(UInt32& ioActionFlags, const AudioTimeStamp& timeStamp, UInt32 bus,
                                           UInt32 frames, AudioBufferList*) {
    if (bus != Helpers::HALCapture::kInputElement) return kCairnErr_InvalidElement;
    const UInt64 resets = mResetCount;
    if (resets != mResetsSeen) {
        ResetCaptureState();
        mResetsSeen = resets;
    }
    Pool& pool = *mPool;

    KELHALInputInfo* slot = std::exchange(mSpareSlot, nullptr);
    if (!slot) slot = pool.freeQueue->Dequeue().value_or(nullptr);

    if (mOverloadNoted.exchange(false)) {
        KEL_LOG(sHALLog, 1, "receiver overload being responded to");
        mPendingDiscontinuityFlags |= kDiscontinuity_DataLost;
        mCurrentTiming.presentationTimeStamp = kOrbTimeInvalid;
    }
    if (mSleepWakeMonitor.SleepWakeCycleInProgress()) {
        KEL_LOG(sHALLog, 1, "sleep/wake being responded to");
        mPendingDiscontinuityFlags |= kDiscontinuity_SleepWake;
        mCurrentTiming.presentationTimeStamp = kOrbTimeInvalid;
    }
    const UInt32 capacity = pool.slotSize / mStreamFormat.mBytesPerFrame;
    KEL_LOG(sHALLog, 2, "inNumberFrames = %lu, mBufferPoolAllocationSize = %lu, Pool size in frames = %lu",
            static_cast<unsigned long>(frames), static_cast<unsigned long>(pool.slotSize),
            static_cast<unsigned long>(capacity));

    if (frames > capacity) {
        mSpareSlot = slot;
        return DropCycle(timeStamp, frames);
    }
    if (!slot) {
        KEL_LOG(sHALLog, 2, "Dropping %u frames, because we're out of buffers", frames);
        return DropCycle(timeStamp, frames);
    }

    slot->ResetBufferSizes();
    if (const Status status = mCapture.Render(ioActionFlags, timeStamp, bus, frames, slot->bufferList)) {
        slot->Clear();
        mSpareSlot = slot;
        DropCycle(timeStamp, frames);
        return status;
    }

    slot->frameCount = frames;
    AdvanceSequenceNumber();
    slot->sequenceNumber = mSequenceNumber;
    slot->timeStamp = timeStamp;
    slot->discontinuityFlags = mPendingDiscontinuityFlags;
    slot->resetCount = resets;
    StampPresentationTime(timeStamp);
    slot->timing = mCurrentTiming;
    mLastDuration = OrbTime::Make(frames, mTimeScale);

    if (!pool.filledQueue->Enqueue(slot)) {
        slot->Clear();
        mSpareSlot = slot;
        return kOrbErr_SimpleQueueFull;
    }
    if (sHALLog.IsOn(2)) {
        const UInt64 now = GetHostTime();
        const bool hostTimeValid = timeStamp.mFlags & kAudioTimeStampHostTimeValid;
        const auto audioMilliseconds = SInt64(hostTimeValid ? timeStamp.mHostTime / kNanosecondsPerMillisecond : 0);
        const auto nowMilliseconds = SInt64(now / kNanosecondsPerMillisecond);
        KEL_LOG_ERROR(
            "Enqueuing element 0x%p, numSamples=%u, sampleTime=%lf, pts=%lld:%d, now_MS=%lld, "
            "audio_HT_ms=%lld, delta=%lld",
            static_cast<void*>(slot), frames, timeStamp.mSampleTime,
            static_cast<long long>(slot->timing.presentationTimeStamp.value),
            slot->timing.presentationTimeStamp.timescale, static_cast<long long>(nowMilliseconds),
            static_cast<long long>(audioMilliseconds), static_cast<long long>(nowMilliseconds - audioMilliseconds));
    }
    mPendingDiscontinuityFlags = 0;
    mRenderRequested = true;
    mAnnouncer.Signal();
    return kNoErr;
}

// Rendering: the slot's memory, lent. It goes back once the last of its blocks is let go, whichever that is.

Ref<OrbSampleBuffer> KELUHALInput::WrapSlot(KELHALInputInfo* slot) {
    const auto channels = static_cast<UInt32>(slot->bufferList.size());
    slot->blocksOut = channels + 1;  // one for this call, until every block is in place
    const auto letGo = [slot](UInt32 count) {
        if (slot->blocksOut.fetch_sub(count) == count) ReturnSlot(slot);
    };
    UInt32 attempted = 0;  // a failed append lets go of its block itself
    Ref<OrbBlockBuffer> data;
    try {
        data = OrbBlockBuffer::CreateEmpty();
        for (; attempted < channels;) {
            const MutableByteSpan bytes = slot->bufferList[attempted++].mData;
            data->AppendMemoryBlock(bytes, [letGo] { letGo(1); });
        }
    } catch (...) {
        letGo(1 + channels - attempted);
        throw;
    }
    letGo(1);

    const std::size_t bytesPerFrame = mStreamFormat.mBytesPerFrame;
    return OrbSampleBuffer::Create(
        {.data = std::move(data),
         .format = mFormatDescription,
         .numSamples = slot->frameCount,
         .timing = One(slot->timing),
         .sizes = channels == 1 ? std::span<const std::size_t>(One(bytesPerFrame)) : std::span<const std::size_t>(),
         .sequenceNumber = slot->sequenceNumber,
         .discontinuityFlags = slot->discontinuityFlags});
}

}  // namespace KEL::Unit
