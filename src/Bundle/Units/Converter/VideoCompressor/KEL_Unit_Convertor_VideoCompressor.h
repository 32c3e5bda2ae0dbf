#pragma once

// Encodes the frames it pulls into the codec of its codec-type property, through one compression session, or passes
// them through, renumbered and flagged like its own output, when no codec or the input's own is asked for.
//
//     configuration and session rebuild          KEL_Unit_Convertor_VideoCompressor.cpp
//     the compress step and encoded output       KEL_Unit_Convertor_VideoCompressor_Compress.cpp
//     render path, compressor thread, dropping   KEL_Unit_Convertor_VideoCompressor_Thread.cpp
//
// Threads: the render thread; with a queue limit or a latency, a worker that owns the session and everything the
// compress step touches, while the render thread only queues and pops. The queue lock covers both queues, their
// counts and the pending queue flags; the state lock covers a rebuild against property changes.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>

#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Bundle/PublicUtility/ProcessingBandwidthWatermarkInformer.h"
#include "Bundle/Units/Converter/VideoCompressor/CompressorQueue.h"
#include "Bundle/Units/Converter/VideoCompressor/TimecodeRestamper.h"
#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/KELThread.h"
#include "Platform/Video/CompressionSession.h"

namespace KEL::Unit {

class KELUVideoCompressor final : public KELUOneToOneBase {
public:
    explicit KELUVideoCompressor(ComponentInstance& instance);
    ~KELUVideoCompressor() override;

    using BufferToCompressInfo = ::KEL::Unit::BufferToCompressInfo;

private:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32 flags, UInt32& ioFlags) override;

    void _Reset();
    void _Cleanup();
    Status doCompressBuffer(Ref<OrbSampleBuffer> buffer, bool endOfInput, UInt32 flags, UInt32 dropCount,
                            Ref<OrbSampleBuffer>& output);
    void CompressBuffer(Ref<OrbSampleBuffer> buffer, bool endOfInput, UInt32 flags, UInt32 dropCount,
                        Ref<OrbSampleBuffer>& output);
    void rebuildVideoCompressor(const OrbSampleBuffer& buffer);
    void addClapAndFriendsToCompressionSessionOptions(ICMCompressionSessionOptions& options);
    void CompleteSession();
    Ref<OrbSampleBuffer> createNoDataMarker(const OrbSampleBuffer& buffer, UInt64 sequenceNumber);
    Ref<OrbSampleBuffer> cloneBuffer(const OrbSampleBuffer& buffer, UInt64 sequenceNumber, const OrbTime& duration,
                                     bool replaceDuration);
    Status encodedFrameOutputHandler(Status status, ICMEncodedFrame* frame);
    void DeliverEncodedFrame(ICMEncodedFrame& frame);
    void GoOut(Ref<OrbSampleBuffer> buffer, Ref<OrbSampleBuffer>& output);
    UInt64 NextOutputNumber() const;
    void MarkFailure();

    void QueueInput(OrbSampleBuffer& input);
    void QueueEndOfInput();
    void compressorThreadHandler(KELThread::Worker& worker);
    void DrainQueue();
    Ref<OrbSampleBuffer> BufferToCompress(const BufferToCompressInfo& entry, UInt32& flags);
    bool WorkOutstanding();
    bool IsThreaded() const { return mCompressingOnSeparateThread; }

    // Numbering and flags.
    UInt64 mCoveredSequenceNumber = kNoSequenceNumber;
    UInt64 mLastInputSequenceNumber = kNoSequenceNumber;
    UInt64 mLastOutputSequenceNumber = kNoSequenceNumber;
    UInt32 mOutputDiscontinuityFlags = 0;
    UInt32 mSessionChangeFlags = 0;

    // The session and what it was made for.
    Ref<ICMCompressionFrameOptions> mIFrameOptions, mPFrameOptions, mBFrameOptions;
    Ref<ICMCompressionSessionOptions> mCompressionOptions;
    Ref<ICMCompressionSessionOptions> mSessionOptions;
    Ref<ICMCompressionSession> mSession;
    Ref<OrbFormatDescription> mInputFormatDescription;
    Ref<OrbFormatDescription> mOutputFormatDescription;
    Ref<OrbFormatDescription> mLastOutputFormatDescription;
    std::optional<ImageDescription> mInputImageDescription;
    std::optional<ImageDescription> mOutputImageDescription;
    SInt32 mSessionTimescale = 0;
    FourCC mSourceCodecType = 0;
    FourCC mCodecType = 0;
    bool mConfigured = false;
    bool mMaintainSourcePixelAspectRatio = false;
    VideoDimensions mDimensions;

    // Timing and timecode.
    OrbSampleTimingInfo mInputTiming = kOrbTimingInfoInvalid;
    OrbSampleTimingInfo mOutputTiming = kOrbTimingInfoInvalid;
    // The durations of the frames inside the session, by their display times in its timescale: a frame that stands
    // for dropped ones comes out as long as it went in.
    std::map<SInt64, OrbTime> mDurationsInSession;
    TimecodeRestamper mTimecode;

    CAMutex mStateMutex{"KEL_Unit_Convertor_VideoCompressor_mVideoCompressorStateMutex"};
    std::deque<Ref<OrbSampleBuffer>> mEncodedBufferQueue;  // under the queue lock

    // The compressor thread.
    OrbTime mMaximumLatencyBeforeDropping;
    bool mAllowedToDropFrames = true;
    bool mThreadedCompressionRequested = false;
    const bool mDisableThreadedCompression;
    const SInt32 mSleepBetweenPulls;
    KELThread mCompressorThread;
    bool mCompressingOnSeparateThread = false;
    std::unique_ptr<ProcessingBandwidthWatermarkInformer> mInformer;
    std::atomic<UInt32> mFrameDropValue = 0;
    CompressorQueue mCompressorQueue;  // under the queue lock
    CAMutex mQueueMutex{"KEL_Unit_Convertor_VideoCompressor_VideoCompressorQueueMutex"};
    std::mutex mProgressMutex;
    std::condition_variable mProgress;  // the worker has finished an entry
};

}  // namespace KEL::Unit
