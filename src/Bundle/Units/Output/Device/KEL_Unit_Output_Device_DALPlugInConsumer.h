#pragma once

// Sends sample buffers to the first output stream of a device. It holds them back at Start until the device has the
// number it needs to begin, counts the video frames queued so that the host stops pulling when the device is full,
// asks to be pulled whenever the device has taken a buffer, and keeps the end of the stream back until the device has
// played what it holds, or for half a second.
//
// Threads: the pull thread (ProcessBuffer, ProcessEndOfStream), the host's control threads (Start, Stop,
// CanRenderNow), and the device's threads (the queue procedure, the device-alive listener).

#include <deque>

#include "Bundle/KELUPublic/KELAdaptors.h"
#include "Bundle/Units/Helpers/Device/KEL_DALA.h"
#include "Bundle/Utility/CAMutex.h"

namespace KEL {

class DALPlugInConsumer : public KELConsumerBase {
public:
    static constexpr UInt64 kEndOfDataTimeout = 500'000'000;  // nanoseconds

    DALPlugInConsumer(UInt32 deviceID, CairnUnit& owningUnit);
    ~DALPlugInConsumer() override;

    void Initialize() override;
    void Cleanup() override;
    void Teardown() override { Cleanup(); }
    void Reset() override;
    void Start() override;
    void Stop() override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32 bus) override;
    Ref<OrbClock> Clock() override;
    void ProcessBuffer(OrbSampleBuffer& buffer, UInt32 input, UInt32 flags, UInt32& ioFlags) override;
    // The end of the stream, which brings no buffer. It sends what start-up held back, and clears kEndOfStream from
    // ioFlags while the device still plays.
    void ProcessEndOfStream(UInt32& ioFlags);

private:
    static Status DeviceIsAliveListener(UInt32 objectID, UInt32 addressCount,
                                        const CairnObjectPropertyAddress* addresses, void* consumer);
    static void StreamAlteredQueue(UInt32 streamID, void* taken, void* consumer);
    DALA::Stream OutputStream0() const;
    void EnqueueLocked(const Ref<OrbSampleBuffer>& buffer);  // under mBufferMutex
    void EndPriming();
    // Sets the stream's end of data, once. Under mBufferMutex.
    void TellEndOfDataLocked();

    DALA::Device mDevice;
    Ref<CairnStreamBufferQueue> mDeviceQueue;
    std::deque<Ref<OrbSampleBuffer>> mStartupBuffers;
    CAMutex mBufferMutex{"DALPlugInConsumer buffer mutex"};
    UInt32 mQueueSize = 0;
    UInt32 mStartupCount = 0;
    std::atomic<SInt32> mVideoFramesInQueue = 0;
    UInt64 mEndOfDataDeadline = 0;
    bool mInitialized = false;
    std::atomic<bool> mStarted = false;
    bool mPriming = false;
    std::atomic<bool> mEndOfDataPending = false;
    std::atomic<bool> mEndOfDataTold = false;
    std::atomic<bool> mAlive = true;
};

// Video frames that a buffer holds: a transport-stream buffer says how many, any other counts as one.
SInt32 VideoFramesOf(const OrbSampleBuffer& buffer);

}  // namespace KEL
