#pragma once

// A source that plays a media file through the bundle's format readers. Each track is an output bus, or a map of
// bus to track chooses; a read-ahead thread keeps about a second of each track in a queue of its own, and the
// renders hand the buffers out, keeping the tracks level.
//
//     set 6780 (path) or 6800 (byte stream), read 6802 (tracks' media types) in the input scope
//     set the output count, or 6803 (bus-to-track map); optionally 507 (play speed)
//     Initialize   fixes the mode: play speed 0x7fffffff (the default) is as fast as the host pulls, any other real
//                  time, where buffers are due at host times on a timeline that starts 200 ms after Start
//     Start        fills the queues and starts the read-ahead thread; Stop ends it
//     CanRenderNow, RenderBus   on the host's thread
//
// Threads: the read-ahead thread fills the queues and stamps host times under the real-time lock; the host's thread
// renders. Reset and Cleanup stop the thread before they touch the tracks, and a Reset while started fills and
// re-anchors again.

#include <atomic>

#include "Bundle/KELUPublic/KELUInputBase.h"
#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/KELThread.h"
#include "Bundle/Utility/SleepWakeMonitor.h"
#include "Platform/MediaCore/FormatReader.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::Unit {

class KELUOFRInput : public KELUInputBase {
public:
    static constexpr SInt32 kNotRealTime = 0x7fffffff;
    static constexpr std::size_t kQueueCapacity = 1024;
    static constexpr SInt64 kQueuedMillisecondsLimit = 999;
    static constexpr SInt64 kStartOffsetNanoseconds = 200'000'000;
    static constexpr SInt32 kReadThreadImportance = 2;
    enum : SInt32 { kToDo_Fill = 1 };

    using BufferQueue = OrbSimpleQueue<Ref<OrbSampleBuffer>>;

    struct OFRTrackInfo {
        OFRTrackInfo(OrbTrackID id, FourCC type, Ref<OrbSampleCursorService> service,
                     Ref<OrbFormatDescription> description);
        ~OFRTrackInfo() { Reset(); }
        // Back to the first sample; keeps the ID, type, service, description, error, pending flags, speed in
        // effect, last delivered sequence number and the pause marker's mark.
        void Reset();

        const OrbTrackID trackID;
        const FourCC mediaType;
        const Ref<OrbSampleCursorService> cursorService;
        Ref<OrbSampleCursor> cursor;  // made at the first read after a reset
        UInt64 sequenceNumber = kNoSequenceNumber;
        bool endRealized = false;   // a render found the queue empty after the end of data
        bool endDelivered = false;  // and has told its caller
        OrbTime pulledTime = kOrbTimeZero;
        const Ref<OrbFormatDescription> format;
        UInt64 lastDeliveredSequenceNumber = kNoSequenceNumber;  // real time only
        UInt64 dueTime = 0;                                      // nanoseconds of the queue's head; 0 until looked up
        const Ref<BufferQueue> queue = BufferQueue::Create(kQueueCapacity);
        Ref<OrbFormatDescription> lastDeliveredFormat;  // real time only
        UInt32 pendingFlags = 0;
        SInt32 speedInEffect = kNotRealTime;
        std::atomic<Status> error = kNoErr;
        // Set after the last buffer is queued, so that a render that sees it also sees that buffer.
        std::atomic<bool> endOfDataRead = false;
        bool noDataProxySent = false;
        std::atomic<SInt64> durationReadMilliseconds = 0;
        std::atomic<SInt64> durationPulledMilliseconds = 0;
        OrbSampleTimingInfo lastTiming;
    };

    explicit KELUOFRInput(ComponentInstance& instance);
    ~KELUOFRInput() override;

    // How a buffer is built for a track whose cursor cannot make one itself; on the read-ahead thread.
    static Ref<OrbSampleBuffer> CreateSampleBufferForCursor(const OrbSampleCursor& cursor, OFRTrackInfo& track,
                                                            const OrbByteStream& stream);
    // A copy of a buffer whose data lies in several blocks, in one block.
    static Ref<OrbSampleBuffer> SBufToContiguousSBufCopy(const OrbSampleBuffer& source);

protected:
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;
    bool BusCountWritable(Scope scope) override { return scope == Scope::Output; }
    void SetBusCount(Scope scope, UInt32 count) override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32 bus) override;

private:
    // Set-up.
    void _SetupFormatReader();
    void _SetOutputBusMediaTypes();
    void _Reset();
    void SetSource(const PropertyAddress& address);
    UInt32 TrackOfBus(UInt32 bus) const;
    // The tracks of the connected buses, in bus order, with their buses: those that the fill and the renders scan.
    template <typename Visit>
    void ForEachConnectedTrack(Visit&& visit);
    void StartReadThread();
    void StopReadThread();
    void FillAndAnchor();

    // Read-ahead.
    void _ReadBufferThreadHandler(KELThread::Worker& worker);
    void _FillUpReadBufferQueues();
    Ref<OrbSampleBuffer> ReadOneBuffer(OFRTrackInfo& track, bool& reachedEnd);
    void MarkTimeJump(OFRTrackInfo& track, OrbSampleBuffer& buffer);
    void StampHostTime(OrbSampleBuffer& buffer);
    void _SetHostTimes(SInt64 offsetNanoseconds, bool atStart, SInt32 speed);
    UInt64 _GetAvailableHosttimeInNanosForTrack(OFRTrackInfo& track);
    UInt64 NowInNanoseconds() const;

    // Delivery.
    Ref<OrbSampleBuffer> RenderTrackOfBus(UInt32 bus, UInt32& ioFlags);
    void LogRender(UInt32 bus, UInt32 ioFlags, const OrbSampleBuffer* buffer) const;
    std::optional<Ref<OrbSampleBuffer>> PauseOrPace(OFRTrackInfo& track, UInt32 trackIndex);
    Ref<OrbSampleBuffer> Deliver(OFRTrackInfo& track);

    std::vector<CairnDamagedStretch> DamagedStretches() const;

    Ref<OrbFormatReader> mFormatReader;
    Ref<OrbByteStream> mByteStream;
    Ref<String> mFilePath;
    UInt32 mTrackCount = 0;
    std::vector<std::unique_ptr<OFRTrackInfo>> mTracks;
    std::optional<std::vector<UInt32>> mBusToTrackMap;
    bool mStarted = false;
    bool mRealTime = false;
    UInt32 mConnectedOutputs = 0;
    Ref<OrbClock> mHostTimeClock;
    Ref<BufferQueue> mScratchQueue;
    KELThread mReadThread;
    std::atomic<SInt32> mPlaySpeed = kNotRealTime;
    OrbTime mMediaBase;
    OrbTime mHostBase;
    CAMutex mRealTimeMutex{"KELUOFRInput_RealTimeMutex"};
    SleepWakeMonitor mSleepWakeMonitor;
};

template <typename Visit>
void KELUOFRInput::ForEachConnectedTrack(Visit&& visit) {
    const UInt32 buses = GetOutputCount();
    const UInt32 limit = mBusToTrackMap ? std::min<UInt32>(buses, static_cast<UInt32>(mBusToTrackMap->size()))
                                        : std::min<UInt32>(buses, static_cast<UInt32>(mTracks.size()));
    for (UInt32 bus = 0; bus < limit; ++bus) {
        const UInt32 track = TrackOfBus(bus);
        if (track >= mTracks.size() || !GetOutput(bus).IsConnected()) continue;
        if (!visit(bus, track, *mTracks[track])) return;
    }
}

}  // namespace KEL::Unit
