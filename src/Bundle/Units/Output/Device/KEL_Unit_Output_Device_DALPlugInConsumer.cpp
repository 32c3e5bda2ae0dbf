/*
 * Passes buffers to a device's stream queue and keeps a count of the video frames held or queued.
 * ProcessBuffer adds to the count; StreamAlteredQueue subtracts what the device has taken and asks
 * for the next pull. CanRenderNow weighs the same count against the queue size, and its reaching
 * zero after the end of the input sets the stream's end of data. Once priming is over,
 * mBufferMutex keeps the count and the device's queue in step. Initialize has to come before Stop
 * and Reset, and Reset is accepted only while stopped.
 */
#include "Bundle/Units/Output/Device/KEL_Unit_Output_Device_DALPlugInConsumer.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"

namespace KEL {
namespace {

constinit LogModule sDefaultLog{"KEL_DefaultModule.Debug"};

constexpr Status kNotReadyToReset = -9408;
constexpr UInt32 kRetryHint = 10;  // milliseconds
constexpr Readiness kNotReady{.canRender = false};

constexpr CairnObjectPropertyAddress kDeviceIsAlive{kCairnDevicePropertyDeviceIsAlive, kCairnObjectPropertyScopeGlobal,
                                                    0};

// Passes the status of a CAException on through Throw; other exceptions leave unchanged.
template <typename Action>
auto Checked(Action&& action) {
    try {
        return action();
    } catch (const CAException& exception) {
        Throw(exception.GetError());
    }
}

}  // namespace

SInt32 VideoFramesOf(const OrbSampleBuffer& buffer) {
    const std::optional<SInt64> frames =
        buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInBuffer).AsInteger();
    return frames ? static_cast<SInt32>(*frames) : 1;
}

DALPlugInConsumer::DALPlugInConsumer(UInt32 deviceID, CairnUnit& owningUnit)
    : KELConsumerBase(owningUnit), mDevice(deviceID) {
    Checked([&] { mDevice.AddPropertyListener(kDeviceIsAlive, DeviceIsAliveListener, this); });
}

DALPlugInConsumer::~DALPlugInConsumer() {
    // Stopping the stream can throw, and an exception that left the destructor would end the
    // program.
    CatchStatus([&] { Cleanup(); });
    CairnObjectRemovePropertyListener(mDevice.GetObjectID(), kDeviceIsAlive, DeviceIsAliveListener, this);
}

void DALPlugInConsumer::Initialize() {
    mVideoFramesInQueue = 0;
    mInitialized = true;
}

void DALPlugInConsumer::Cleanup() {
    if (!mInitialized) return;
    Stop();
    mVideoFramesInQueue = 0;
    mStartupBuffers.clear();
    mInitialized = false;
}

void DALPlugInConsumer::Reset() {
    // Nothing is emptied here, because Stop has already dropped the queue, the count and the held
    // buffers.
    Require(mInitialized, kNotReadyToReset);
    Require(!mStarted, kCairnErr_WrongState);
}

DALA::Stream DALPlugInConsumer::OutputStream0() const {
    return DALA::Stream(mDevice.GetStreamByIndex(kCairnDevicePropertyScopeOutput, 0));
}

void DALPlugInConsumer::Start() {
    if (mStarted) return;
    mEndOfDataTold = false;
    mEndOfDataPending = false;
    mPriming = true;
    Checked([&] {
        const DALA::Stream stream = OutputStream0();
        stream.SetEndOfData(false);
        mQueueSize = stream.GetOutputBufferQueueSize();
        mStartupCount = stream.GetOutputBuffersRequiredForStartup();
        mDeviceQueue = stream.CopyBufferQueue(StreamAlteredQueue, this);
        mDevice.StartStream(stream.GetObjectID());
    });
    // Set last: if a step above throws, CanRenderNow goes on refusing and a later Start runs all
    // the steps again.
    mStarted = true;
}

// The device drains what it holds before its stream stops.
void DALPlugInConsumer::Stop() {
    Require(mInitialized, kCairnErr_Uninitialized);
    if (!mStarted) return;
    // Called without mBufferMutex: StreamAlteredQueue needs that lock while the device drains, and
    // holding it here could leave the two waiting for each other.
    Checked([&] { mDevice.StopStream(OutputStream0().GetObjectID()); });
    const CAMutex::Locker lock(mBufferMutex);
    mDeviceQueue = nullptr;
    mVideoFramesInQueue = 0;
    mStartupBuffers.clear();
    mStarted = false;
}

Readiness DALPlugInConsumer::CanRenderNow() {
    if (!mStarted || !mDeviceQueue) return kNotReady;
    // The count is in video frames, not buffers: with a queue size of 30, two buffers of 15 frames
    // each are enough to refuse.
    if (mVideoFramesInQueue >= static_cast<SInt32>(mQueueSize)) {
        if (mAlive) {
            DebugPrint(stderr, sDefaultLog, 2, "DALPlugInConsumer::CanRenderNow: No -> queue is full with %ld frames\n",
                       static_cast<long>(mVideoFramesInQueue));
            return {.canRender = false, .retryHint = kRetryHint};
        }
        DebugPrint(stderr, sDefaultLog, 2, "DALPlugInConsumer::CanRenderNow: the device has gone away\n");
        // Says yes even with a full count, so that the next pull reaches ProcessBuffer or
        // ProcessEndOfStream, which then report the end of the stream.
        return {.canRender = true};
    }
    DebugPrint(stderr, sDefaultLog, 2, "DALPlugInConsumer::CanRenderNow: Yes -> frames in queue = %ld\n",
               static_cast<long>(mVideoFramesInQueue));
    return {.canRender = true};
}

