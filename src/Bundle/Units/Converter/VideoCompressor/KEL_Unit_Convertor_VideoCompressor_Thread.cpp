/*
 * Starts and stops the unit and answers its renders, either by compressing on the render thread or
 * by handing inputs to a worker. DoOneToOne queues or compresses the input, returns at most one
 * finished buffer and asks to be called again while more is due. The worker sleeps until
 * signalled, then DrainQueue sends the queued entries through doCompressBuffer. mQueueMutex guards
 * the input and encoded queues, and mProgress wakes a render that waits for an entry to finish.
 */
#include <chrono>

#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor.h"
#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Utility/Buffer.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kCompressorThreadImportance = -20;
constexpr SInt32 kToDoDrain = 1;
// How long a render waits for the worker before it answers "call again".
constexpr auto kProgressWait = std::chrono::milliseconds(5);

}  // namespace

void KELUVideoCompressor::Start() {
    if (mCoprocessing.threadedCompressionRequested && !mDisableThreadedCompression) {
        {
            CAMutex::Locker lock(mQueueMutex);
            mCompressorQueue.SetLimit(mCoprocessing.queueLimit);
        }
        if (!mCompressorThread) {
            KEL_LOG(sCompressorLog, 1, "starting compressor thread");
            mCompressorThread = KELThread::Create(
                [this](KELThread::Worker& worker) { compressorThreadHandler(worker); }, kCompressorThreadImportance);
        }
        // The path changes only once the thread exists, so inputs are not queued for a worker that
        // could not be created.
        mPath = RenderPath::CompressorThread;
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
    // The worker is gone, so the session is completed on this thread and by the render thread's
    // rules.
    mPath = RenderPath::RenderThread;
    // Must come before the queues are cleared: frames the encoder still delivers land in
    // mEncodedBufferQueue and would otherwise be left for the next run.
    CompleteSession();
    {
        CAMutex::Locker lock(mQueueMutex);
        mEncodedBufferQueue.clear();
        mCompressorQueue.Clear();
    }
    if (mInformer) {
        mInformer->Reset();
        // A value left over from this run could hold up the first render of the next one in
        // DoOneToOne's waiting loop.
        mFrameDropValue = 0;
    }
    mEncoder.ForgetFormats();
    KELUOneToOneBase::Stop();
}

Ref<OrbSampleBuffer> KELUVideoCompressor::DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) {
    const bool endOfInput = (ioFlags & kEndOfStream) != 0;
    if (input) KEL_TRACE_BUFFER(sCompressorLog, 2, this, *input, "6sn=\t");
    if (endOfInput && NothingHandled()) return nullptr;

    Ref<OrbSampleBuffer> output;
    const Status status = IsThreaded() ? HandToWorker(input, endOfInput) : CompressHere(input, endOfInput, output);
    // After a failure nothing is popped, because Check below throws and a popped buffer would be
    // lost. It stays queued for the next call.
    if (status == kNoErr && !output) output = PopEncoded();
    // At the end, give the worker a moment before answering again, rather than spinning.
    if (IsThreaded() && endOfInput && !output && WorkOutstanding()) {
        AwaitWorker();
        output = PopEncoded();
    }
    if (MustBeCalledAgain(endOfInput)) ioFlags |= kPullAgain;
    // Without permission to drop, the render waits until the queue has drained below the first watermark.
    while (IsThreaded() && !mCoprocessing.allowedToDropFrames && mFrameDropValue != 0) AwaitWorker();
    Check(status);
    if (output) KEL_TRACE_BUFFER(sCompressorLog, 2, this, *output, "7sn=\t");
    return output;
}

// Whether the end comes before any input: on the render thread none was compressed, on the worker's path none queued.
bool KELUVideoCompressor::NothingHandled() {
    if (!IsThreaded()) return mNumbering.lastInput == kNoSequenceNumber;
    CAMutex::Locker lock(mQueueMutex);
    return mCompressorQueue.NothingQueued();
}

