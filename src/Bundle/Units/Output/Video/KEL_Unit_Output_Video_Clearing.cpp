#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

constexpr char kClearData[] = "clr!";

// Without a time asked for, the clearing follows the last frame sent to decode by a tenth of a second.
constexpr SInt32 kClearDelayDivisor = 10;

}  // namespace

// Queues an empty frame on a session of the visual context, so that it shows nothing from the chosen time on.
void KELUVideoOutput::ClearQTVisualContext(const OrbTime& time) {
    if (!mVisualContext || !mImageDescription) {
        KEL_LOG(sLog, 1, "cannot clear... visual context = %p, image description = %p",
                static_cast<void*>(mVisualContext.Get()),
                mImageDescription ? static_cast<const void*>(&*mImageDescription) : nullptr);
        return;
    }

    OrbTime clearTime = kOrbTimeInvalid;
    if (time.IsNumeric()) {
        clearTime = time;
        KEL_LOG(sLog, 1, "client wants to clear at %lld : %d", static_cast<long long>(time.value),
                static_cast<int>(time.timescale));
    } else if (mLastQueuedPTS.IsNumeric()) {
        clearTime =
            mLastQueuedPTS + OrbTime::Make(mLastQueuedPTS.timescale / kClearDelayDivisor, mLastQueuedPTS.timescale);
        KEL_LOG(sLog, 1, "we will try to schedule at %lld : %d (last queued PTS = %lld : %d)",
                static_cast<long long>(clearTime.value), static_cast<int>(clearTime.timescale),
                static_cast<long long>(mLastQueuedPTS.value), static_cast<int>(mLastQueuedPTS.timescale));
    } else {
        KEL_LOG(sLog, 1, "not using a frametime");
    }

    std::optional<ICMFrameTimeRecord> record;
    if (clearTime.IsValid()) {
        if (!mStartingToRun || !mLastQueuedPTS.IsNumeric() || !mCoordinatedOutputTimebase || !mQTTimeBase) {
            KEL_LOG(sLog, 1, "can't schedule because either there is no timebase or operating timescale");
        } else {
            const SInt32 scale = mLastQueuedPTS.timescale;
            const OrbTime now = mCoordinatedOutputTimebase->GetTime().ConvertScale(scale);
            clearTime = clearTime.ConvertScale(scale);
            if (clearTime > now) {
                KEL_LOG(sLog, 1, "it is now %lld : %d, and we will clear at %lld : %d",
                        static_cast<long long>(now.value), static_cast<int>(scale),
                        static_cast<long long>(clearTime.value), static_cast<int>(scale));
                record = ICMFrameTimeRecord{.value = clearTime.value, .scale = scale, .base = mQTTimeBase.Get()};
            } else {
                KEL_LOG(sLog, 1,
                        "won't schedule because desired time (%lld : %d) is before the current time (%lld : %d)",
                        static_cast<long long>(clearTime.value), static_cast<int>(scale),
                        static_cast<long long>(now.value), static_cast<int>(scale));
            }
        }
        if (!record) KEL_LOG(sLog, 1, "not using a frametime");
    }

    const auto queue = [&](ICMDecompressionSession& session) {
        const Status status = CatchStatus([&] { session.QueueEmptyFrame(record ? &*record : nullptr); });
        if (status != kNoErr) {
            KEL_LOG_ERROR("ICMDecompressionSessionQueueEmptyFrame returned error %d", static_cast<int>(status));
        }
    };
    if (mDecompressionSession) {
        if (mDebugFiles.IsRecording())
            mDebugFiles.Write(Output::Video::kDebugKind_ClearOnCurrentSession, std::as_bytes(std::span(kClearData, 4)));
        KEL_LOG(sLog, 1, "using current session");
        return queue(*mDecompressionSession);
    }

    KEL_LOG(sLog, 1, "using temporary session");
    Ref<ICMDecompressionSession> session = ICMDecompressionSession::CreateForVisualContext(
        *mImageDescription, mSessionOptions.Get(), *mVisualContext, [](const auto&) {});
    if (mDebugFiles.IsRecording())
        mDebugFiles.Write(Output::Video::kDebugKind_ClearOnTemporarySession, std::as_bytes(std::span(kClearData, 4)));
    queue(*session);
    // The next frame makes a proper session again.
    mDecompressionSession = std::move(session);
    mTimingTracker.Reset();
    mFormatDescription = nullptr;
}

}  // namespace KEL::Unit
