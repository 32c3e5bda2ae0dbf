/*
 * Makes the visual context show nothing from a chosen time on by queuing an empty frame on a
 * decompression session. The live session is used if there is one; otherwise a temporary one is
 * made and handed to mDecoder, whose format is then forgotten so that the next frame sets up a
 * proper session.
 */
#include "Bundle/Units/Output/Video/ClearingRequest.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

constexpr char kClearData[] = "clr!";

}  // namespace

// Queues an empty frame on a session of the visual context, so that it shows nothing from the chosen time on.
void KELUVideoOutput::ClearQTVisualContext(const OrbTime& time) {
    // Making a session needs a description, so nothing can be cleared before a format is known.
    // The pointer comes from mDecoder and is not used after ForgetFormat below.
    const ImageDescription* description = mDecoder.GetImageDescription();
    if (!mVisualContext || !description) {
        KEL_LOG(sLog, 1, "cannot clear... visual context = %p, image description = %p",
                static_cast<void*>(mVisualContext.Get()), static_cast<const void*>(description));
        return;
    }

    OrbTimebase* timebase = mCoordinator.GetTimebase();
    // The timebase counts as running only after StartingToRun was heard; before that the request
    // gets null for it.
    const bool running = mStartingToRun && timebase && mCoordinator.GetTimeBase();
    const std::optional<ICMFrameTimeRecord> record =
        Output::Video::ClearingRequest{.asked = time,
                                       .lastQueuedPTS = mLastQueuedPTS,
                                       .runningTimebase = running ? timebase : nullptr,
                                       .base = mCoordinator.GetTimeBase()}
            .Schedule();

    const auto queue = [&](ICMDecompressionSession& session) {
        // Without a record the empty frame is queued with no time of its own.
        const Status status = CatchStatus([&] { session.QueueEmptyFrame(record ? &*record : nullptr); });
        if (status != kNoErr) {
            KEL_LOG_ERROR("ICMDecompressionSessionQueueEmptyFrame returned error %d", static_cast<int>(status));
        }
    };
    if (ICMDecompressionSession* current = mDecoder.GetSession()) {
        // The length 4 leaves out the terminating null of the five-byte array.
        if (mDebugFiles.IsRecording())
            mDebugFiles.Write(Output::Video::kDebugKind_ClearOnCurrentSession, std::as_bytes(std::span(kClearData, 4)));
        KEL_LOG(sLog, 1, "using current session");
        return queue(*current);
    }

    KEL_LOG(sLog, 1, "using temporary session");
    // The tracking callback is empty, so frames on this session add nothing to the statistics.
    Ref<ICMDecompressionSession> session = ICMDecompressionSession::CreateForVisualContext(
        *description, mDecoder.GetOptions(), *mVisualContext, [](const auto&) {});
    if (mDebugFiles.IsRecording())
        mDebugFiles.Write(Output::Video::kDebugKind_ClearOnTemporarySession, std::as_bytes(std::span(kClearData, 4)));
    queue(*session);
    // The next frame makes a proper session again.
    mDecoder.UseTemporarySession(std::move(session));
    mTimingTracker.Reset();
    mDecoder.ForgetFormat();
}

}  // namespace KEL::Unit
