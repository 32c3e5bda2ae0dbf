#include <chrono>

#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor.h"
#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Utility/Buffer.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kCompressorThreadImportance = -20;
constexpr UInt32 kHardDiscontinuityMask = 0xFFFF7FFD;
constexpr SInt32 kToDoDrain = 1;
// How long a render waits for the worker before it answers "call again".
constexpr auto kProgressWait = std::chrono::milliseconds(5);

}  // namespace

void KELUVideoCompressor::Start() {
    if (mThreadedCompressionRequested && !mDisableThreadedCompression) {
        if (!mCompressorThread) {
            KEL_LOG(sCompressorLog, 1, "starting compressor thread");
            mCompressorThread = KELThread::Create(
                [this](KELThread::Worker& worker) { compressorThreadHandler(worker); }, kCompressorThreadImportance);
        }
        mCompressingOnSeparateThread = true;
        KEL_LOG(sCompressorLog, 1, "compressing on separate thread");
    } else {
        KEL_LOG(sCompressorLog, 1, "compressing on graph thread");
    }
    KELUOneToOneBase::Start();
}

void KELUVideoCompressor::Stop() {
    if (mCompressorThread) {
        KEL_LOG(sCompressorLog, 1, "stopping compressor thread");
        if (!mCompressorThread.IsCalledByCreator())
            KEL_LOG(sCompressorLog, 1, "Stop() is being called on a different thread than Start()!!!");
        // The worker must have ended before the queues go, whichever thread stops the unit.
        Status result = -12345;
        mCompressorThread.KillAndWait(&result);
        if (result != kNoErr) {
            KEL_LOG(sCompressorLog, 1,
                    "Could not stop Compressor Worker worker thread: KELThreadKill() returned = %ld, return value = "
                    "%ld!!!",
                    0L, static_cast<long>(result));
        }
    }
    mCompressingOnSeparateThread = false;
    CompleteSession();
    {
        CAMutex::Locker lock(mQueueMutex);
        mEncodedBufferQueue.clear();
        mCompressorQueue.clear();
        mQueuedCount = mProcessedCount = mQueuedDataLessCount = mProcessedDataLessCount = 0;
        mEndQueued = false;
    }
    if (mInformer) {
        mInformer->Reset();
        mFrameDropValue = 0;
    }
    mInputFormatDescription = mOutputFormatDescription = mLastOutputFormatDescription = nullptr;
    mInputImageDescription.reset();
    mOutputImageDescription.reset();
    KELUOneToOneBase::Stop();
}

Ref<OrbSampleBuffer> KELUVideoCompressor::DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) {
    const bool endOfInput = (ioFlags & kEndOfStream) != 0;
    Ref<OrbSampleBuffer> output;
    Status status = kNoErr;
    if (input) KEL_TRACE_BUFFER(sCompressorLog, 2, this, *input, "6sn=\t");

    if (!IsThreaded()) {
        if (endOfInput && mLastInputSequenceNumber == kNoSequenceNumber) return nullptr;
        status = doCompressBuffer(Retain(input), endOfInput, 0, 0, output);
        if (status != kNoErr) {
            mOutputDiscontinuityFlags |= kDiscontinuity_Error;
            // A failing call hands nothing on: what it made waits at the front.
            if (output) {
                CAMutex::Locker lock(mQueueMutex);
                mEncodedBufferQueue.push_front(std::exchange(output, nullptr));
            }
        }
    } else if (endOfInput) {
        {
            CAMutex::Locker lock(mQueueMutex);
            if (mQueuedCount == 0) return nullptr;
        }
        QueueEndOfInput();
    } else if (input) {
        status = CatchStatus([&] { QueueInput(*input); });
        if (status != kNoErr) {
            CAMutex::Locker lock(mQueueMutex);
            mPendingQueueFlags |= kDiscontinuity_Error;
        }
    }

    if (status == kNoErr && !output) {
        CAMutex::Locker lock(mQueueMutex);
        if (!mEncodedBufferQueue.empty()) {
            output = std::move(mEncodedBufferQueue.front());
            mEncodedBufferQueue.pop_front();
            KEL_LOG(sCompressorLog, 2,
                    "popped %p (%ld - %lld, 0x%08x) from encoded buffer encoded buffer queue (num on queue = %d)",
                    static_cast<void*>(output.Get()), static_cast<long>(output->GetRetainCount()),
                    static_cast<long long>(output->GetSequenceNumber()), output->GetDiscontinuityFlags(),
                    static_cast<int>(mEncodedBufferQueue.size()));
        }
    }
    // At the end, give the worker a moment before answering again, rather than spinning.
    if (IsThreaded() && endOfInput && !output && WorkOutstanding()) {
        std::unique_lock wait(mProgressMutex);
        mProgress.wait_for(wait, kProgressWait);
        CAMutex::Locker lock(mQueueMutex);
        if (!mEncodedBufferQueue.empty()) {
            output = std::move(mEncodedBufferQueue.front());
            mEncodedBufferQueue.pop_front();
        }
    }
    {
        CAMutex::Locker lock(mQueueMutex);
        const bool unfinished =
            mQueuedCount != mProcessedCount && (endOfInput || mQueuedDataLessCount != mProcessedDataLessCount);
        if (!mEncodedBufferQueue.empty() || (IsThreaded() && unfinished)) ioFlags |= kPullAgain;
    }
    // Without permission to drop, the render waits until the queue has drained below the first watermark.
    while (IsThreaded() && !mAllowedToDropFrames && mFrameDropValue != 0) {
        std::unique_lock wait(mProgressMutex);
        mProgress.wait_for(wait, kProgressWait);
    }
    Check(status);
    if (output) KEL_TRACE_BUFFER(sCompressorLog, 2, this, *output, "7sn=\t");
    return output;
}

