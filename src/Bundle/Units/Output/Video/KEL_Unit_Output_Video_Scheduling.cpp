/*
 * Takes coordinated frames from the queues to the decoder in three stages. DecompressPrimedFrames
 * decodes the priming queue immediately and shows one picture, SchedulePrimedFrames hands the same
 * queue over again with real display times and empties it, and ScheduleCoordinatedFrames sends the
 * standby queue and then the new buffer, each frame subject to the mentor's verdict. The stages
 * depend on common numbering: the first two must number the same frames alike, and the third
 * counts on from mFrameNumber. Errors thrown on the way come back as a Status.
 */
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/CAException.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

// How the decoder is to take each kind of frame.
constexpr UInt32 kFirstDecodeFlags =
    kICMFrameTime_IsNonScheduledDisplayTime | kICMFrameTime_DecodeTimeIsValid | kICMFrameTime_DecodeImmediately;
constexpr UInt32 kPrimedAtStartFlags = kICMFrameTime_DecodeTimeIsValid | kICMFrameTime_AlreadyDecoded;
constexpr UInt32 kScheduledFlags = kICMFrameTime_DecodeTimeIsValid;

constexpr bool IsSyncOrPartialSync(UInt32 flags) {
    return !(flags & mediaSampleNotSync) || (flags & mediaSamplePartialSync);
}

}  // namespace

ByteSpan KELUVideoOutput::DataOf(const OrbSampleBuffer& buffer) {
    const OrbBlockBuffer* block = buffer.GetDataBuffer();
    // An absent, empty or split block ends in the same error, so callers get one unbroken,
    // non-empty span. It views the block's memory, so the sample buffer must stay alive while the
    // span is used.
    Require(block && block->GetDataLength() != 0 && block->IsRangeContiguous(0, block->GetDataLength()),
            kCairnErr_DataNotContiguous);
    return block->GetDataPointer(0).first(block->GetDataLength());
}

OrbTime KELUVideoOutput::CoordinatedNow(SInt32 timescale) const {
    const OrbTime now = mCoordinator.GetTimebase()->GetTime();
    // Callers subtract raw values, so the time has to be in the frame's own timescale. Halves
    // round away from zero: 1/1200 s in timescale 600 is 0.5 and becomes 1.
    return now.timescale == timescale ? now : now.ConvertScale(timescale, Rounding::HalfAwayFromZero);
}

// Decodes the primed frames at once and shows the one with the lowest display time. They stay primed.
Status KELUVideoOutput::DecompressPrimedFrames() {
    // Numbering restarts so that the frame at index i gets i + 1, the number under which
    // SchedulePrimedFrames sends it again.
    mFrameNumber = 0;
    try {
        for (std::size_t i = 0; i < mPrimingQueue.GetFrames().size(); ++i) {
            OrbSampleBuffer& frame = *mPrimingQueue.GetFrames()[i];
            const ByteSpan data = DataOf(frame);
            const auto times = Output::Video::NormalisedTiming::From(frame.GetSampleTimingInfo(0));
            const bool lowest = times.presentation == mPrimingQueue.GetLowestPTS();
            // The record has a single scale for both times, so it relies on NormalisedTiming
            // giving presentation and decode the same timescale.
            const ICMFrameTimeRecord record{
                .value = times.presentation.value,
                .scale = times.decode.timescale,
                .frameNumber = static_cast<UInt32>(++mFrameNumber),
                .flags = kFirstDecodeFlags | (lowest ? 0U : UInt32{kICMFrameTime_DoNotDisplay}),
                .decodeTime = times.decode.value};
            // The first frame sets up the decoder for the whole queue, and a new one is created
            // even when the format still matches.
            if (i == 0) {
                OrbFormatDescription* format = frame.GetFormatDescription();
                Require(format != nullptr, kCairnErr_BadInputData);
                if (!mDecoder.Matches(*format)) mDecoder.ReplaceFormat(*format);
                CreateDecompressionSessionOrSequence(data, times.duration);
            }
            SendDecodeRequest(frame, data, &record, Output::Video::kDebugKind_PrimedFirstDecode);
            // The display time is set after the frame has been sent, since it calls up a picture
            // that the session already holds. The session is null when a sequence does the
            // decoding.
            ICMDecompressionSession* session = mDecoder.GetSession();
            if (session && lowest) {
                KEL_LOG(sLog, 1, "setting non-scheduled display time to %lld : %d",
                        static_cast<long long>(record.value), static_cast<int>(record.scale));
                session->SetNonScheduledDisplayTime(record.value, record.scale, 0);
            }
        }
        return kNoErr;
    } catch (...) {
        return StatusOfCurrentException();
    }
}

