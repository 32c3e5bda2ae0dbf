#pragma once

// Mixes the 32-bit float PCM of one or more inputs into one output. It waits until every connected input holds audio,
// lines them up on the earliest presentation time by prepending silence to the later ones, then mixes in lock-step:
// each output buffer holds as many frames as the input with the least queued audio can supply. A discontinuity, a
// buffer without data or a change of format flushes what is queued and starts over.
//
//     PreFilling -> Mixing            every connected input has queued audio; the queues are aligned first
//     PreFilling -> PreFilling        a discontinuity, a buffer without data or a change of format drops the queues
//     Mixing -> PreFilling            the same flushes the queues into one last buffer
//     Mixing -> OutputtingNoData      a buffer without data, after a flush that gave audio: the marker comes next
//     PreFilling, Mixing -> AtEndOfData   every connected input has used up its last buffer
//
// An input that ends before the others gives silence from then on: the mix goes on to the end of the last input.
//
// Renders come on the graph's thread and property calls on any; one lock serialises both, and the matrix mixer's
// render callback runs inside a mix on the thread that holds it.

#include <memory>
#include <string>

#include "Bundle/KELUPublic/OtherBases/KELUManyToOneBase.h"
#include "Bundle/Units/Helpers/Audio/CAFFile.h"
#include "Bundle/Units/Mux/AudioMixer/MixerInput.h"
#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/MatrixMixer.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

enum KELUAudioMixerState : UInt32 {
    KELUAudioMixerState_PreFilling = 0,
    KELUAudioMixerState_Mixing = 1,
    KELUAudioMixerState_OutputtingNoDataBuffer = 2,
    KELUAudioMixerState_AtEndOfData = 3,
};

// A status's four bytes as characters, high byte first, for the log.
std::string FourCCText(Status status);

// Runs one step of the set-up or the mix; its failure is logged with the step's words and thrown.
template <typename Step>
auto MixerStep(const char* what, Step&& step) {
    try {
        return step();
    } catch (...) {
        const Status status = CurrentExceptionStatus();
        KEL_LOG_ERROR("%s, Error: %ld (%s)", what, static_cast<long>(status), FourCCText(status).c_str());
        Throw(status);
    }
}

class KELUAudioMixer final : public KELUManyToOneBase {
public:
    explicit KELUAudioMixer(ComponentInstance& instance);
    ~KELUAudioMixer() override;

private:
    // What one pass over a call's input buffers found.
    struct EnqueueReport {
        bool sawDiscontinuities = false;
        bool sawNoDataBuffer = false;
        SInt32 noDataReason = kNoDataReason_Unknown;
        bool sawFormatChange = false;
        bool allAtEndOfData = true;
        bool allHaveFormat = true;
    };

    enum VolumeSet : FourCC {
        kVolumes_Master = "mast"_4cc,
        kVolumes_Input = "inpt"_4cc,
        kVolumes_Output = "outp"_4cc,
        kVolumes_Crosspoints = "xpnt"_4cc,
        kVolumes_All = "all "_4cc,
    };

    // Lifecycle and buses.
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    bool BusCountWritable(Scope scope) override { return scope == Scope::Input; }
    void SetBusCount(Scope scope, UInt32 count) override;

    // Properties (KEL_Unit_Mux_AudioMixer_Properties.cpp).
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    PropertyInfo OwnPropertyInfo(const PropertyAddress& address);
    void SetChannelVolumes(const PropertyAddress& address, PropertyValue value);
    void SetMetering(const PropertyAddress& address, PropertyValue value);
    void GetLevels(const PropertyAddress& address, PropertyResult result);

    // The state machine.
    Ref<OrbSampleBuffer> DoManyToOne(std::span<InputState> inputs, UInt32 flags, UInt32& ioFlags) override;
    bool RunState(std::vector<Ref<OrbSampleBuffer>>& entries, std::span<InputState> inputs, UInt32& ioFlags,
                  Ref<OrbSampleBuffer>& output);
    bool Flush(const EnqueueReport& report, std::vector<Ref<OrbSampleBuffer>>& entries, std::span<InputState> inputs,
               UInt32& ioFlags, Ref<OrbSampleBuffer>& output);
    void ChangeState(KELUAudioMixerState to, const char* when);
    void _Reset(bool resetSequence, bool keepFormats);
    void _Cleanup(bool keepFormats);
    UInt64 NextSequenceNumber();
    void WriteDebugInputs(const std::vector<Ref<OrbSampleBuffer>>& entries);
    void WriteDebugOutput(const OrbSampleBuffer& output);

    // Inputs (KEL_Unit_Mux_AudioMixer_Inputs.cpp).
    EnqueueReport _EnqueueSourceData(std::vector<Ref<OrbSampleBuffer>>& entries, std::span<InputState> inputs,
                                     bool firstPass, Status& status);
    bool IsConnected(UInt32 input) const { return HasInput(input); }
    // The input has given its last buffer, and all of that has been mixed.
    bool IsInputAtEnd(UInt32 input) const;
    bool AreAllInputsAtEnd() const;
    void _AlignInputBufferQueuesForStartup();
    UInt32 _GetNumInputFramesToPull() const;
    AudioStreamBasicDescription _GetAggregateInputASBD() const;
    std::optional<AudioChannelLayout> _GetAggregateInputChannelLayout() const;

    // The matrix mixer (KEL_Unit_Mux_AudioMixer_Mix.cpp).
    void _SetupValidOutputFormatDescription();
    void _SetupAudioMixer();
    void _SetMixerVolumes(FourCC what);
    void SetChannelVolumesOf(bool inputScope);
    void SetCrosspoints(UInt32 inputs, UInt32 outputs);
    void ReinitializeMixer(const std::function<void()>& change);
    Ref<OrbSampleBuffer> _Mix();
    Status DoMixerRenderCallback(UInt32 bus, UInt32 frames, AudioBufferList& buffers);

    bool mMixerReady = false;
    std::vector<SInt32> mChannelMap;  // 6476; empty for none
    std::vector<std::unique_ptr<MixerInput>> mMixerInputs;
    SInt32 mPrimaryInput = -1;
    AudioStreamBasicDescription mOutputFormat{};
    AudioStreamBasicDescription mRequestedOutputFormat;
    std::optional<AudioChannelLayout> mRequestedOutputLayout;
    Ref<OrbFormatDescription> mOutputDescription;
    Ref<OrbSampleBuffer> mPendingNoDataMarker;
    Ref<OrbSampleBuffer> mAttachmentSource;
    Ref<MatrixMixer> mMixer;
    UInt32 mMaximumFramesPerSlice = 4096;
    float mMasterVolume = 1.0F;
    std::vector<float> mInputVolumes;   // empty for none stored
    std::vector<float> mOutputVolumes;  // empty for none stored
    bool mInputMetering = false;
    bool mOutputMetering = false;
    std::vector<std::vector<std::byte>> mOutputPlanes;  // one a output channel, empty between mixes
    UInt32 mPendingDiscontinuityFlags = 0;
    UInt64 mSequenceNumber = kNoSequenceNumber;
    OrbTime mNextOutputTime = kOrbTimeInvalid;
    UInt32 mFramesToMix = 0;
    double mSampleTime = 0;
    CAMutex mMutex{"KELUAudioMixer_Mutex"};
    KELUAudioMixerState mState = KELUAudioMixerState_PreFilling;

    const bool mWriteDebugFiles;
    std::vector<Ref<Helpers::Audio::CairnCAFFile>> mInputDebugFiles;
    Ref<Helpers::Audio::CairnCAFFile> mOutputDebugFile;
};

}  // namespace KEL::Unit
