#pragma once

// Feeds a device input unit from the first input stream of a device.
//
// The device puts tokens into the stream's queue on a thread of its own; the queue manager, shared by every producer
// of the process, wakes the owning units. On the next pull a producer turns all waiting tokens into sample buffers,
// spreads them over the local queues of every producer of that stream, and hands out one from its own. A lone
// producer whose queue is full leaves the tokens where they are, which holds the device back; one of several loses
// the buffer instead, and folds lost intra-only frames into the next one it gets. A lost device is the end of the
// stream, and whatever it had queued is gone with it.
//
// Threads: the pull thread (PullInput, ConvertTokens), the host's control threads (Start, Stop, CanRenderNow), and the
// device's threads (the queue procedure, the device-alive listener).

#include <map>
#include <set>

#include "Bundle/KELUPublic/KELAdaptors.h"
#include "Bundle/Units/Helpers/Device/KEL_DALA.h"
#include "Bundle/Utility/Buffer.h"
#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/SleepWakeMonitor.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL {

class DALPlugInProducer : public KELProducerBase {
public:
    class QueueManager;

    DALPlugInProducer(UInt32 deviceID, CairnUnit* owningUnit);
    ~DALPlugInProducer() override;

    void Initialize() override;
    void Cleanup() override;
    void Teardown() override;
    void Reset() override;
    void Start() override;
    void Stop() override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32 bus) override;
    Ref<OrbClock> Clock() override;
    Ref<OrbSampleBuffer> PullInput(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

    bool IsStarted() const { return mStarted; }

private:
    static constexpr UInt64 kNothingRemembered = ~UInt64{0};

    // What a producer keeps of the buffers it lost; changed only by ConvertTokens.
    struct DropState {
        UInt32 flags = 0;
        UInt64 sequenceNumber = kNothingRemembered;
        bool markerPending = false;
        SInt32 markerReason = 0;
        OrbSampleTimingInfo timing = kOrbTimingInfoInvalid;
    };

    static Status DeviceIsAliveListener(UInt32 objectID, UInt32 addressCount,
                                        const CairnObjectPropertyAddress* addresses, void* producer);
    UInt32 InputStream0() const;
    void WarmUpDecoder(const ImageDescription& description);

    DALA::Device mDevice;
    UInt32 mStreamID = 0;
    bool mInitialized = false;
    std::atomic<bool> mAlive;
    std::atomic<bool> mStarted = false;
    CAMutex mStreamControlMutex{"DALPlugInProducer stream control mutex"};
    Ref<OrbSimpleQueue<Ref<OrbSampleBuffer>>> mLocalQueue;
    DropState mDrops;
    SleepWakeMonitor mSleepWakeMonitor;
    Ref<OrbSampleBuffer> mFrozenBuffer;
    UInt32 mFreezeLimit = 0;
    UInt32 mFramesHandedOut = 0;
};

// Lets every producer of the process share a device stream. One exists, from the bundle's load to the process's end.
class DALPlugInProducer::QueueManager : Cairn::Pinned {
public:
    static QueueManager& Get();

    // The first producer of a stream starts the device stream; every producer gets a local queue of its own.
    void StartStream(DALA::Device& device, UInt32 streamID, DALPlugInProducer& producer);
    // The last one stops it.
    void StopStream(DALA::Device& device, UInt32 streamID, DALPlugInProducer& producer);
    // Tokens waiting in the stream's device queue.
    UInt32 GetCount(UInt32 streamID);
    // Turns the device's tokens into buffers for every producer of the stream. On the pull thread.
    void ConvertTokens(DALA::Stream& stream);

private:
    friend class DALPlugInProducer;  // whose local queue it reads under the mutex

    struct QueueInfo {
        Ref<CairnStreamBufferQueue> tokens;
        std::set<DALPlugInProducer*> producers;
    };

    // The device's queue procedure. It finds the stream's entry by its ID, since an entry may be made again.
    static void StreamAlteredQueue(UInt32 streamID, void* token, void* refCon);
    static void Serve(DALPlugInProducer& producer, const Ref<OrbSampleBuffer>& buffer);

    CAMutex mMutex{"DALPlugInProducer::QueueManager mutex"};
    std::map<UInt32, QueueInfo> mStreams;
    // Held while producers are told of new tokens, so that one that stops is never told afterwards.
    std::mutex mNotifyMutex;
};

}  // namespace KEL
