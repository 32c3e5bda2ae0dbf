#pragma once

// Live video from a video digitizer, through a sequence grabber with one video channel that records and never
// previews. The grabber hands each captured frame to the data procedure, which copies it, times it against the
// unit's own clock and queues the frame before it: a frame's duration is the distance to the next one, so each is
// held until the next arrives (KEL_Unit_Input_VDIG_FrameIntake.cpp).
//
//     set 6790 (the name of a digitizer or of one of its inputs) and 6794 (digitizers to leave out), or neither for
//                  the first digitizer that does not hide itself; read 6791 for the names
//     Initialize   makes the grabber and the channel (again from the settings that Cleanup saved), the queue and
//                  the clock (300), which the frames drive
//     Start        records, and starts the idle thread: SGIdle every 15 ms, and a no-data marker whenever no frame
//                  has come for five seconds
//     CanRenderNow, RenderBus   on the host's thread: one queued frame or marker a render
//     Stop         ends the idle thread, then the recording
//
// Threads: the idle thread runs the data procedure and makes the markers; the host's thread renders and changes
// the lifecycle. They meet at the output queue, and under the intake lock, which a Reset takes as well.

#include <atomic>
#include <mutex>

#include "Bundle/KELUPublic/KELUInputBase.h"
#include "Bundle/Utility/KELThread.h"
#include "Bundle/Utility/SleepWakeMonitor.h"
#include "Platform/Devices/SequenceGrabber.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::Unit {

// The grabber's data procedure; refCon is the unit. Always answers 0.
Status _SGVideoDataProc(SGChannel* channel, const std::byte* data, SInt32 length, SInt32* offset, SInt32 channelRefCon,
                        SInt32 time, SInt16 writeType, void* refCon);

class KELUVDIGInput : public KELUInputBase {
public:
    static constexpr UInt32 kIdlePeriodMilliseconds = 15;
    static constexpr std::size_t kQueueCapacity = 60;
    static constexpr UInt64 kNoDataInterval = 5 * kNanosecondsPerSecond;
    static constexpr SInt32 kTimeScale = 30000;
    static constexpr UInt64 kReportInterval = 10 * kNanosecondsPerSecond;

    // One entry of properties 6792 and 6794: a digitizer's component description.
    using DeviceRecord = ComponentDescription;

    explicit KELUVDIGInput(ComponentInstance& instance);
    ~KELUVDIGInput() override;

protected:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32 bus) override;

private:
    // What the data procedure keeps between frames; Start clears it all, Reset only the timing and numbering.
    struct FrameIntake {
        Ref<OrbBlockBuffer> heldFrame;
        SInt32 heldFrameTime = 0;      // channel timescale, time offset included
        UInt64 heldFrameHostTime = 0;  // host ticks of its arrival
        SInt32 firstTimeBaseTime = 0;  // channel timescale; 0 until the first frame after Start
        SInt32 timeBaseOffset = 0;     // 1/30000 s, added to every reading of the time base
        SInt32 timeOffset = 0;         // channel timescale, added to every frame time
        SInt32 channelTimeScale = 0;   // read from the channel when 0
        OrbTimebase* channelTimeBase = nullptr;
        UInt32 latencyFrames = 0;
        SInt32 averageLatency = 0;  // 1/30000 s: a sum while measuring, then the average
        UInt32 overrunCount = 0;
        SInt32 overrunDuration = 0;  // 1/30000 s: a sum during an overrun, then the average
    };

    // Set-up and the device list.
    void _SetupSequenceGrabber(bool restore);
    void _SetupChannelGWorld();
    void _UpdateFormatDescription();
    void _UpdateChannelSettings(bool save);
    void _RestoreChannelSettings(const Data* settings);
    void _DisposeGrabber();
    void _GetDeviceList(Ref<Array>* list, std::vector<DeviceRecord>* data, const std::vector<DeviceRecord>& excluded);
    void _Cleanup();
    Ref<String> CurrentDeviceName();
    void SelectDeviceByName(const String& name);
    void ChooseDigitizer(const Str255& deviceName);

    // The idle thread.
    void _SGVideoIdleHandler(KELThread::Worker& worker);
    void StopIdleThread();
    void QueueNoDataMarker(UInt64 now);
    void ResetTiming();

    // Frame intake, on the idle thread, under the intake lock.
    friend Status _SGVideoDataProc(SGChannel*, const std::byte*, SInt32, SInt32*, SInt32, SInt32, SInt16, void*);
    void _SGVideoDataProcHandler(SGChannel* channel, const std::byte* data, SInt32 length, SInt32 time);
    // True when a buffer was queued.
    bool TakeFrame(SGChannel* channel, const std::byte* data, SInt32 length, SInt32 time);
    void MeasureLatency(SInt32 frameTime, SInt32 latency, SInt32 arrivingTime);
    Ref<OrbSampleBuffer> MakeHeldFrameBuffer(SInt32 arrivingTime, SInt32 present, UInt64 hostTime);
    // False when the buffer was dropped, and the timing and numbering are back where they were.
    bool HandOver(const Ref<OrbSampleBuffer>& buffer);
    void HoldFrame(Ref<OrbBlockBuffer> frame, SInt32 arrivingTime, const OrbTime& eventTime, UInt64 hostTime);
    void ReportTiming(UInt64 hostTime, SInt64 frameTime, SInt32 timeBaseTime, SInt64 lag, double rate, SInt64 ticks);
    void TraceEmission(const OrbSampleBuffer& buffer);

    Ref<OrbClock> mHostTimeClock;
    std::vector<DeviceRecord> mDeviceListData;
    std::vector<DeviceRecord> mExcludedDevices;
    Ref<String> mDeviceName;
    Ref<SequenceGrabber> mGrabber;
    Ref<SGChannel> mChannel;
    Ref<GWorld> mGWorld;
    Ref<Data> mSavedSettings;
    KELThread mIdleThread;
    const Ref<OrbBufferQueue> mOutputQueue = OrbBufferQueue::Create(kQueueCapacity);
    Ref<OrbFormatDescription> mFormatDescription;

    std::mutex mIntakeMutex;  // the intake, the timing, the numbering and the pending flags
    FrameIntake mIntake;
    OrbSampleTimingInfo mCurrentTiming = kOrbTimingInfoInvalid;  // of the last emitted frame, at 30000
    OrbSampleTimingInfo mSavedTiming = kOrbTimingInfoInvalid;    // before the emission in progress
    UInt64 mSavedSequenceNumber = kNoSequenceNumber;
    OrbTime mBaseTime;
    UInt32 mPendingDiscontinuityFlags = 0;
    UInt64 mSequenceNumber = kNoSequenceNumber;
    std::atomic<UInt64> mLastFrameHostTime = 0;  // of the last frame or marker; 0 while none came since Start

    const SInt32 mThrowingCadence;
    std::atomic<bool> mRunning = false;
    SleepWakeMonitor mSleepWakeMonitor;
    UInt64 mStartTime = 0;
    UInt64 mNextReportTime = 0;
};

}  // namespace KEL::Unit
