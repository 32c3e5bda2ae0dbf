/*
 * Sets up a decoder for the current format and output target, sends frames to it and accounts for
 * what comes back. PrepareToDisplayAFrame gets the decoder ready, SendDecodeRequest passes a frame
 * on with a reference of its own, and TrackVideoDecodingBuffer or SequenceFrameCompletionProc
 * later gives that reference back. Both count in mStatistics what was emitted and released, and
 * the session's callbacks also report from there to the decode mentor.
 */
#include <unistd.h>
#include <cmath>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/CAException.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

// How the image queue is told of a picture that a target other than a visual context showed.
constexpr UInt32 kShownByTheTarget = 0x2;

// A frame without a usable duration is taken as NTSC's.
constexpr UInt32 kFallbackFrameRate = 30;

constexpr bool IsSyncOrPartialSync(UInt32 flags) {
    return !(flags & mediaSampleNotSync) || (flags & mediaSamplePartialSync);
}

}  // namespace

void KELUVideoOutput::DecoderReset() {
    mDecoder.Drop();
    mTimingTracker.Reset();
}

bool KELUVideoOutput::PrepareToDisplayAFrame(OrbSampleBuffer& buffer, ByteSpan data, UInt32 sampleFlags) {
    OrbFormatDescription* format = buffer.GetFormatDescription();
    if (!format) {
        KEL_LOG(sLog, 1, "no format description, returning");
        return false;
    }
    // A new format discards the old decoder, so the checks below then wait for a sync frame before
    // another is made.
    if (!mDecoder.Matches(*format)) {
        KEL_LOG(sLog, 1, "resetting session/sequence due to new format description");
        DecoderReset();
        mDecoder.ReplaceFormat(*format);
    }
    if (mDecoder.HasDecoder()) return true;
    // A difference frame builds on pictures that a new decoder never had, so frames are refused
    // until a sync or partial sync frame arrives.
    if (!IsSyncOrPartialSync(sampleFlags)) {
        KEL_LOG(sLog, 1, "can only start sequence with I-Frame - returning");
        return false;
    }
    CreateDecompressionSessionOrSequence(data, buffer.GetDuration());
    return true;
}