Status KELUVideoCompressor::CompressHere(OrbSampleBuffer* input, bool endOfInput, Ref<OrbSampleBuffer>& output) {
    const Status status = doCompressBuffer(Retain(input), endOfInput, 0, 0, output);
    if (status == kNoErr) return status;
    mOutputDiscontinuityFlags |= kDiscontinuity_Error;
    // A failing call hands nothing on: what it made waits at the front.
    if (output) {
        CAMutex::Locker lock(mQueueMutex);
        // The front is its place: GoOut sets output only while the queue is empty, so this buffer
        // is older than anything queued since.
        mEncodedBufferQueue.push_front(std::exchange(output, nullptr));
    }
    return status;
}

// The status covers only the queueing. A failure while compressing happens later on the worker and
// reaches the stream as a discontinuity flag.
Status KELUVideoCompressor::HandToWorker(OrbSampleBuffer* input, bool endOfInput) {
    if (endOfInput) {
        QueueEndOfInput();
        return kNoErr;
    }
    if (!input) return kNoErr;
    const Status status = CatchStatus([&] { QueueInput(*input); });
    if (status != kNoErr) {
        CAMutex::Locker lock(mQueueMutex);
        mCompressorQueue.AddPendingFlags(kDiscontinuity_Error);
    }
    return status;
}

Ref<OrbSampleBuffer> KELUVideoCompressor::PopEncoded() {
    CAMutex::Locker lock(mQueueMutex);
    if (mEncodedBufferQueue.empty()) return nullptr;
    Ref<OrbSampleBuffer> output = std::move(mEncodedBufferQueue.front());
    mEncodedBufferQueue.pop_front();
    KEL_LOG(sCompressorLog, 2,
            "popped %p (%ld - %lld, 0x%08x) from encoded buffer encoded buffer queue (num on queue = %d)",
            static_cast<void*>(output.Get()), static_cast<long>(output->GetRetainCount()),
            static_cast<long long>(output->GetSequenceNumber()), output->GetDiscontinuityFlags(),
            static_cast<int>(mEncodedBufferQueue.size()));
    return output;
}

bool KELUVideoCompressor::MustBeCalledAgain(bool endOfInput) {
    CAMutex::Locker lock(mQueueMutex);
    return !mEncodedBufferQueue.empty() || (IsThreaded() && mCompressorQueue.KeepsRenderBusy(endOfInput));
}

void KELUVideoCompressor::AwaitWorker() {
    std::unique_lock wait(mProgressMutex);
    // Waits without a condition, so it can return on a wake-up, after 5 ms or for no reason at
    // all. Callers have to look at the queues or the drop value again themselves.
    mProgress.wait_for(wait, kProgressWait);
}

bool KELUVideoCompressor::WorkOutstanding() {
    CAMutex::Locker lock(mQueueMutex);
    // The encoded queue counts too, since the worker may have finished its last entry just after
    // the render's first pop.
    return mCompressorQueue.HasUnfinishedEntries() || !mEncodedBufferQueue.empty();
}

void KELUVideoCompressor::QueueEndOfInput() {
    CAMutex::Locker lock(mQueueMutex);
    if (mCompressorQueue.OfferEnd()) mCompressorThread.SetToDo(kToDoDrain);
}

