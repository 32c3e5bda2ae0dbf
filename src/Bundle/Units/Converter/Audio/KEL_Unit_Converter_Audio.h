#pragma once

// Converts audio from the format that arrives to one derived from it by the compression options' rules: decodes,
// resamples, changes depth or channels, or encodes, through one audio converter. When the derived format is the
// input's, buffers pass through untouched. Outputs form a gap-free time line from the first input after a
// discontinuity, with host times carried across the change of rate.
//
// Everything runs on the pulling thread under the unit's lock; the converter calls the input procedures inside a fill.

#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Bundle/Units/Helpers/Audio/CAFFile.h"
#include "Bundle/Utility/AUTimestampGenerator.h"
#include "Bundle/Utility/CAMutex.h"
#include "Platform/Audio/AudioConverter.h"

namespace KEL::Unit {

class KELUAudioConverter : public KELUOneToOneBase {
public:
    explicit KELUAudioConverter(ComponentInstance& instance);
    ~KELUAudioConverter() override;

protected:
    virtual void RebuildAudioConverter();

private:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32 flags, UInt32& ioFlags) override;

    void _Reset();
    void _Cleanup();
    // The steps of a rebuild, in their order.
    Ref<AudioConverter> CreateConverter(const AudioStreamBasicDescription& outputASBD);
    void ConfigureConverter(AudioConverter& converter);
    void TakeConverterFormats(AudioConverter& converter, const AudioStreamBasicDescription& asked);
    void SizeBuffers(AudioConverter& converter);
    void ResetGenerator();
    void SetUpOutputFormat(const OrbSampleBuffer& input);
    void WriteDebugFile(const OrbSampleBuffer& input);
    Ref<OrbSampleBuffer> TakeInput(OrbSampleBuffer& input, bool& done);
    Ref<OrbSampleBuffer> Convert(const OrbSampleBuffer* input, bool endOfInput);
    // The steps of a conversion: how many packets to ask for, the converter's fill of them, and the output's times,
    // packet sizes and generated time.
    struct Filled {
        std::vector<std::vector<std::byte>> memory;  // one block for each output buffer
        AudioBufferList list;                        // over those blocks, cut to what the converter wrote
        UInt32 packets = 0;
    };
    UInt32 PacketsToPull(const OrbSampleBuffer* input, bool endOfInput, SInt32 outputTimescale) const;
    Filled Fill(UInt32 packets, bool endOfInput);
    void CarryFillStatus(Status status);
    std::vector<OrbSampleTimingInfo> TimeOutput(UInt32 packets, SInt32 outputTimescale, UInt64& frames);
    std::vector<std::size_t> OutputSizes(UInt32 packets) const;
    void AttachGeneratedTime(OrbSampleBuffer& output, UInt64 frames);
    Ref<OrbSampleBuffer> MakeNoDataMarker(const OrbSampleBuffer& input);
    Status DoAudioConverterInputProc(AudioConverterInput& data);
    Status DoFlushAudioConverterInputProc(AudioConverterInput& data);
    void FeedTimeStamp(const OrbSampleBuffer& input, UInt32 packets);

    Ref<OrbFormatDescription> mInputFormatDescription;
    Ref<OrbFormatDescription> mSourceFormatDescription;
    Ref<OrbFormatDescription> mOutputFormatDescription;
    bool mPCMOnly = false;
    AudioStreamBasicDescription mInputASBD;
    AudioStreamBasicDescription mOutputASBD;
    AudioStreamBasicDescription mRulesASBD;
    std::optional<AudioChannelLayout> mOptionsLayout;
    Ref<Dictionary> mOptionsSettings;
    std::vector<std::byte> mOptionsMagicCookie;
    UInt32 mMaximumOutputPacketSize = 0;
    Ref<AudioConverter> mConverter;
    UInt32 mNumInputBuffers = 0;
    UInt32 mNumOutputBuffers = 0;
    std::vector<AudioStreamPacketDescription> mInputPacketDescriptions;
    std::vector<AudioStreamPacketDescription> mOutputPacketDescriptions;  // only for externally framed output
    Ref<OrbSampleBuffer> mPendingInput;
    Ref<OrbSampleBuffer> mLentInput;
    Ref<OrbBlockBuffer> mLentBlockBuffer;
    OrbTime mNextOutputPresentationTime;
    UInt32 mNumOutputTimingInfos = 1;
    UInt64 mOutputSequenceNumber = kNoSequenceNumber;
    UInt32 mPendingDiscontinuityFlags = 0;
    UInt64 mLastInputSequenceNumber = kNoSequenceNumber;
    UInt64 mCarriedErrorFlags = 0;
    bool mPassThrough = false;
    CAMutex mMutex{"KELUAudioConverter_Mutex"};
    UInt64 mPrevHostTime = ~UInt64{0};
    UInt64 mFedFrames = 0;
    std::unique_ptr<AUTimestampGenerator> mGenerator;
    bool mHostTimeFed = false;
    bool mAudioTimeStampFed = false;
    UInt32 mAC3StereoMode = 0;
    const bool mDebugFileWanted;
    Ref<Helpers::Audio::CairnCAFFile> mDebugFile;
};

}  // namespace KEL::Unit
