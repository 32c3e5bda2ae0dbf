#pragma once

// One buffer of the decoder model that decides when PES bytes may be sent: bytes go in as packets carry them, and
// each access unit leaves whole at its decode time, the next one an increment of its own later (pictures) or one
// spacing later, the spacing in force when it leaves (audio frames).
//
//     DecoderBuffer<Ticks54MHz> buffer("video");
//     buffer.Reset(bytes);                       // empty, before a stream
//     buffer.AddUnit(size, increment, dts);      // as a PES packet is built
//     if (buffer.HasRoomForPacket()) buffer.Fill(carried);
//     buffer.RemoveUnitsDecodedBefore(now);      // before each packet slot
//
//     audio.AddUnit(size, dts);                  // evenly spaced units
//     audio.RemoveUnitsDecodedBefore(now, frameDuration);
//
// Times are ticks of the clock the owner keeps the units' decode times in. The fullness may fall below 0 when
// the decode times run ahead of the bytes sent; both faults are traced, neither is mended.

#include <deque>
#include <optional>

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
    // A unit that leaves one spacing after the one before it, or at `decodeTime` when none waits.
    void AddUnit(int size, Ticks decodeTime) { AddUnit(size, 0, decodeTime); }
    // Takes out every unit whose removal time lies before `now`, each next one its own increment later.
    void RemoveUnitsDecodedBefore(Ticks now) { Remove(now, std::nullopt); }
    // The same for evenly spaced units: each next one leaves `spacing` later, as the spacing stands now.
    void RemoveUnitsDecodedBefore(Ticks now, Ticks spacing) { Remove(now, spacing); }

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

    void Remove(Ticks now, std::optional<Ticks> spacing);

    const char* mName;
    int mSize = 0;
    State mState;
};

// The audio main buffer counts in ticks of 1323 MHz, the video elementary buffer in ticks of 54 MHz.
extern template class DecoderBuffer<Ticks1323MHz>;
extern template class DecoderBuffer<Ticks54MHz>;

}  // namespace KEL