Ref<Array> DALPlugInConsumer::AvailableFormats(UInt32) {
    Throw(kErr_Unknown);
}

Ref<OrbClock> DALPlugInConsumer::Clock() {
    return nullptr;
}

void DALPlugInConsumer::EnqueueLocked(const Ref<OrbSampleBuffer>& buffer) {
    // Stop drops the queue under the same lock, so an enqueue that comes after it throws here
    // instead of using a null queue.
    Require(mDeviceQueue != nullptr, kCairnErr_Uninitialized);
    if (!mDeviceQueue->Enqueue(buffer)) Throw(kOrbErr_SimpleQueueFull);
}

void DALPlugInConsumer::EndPriming() {
    const CAMutex::Locker lock(mBufferMutex);
    mPriming = false;
    while (!mStartupBuffers.empty()) {
        EnqueueLocked(mStartupBuffers.front());
        mStartupBuffers.pop_front();
    }
}

void DALPlugInConsumer::ProcessBuffer(OrbSampleBuffer& buffer, UInt32 input, UInt32, UInt32& ioFlags) {
    if (input != 0) return;
    if (!mAlive) {
        ioFlags |= kEndOfStream;
        return;
    }
    const SInt32 frames = VideoFramesOf(buffer);
    if (!mPriming) {
        const CAMutex::Locker lock(mBufferMutex);
        EnqueueLocked(Retain(&buffer));
        // Counted under the lock that covers the enqueue, so the device's take cannot be
        // subtracted first. Otherwise a one-frame buffer could bring the count to -1, be corrected
        // to 0, and then leave 1 for an empty queue.
        mVideoFramesInQueue += frames;
        return;
    }
    // Until the start-up buffers move, the device's queue is empty and its procedure does not run.
    mVideoFramesInQueue += frames;
    mStartupBuffers.push_back(Retain(&buffer));
    // With a start-up count of 2 and one-frame buffers, the first two are held and the third sends
    // all three.
    if (static_cast<UInt32>(mVideoFramesInQueue) > mStartupCount) EndPriming();
}

// A stream shorter than the start-up count would otherwise never be sent.
void DALPlugInConsumer::ProcessEndOfStream(UInt32& ioFlags) {
    if (!mAlive) {
        ioFlags |= kEndOfStream;
        return;
    }
    if (mPriming) EndPriming();
    if (!mEndOfDataPending && (ioFlags & kEndOfStream)) {
        mEndOfDataDeadline = HostTimeAfter(kEndOfDataTimeout);
        // The lock joins setting the flag to checking the count: either the last take sees
        // mEndOfDataPending, or this check sees the zero which that take left.
        const CAMutex::Locker lock(mBufferMutex);
        mEndOfDataPending = true;
        // Nothing queued: the device has played it all already, and no take will come to tell it.
        if (mVideoFramesInQueue == 0) TellEndOfDataLocked();
    }
    // DeviceOutput sets kEndOfStream again before each later call, so the flag passes on the first
    // pull after the device has been told or the deadline has gone by.
    if (mEndOfDataPending && !mEndOfDataTold && GetHostTime() < mEndOfDataDeadline) ioFlags &= ~kEndOfStream;
}

void DALPlugInConsumer::TellEndOfDataLocked() {
    // Both the pull thread and the device's thread can get here, and the exchange lets one of them
    // through. It stays true even if setting the property fails, so such a stream does not hold
    // the end back until the deadline.
    if (mEndOfDataTold.exchange(true)) return;
    const Status status = CatchStatus([&] { OutputStream0().SetEndOfData(true); });
    if (status != kNoErr) {
        DebugPrint(stderr, sDefaultLog, 1,
                   "DALPlugInConsumer::StreamAlteredQueue: an expected exception was caught.  Most likely the stream "
                   "did not implement the EndOfData property\n");
    }
}

void DALPlugInConsumer::StreamAlteredQueue(UInt32, void* taken, void* refCon) {
    auto& consumer = *static_cast<DALPlugInConsumer*>(refCon);
    if (!taken) return;
    bool requestPull = true;
    {
        const CAMutex::Locker lock(consumer.mBufferMutex);
        consumer.mVideoFramesInQueue -= VideoFramesOf(*static_cast<OrbSampleBuffer*>(taken));
        if (consumer.mVideoFramesInQueue < 0) {
            DebugPrint(stderr, sDefaultLog, 1,
                       "DALPlugInConsumer::StreamAlteredQueue: mVideoFramesInQueue LESS THAN ZERO...something is "
                       "confused\n");
            consumer.mVideoFramesInQueue = 0;
        }
        if (consumer.mVideoFramesInQueue == 0 && consumer.mEndOfDataPending) {
            requestPull = false;
            consumer.TellEndOfDataLocked();
        }
    }
    // Asked for after the lock is released, as the pull may need the same lock in ProcessBuffer.
    if (requestPull) consumer.RequestRender();
}

Status DALPlugInConsumer::DeviceIsAliveListener(UInt32, UInt32, const CairnObjectPropertyAddress*, void* refCon) {
    auto& consumer = *static_cast<DALPlugInConsumer*>(refCon);
    return CatchStatus([&] {
        consumer.mAlive = Checked([&] { return consumer.mDevice.IsAlive(); });
        if (!consumer.mAlive) {
            DebugPrint(stderr, sDefaultLog, 1, "DALPlugInConsumer::DeviceIsAliveListener: device went away\n");
            // A device that has gone may take no more buffers, so this pull is what brings the
            // change of mAlive to the pull thread's side.
            consumer.RequestRender();
        }
    });
}

}  // namespace KEL
