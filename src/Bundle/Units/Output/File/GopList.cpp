/*
 * Sorts the video buffers of each group by presentation time and releases them for processing as
 * far as no gap is left. The caller adds a buffer to the last group, then buildVideoIndexList
 * enters it in the sorted list and marks which neighbours touch. buildVideoIndexProcessingList
 * moves the marked entries on, and noteCurrentGOPAsComplete marks the rest when no more are to
 * come.
 */
#include "Bundle/Units/Output/File/GopList.h"

#include <algorithm>

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_BFrame.Debug"};

// Two times meet when they lie within a hundredth of a second of the tolerance's timescale.
bool Meet(SInt64 a, SInt64 b, const OrbTime& tolerance) {
    // The values are compared as they stand, so both must share one timescale. At 30000 they may
    // differ by 300; below 100 only equal values meet.
    const SInt64 allowed = tolerance.timescale / 100;
    return std::abs(a - b) <= allowed;
}

}  // namespace

void GopList::GOP::SetWrittenToFile(bool written) {
    for (TimeStampedBuffer& record : mBuffers) record.mWrittenToFile = written;
    for (PTSIndexPair& entry : mPTSIndeces) entry.mTimeCodeWritten = written;
}

GopList::GOP& GopList::BeginGOP(UInt32 discontinuityFlags, SInt64 frameDuration) {
    GOP& gop = mGOPs.emplace_back(discontinuityFlags, frameDuration);
    ++mNumberOfUnprocessedGOPs;
    return gop;
}

void GopList::Clear() {
    mGOPs.clear();
    mNumberOfUnprocessedGOPs = 0;
}

GopList::Indexed GopList::buildVideoIndexList() {
    GOP& gop = mGOPs.back();
    const auto index = static_cast<UInt32>(gop.mBuffers.size() - 1);
    const OrbSampleTimingInfo& timing = gop.mBuffers.back().mTimingInfo;
    const OrbTime pts = timing.presentationTimeStamp;
    const OrbTime end = pts + timing.duration;
    std::vector<PTSIndexPair>& entries = gop.mPTSIndeces;

    // The first entry of a group sets mLastVideoPTS afresh, so a value left from an earlier group
    // does no harm.
    if (entries.empty() || mLastVideoPTS < pts.value) {
        const bool contiguous = !entries.empty() && Meet(pts.value, gop.mEndPTS.value, end);
        if (contiguous) entries.back().mContiguousWithNext = true;
        entries.push_back({.mPTS = pts.value, .mIndex = index, .mEndTime = end});
        mLastVideoPTS = pts.value;
        gop.mEndPTS = end;
        return contiguous ? Indexed::Contiguous : Indexed::Apart;
    }
    // This finds an entry, since the last one holds mLastVideoPTS, which is not below pts here.
    // With 0 and 3003 listed at timescale 30000 and frames 1001 long, 1001 touches only the entry
    // before it; 2002 then touches both sides.
    const auto at = std::ranges::find_if(entries, [&](const PTSIndexPair& e) { return e.mPTS >= pts.value; });
    if (at->mPTS == pts.value) {
        KEL_LOG(sLog, 1, "ACK!!! Duplicate PTS values in same GOP!  Can't insert!");
        return Indexed::Duplicate;
    }
    bool contiguous = false;
    if (at != entries.begin() && Meet(pts.value, std::prev(at)->mEndTime.value, pts)) {
        std::prev(at)->mContiguousWithNext = true;
        contiguous = true;
    }
    const bool withNext = Meet(at->mPTS, end.value, end);
    contiguous |= withNext;
    entries.insert(at, {.mPTS = pts.value, .mIndex = index, .mContiguousWithNext = withNext, .mEndTime = end});
    if (end > gop.mEndPTS) gop.mEndPTS = end;
    return contiguous ? Indexed::Contiguous : Indexed::Apart;
}

void GopList::buildVideoIndexProcessingList(GOP& gop, Reach reach, OrbTime soundReach) {
    if (gop.mProcessingList.empty()) gop.mProcessedEndPTS = gop.mEndPTS;
    for (PTSIndexPair& entry : gop.mPTSIndeces) {
        if (entry.mInProcessingList) continue;
        // The processing list only grows at its end, so nothing beyond a gap may enter before the
        // gap is filled. The last entry has no successor and waits for noteCurrentGOPAsComplete.
        if (!entry.mContiguousWithNext) break;
        if (reach == Reach::Sound && soundReach < entry.mEndTime) break;
        gop.mProcessingList.push_back({entry.mPTS, entry.mIndex});
        entry.mInProcessingList = true;
        gop.mProcessedEndPTS = entry.mEndTime;
    }
}

void GopList::BuildUnprocessedProcessingLists(Reach reach, OrbTime soundReach) {
    // With five groups and two unprocessed, the loop starts at index 3. The limit keeps the
    // unsigned subtraction from wrapping when the count exceeds the groups held.
    const std::size_t first = mGOPs.size() - std::min<std::size_t>(mGOPs.size(), mNumberOfUnprocessedGOPs);
    for (std::size_t i = first; i < mGOPs.size(); ++i) buildVideoIndexProcessingList(mGOPs[i], reach, soundReach);
}

void GopList::noteCurrentGOPAsComplete(std::optional<Reach> build, OrbTime soundReach) {
    if (mGOPs.empty()) return;
    GOP& gop = mGOPs.back();
    bool changed = false;
    for (PTSIndexPair& entry : gop.mPTSIndeces) {
        // A repeated call finds every entry marked already and builds nothing.
        changed |= !entry.mContiguousWithNext;
        entry.mContiguousWithNext = true;
    }
    if (build && changed) buildVideoIndexProcessingList(gop, *build, soundReach);
    gop.mIsDone = true;
}

}  // namespace KEL::Unit
