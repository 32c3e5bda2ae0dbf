#pragma once

// A source with one output bus that a client feeds through one callback procedure (Platform/Host/PlugInInput.h).
// Each render asks the client for its next media and wraps the client's memory, without a copy, in at most one audio
// and one video buffer; the audio goes out first and the video at the next render. The memory goes back to the client
// through its release procedures exactly once, whatever became of the buffers.
//
//     set 6771 (the callbacks) and 6760 (the media set); 6763, 6765, 6767, 6768, 6770 as the client wants
//     Initialize   offers the client its media set and settings (selectors 6 to 10), then selector 0
//     RenderBus    selector 11; a failure of the client ends the stream, and 6772 holds it
//
// No lock: every call, the client's included, comes on the thread that drives the unit.

#include "Bundle/KELUPublic/KELUInputBase.h"
#include "Platform/Host/PlugInInput.h"

namespace KEL::Unit {

class KELUPlugInInput : public KELUInputBase {
public:
    static constexpr UInt32 kDefaultClientWord = 4194304;

    explicit KELUPlugInInput(ComponentInstance& instance);
    ~KELUPlugInInput() override;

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
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32) override { return nullptr; }

private:
    Status CallClient(CairnPlugInSelector selector, void* in = nullptr, void* out = nullptr) const;
    void _Reset();
    void FreeAudioArrays();
    // A client setting that the client may refuse (selectors 8 to 10): kCairnErr_InvalidValue then.
    void OfferToClient(CairnPlugInSelector selector, void* value) const;

    Ref<OrbSampleBuffer> BuildAudioBuffer(const CairnPlugInMediaSpecifier& media);
    void TakeAudioDescription(const CairnPlugInMediaSpecifier& media);
    void RequireAudioTiming(const CairnPlugInMediaSpecifier& media) const;
    Ref<OrbBlockBuffer> WrapAudioBuffers(const CairnPlugInMediaSpecifier& media, std::size_t& wrapped);
    std::vector<OrbSampleTimingInfo> AudioPacketTiming(const CairnPlugInMediaSpecifier& media) const;
    std::vector<std::size_t> AudioPacketSizes(const CairnPlugInMediaSpecifier& media) const;
    Ref<OrbSampleBuffer> BuildVideoBuffer(const CairnPlugInMediaSpecifier& media);
    void ReturnAudio(const CairnPlugInMediaSpecifier& media, std::size_t firstBuffer = 0) const;
    void ReturnVideo(const CairnPlugInMediaSpecifier& media) const;
    Ref<OrbBlockBuffer> WrapClientMemory(void* memory, UInt32 size, CairnPlugInReleaseProc release, void* argument1,
                                         void* argument2) const;

    UInt64 mAudioSequenceNumber = kNoSequenceNumber;
    UInt64 mVideoSequenceNumber = kNoSequenceNumber;
    Ref<Array> mMediaSet;
    Ref<OrbFormatDescription> mAudioFormatDescription;
    Ref<OrbFormatDescription> mVideoFormatDescription;
    Ref<OrbSampleBuffer> mPendingVideoBuffer;
    std::vector<std::size_t> mAudioPacketSizes;          // kMaxNumAudioPackets for variable sizes, or none
    std::vector<OrbSampleTimingInfo> mAudioTimingInfos;  // kMaxNumAudioPackets without a fixed packet length, else 1
    UInt32 mClientWord = kDefaultClientWord;
    UInt32 mAudioDiscontinuityFlags = 0;
    UInt32 mVideoDiscontinuityFlags = 0;
    SInt32 mAudioTimescale = 0;
    Status mLastCallbackError = kNoErr;
    UInt8 mClientFlag = 0;
    UInt8 mUseDropFrameTimecode = 0;
    bool mEndOfData = false;
    bool mInitialized = false;
    CairnPlugInCallbacks mCallbacks;
    CairnPlugInClientPair mClientPairA;
    CairnPlugInClientPair mClientPairB;
    AudioStreamBasicDescription mAudioStreamDescription;
};

}  // namespace KEL::Unit
