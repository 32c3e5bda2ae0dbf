/*
 * Keeps a queue of access units and one running removal time, from which each further removal time
 * is derived by adding an increment or a spacing.
 */
#include "Bundle/Mpeg2Mux/DecoderBuffer.h"

#include "Bundle/Mpeg2Mux/MuxerUtility.h"

namespace KEL {

template <typename Ticks>
void DecoderBuffer<Ticks>::AddUnit(int size, Ticks increment, Ticks decodeTime) {
    // The decode time counts just for an empty queue; otherwise the running time stands.
    if (mState.units.empty()) mState.nextRemoval = decodeTime;
    mState.units.push_back({.size = size, .increment = increment});
}

template <typename Ticks>
void DecoderBuffer<Ticks>::Remove(Ticks now, std::optional<Ticks> spacing) {
    // A unit due exactly at `now` stays; the negative kNoRemoval ends the loop once the queue is
    // empty.
    while (mState.nextRemoval >= 0 && now > mState.nextRemoval) {
        const Unit unit = mState.units.front();
        mState.units.pop_front();
        if (mState.fullness < unit.size) {
            MuxerUtility::debugImplementation(1, "Muxer Warning: %s buffer underflow %d.\n", mName,
                                              mState.fullness - unit.size);
        }
        if (mState.fullness > mSize) {
            MuxerUtility::debugImplementation(1, "Muxer Warning: %s buffer overflow %d.\n", mName,
                                              mState.fullness - mSize);
        }
        mState.fullness -= unit.size;
        mState.nextRemoval = mState.units.empty() ? kNoRemoval : mState.nextRemoval + spacing.value_or(unit.increment);
    }
}

// The member bodies are visible in this file alone, so each clock used needs an instantiation
// here.
template class DecoderBuffer<Ticks1323MHz>;
template class DecoderBuffer<Ticks54MHz>;

}  // namespace KEL