void KELUVideoOutput::CreateDecompressionSessionOrSequence(ByteSpan data, const OrbTime& frameDuration) {
    // Cleared first and set only in the visual context branch, because TrackVideoDecodingBuffer
    // reads it to tell who shows the picture.
    mDecoder.SetDecodingIntoVisualContext(false);
    KEL_LOG(sLog, 1, "visual context = %p, graphics world = %p : %p", static_cast<void*>(mVisualContext.Get()),
            static_cast<void*>(mGraphicsWorld.port), mGraphicsWorld.device);
    const ImageDescription* description = mDecoder.GetImageDescription();
    Require(description != nullptr, kCairnErr_BadInputData);
    // The callbacks hold a bare this, so the unit must outlive the session's use of them.
    const auto tracking = [this](const ICMDecompressionSession::TrackingInfo& info) { TrackVideoDecodingBuffer(info); };

    Ref<ICMDecompressionSession> session;
    Ref<DecompressionSequence> sequence;
    // The order of the branches is the precedence of the targets: a visual context wins even when
    // a display callback is set, and the graphics world comes last.
    if (mVisualContext) {
        session = ICMDecompressionSession::CreateForVisualContext(*description, mDecoder.GetOptions(), *mVisualContext,
                                                                  tracking);
        session->SetImageQueueTracking(
            [this](CVPixelBuffer* picture, UInt32 flags) { TrackVideoDecodingBufferInImageQueue(picture, flags); });
        mDecoder.SetDecodingIntoVisualContext(true);
    } else if (mDisplayCallback.proc) {
        const Ref<Dictionary> attributes = mPixelBufferAttributes ? mPixelBufferAttributes->Copy() : nullptr;
        session = ICMDecompressionSession::Create(*description, mDecoder.GetOptions(), attributes.Get(), tracking);
    } else if (mGraphicsWorld.port) {
        const Rect destination{mGraphicsWorld.top, mGraphicsWorld.left, mGraphicsWorld.bottom, mGraphicsWorld.right};
        MatrixRecord matrix;
        // An empty rectangle means no scaling. Otherwise the whole source is mapped onto it: 720
        // by 480 into 360 by 240 is drawn at half size.
        if (!destination.IsEmpty()) {
            const VideoDimensions size = description->GetDimensions();
            RectMatrix(matrix, {0, 0, static_cast<SInt16>(size.height), static_cast<SInt16>(size.width)}, destination);
        } else {
            SetIdentityMatrix(matrix);
        }
        sequence = DecompressionSequence::BeginS(*description, data, *mGraphicsWorld.port, mGraphicsWorld.device,
                                                 nullptr, &matrix, 0, nullptr, 0, mCodecAccuracy, -1);
    } else {
        KEL_LOG_ERROR("No VisualContext or displayProc");
        Throw(kCairnErr_WrongState);
    }

    // The counts and the timebase rule are dealt with before Install, so the new decoder starts
    // from fresh numbers.
    mStatistics.RestartMentorCounts();
    ApplyTimebaseUsageRule();
    if (session) {
        mDecoder.Install(std::move(session));
    } else {
        mDecoder.Install(std::move(sequence));
    }
    // 30000/1001 is about 29.97 and rounds to 30; 600/25 gives 24. The test of the value also
    // prevents a division by zero.
    const auto frameRate =
        frameDuration.value > 0 && frameDuration.IsNumeric()
            ? static_cast<UInt32>(std::lround(double(frameDuration.timescale) / double(frameDuration.value)))
            : kFallbackFrameRate;
    mDecodeMentor.Reset(frameRate);
    mTimingTracker.Reset();
}

void KELUVideoOutput::ApplyTimebaseUsageRule() {
    const OrbFormatDescription* format = mDecoder.GetFormatDescription();
    // Without a format the codec counts as not intra-only.
    const bool intraOnly = format && Helpers::ICMUtilities::CodecOnlyHasIFrames(format->GetMediaSubType());
    mTimebaseUsage.PutInForce(mCoordinator.GetCoordinator().Get(), intraOnly);
}

void KELUVideoOutput::SendDecodeRequest(OrbSampleBuffer& buffer, ByteSpan data, const ICMFrameTimeRecord* record,
                                        Output::Video::DebugKind kind) {
    // This extra reference keeps the buffer alive for the decoder, which may need it after this
    // call has returned.
    Ref<OrbSampleBuffer> reference = Retain(&buffer);
    if (record) mLastQueuedTimescale = record->scale;  // the picture may be shown before the decode call returns
    if (ICMDecompressionSession* session = mDecoder.GetSession()) {
        if (mDebugFiles.IsRecording()) mDebugFiles.Write(kind, data);
        try {
            // Detach turns the reference into the bare ref con, which TrackVideoDecodingBuffer
            // takes back on ReleaseSourceData.
            session->DecodeFrame(data, nullptr, record, reference.Detach());
        } catch (...) {
            StatusOfCurrentException("caught unknown error");
        }
    } else if (DecompressionSequence* sequence = mDecoder.GetSequence()) {
        // The completion proc has no object of its own, so the record carries the unit along with
        // the buffer reference. SequenceFrameCompletionProc deletes it once the frame is finished.
        auto* completion = new DecodeRecord{this, Output::Video::SequenceFrame(std::move(reference))};
        mStatistics.NoteRecordAllocated();
        UInt32 outFlags = 0;
        try {
            sequence->DecompressFrameWhen(data, 0, &outFlags, {SequenceFrameCompletionProc, completion}, record);
        } catch (...) {
            StatusOfCurrentException("caught unknown error");
        }
    } else {
        KEL_LOG_ERROR("hey, there is no decompression session/sequence... what gives?");
        return;
    }
    // A caught decode error does not keep the frame from being counted; a missing decoder does,
    // through the return above.
    mStatistics.NoteSentToDecode();
}