// At StartingToRun: every primed frame but those already shown goes again, to be shown at its time from the picture
// that its first decode kept.
Status KELUVideoOutput::SchedulePrimedFrames() {
    Status status = kNoErr;
    try {
        UInt32 position = 0;
        for (const Ref<OrbSampleBuffer>& frame : mPrimingQueue.GetFrames()) {
            // Counted before the skip, so the numbers stay those of the first decode: with three
            // frames and the first already shown, the others go as 2 and 3.
            ++position;
            const auto times = Output::Video::NormalisedTiming::From(frame->GetSampleTimingInfo(0));
            if (times.presentation == mPrimingQueue.GetLowestPTS()) {
                KEL_LOG(sLog, 1, "skipping because we've already decoded and displayed this one");
                continue;
            }
            const ByteSpan data = DataOf(*frame);
            const SInt32 scale = times.decode.timescale;
            KEL_LOG(sLog, 2, "scheduling primed frame %u, lead %lld", static_cast<unsigned>(position),
                    static_cast<long long>((times.decode - CoordinatedNow(scale)).value));
            const ICMFrameTimeRecord record{.value = times.presentation.value,
                                            .scale = scale,
                                            .frameNumber = position,
                                            .flags = kPrimedAtStartFlags,
                                            .decodeTime = times.decode.value,
                                            .base = mCoordinator.GetTimeBase()};
            SendDecodeRequest(*frame, data, &record, Output::Video::kDebugKind_PrimedAtStart);
        }
    } catch (...) {
        status = StatusOfCurrentException("caught an unknown error", true);
    }
    // Cleared after a failure too, so the primed frames are not scheduled a second time.
    mPrimingQueue.Clear();
    return status;
}

Status KELUVideoOutput::ScheduleCoordinatedFrames(OrbSampleBuffer* buffer, ByteSpan data) {
    // The flags and the base hold for the whole call; the other fields are overwritten for each
    // frame that is sent.
    ICMFrameTimeRecord record{.flags = kScheduledFlags, .base = mCoordinator.GetTimeBase()};
    try {
        // Waiting frames go first to keep them ahead of the new buffer. An exception ends the
        // loop: frames not yet taken stay queued, and the new buffer is not sent.
        while (const Ref<OrbSampleBuffer> frame = mStandbyQueue.TakeFront()) {
            const ByteSpan frameData = DataOf(*frame);
            ScheduleAPreRetainedCoordinatedFrame(frame, frameData, record);
        }
        if (buffer && !data.empty()) ScheduleAPreRetainedCoordinatedFrame(Retain(buffer), data, record);
        return kNoErr;
    } catch (...) {
        return StatusOfCurrentException();
    }
}

void KELUVideoOutput::ScheduleAPreRetainedCoordinatedFrame(const Ref<OrbSampleBuffer>& buffer, ByteSpan data,
                                                           ICMFrameTimeRecord& record) {
    const UInt32 sampleFlags = Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*buffer);
    // This must come before ShouldDecode: it may create a decoder, which resets mDecodeMentor to
    // the frame's rate.
    if (!PrepareToDisplayAFrame(*buffer, data, sampleFlags)) {
        KEL_LOG(sLog, 4, "can't display frame %p", static_cast<void*>(buffer.Get()));
        return;
    }
    const auto timing = buffer->GetSampleTimingInfoArray();
    Require(timing.size() == 1, kCairnErr_BadInputData);
    const auto times = Output::Video::NormalisedTiming::From(timing[0]);
    const SInt32 scale = times.decode.timescale;
    const OrbTime now = CoordinatedNow(scale);
    KEL_LOG(sLog, 3, "lead %lld", static_cast<long long>((times.decode - now).value));

    // A soft discontinuity lets a late sync frame through even when the mentor's allowance is used
    // up.
    const bool force = (buffer->GetDiscontinuityFlags() & kDiscontinuity_Soft) != 0;
    if (!mDecodeMentor.ShouldDecode(times.decode.value, now.value, scale, sampleFlags, mAllowedMaximumDecodeMode,
                                    force)) {
        KEL_LOG(sLog, 4, "dropping frame %p", static_cast<void*>(buffer.Get()));
        return;
    }

    // Only accepted frames get here, so a dropped one takes no number and leaves mLastQueuedPTS
    // alone.
    record.frameNumber = static_cast<UInt32>(++mFrameNumber);
    mLastQueuedPTS = times.presentation;
    record.value = times.presentation.value;
    record.scale = scale;
    record.decodeTime = times.decode.value;

    // Both the print and the feeding of mTimingTracker sit behind this test; TakeDue then limits
    // only the print.
    if (mTrackingPrint.IsOn() && sLog.IsOn(1) &&
        IsSyncOrPartialSync(Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*buffer))) {
        const UInt64 hostNow = CAHostTimeBase::GetCurrentTimeInNanos();
        if (mTrackingPrint.TakeDue(hostNow)) {
            const OrbTime host = OrbTime::Make(static_cast<SInt64>(hostNow), kHostTimescale).ConvertScale(scale);
            KEL_LOG_ERROR("Scale %d:  Now %lld, timebase now %lld, DTS %lld, PTS %lld, lead %lld",
                          static_cast<int>(scale), static_cast<long long>(host.value),
                          static_cast<long long>(now.value), static_cast<long long>(times.decode.value),
                          static_cast<long long>(times.presentation.value),
                          static_cast<long long>((times.decode - now).value));
        }
        if (const std::optional<UInt64> hostTime = GetAttachedHostTime(*buffer); hostTime && mClock) {
            const OrbTime onClock = OrbSyncConvertTime(times.decode, *mCoordinator.GetTimebase(), *mClock);
            if (onClock.IsValid()) {
                // Both arguments are in nanoseconds: the decode time carried over to mClock, and
                // the host time attached to the buffer.
                mTimingTracker.ProcessNewTimes(onClock.ConvertScale(kHostTimescale).value,
                                               static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(*hostTime)));
            }
        }
    }
    SendDecodeRequest(*buffer, data, &record, Output::Video::kDebugKind_Scheduled);
}

}  // namespace KEL::Unit
