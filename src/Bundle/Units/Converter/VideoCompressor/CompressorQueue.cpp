/*
 * Decides for each input whether it becomes a queue entry or is dropped, and keeps account of what
 * a drop loses. Offer asks MustQueue, then appends an entry or calls Drop, which lengthens the
 * last entry or leaves flags in mPendingFlags for the next one. TakeFront hands entries out in
 * order, but only Finished counts them as processed, so an entry taken and still being worked on
 * remains unfinished.
 */
#include "Bundle/Units/Converter/VideoCompressor/CompressorQueue.h"

#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"

namespace KEL::Unit {
namespace {

// A full queue is the top of the fill level.
constexpr double kFullLevel = 1.0;

}  // namespace

bool CompressorQueue::Offer(OrbSampleBuffer& input, const LevelCheck& risingLevel) {
    // Even an input that is dropped below lets a later end of input be queued again.
    mEnd = End::NotQueued;
    // A marker without data gets invalid timing here, and MustQueue accepts whatever has no valid
    // timing, so markers are not dropped.
    const OrbSampleTimingInfo timing = input.GetDataBuffer() ? input.GetSampleTimingInfo(0) : kOrbTimingInfoInvalid;
    const bool timingValid =
        timing.duration.IsNumeric() && (timing.decodeTimeStamp.IsNumeric() || timing.presentationTimeStamp.IsNumeric());
    if (!MustQueue(input, timingValid, risingLevel)) {
        Drop(input, timing.duration);
        return false;
    }
    // The waiting flags move into this entry and are cleared, so they are told once. Both
    // durations start equal, which is how IsStretched later recognises an entry that covers drops.
    mEntries.push_back(
        {.buffer = Retain(&input),
         .discontinuityFlags = std::exchange(mPendingFlags, 0),
         .timingValid = timingValid,
         .intraOnly = timingValid && CairnFormatDescriptionGetOnlyHasIFrames(input.GetFormatDescription()),
         .ownDuration = timing.duration,
         .stretchedDuration = timing.duration});
    ++mCounts.queued;
    if (!input.GetDataBuffer()) ++mCounts.queuedDataLess;
    risingLevel(GetFillLevel());
    KEL_LOG(sCompressorLog, 2, "put %p (%ld - %lld) on to-be-encoded-queue (new size = %d, limit = %d)",
            static_cast<const void*>(&input), static_cast<long>(input.GetRetainCount()),
            static_cast<long long>(input.GetSequenceNumber()), static_cast<int>(mEntries.size()),
            static_cast<int>(mLimit));
    return true;
}

// The empty test comes first: back() below and in Drop needs an entry, and it lets one input in
// even with a limit of 0.
bool CompressorQueue::MustQueue(const OrbSampleBuffer& input, bool timingValid, const LevelCheck& risingLevel) const {
    const void* const address = &input;
    if (mEntries.empty()) {
        KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because queue is empty", address);
        return true;
    }
    if (mEntries.size() < mLimit) {
        KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because size of queue %d is less than limit %d", address,
                static_cast<int>(mEntries.size()), static_cast<int>(mLimit));
        return true;
    }
    // Told before the timing tests, so the listener hears of a full queue even when the input is
    // still accepted beyond the limit.
    risingLevel(kFullLevel);
    // Without times there is nothing to stretch, and no time to lose.
    if (!timingValid) {
        KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because its timing info is not valid", address);
        return true;
    }
    if (!mEntries.back().timingValid) {
        KEL_LOG(sCompressorLog, 2, "putting buffer %p on queue because queue's last frame has invalid timing info",
                address);
        return true;
    }
    return false;
}

// Called only after MustQueue refused, so the queue has a last entry and its timing is valid.
void CompressorQueue::Drop(const OrbSampleBuffer& input, const OrbTime& duration) {
    KEL_LOG(sCompressorLog, 1, "dropping %p (%ld - %lld); size = %d, limit = %d)", static_cast<const void*>(&input),
            static_cast<long>(input.GetRetainCount()), static_cast<long long>(input.GetSequenceNumber()),
            static_cast<int>(mEntries.size()), static_cast<int>(mLimit));
    BufferToCompressInfo& last = mEntries.back();
    if (const UInt32 hard = input.GetDiscontinuityFlags() & ~kSoftDiscontinuities) {
        mPendingFlags |= hard;
        KEL_LOG(sCompressorLog, 1, "hard discontinuity flags = 0x%08x;  not extending duration of last frame of queue",
                hard);
    } else if (last.intraOnly) {
        const OrbTime original = last.stretchedDuration;
        // With durations of 1001 at timescale 30000, two drops take the last entry from 1001 to
        // 3003 with a dropCount of 2; ownDuration stays 1001.
        last.stretchedDuration = last.stretchedDuration + duration;
        ++last.dropCount;
        KEL_LOG(sCompressorLog, 1,
                "stretching duration of %p to %lld : %d to cover %d drops (original value %lld : %d)",
                static_cast<void*>(last.buffer.Get()), static_cast<long long>(last.stretchedDuration.value),
                last.stretchedDuration.timescale, static_cast<int>(last.dropCount),
                static_cast<long long>(original.value), original.timescale);
    } else {
        mPendingFlags |= kDiscontinuity_DataLost;
        KEL_LOG(sCompressorLog, 1, "%p can't have its duration stretched, noting discontinuity",
                static_cast<void*>(last.buffer.Get()));
    }
}

bool CompressorQueue::OfferEnd() {
    if (mEnd == End::Queued) return false;
    mEnd = End::Queued;
    // Ignores the limit. Its timing is not valid, so an input that follows directly is queued
    // rather than stretched into it.
    mEntries.push_back({.discontinuityFlags = std::exchange(mPendingFlags, 0), .endOfInput = true});
    ++mCounts.queued;
    // Must be matched by Finished(true), or KeepsRenderBusy goes on answering true.
    ++mCounts.queuedDataLess;
    return true;
}

std::optional<BufferToCompressInfo> CompressorQueue::TakeFront() {
    if (mEntries.empty()) return std::nullopt;
    BufferToCompressInfo entry = std::move(mEntries.front());
    mEntries.pop_front();
    return entry;
}

void CompressorQueue::Finished(bool dataLess) {
    ++mCounts.processed;
    if (dataLess) ++mCounts.processedDataLess;
}

}  // namespace KEL::Unit
