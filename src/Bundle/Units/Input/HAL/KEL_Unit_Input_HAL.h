#pragma once

// Live sound from a sound device, as 32-bit float, one buffer a channel, on output bus 0. Each IO cycle is rendered
// into a slot of a pool made at Initialize, stamped and queued on the device's thread; a render hands the oldest
// filled slot out as a buffer over the slot's own memory, and the slot returns to the pool when the last holder lets
// go of it (KEL_Unit_Input_HAL_Pool.cpp).
//
//     set 302 (a device ID) before Initialize, or take the default input device
//     Initialize   makes the pool, sized for about a second of audio, and the device's clock (300)
//     Start        listens for the device's death ('livn'), overloads ('over') and running changes ('goin'), and
//                  captures; Stop ends the callbacks, and then listens no more
//     CanRenderNow, RenderBus   on the host's thread
//
// Times chain from one cycle to the next, counting cycles that were lost, and are taken afresh from the device's
// clock after Start, Reset, an overload and during a sleep or wake. A cycle that is lost (no free slot, more frames
// than a slot holds, a failed render) is a gap in the numbers, and the next buffer carries 0xc0.
//
// Threads: the IO thread fills slots and takes no lock, and wakes a worker of the unit to announce 6701; the notice
// thread may stop the unit when the device dies; whichever thread releases a buffer last returns its slot. Start, Stop
// and Cleanup take the render mutex, but never while they wait for notices or remove listeners: a notice of the
// device's death waits for it.

#include <array>
#include <atomic>
#include <memory>

#include "Bundle/KELUPublic/KELUInputBase.h"
#include "Bundle/Units/Input/HAL/KEL_Unit_Input_HAL_Capture.h"
#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/KELThread.h"
#include "Bundle/Utility/SleepWakeMonitor.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::Unit {

class KELUHALInput : public KELUInputBase {
public:
    static constexpr UInt32 kDefaultFramesPerIO = 2048;
    static constexpr UInt32 kPoolFactor = 4;
    static constexpr UInt32 kLostFlags = kDiscontinuity_DataLost | kDiscontinuity_InputDropped;

    struct Pool;

    // A slot: one IO cycle of every channel. It is in exactly one place: the free queue, the IO callback, the filled
    // queue, or an emitted buffer.
    struct KELHALInputInfo {
        AudioBufferList bufferList;  // one buffer a channel, over `memory`
        std::vector<std::vector<std::byte>> memory;
        UInt32 frameCount = 0;
        UInt64 sequenceNumber = kNoSequenceNumber;
        OrbSampleTimingInfo timing = kOrbTimingInfoInvalid;
        AudioTimeStamp timeStamp{};
        UInt32 discontinuityFlags = 0;
        UInt64 resetCount = 0;  // the unit's Resets when its cycle began: one from before the last is dropped unseen
        std::shared_ptr<Pool> owner;
        std::atomic<UInt32> blocksOut = 0;  // of an emitted buffer that still hold its memory

        void Clear();
        // -108 when the memory cannot be had.
        Status AllocateBufferList(UInt32 channels, UInt32 bytes);
        // Every buffer back to the whole of its memory.
        void ResetBufferSizes();
    };

    // What the slots share with the unit, so that a slot that comes back after its pool was taken down, or after the
    // unit has gone, finds that out and is destroyed.
    struct Pool {
        Ref<OrbSimpleQueue<KELHALInputInfo*>> freeQueue;    // the IO thread takes; Return gives, under the lock
        Ref<OrbSimpleQueue<KELHALInputInfo*>> filledQueue;  // the IO thread gives; the host's thread takes
        UInt32 slotSize = 0;                                // bytes of one channel ("mBufferPoolAllocationSize")
        std::mutex returnMutex;                             // one producer of the free queue at a time
        bool inPlace = true;                                // under returnMutex

        // A cleared slot back to the free queue, or destroyed once the pool is gone.
        void Return(KELHALInputInfo* slot);
        // Takes the pool down: from now on every slot that comes back is destroyed.
        void TakeDown();
    };

    explicit KELUHALInput(ComponentInstance& instance);
    ~KELUHALInput() override;

    // The IO callback, on the device's thread.
    Status DoInputRenderCallback(UInt32& ioActionFlags, const AudioTimeStamp& timeStamp, UInt32 bus, UInt32 frames,
                                 AudioBufferList* data);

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
    // What sized the pool; a Start that finds another format makes the pool again.
    struct PoolShape {
        AudioStreamBasicDescription format;
        UInt32 framesPerIO = 0;
        bool operator==(const PoolShape&) const = default;
    };

    // 'livn', 'over', 'goin'. Moved by assignment only: a moved-from listener of the sound layer stays registered to
    // its destructor, which then removes it.
    using DeviceListeners = std::array<AudioHardware::PropertyListener, 3>;

    void _SelectDevice(AudioDeviceID device);
    void _UpdateFormatDescriptions();
    void _AddOutputDevicePropertyListeners();
    void _RemoveOutputDevicePropertyListeners();
    // Leaves the unit without listeners; the caller removes them, 'goin' first. Never returned by value: a moved
    // listener would be removed by its source.
    void TakeDeviceListeners(DeviceListeners& into);
    void _HandleDevicePropertyChange(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses);
    void StopCapture();
    // The announcements of 6701 leave the IO thread, which may not lock: a worker makes them when the IO thread
    // signals it, from Start until capture has stopped.
    void StartAnnouncer();
    void StopAnnouncer();

    // The pool and the IO path.
    void _AllocateBuffers();
    void TearDownPool();
    PoolShape CurrentShape() const;
    void ResetCaptureState();
    Status DropCycle(const AudioTimeStamp& timeStamp, UInt32 frames);
    void AdvanceSequenceNumber();
    void StampPresentationTime(const AudioTimeStamp& timeStamp);
    Ref<OrbSampleBuffer> WrapSlot(KELHALInputInfo* slot);

    AudioDeviceID mDeviceID = kAudioObjectUnknown;
    Helpers::HALCapture mCapture;
    Ref<OrbFormatDescription> mFormatDescription;
    Ref<OrbFormatDescription> mSourceFormatDescription;
    AudioStreamBasicDescription mStreamFormat{};
    std::shared_ptr<Pool> mPool;
    PoolShape mPoolShape;
    KELHALInputInfo* mSpareSlot = nullptr;  // the IO thread's: a slot it took and could not fill
    std::atomic<bool> mInitialized = false;
    std::atomic<bool> mRunning = false;
    std::atomic<bool> mOverloadNoted = false;
    std::atomic<UInt64> mResetCount = 0;
    std::atomic<bool> mReselectDevice = false;
    std::atomic<bool> mDeviceDied = false;  // since the last Start
    DeviceListeners mDeviceListeners;
    CAMutex mRenderMutex{"mRenderMutex"};
    KELThread mAnnouncer;

    // Written by the IO thread while capture runs.
    UInt64 mResetsSeen = 0;  // numbering and times start over when a cycle finds mResetCount past this
    UInt64 mSequenceNumber = kNoSequenceNumber;
    UInt32 mPendingDiscontinuityFlags = 0;
    OrbSampleTimingInfo mCurrentTiming = kOrbTimingInfoInvalid;
    OrbTime mLastDuration = kOrbTimeInvalid;
    SInt32 mTimeScale = 0;        // the sample rate, whole
    Ref<OrbClock> mHostTimeLine;  // what the cycles' host times count on

    SleepWakeMonitor mSleepWakeMonitor;
};

}  // namespace KEL::Unit
