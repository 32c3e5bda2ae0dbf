#pragma once

// The audio preview sink: plays what it is pulled on a sound device.
//
//     pull side (graph thread)      convert to the device's rate and float form, mix the input's channels onto the
//                                   device's, cut into elements of one device cycle each, enqueue them live
//     device side (IO thread)       one live element a cycle into the device's buffers, or silence, as DecideCycle
//                                   says from the play state and the queue
//     message thread (coordinated)  what the IO thread has to tell the coordinator, through the MessageChannel
//
// The two sides share no lock: elements circulate free queue -> live queue -> free queue in the PlayQueue, each queue
// with one producer and one consumer. Every element carries the coordinator reset it was made after, so that one Reset
// drops every element made before it, wherever it is, and none made after.
//
// The pull side's chain is the InputConversion (the input's format and its converter), then the mixer; a new input
// format sets both up again, the converter first, and a clean-up takes the mixer down first.
//
// The threads tell each other how to play through one word of flags, mPlayState (PlayState.h says which thread writes
// each).
//
// Locks: mRenderMutex (a whole pull, a change of device), then mMixerMutex (the mixer, its volumes and meters).

#include <atomic>
#include <optional>
#include <thread>

#include "Bundle/KELUPublic/OtherBases/KELUOutputBase.h"
#include "Bundle/Units/Helpers/Audio/CAFFile.h"
#include "Bundle/Units/Output/Audio/InputConversion.h"
#include "Bundle/Units/Output/Audio/MessageChannel.h"
#include "Bundle/Units/Output/Audio/PlayQueue.h"
#include "Bundle/Units/Output/Audio/PlayState.h"
#include "Bundle/Utility/CAMutex.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/MatrixMixer.h"
#include "Platform/Audio/SoundDevices.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::Unit {

class KELUAudioOutput : public KELUOutputBase {
public:
    // One device cycle of float audio, one block a channel.
    using TimestampedBufferElement = Unit::TimestampedBufferElement;

    // The message from the IO thread to the message thread.
    using Message = MessageChannel::Message;
    enum : FourCC {
        kMessage_Primed = MessageChannel::kMessage_Primed,
        kMessage_Reset = MessageChannel::kMessage_Reset,
        kMessage_Quit = MessageChannel::kMessage_Quit
    };

    KELUAudioOutput(ComponentInstance& instance, UInt32 numInputs);
    ~KELUAudioOutput() override;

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
    void DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32 bus) override;