bool KELUVideoCompressor::WorkOutstanding() {
    CAMutex::Locker lock(mQueueMutex);
    return mQueuedCount != mProcessedCount || !mEncodedBufferQueue.empty();
}

void KELUVideoCompressor::QueueEndOfInput() {
    CAMutex::Locker lock(mQueueMutex);
    if (mEndQueued) return;
    mEndQueued = true;
    mCompressorQueue.push_back({.discontinuityFlags = std::exchange(mPendingQueueFlags, 0), .endOfInput = true});
    ++mQueuedCount;
    ++mQueuedDataLessCount;
    mCompressorThread.SetToDo(kToDoDrain);
}

void KELUVideoCompressor::QueueInput(OrbSampleBuffer& input) {
    CAMutex::Locker lock(mQueueMutex);
    mEndQueued = false;
    const OrbSampleTimingInfo timing = input.GetDataBuffer() ? input.GetSampleTimingInfo(0) : kOrbTimingInfoInvalid;
    const bool timingValid =
        timing.duration.IsNumeric() && (timing.decodeTimeStamp.IsNumeric() || timing.presentationTimeStamp.IsNumeric());

    void* const address = &input;
    const int size = static_cast<int>(mCompressorQueue.size());
    const int limit = static_cast<int>(mQueueLimit);
    bool queue = true;
    if (mCompressorQueue.empty()) {
        KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because queue is empty", address);
    } else if (mCompressorQueue.size() < mQueueLimit) {
        KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because size of queue %d is less than limit %d", address,
                size, limit);
    } else {
        if (const auto value = mInformer->CheckRisingLevel(1.0)) mFrameDropValue = *value;
        if (!timingValid) {
            KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because its timing info is not valid", address);
        } else if (!mCompressorQueue.back().timingValid) {
            KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because queue's last frame has invalid timing info",
                    address);
        } else {
            queue = false;
        }
    }
    if (!queue) {
        KEL_LOG(sCompressorLog, 1, "dropping %p (%ld - %lld); size = %d, limit = %d)", address,
                static_cast<long>(input.GetRetainCount()), static_cast<long long>(input.GetSequenceNumber()), size,
                limit);
        BufferToCompressInfo& last = mCompressorQueue.back();
        if (const UInt32 hard = input.GetDiscontinuityFlags() & kHardDiscontinuityMask) {
            mPendingQueueFlags |= hard;
            KEL_LOG(sCompressorLog, 1,
                    "hard discontinuity flags = 0x%08x;  not extending duration of last frame of queue", hard);
        } else if (last.intraOnly) {
            const OrbTime original = last.stretchedDuration;
            last.stretchedDuration = last.stretchedDuration + timing.duration;
            ++last.dropCount;
            KEL_LOG(sCompressorLog, 1,
                    "stretching duration of %p to %lld : %d to cover %d drops (original value %lld : %d)",
                    static_cast<void*>(last.buffer.Get()), static_cast<long long>(last.stretchedDuration.value),
                    last.stretchedDuration.timescale, static_cast<int>(last.dropCount),
                    static_cast<long long>(original.value), original.timescale);
        } else {
            mPendingQueueFlags |= kDiscontinuity_DataLost;
            KEL_LOG(sCompressorLog, 1, "%p can't have its duration stretched, noting discontinuity",
                    static_cast<void*>(last.buffer.Get()));
        }
        return;
    }
    mCompressorQueue.push_back(
        {.buffer = Retain(&input),
         .discontinuityFlags = std::exchange(mPendingQueueFlags, 0),
         .timingValid = timingValid,
         .intraOnly = timingValid && CairnFormatDescriptionGetOnlyHasIFrames(input.GetFormatDescription()),
         .ownDuration = timing.duration,
         .stretchedDuration = timing.duration});
    ++mQueuedCount;
    if (!input.GetDataBuffer()) ++mQueuedDataLessCount;
    if (const auto value = mInformer->CheckRisingLevel(double(mCompressorQueue.size()) / double(mQueueLimit)))
        mFrameDropValue = *value;
    KEL_LOG(sCompressorLog, 2, "put %p (%ld - %lld) on to-be-encoded-queue (new size = %d, limit = %d)", address,
            static_cast<long>(input.GetRetainCount()), static_cast<long long>(input.GetSequenceNumber()),
            static_cast<int>(mCompressorQueue.size()), limit);
    mCompressorThread.SetToDo(kToDoDrain);
}

