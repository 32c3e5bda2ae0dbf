#include "Graph/DVGrid.h"

#include <algorithm>

#include "Platform/AVC/DVFramer.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn {
namespace {

// Bytes held back while the next frame is looked for, at most: two of the largest frames. Past that the framer takes
// them, as bytes on the old grid.
constexpr UInt64 kMostHeldBack = UInt64{2} * 576000;

}  // namespace

DVGrid::Step DVGrid::Follow(ByteSpan bytes, bool atEnd) {
    const UInt64 end = mPosition + bytes.size();
    for (;;) {
        if (mState == State::Following) {
            Walk(bytes, end);
            if (mState == State::Following) return Hand(atEnd ? WholeBlocksTo(end) : mVerified, 0);
        }

        const UInt64 from = std::max(mSearchFrom, mPosition);
        if (const auto found = FindDVFrameStart(bytes.subspan(from - mPosition))) {
            const UInt64 frame = from + *found;
            if ((frame - mAnchor) % DIF::kBlockSize == 0) {
                // Damage on the grid: the framer sees every block of it.
                Resume(bytes, frame);
                continue;
            }
            RecordBreak(bytes, frame);
            const Step step = Hand(mVerified, frame - mVerified);
            mAnchor = frame;
            Resume(bytes, frame);
            return step;
        }
        // Nothing more begins: the framer has the rest.
        if (atEnd) return Hand(WholeBlocksTo(end), 0);

        // A frame's first blocks may still begin in the last bytes and end in what comes next.
        mSearchFrom = std::max(from, end - std::min<UInt64>(end, kDVFrameStartSize - 1));
        if (end - mVerified > kMostHeldBack) mVerified = WholeBlocksTo(mSearchFrom);
        return Hand(mVerified, 0);
    }
}

// A sequence passes when it ends with its last video block; the next one must then begin with its header.
void DVGrid::Walk(ByteSpan bytes, UInt64 end) {
    const auto block = [&](UInt64 at) { return bytes.subspan(at - mPosition); };
    for (;;) {
        const UInt64 next = mHeader + DIF::kSequenceSize;
        if (mVerified < next) {
            if (next > end) return;
            if (!EndsDVSequence(block(next - DIF::kBlockSize))) return Lose(mHeader, mHeader + 1);
            mVerified = next;
        }
        if (next + DIF::kBlockSize > end) return;
        if (!IsDVSequenceHeader(block(next))) return Lose(next, next);
        mHeader = next;
        NoteFrameStart(bytes, next);
    }
}

void DVGrid::Lose(UInt64 verified, UInt64 searchFrom) {
    mState = State::Searching;
    mVerified = verified;
    mSearchFrom = searchFrom;
    const bool cutsFrame = mFrameStart && verified < *mFrameStart + mFrameSize;
    mLoss = cutsFrame ? Loss{*mFrameStart, true, verified - *mFrameStart} : Loss{verified, false, 0};
}

void DVGrid::Resume(ByteSpan bytes, UInt64 frame) {
    mState = State::Following;
    mVerified = mHeader = frame;
    mFrameStart.reset();
    NoteFrameStart(bytes, frame);
}

// A 720p frame may begin its second picture as a frame begins: a start counts only after the last frame's end.
void DVGrid::NoteFrameStart(ByteSpan bytes, UInt64 at) {
    const ByteSpan frame = bytes.subspan(at - mPosition);
    if (!StartsDVFrame(frame) || (mFrameStart && at < *mFrameStart + mFrameSize)) return;
    mFrameStart = at;
    if (const auto layout = IdentifyDVFrame(frame)) mFrameSize = layout->size;
    if (mFrameSize == 0) mFrameSize = DIF::SegmentSize(true);
}

// The bytes after the loss hold a part of the frame it cut when one of that frame's headers lies among them. It is
// another frame than the one whose beginning passed when it holds the same part of it again.
void DVGrid::RecordBreak(ByteSpan bytes, UInt64 frame) {
    const UInt64 lowest = std::max(mVerified, mPosition);
    const auto layout = IdentifyDVFrame(bytes.subspan(frame - mPosition));
    const std::size_t frameSize = layout ? layout->size : mFrameSize;
    std::optional<UInt64> earliestHeader;
    for (UInt64 at = frame; at >= lowest + DIF::kSequenceSize && frame - at < frameSize;) {
        at -= DIF::kSequenceSize;
        if (IsDVSequenceHeader(bytes.subspan(at - mPosition))) earliestHeader = at;
    }
    UInt32 framesCut = mLoss.cutsFrame ? 1 : 0;
    if (earliestHeader) {
        const UInt64 partFrom = frameSize - (frame - *earliestHeader);
        if (!mLoss.cutsFrame || partFrom < mLoss.extent) ++framesCut;
    }
    mBreaks.push_back({.at = mLoss.from, .bytes = frame - mLoss.from, .framesCut = framesCut});
}

DVGrid::Step DVGrid::Hand(UInt64 to, UInt64 skip) {
    const Step step{static_cast<std::size_t>(to - mPosition), static_cast<std::size_t>(skip)};
    mPosition = to + skip;
    return step;
}

UInt64 DVGrid::WholeBlocksTo(UInt64 end) const {
    return end - (end - mAnchor) % DIF::kBlockSize;
}

}  // namespace Cairn
