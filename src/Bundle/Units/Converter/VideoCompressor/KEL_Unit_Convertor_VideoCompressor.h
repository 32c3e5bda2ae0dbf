#pragma once

// Encodes the frames it pulls into the codec of its codec-type property, through one compression session, or passes
// them through, renumbered and flagged like its own output, when no codec or the input's own is asked for.
//
//     configuration and session rebuild          KEL_Unit_Convertor_VideoCompressor.cpp
//     the compress step and encoded output       KEL_Unit_Convertor_VideoCompressor_Compress.cpp
//     render path, compressor thread, dropping   KEL_Unit_Convertor_VideoCompressor_Thread.cpp
//
// The compress step, for each input: its format, the old session completed at a change, its number, its times, a hard
// discontinuity, its timecode, a rebuild when its configuration is stale, then pass-through, a marker or encoding.
// The unit holds collaborators that own their state:
//
//     EncoderSession       the session, its options and frame-type hints, the input's and the output's descriptions
//     SequenceNumbering    the inputs' numbers and the unit's own for its outputs
//     SessionTiming        the input's times, the session's timescale and the durations of the frames inside it
//     TimecodeRestamper    the input's timecode, carried over to each encoded frame
//     CompressorQueue      the compressor thread's queue: drops, stretched durations, the flags for its next entry
//     CompressionSettings  what the properties ask of the session; CoprocessingSettings, of the compressor thread
//
// Threads: the render thread; with a queue limit or a latency, a worker that owns the session and everything the
// compress step touches, while the render thread only queues and pops. The queue lock covers both queues, their
// counts and the pending queue flags; the state lock covers a rebuild against property changes.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>

#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Bundle/PublicUtility/ProcessingBandwidthWatermarkInformer.h"
#include "Bundle/Units/Converter/VideoCompressor/CompressionSettings.h"
#include "Bundle/Units/Converter/VideoCompressor/CompressorQueue.h"
#include "Bundle/Units/Converter/VideoCompressor/EncoderSession.h"
#include "Bundle/Units/Converter/VideoCompressor/SequenceNumbering.h"
#include "Bundle/Units/Converter/VideoCompressor/SessionTiming.h"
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
    void FinishInput(UInt32 flags, Ref<OrbSampleBuffer>& output);
    void TakeInputFormat(const OrbSampleBuffer& buffer, const OrbBlockBuffer& data);
    void TakeSequenceNumber(const OrbSampleBuffer& buffer, UInt32 dropCount);
    void TakeHardDiscontinuity(UInt32 hard);
    void TakeTimecode(const OrbSampleBuffer& buffer);
    void PassThrough(Ref<OrbSampleBuffer> buffer, Ref<OrbSampleBuffer>& output);
    Ref<OrbSampleBuffer> NumberedMarkerFor(const OrbSampleBuffer& buffer, UInt64 number);
    void EncodeFrame(const Ref<OrbSampleBuffer>& buffer, OrbBlockBuffer& data);
    void rebuildVideoCompressor(const OrbSampleBuffer& buffer);
    void addClapAndFriendsToCompressionSessionOptions(ICMCompressionSessionOptions& options);
    void CompleteSession();
    Ref<OrbSampleBuffer> createNoDataMarker(const OrbSampleBuffer& buffer, UInt64 sequenceNumber);
    Ref<OrbSampleBuffer> cloneBuffer(const OrbSampleBuffer& buffer, UInt64 sequenceNumber, const OrbTime& duration,
                                     bool replaceDuration);
    Status encodedFrameOutputHandler(Status status, ICMEncodedFrame* frame);
    void DeliverEncodedFrame(ICMEncodedFrame& frame);
    void GoOut(Ref<OrbSampleBuffer> buffer, Ref<OrbSampleBuffer>& output);
    void MarkFailure();

    bool NothingHandled();
    Status CompressHere(OrbSampleBuffer* input, bool endOfInput, Ref<OrbSampleBuffer>& output);
    Status HandToWorker(OrbSampleBuffer* input, bool endOfInput);
    Ref<OrbSampleBuffer> PopEncoded();
    bool MustBeCalledAgain(bool endOfInput);
    // Until the worker finishes an entry, or a moment has passed.
    void AwaitWorker();
    void QueueInput(OrbSampleBuffer& input);
    void QueueEndOfInput();
    void compressorThreadHandler(KELThread::Worker& worker);
    void DrainQueue();
    Ref<OrbSampleBuffer> BufferToCompress(const BufferToCompressInfo& entry, UInt32& flags);
    bool WorkOutstanding();
    bool IsThreaded() const { return mPath == RenderPath::CompressorThread; }

    // Numbering and flags.
    SequenceNumbering mNumbering;
    UInt32 mOutputDiscontinuityFlags = 0;
    UInt32 mSessionChangeFlags = 0;

    // The session and what it was made for.
    EncoderSession mEncoder;
    CompressionSettings mSettings;
    // Whether the session fits the input's format and the properties. Property changes come on the host's threads,
    // under the state lock; the compress step reads it without.
    enum class Configuration { Stale, Current };
    std::atomic<Configuration> mConfiguration = Configuration::Stale;

    // Timing and timecode.
    SessionTiming mTiming;
    TimecodeRestamper mTimecode;

    CAMutex mStateMutex{"KEL_Unit_Convertor_VideoCompressor_mVideoCompressorStateMutex"};
    std::deque<Ref<OrbSampleBuffer>> mEncodedBufferQueue;  // under the queue lock

    // The compressor thread.
    CoprocessingSettings mCoprocessing;
    const bool mDisableThreadedCompression;
    const SInt32 mSleepBetweenPulls;
    KELThread mCompressorThread;
    // Set by Start, back to the render thread at Stop.
    enum class RenderPath { RenderThread, CompressorThread };
    RenderPath mPath = RenderPath::RenderThread;
    std::unique_ptr<ProcessingBandwidthWatermarkInformer> mInformer;
    std::atomic<UInt32> mFrameDropValue = 0;
    CompressorQueue mCompressorQueue;  // under the queue lock
    CAMutex mQueueMutex{"KEL_Unit_Convertor_VideoCompressor_VideoCompressorQueueMutex"};
    std::mutex mProgressMutex;
    std::condition_variable mProgress;  // the worker has finished an entry
};

}  // namespace KEL::Unit