void KELUVideoOutput::TrackVideoDecodingBuffer(const ICMDecompressionSession::TrackingInfo& info) {
    KEL_LOG(sLog, 3,
            "err = %d, trackingFlags = 0x%08x, pixel buffer = %p, display time = %lld, display dur = %lld, time flags "
            "= 0x%08x, res = %p, ref con = %p",
            static_cast<int>(info.result), static_cast<unsigned>(info.trackingFlags),
            static_cast<void*>(info.pixelBuffer), static_cast<long long>(info.displayTime),
            static_cast<long long>(info.displayDuration), static_cast<unsigned>(info.validTimeFlags), nullptr,
            info.sourceFrameRefCon);
    if (mTrackingCallbackSleep != 0) usleep(static_cast<useconds_t>(mTrackingCallbackSleep));

    auto* source = static_cast<OrbSampleBuffer*>(info.sourceFrameRefCon);
    // One call may carry both flags, hence two separate tests. Emitting comes first because the
    // display callback is handed source, whose reference the second block gives up.
    if (info.trackingFlags & kICMDecompressionTracking_EmittingFrame) {
        if (mDisplayCallback.proc && !mDecoder.IsDecodingIntoVisualContext()) {
            mDisplayCallback.proc(info.trackingFlags, info.pixelBuffer, info.displayTime, info.displayDuration,
                                  mLastQueuedTimescale, info.validTimeFlags, source, mDisplayCallback.refCon);
        }
        mStatistics.NoteEmitted();
        // Other targets have no image queue that calls back, so the event is raised here; 0x2
        // leaves bit 0 clear and thus counts as shown.
        if (!mDecoder.IsDecodingIntoVisualContext()) TrackVideoDecodingBufferInImageQueue(nullptr, kShownByTheTarget);
    }
    if (info.trackingFlags & kICMDecompressionTracking_ReleaseSourceData) {
        // The adopted reference is a temporary, so it is released at the end of this statement.
        if (source) Adopt(source);
        mStatistics.NoteSourceReleased();
        if (mDecoder.FeedsTheMentor() && mCoordinatedPresentation) mStatistics.ReportDecoding(mDecodeMentor);
    }
}

// Flag bit 0 set: the image was let go without being shown.
void KELUVideoOutput::TrackVideoDecodingBufferInImageQueue(CVPixelBuffer*, UInt32 flags) {
    mStatistics.NoteImageQueueEvent(!(flags & kQTVisualContextImage_NotShown));
    if (mDecoder.FeedsTheMentor() && mCoordinatedPresentation) mStatistics.ReportImageQueue(mDecodeMentor);
}

void KELUVideoOutput::SequenceFrameCompletionProc(Status result, SInt16 flags, void* refCon) {
    auto* record = static_cast<DecodeRecord*>(refCon);
    KELUVideoOutput& unit = *record->unit;
    Output::Video::SequenceFrame::Completion completion = record->frame.Complete(result, flags);
    if (completion.drawn) unit.mStatistics.NoteEmitted();
    // The end of the source is handled apart from the end of the frame, so the buffer need not
    // wait for the record to be deleted.
    if (completion.sourceEnded) {
        completion.source = nullptr;
        unit.mStatistics.NoteSourceReleased();
    }
    if (completion.finished) {
        // WasDrawn has to be read before the delete. The unit stays usable afterwards, since the
        // reference is to the unit and not into the record.
        if (!record->frame.WasDrawn()) KEL_LOG(sLog, 1, "ICM droped a frame");
        unit.mStatistics.NoteRecordFreed();
        delete record;
    }
}

}  // namespace KEL::Unit
