#pragma once

#include <deque>
#include <functional>
#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

// One entry of the compressor queue.
struct BufferToCompressInfo {
    Ref<OrbSampleBuffer> buffer;  // none for the end of the input
    UInt32 discontinuityFlags = 0;
    UInt32 dropCount = 0;  // inputs dropped after this one, which it covers
    bool timingValid = false;
    bool intraOnly = false;
    OrbTime ownDuration;
    OrbTime stretchedDuration;
    bool endOfInput = false;

    // Whether the entry stands for dropped inputs too, and so must be sent for longer than it came.
    bool IsStretched() const { return timingValid && !(stretchedDuration == ownDuration); }
};

// The bounded queue between the render thread and the compressor thread. When it is full an input is dropped: an
// intra-only entry before it grows by its duration, so that no time is lost; otherwise the next entry carries a gap.
// Entries made or dropped also gather the flags that wait for the next entry. The unit's queue lock covers every call.
class CompressorQueue {
public:
    // Told the fill level, queue size over limit, as an input comes in.
    using LevelCheck = std::function<void(double level)>;

    void SetLimit(UInt32 limit) { mLimit = limit; }
    UInt32 GetLimit() const { return mLimit; }

    // Queues the input (answering true) or drops it into the last entry.
    bool Offer(OrbSampleBuffer& input, const LevelCheck& risingLevel);
    // Queues the end of the input once; false when it waits already.
    bool OfferEnd();
    std::optional<BufferToCompressInfo> TakeFront();
    double GetFillLevel() const { return double(mEntries.size()) / double(mLimit); }
    // The worker has handled an entry taken from the front.
    void Finished(bool dataLess);

    // For the next entry.
    void AddPendingFlags(UInt32 flags) { mPendingFlags |= flags; }

    bool NothingQueued() const { return mCounts.queued == 0; }
    bool HasUnfinishedEntries() const { return mCounts.queued != mCounts.processed; }
    // Whether the render must be called again for this queue: at the end for every entry, before it for markers.
    bool KeepsRenderBusy(bool endOfInput) const {
        return HasUnfinishedEntries() && (endOfInput || mCounts.queuedDataLess != mCounts.processedDataLess);
    }

    // A reset forgets the flags and the end; a stop forgets the entries and their counts.
    void ForgetFlagsAndEnd() {
        mPendingFlags = 0;
        mEnd = End::NotQueued;
    }
    void Clear() {
        mEntries.clear();
        mCounts = {};
        mEnd = End::NotQueued;
    }

private:
    // Since the last stop: entries appended and entries the worker has finished, all and those without data.
    struct Counts {
        UInt32 queued = 0, processed = 0;
        UInt32 queuedDataLess = 0, processedDataLess = 0;
    };

    bool MustQueue(const OrbSampleBuffer& input, bool timingValid, const LevelCheck& risingLevel) const;
    void Drop(const OrbSampleBuffer& input, const OrbTime& duration);

    std::deque<BufferToCompressInfo> mEntries;
    Counts mCounts;
    UInt32 mLimit = 0;
    UInt32 mPendingFlags = 0;
    // The end of the input is queued once, until an input comes after it.
    enum class End { NotQueued, Queued };
    End mEnd = End::NotQueued;
};

}  // namespace KEL::Unit
