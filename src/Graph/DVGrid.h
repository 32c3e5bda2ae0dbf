#pragma once

// Follows the block grid of raw DV read from a file, and finds it again where bytes were lost or inserted off it, as
// in a damaged tape dump: the stream goes on at the next frame that begins, at whatever byte.
//
//     DVGrid grid;
//     const DVGrid::Step step = grid.Follow(bytes, atEnd);
//     hand on bytes.first(step.hand), pass over the next step.skip, and give the rest again with what follows
//
// Two blocks a sequence (12,000 bytes) are checked: its header and its last block. Damage on the grid, blocks missing
// or unreadable, is left to the framer, which reports it: only a frame found off the grid moves it. Bytes are handed on
// once their sequences have passed, so a frame that the break cuts never reaches the framer whole.

#include <optional>
#include <vector>

#include "Platform/Core/Types.h"

namespace Cairn {

// Bytes passed over where the grid broke off.
struct DVGridBreak {
    UInt64 at = 0;         // in the file: where the bytes that no frame leaves with begin
    UInt64 bytes = 0;      // from there up to the frame where the stream goes on
    UInt32 framesCut = 0;  // of which some bytes lie among them, at least: more may lie wholly in the gap
};

class DVGrid {
public:
    struct Step {
        std::size_t hand = 0;  // whole blocks on the grid, from the start of the bytes given
        std::size_t skip = 0;  // then passed over: the grid goes on after them
    };

    // `bytes` follow the last step's hand and skip, in the file; `atEnd` when the file ends with them. At the end
    // what is neither handed nor skipped is less than a block, unless bytes were skipped.
    Step Follow(ByteSpan bytes, bool atEnd);

    const std::vector<DVGridBreak>& GetBreaks() const { return mBreaks; }
    // A position in the file on the grid that the last bytes were handed on.
    UInt64 GetAnchor() const { return mAnchor; }

private:
    enum class State { Searching, Following };
    struct Loss {
        UInt64 from = 0;
        bool cutsFrame = false;
        UInt64 extent = 0;  // bytes of that frame that passed
    };

    void Walk(ByteSpan bytes, UInt64 end);
    void Lose(UInt64 verified, UInt64 searchFrom);
    void Resume(ByteSpan bytes, UInt64 frame);
    void NoteFrameStart(ByteSpan bytes, UInt64 at);
    void RecordBreak(ByteSpan bytes, UInt64 frame);
    Step Hand(UInt64 to, UInt64 skip);
    UInt64 WholeBlocksTo(UInt64 end) const;

    State mState = State::Searching;
    UInt64 mPosition = 0;  // in the file, of the first byte that the next call is given
    UInt64 mAnchor = 0;
    UInt64 mVerified = 0;  // what lies before it may be handed on
    UInt64 mHeader = 0;    // of the sequence being checked
    UInt64 mSearchFrom = 0;
    std::optional<UInt64> mFrameStart;
    std::size_t mFrameSize = 0;
    Loss mLoss;
    std::vector<DVGridBreak> mBreaks;
};

}  // namespace Cairn