void KELUVideoCompressor::compressorThreadHandler(KELThread::Worker& worker) {
    KEL_LOG(sCompressorLog, 1, "started");
    while (!worker.WasKilled()) {
        const KELThread::WaitResult woken = worker.WaitSignal();
        while (worker.SetToDo(0) & kToDoDrain) DrainQueue();
        if (woken == KELThread::WaitResult::Killed) break;
    }
}

void KELUVideoCompressor::DrainQueue() {
    for (;;) {
        BufferToCompressInfo entry;
        {
            CAMutex::Locker lock(mQueueMutex);
            if (mCompressorQueue.empty()) return;
            entry = std::move(mCompressorQueue.front());
            mCompressorQueue.pop_front();
            if (const auto value = mInformer->CheckFallingLevel(double(mCompressorQueue.size()) / double(mQueueLimit)))
                mFrameDropValue = *value;
        }
        UInt32 flags = entry.discontinuityFlags;
        Ref<OrbSampleBuffer> buffer = entry.buffer;
        if (entry.timingValid && !(entry.stretchedDuration == entry.ownDuration)) {
            OrbTime duration = entry.stretchedDuration;
            if (duration.timescale != entry.ownDuration.timescale)
                duration = duration.ConvertScale(entry.ownDuration.timescale);
            KEL_LOG(sCompressorLog, 2, "adjusting duration of %p (%d - %lld):  %lld : %d -> %lld : %d",
                    static_cast<void*>(entry.buffer.Get()), entry.buffer->GetRetainCount(),
                    static_cast<long long>(entry.buffer->GetSequenceNumber()),
                    static_cast<long long>(entry.ownDuration.value), entry.ownDuration.timescale,
                    static_cast<long long>(duration.value), duration.timescale);
            const Status status = CatchStatus(
                [&] { buffer = cloneBuffer(*entry.buffer, entry.buffer->GetSequenceNumber(), duration, true); });
            if (status != kNoErr) {
                KEL_LOG(sCompressorLog, 1, "could not increase duration (%d) -- setting discontinuity flags", status);
                flags |= kDiscontinuity_DataLost;
                buffer = entry.buffer;
            }
        }
        if (!entry.timingValid && entry.buffer) {
            KEL_LOG(sCompressorLog, 2, "%p (%d - %lld):  no timing information (no data proxy = %c",
                    static_cast<void*>(entry.buffer.Get()), entry.buffer->GetRetainCount(),
                    static_cast<long long>(entry.buffer->GetSequenceNumber()),
                    entry.buffer->GetDataBuffer() ? 'F' : 'T');
        }
        if (mSleepBetweenPulls > 0) std::this_thread::sleep_for(std::chrono::microseconds(mSleepBetweenPulls));
        Ref<OrbSampleBuffer> unexpected;
        const bool dataLess = !buffer || !buffer->GetDataBuffer();
        doCompressBuffer(std::move(buffer), entry.endOfInput, flags, entry.dropCount, unexpected);
        if (unexpected) {
            KEL_LOG(sCompressorLog, 1, "doCompressBuffer() returned a buffer:  %p - tossing it!",
                    static_cast<void*>(unexpected.Get()));
        }
        {
            CAMutex::Locker lock(mQueueMutex);
            ++mProcessedCount;
            if (dataLess) ++mProcessedDataLessCount;
        }
        { std::lock_guard wake(mProgressMutex); }
        mProgress.notify_all();
    }
}

}  // namespace KEL::Unit
