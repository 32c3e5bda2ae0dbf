#pragma once

// One buffer of the decoder model that decides when PES bytes may be sent: bytes go in as packets carry them, and
// each access unit leaves whole at its decode time, the next one an increment of its own later.
//
//     DecoderBuffer<Ticks54MHz> buffer("video");
//     buffer.Reset(bytes);                       // empty, before a stream
//     buffer.AddUnit(size, increment, dts);      // as a PES packet is built
//     if (buffer.HasRoomForPacket()) buffer.Fill(carried);
//     buffer.RemoveUnitsDecodedBefore(now);      // before each packet slot
//
// Times are ticks of the clock the owner keeps the units' decode times in. The fullness may fall below 0 when
// the decode times run ahead of the bytes sent; both faults are traced, neither is mended.

#include <deque>

#include "Bundle/Mpeg2Mux/ClockTicks.h"

namespace KEL {

template <typename Ticks>
class DecoderBuffer {
public:
    static constexpr Ticks kNoRemoval = -1;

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
    Ticks GetNextRemovalTime() const { return mState.nextRemoval; }

    void Fill(int bytes) { mState.fullness += bytes; }
    // A unit of `size` bytes that leaves `increment` after the one before it, or at `decodeTime` when none waits.
    void AddUnit(int size, Ticks increment, Ticks decodeTime);
    // Takes out every unit whose removal time lies before `now`.
    void RemoveUnitsDecodedBefore(Ticks now);

private:
    static constexpr int kPacketBytes = 188;
    struct Unit {
        int size = 0;
        Ticks increment = 0;  // from its removal to the next unit's
    };
    struct State {
        int fullness = 0;  // bytes
        std::deque<Unit> units;
        Ticks nextRemoval = kNoRemoval;
    };

    const char* mName;
    int mSize = 0;
    State mState;
};

// The audio main buffer counts in ticks of 1323 MHz, the video elementary buffer in ticks of 54 MHz.
extern template class DecoderBuffer<SInt64>;
extern template class DecoderBuffer<ClockTicks<54'000'000>>;

}  // namespace KEL
