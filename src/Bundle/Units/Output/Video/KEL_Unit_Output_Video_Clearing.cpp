#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

constexpr const char* kOrderPath = "/Users/Shared/KELUVideoOutputOrder";
constexpr const char* kMediaPath = "/Users/Shared/KELUVideoOutputMedia";
constexpr const char* kLengthsPath = "/Users/Shared/KELUVideoOutputLengths";
constexpr char kClearData[] = "clr!";

enum DebugKind : UInt8 {
    kDebugKind_ClearOnCurrentSession = 5,
    kDebugKind_ClearOnTemporarySession = 6,
};

// Writes the bytes, or closes and forgets the file.
void WriteOrClose(std::FILE*& file, ByteSpan bytes, const char* which) {
    if (!file) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) return;
    KEL_LOG_ERROR("could not write data to debug %s file... closing", which);
    std::fclose(file);
    file = nullptr;
}

std::FILE* OpenDebugFile(const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) KEL_LOG_ERROR("could not open debug file %s", path);
    return file;
}

void CloseDebugFile(std::FILE*& file, const char* path) {
    if (!file) return;
    std::fclose(file);
    file = nullptr;
    KEL_LOG(sLog, 1, "closed debug file %s", path);
}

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
        clearTime = mLastQueuedPTS + OrbTime::Make(mLastQueuedPTS.timescale / 10, mLastQueuedPTS.timescale);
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
        if (mDebugOrderFile) WriteDebugFiles(kDebugKind_ClearOnCurrentSession, std::as_bytes(std::span(kClearData, 4)));
        KEL_LOG(sLog, 1, "using current session");
        return queue(*mDecompressionSession);
    }

    KEL_LOG(sLog, 1, "using temporary session");
    Ref<ICMDecompressionSession> session = ICMDecompressionSession::CreateForVisualContext(
        *mImageDescription, mSessionOptions.Get(), *mVisualContext, [](const auto&) {});
    if (mDebugOrderFile) WriteDebugFiles(kDebugKind_ClearOnTemporarySession, std::as_bytes(std::span(kClearData, 4)));
    queue(*session);
    // The next frame makes a proper session again.
    mDecompressionSession = std::move(session);
    mTimingTracker.Reset();
    mFormatDescription = nullptr;
}

void KELUVideoOutput::WriteDebugFiles(UInt8 kind, ByteSpan data) {
    WriteOrClose(mDebugOrderFile, std::as_bytes(std::span(&kind, 1)), "order");
    WriteOrClose(mDebugMediaFile, data, "media");
    std::array<std::byte, 4> length{};
    StoreBigEndian(length.data(), static_cast<UInt32>(data.size()));
    WriteOrClose(mDebugLengthsFile, length, "lengths");
}

void KELUVideoOutput::OpenDebugFiles() {
    if (!KELModuleDebugLevel("KEL_Unit_Output_Video.WriteDebugFiles", 1)) return;
    mDebugOrderFile = OpenDebugFile(kOrderPath);
    mDebugMediaFile = OpenDebugFile(kMediaPath);
    mDebugLengthsFile = OpenDebugFile(kLengthsPath);
}

void KELUVideoOutput::CloseDebugFiles() {
    CloseDebugFile(mDebugOrderFile, kOrderPath);
    CloseDebugFile(mDebugMediaFile, kMediaPath);
    CloseDebugFile(mDebugLengthsFile, kLengthsPath);
}

}  // namespace KEL::Unit