void KELUVideoCompressor::QueueInput(OrbSampleBuffer& input) {
    CAMutex::Locker lock(mQueueMutex);
    // The callback runs with the mutex held, so the drop value changes together with the queue.
    // When CheckRisingLevel gives no value, the old one stands.
    const bool queued = mCompressorQueue.Offer(input, [this](double level) {
        if (const auto value = mInformer->CheckRisingLevel(level)) mFrameDropValue = *value;
    });
    if (queued) mCompressorThread.SetToDo(kToDoDrain);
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
        std::optional<BufferToCompressInfo> entry;
        {
            // Held only to take the entry and not while compressing, so the render can go on
            // queueing inputs and popping frames meanwhile.
            CAMutex::Locker lock(mQueueMutex);
            entry = mCompressorQueue.TakeFront();
            if (!entry) return;
            if (const auto value = mInformer->CheckFallingLevel(mCompressorQueue.GetFillLevel()))
                mFrameDropValue = *value;
        }
        UInt32 flags = entry->discontinuityFlags;
        Ref<OrbSampleBuffer> buffer = BufferToCompress(*entry, flags);
        if (mSleepBetweenPulls > 0) std::this_thread::sleep_for(std::chrono::microseconds(mSleepBetweenPulls));
        Ref<OrbSampleBuffer> unexpected;
        // Worked out before the call below moves the buffer away.
        const bool dataLess = !buffer || !buffer->GetDataBuffer();
        // The status can be dropped, as doCompressBuffer has already noted a failure in the output
        // flags. The entry still has to be reported as finished, or the render would go on seeing
        // work outstanding.
        doCompressBuffer(std::move(buffer), entry->endOfInput, flags, entry->dropCount, unexpected);
        if (unexpected) {
            KEL_LOG(sCompressorLog, 1, "doCompressBuffer() returned a buffer:  %p - tossing it!",
                    static_cast<void*>(unexpected.Get()));
        }
        {
            CAMutex::Locker lock(mQueueMutex);
            mCompressorQueue.Finished(dataLess);
        }
        { std::lock_guard wake(mProgressMutex); }
        // Taking and releasing mProgressMutex first keeps this wake-up from falling between
        // AwaitWorker's lock and its wait. One that comes before the lock is missed, at a cost of
        // 5 ms at most.
        mProgress.notify_all();
    }
}

// The entry's buffer, lengthened by the inputs dropped in its favour; a clone that fails leaves a gap instead.
Ref<OrbSampleBuffer> KELUVideoCompressor::BufferToCompress(const BufferToCompressInfo& entry, UInt32& flags) {
    if (!entry.timingValid && entry.buffer) {
        KEL_LOG(sCompressorLog, 2, "%p (%d - %lld):  no timing information (no data proxy = %c",
                static_cast<void*>(entry.buffer.Get()), entry.buffer->GetRetainCount(),
                static_cast<long long>(entry.buffer->GetSequenceNumber()), entry.buffer->GetDataBuffer() ? 'F' : 'T');
    }
    if (!entry.IsStretched()) return entry.buffer;
    OrbTime duration = entry.stretchedDuration;
    // Brings the sum back to the buffer's own timescale: 4004 at 60000 becomes 2002 at 30000 for a
    // frame of 1001 at 30000.
    if (duration.timescale != entry.ownDuration.timescale)
        duration = duration.ConvertScale(entry.ownDuration.timescale);
    KEL_LOG(sCompressorLog, 2, "adjusting duration of %p (%d - %lld):  %lld : %d -> %lld : %d",
            static_cast<void*>(entry.buffer.Get()), entry.buffer->GetRetainCount(),
            static_cast<long long>(entry.buffer->GetSequenceNumber()), static_cast<long long>(entry.ownDuration.value),
            entry.ownDuration.timescale, static_cast<long long>(duration.value), duration.timescale);
    Ref<OrbSampleBuffer> buffer;
    const Status status =
        CatchStatus([&] { buffer = cloneBuffer(*entry.buffer, entry.buffer->GetSequenceNumber(), duration, true); });
    if (status == kNoErr) return buffer;
    KEL_LOG(sCompressorLog, 1, "could not increase duration (%d) -- setting discontinuity flags", status);
    // The buffer goes on at its old length. Its drop count still reaches TakeSequenceNumber, so
    // the next input is not taken for a second gap.
    flags |= kDiscontinuity_DataLost;
    return entry.buffer;
}

}  // namespace KEL::Unit
