#pragma once

// One buffer of the decoder model that decides when PES bytes may be sent: bytes go in as packets carry them, and
// each access unit leaves whole at its decode time, the next one an increment of its own later.
//
//     DecoderBuffer buffer("video");
//     buffer.Reset(bytes);                       // empty, before a stream
//     buffer.AddUnit(size, increment, dts);      // as a PES packet is built
//     if (buffer.HasRoomForPacket()) buffer.Fill(carried);
//     buffer.RemoveUnitsDecodedBefore(now);      // before each packet slot
//
// Times are ticks of whatever clock the owner keeps the unit's decode times in. The fullness may fall below 0 when
// the decode times run ahead of the bytes sent; both faults are traced, neither is mended.

#include <deque>

#include "Bundle/Utility/KEL.h"

namespace KEL {

class DecoderBuffer {
public:
    static constexpr SInt64 kNoRemoval = -1;

    // `name` goes into the traces: "audio" or "video".
    explicit DecoderBuffer(const char* name) : mName(name) {}

    // Empty, holding at most `size` bytes, and no unit to remove.
    void Reset(int size) {
        mSize = size;
        mState = {};
    }

    int GetSize() const { return mSize; }
    int GetFullness() const { return mState.fullness; }
    bool HasRoomForPacket() const { return mSize >= mState.fullness + kPacketBytes; }
    // When the oldest unit leaves; negative (kNoRemoval) while none waits to.
    SInt64 GetNextRemovalTime() const { return mState.nextRemoval; }

    void Fill(int bytes) { mState.fullness += bytes; }
    // A unit of `size` bytes that leaves `increment` after the one before it, or at `decodeTime` when none waits.
    void AddUnit(int size, SInt64 increment, SInt64 decodeTime);
    // Takes out every unit whose removal time lies before `now`.
    void RemoveUnitsDecodedBefore(SInt64 now);

private:
    static constexpr int kPacketBytes = 188;
    struct Unit {
        int size = 0;
        SInt64 increment = 0;  // from its removal to the next unit's
    };
    struct State {
        int fullness = 0;  // bytes
        std::deque<Unit> units;
        SInt64 nextRemoval = kNoRemoval;
    };

    const char* mName;
    int mSize = 0;
    State mState;
};

}  // namespace KEL
