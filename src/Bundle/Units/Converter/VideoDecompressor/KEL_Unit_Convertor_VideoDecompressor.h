#pragma once

// Turns compressed video into decoded frames in display order, through one decompression session, or passes buffers
// through when its properties ask for nothing that the input lacks. Each render hands out at most one buffer.
//
// A render checks and numbers its input. A new format or a hard break sends a held frame on through the decoder in
// hand; they and a property change rebuild the decoder, as DecoderSetup plans it. Intra-only input may then be skipped
// under back-pressure (FrameSkipper). What goes on passes through or goes to the session, and DisplayTimeline says
// which display time each submission releases; the session hands out the frames it may show inside those calls, the
// QuarterFrameResizer shrinks them when asked, and they wait in the pending outputs. TestPattern paints what leaves,
// when its preference is set.
//
//     configuration and session set-up     KEL_Unit_Convertor_VideoDecompressor.cpp, over DecoderSetup.cpp
//     decoding, display order and output   KEL_Unit_Convertor_VideoDecompressor_Decode.cpp, over DisplayTimeline.cpp
//                                          and QuarterFrameResizer.cpp
//     frame skipping under back-pressure   KEL_Unit_Convertor_VideoDecompressor_Skipping.cpp, over FrameSkipper.cpp
//     the test pattern                     TestPattern.cpp
//
// The state lock covers every render and property change, and the watermark notices that set the skipping rate. The
// session calls back only inside the calls that a render makes, on the render's thread, so the tracking handler takes
// no lock.

#include <deque>

#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Bundle/Units/Converter/VideoDecompressor/DisplayTimeline.h"
#include "Bundle/Units/Converter/VideoDecompressor/FrameSkipper.h"
#include "Bundle/Units/Converter/VideoDecompressor/QuarterFrameResizer.h"
#include "Bundle/Units/Converter/VideoDecompressor/TestPattern.h"
#include "Bundle/Utility/CAMutex.h"
#include "Platform/MediaCore/NotificationCenter.h"
#include "Platform/Video/DecompressionSession.h"

namespace KEL::Unit {

class KELUVideoDecompressor final : public KELUOneToOneBase {
public:
    explicit KELUVideoDecompressor(ComponentInstance& instance);
    ~KELUVideoDecompressor() override;

    using CairnNonSchedDisplayTimeInfo = DisplayTimeline::CairnNonSchedDisplayTimeInfo;
    using CairnHosttimeInfo = DisplayTimeline::CairnHosttimeInfo;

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
    void rebuildVideoDecompressor(OrbSampleBuffer& input);
    Status flushDecompressionSession();
    Ref<OrbSampleBuffer> cloneBuffer(const OrbSampleBuffer& buffer, UInt64 sequenceNumber, const OrbTime& duration);
    Ref<OrbSampleBuffer> createNoDataMarker(const OrbSampleBuffer& buffer, UInt64 sequenceNumber);
    void tryToApplyTestPattern(const OrbSampleBuffer& buffer) { mTestPattern.Apply(buffer); }

    // Decoding.
    Ref<OrbSampleBuffer> ProcessInput(OrbSampleBuffer& input);
    void CheckInput(OrbSampleBuffer& input);
    // Decodes the buffer with the decoder in hand, passes it through or answers its marker.
    Ref<OrbSampleBuffer> Deliver(Ref<OrbSampleBuffer> buffer, UInt32 inputFlags, const OrbSampleTimingInfo& timing,
                                 UInt64 outputNumber);
    Ref<OrbSampleBuffer> SendHeldFrame();
    Ref<OrbSampleBuffer> EmitHeldFrameAtEnd();
    void SendHeldFrameOnBeforeRebuild();
    Ref<OrbSampleBuffer> PassThrough(Ref<OrbSampleBuffer> buffer);
    void SubmitForDecoding(OrbSampleBuffer& buffer, UInt32 inputFlags, OrbSampleTimingInfo timing, ByteSpan data);
    void decompressionTrackingHandler(const ICMDecompressionSession::TrackingInfo& info);
    void EmitFrame(CVPixelBuffer& pixelBuffer, SInt64 displayTime, SInt64 displayDuration);
    void MakeOutputDescriptions(const CVPixelBuffer& pixelBuffer);
    void AppendPending(Ref<OrbSampleBuffer> buffer);
    UInt64 NextEmittedSequenceNumber() const;

    // Frame skipping. Answers the buffer that goes on, or null when this one was consumed.
    Ref<OrbSampleBuffer> SkipFrames(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing, UInt64 outputNumber);
    Ref<OrbSampleBuffer> ReEmitHeldFrame(const OrbTime& dropped, UInt64 outputNumber);
    void AddWatermarkListeners();
    void RemoveWatermarkListeners();
    void dependentUnitProcessingWatermarkNotificationHandler(const void* object, const Value& payload);

    // Numbers of the buffers that come in and go out, none until the first.
    struct SequenceNumbers {
        UInt64 lastInput = kNoSequenceNumber;
        UInt64 currentInput = kNoSequenceNumber;
        UInt64 lastOutput = kNoSequenceNumber;   // given to the last input that went on, its own or a new one
        UInt64 lastEmitted = kNoSequenceNumber;  // of the last buffer made here or passed on
    };

    // Whether the decoder matches the input and the properties; a stale one is rebuilt at the next input buffer.
    enum class DecoderState {
        kStale,
        kConfigured,
    };

    bool IsConfigured() const { return mDecoderState == DecoderState::kConfigured; }

    SequenceNumbers mNumbers;
    DecoderState mDecoderState = DecoderState::kStale;

    Ref<ICMDecompressionSessionOptions> mDecompressionOptions;
    Ref<ICMDecompressionFrameOptions> mFrameOptions;
    Ref<Dictionary> mPixelBufferAttributes;
    std::vector<OrbNotificationCenter::Listener> mWatermarkListeners;
    FrameSkipper mSkipper;  // follows the dependent units from Initialize to Cleanup
    Ref<ICMDecompressionSession> mSession;

    // What one decoder was set up from and makes of its first picture; each rebuild starts afresh.
    struct DecoderDescriptions {
        std::optional<ImageDescription> input;   // of the input format description
        std::optional<ImageDescription> output;  // from the first decoded picture
        Ref<OrbFormatDescription> outputFormat;  // from the first decoded picture
        QuarterFrameResizer quarterFrame;        // asked for by the attributes, set up by the first picture
    };

    Ref<OrbFormatDescription> mInputFormatDescription;       // the one the decoder was set up for
    Ref<OrbFormatDescription> mLastOutputFormatDescription;  // survives rebuilds, for no-data markers
    DecoderDescriptions mDescriptions;

    UInt32 mPendingDiscontinuityFlags = 0;
    UInt32 mImposedLatency;
    const SInt32 mTestPatternSelector;
    bool mIntraOnlyInput = false;
    bool mCarrySoftFlag = false;
    bool mMaintainSourcePixelAspectRatio = false;
    CAMutex mStateMutex{"KEL_Unit_Convertor_VideoDecompressor_mVideoDecompressorStateMutex"};

    std::deque<Ref<OrbSampleBuffer>> mPendingOutputs;
    DisplayTimeline mTimeline;
    TestPattern mTestPattern;
};

}  // namespace KEL::Unit