private:
    using Element = TimestampedBufferElement;
    static constexpr std::size_t kMessageRingCapacity = 16;

    // Lifecycle and the device (KEL_Unit_Output_Audio.cpp).
    void _Cleanup(bool dropCoordinator);
    void _CleanupForDeviceChange();
    void _SetDevice(AudioDeviceID device);
    void _RebuildForDevice(bool newClock);
    void _StartRunning();
    void _StopRunning();
    UInt32 _ChannelCount(Scope scope) const;

    // The chain (KEL_Unit_Output_Audio_Chain.cpp).
    void _SetupAudioOutputUnit();
    void _CalculateDeviceLatency();
    void _SetupAudioConverter(Ref<OrbFormatDescription> description);
    void _OpenPostConverterDebugFile(const AudioStreamBasicDescription& format);
    void _SetupAudioMixerUnit();
    // What one call of _SetMixerVolumes sets on the mixer. The master volume is the one given, or else mMasterVolume.
    enum class MixerVolumes : UInt32 {
        kMaster = 1 << 0,
        kInputChannels = 1 << 1,
        kOutputChannels = 1 << 2,
        kCrosspoints = 1 << 3,
        kAll = kMaster | kInputChannels | kOutputChannels | kCrosspoints,
    };
    void _SetMixerVolumes(MatrixMixer* mixer, MixerVolumes which,
                          std::optional<float> givenMasterVolume = std::nullopt);
    void _SetMeteringMode(Scope scope);

    // Coordination and device changes (KEL_Unit_Output_Audio_Coordination.cpp).
    void _NewOutputCoordinator(Ref<CairnOutputCoordinator> coordinator);
    void _DoOutputCoordinatorNotification(Key name);
    void _SendAudioOutputPrimedNotification(const OrbTime& latency);
    void _SendSyncResetNotification();
    Status _SendMachMessageWithSignature(FourCC signature);
    void _CreateThreadForMachMessageHandling();
    void _DisposeAudioOutputPrimedThread();
    void _MachMessageReceiveThreadHandler();
    void _ReceiveMessage(const Message& message);
    void _AddOutputDevicePropertyListeners();
    void _RemoveOutputDevicePropertyListeners();
    void _UpdateDefaultAudioOutputDeviceID();
    void _HandleSystemPropertyChange(std::span<const AudioObjectPropertyAddress> addresses);
    void _HandleDevicePropertyChange(AudioObjectID device, std::span<const AudioObjectPropertyAddress> addresses);
    void _HandleDefaultOutputDeviceChange();
    void _RunSyncCheck();

    // The data path, over the PlayQueue (KEL_Unit_Output_Audio_DataPath.cpp).
    void _ConvertBuffer(const OrbSampleBuffer& buffer);
    void _ConvertPackets(const OrbSampleBuffer& buffer);
    void _CopyPackets(const OrbSampleBuffer& buffer);
    bool _EnqueueFullElement();
    void _FlushPullSideIfReset();
    Status _DoConverterInputDataProc(AudioConverterInput& input);
    Status _DoDeviceUnitRender(const AudioIOCycle& cycle);
    bool _FreeBuffersQueueIsSufficientlyFullToHoldDataFromSBuf(const OrbSampleBuffer& buffer) const;
    bool _SBufDurationExceedsBufferQueueSize(const OrbSampleBuffer& buffer) const;
    void _ClearSBufInputQueue();
    void _PrintFrameIOStatistics();
    bool _Running() const { return mPlayState.Has(PlayFlag::kRunning); }
    double _DeviceRate() const { return mOutput.mDeviceFormat.mSampleRate; }
    SInt32 _DeviceTimescale() const { return static_cast<SInt32>(mOutput.mDeviceFormat.mSampleRate); }

    // Shared with the device IO thread, the listener threads and the message thread; PlayState.h says who writes what.
    PlayState mPlayState{PlayFlag::kCoordinatorGreenLight};  // no coordinator: always the green light
    std::atomic<UInt64> mResetGeneration = 0;                // coordinator resets heard

    Ref<OrbTimebase> mTimebase;
    Ref<CairnOutputCoordinator> mOutputCoordinator;
    OrbNotificationCenter::Listener mCoordinatorListener;
    std::vector<Ref<OrbSampleBuffer>> mSBufInputQueue;
    std::unique_ptr<PlayQueue> mPlayQueue;  // two seconds of the device's cycles, from Initialize to clean-up

    // The device played on and its stream, from Initialize to clean-up; the stream goes first.
    struct OutputDevice {
        Ref<AudioDeviceStream> mOutputUnit;
        Ref<AudioDevice> mAudioDevice;
        AudioStreamBasicDescription mDeviceFormat;
        std::optional<AudioChannelLayout> mDeviceChannelLayout;
        Ref<OrbFormatDescription> mDeviceFormatDescription;  // the one available format
    };
    OutputDevice mOutput;
    std::string mDeviceUID;  // empty while following the default device
    AudioDeviceID mDeviceID = kAudioObjectUnknown;
    std::atomic<AudioDeviceID> mDefaultDeviceID = kAudioObjectUnknown;
    AudioHardware::PropertyListener mDeviceAliveListener;
    AudioHardware::PropertyListener mSystemListener;
    AudioHardware::PropertyListener mDeviceRunningListener;
    AudioHardware::PropertyListener mDeviceOverloadListener;
    OrbNotificationCenter::Listener mStatisticsListeners[2];
    UInt32 mDeviceLatencyFrames = 0;
    UInt32 mFramesPerPull = 0;  // the most that the device asks for in a cycle, and what an element holds
    bool mVariableFramesPerPull = false;

    Ref<MatrixMixer> mMixerUnit;
    double mMixerSampleTime = 0;
    AudioStreamBasicDescription mMixerInputFormat;
    UInt8 mInputMeteringEnabled = 0;
    UInt8 mOutputMeteringEnabled = 0;
    float mMasterVolume = 1.0F;
    std::vector<float> mInputChannelVolumes;
    std::vector<float> mOutputChannelVolumes;
    CAMutex mMixerMutex{"KELUAudioOutput_MixerMutex"};

    std::unique_ptr<Element> mPartiallyFilledMixerInputBuffer;
    UInt64 mPullResetGeneration = 0;  // the resets that the pull side has acted on
    InputConversion mConversion;      // the input's format and its converter to the device side's form
    // How far the pull side is through the buffer that it converts, in packets.
    struct CurrentSBuf {
        UInt32 mNumInputPacketsConsumedFromCurSBuf = 0;
        UInt32 mNumInputPacketsInCurSBuf = 0;
    };
    CurrentSBuf mCurSBuf;
    bool mChainReady = false;  // the converter and mixer fit the input's format description

    // The message channel: one producer (the IO thread), one consumer (the message thread).
    MessageChannel mMessageChannel{kMessageRingCapacity};
    std::thread mMessageThread;

    CAMutex mRenderMutex{"KELUAudioOutput_RenderMutex"};
    // For the statistics log: frames since the stream started, or since the synchronizer's first synced buffer. Each
    // thread adds to its own counter.
    struct FrameIOStatistics {
        std::atomic<UInt64> mFramesIn = 0;             // of the buffers accepted, at the input's rate (pull side)
        std::atomic<UInt64> mFramesRequested = 0;      // asked for with the coordinator's green light (IO thread)
        std::atomic<UInt64> mFramesOut = 0;            // copied to the device (IO thread)
        std::atomic<UInt64> mStatisticsStartTime = 0;  // host time

        void Zero() { mFramesIn = mFramesOut = mFramesRequested = 0; }
    };
    FrameIOStatistics mStatistics;
    std::atomic<bool> mPrintStatistics = false;
    UInt64 mSyncCheckInterval = 0;  // nanoseconds; 0: no sync check
    std::atomic<UInt64> mLastSyncCheckTime = 0;
    std::atomic<SInt64> mInitialQueueLatencyFrames = 0;
    bool mWantRunning = false;  // what a rebuild after a change of default device goes back to
    const bool mWriteDebugFiles;
    Ref<Helpers::Audio::CairnCAFFile> mPostConverterDebugFile;  // what the converter makes, until Stop
    UInt32 mDebugFileCount = 0;
};

}  // namespace KEL::Unit
