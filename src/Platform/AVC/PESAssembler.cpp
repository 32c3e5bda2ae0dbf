#include "Platform/AVC/PESAssembler.h"

#include <bit>

namespace Cairn {

void PESAssembler::Follow(UInt16 pid) {
    mPID = pid;
    mCounter.reset();
    Close();
}

PESAssembler::Continuity PESAssembler::ExplainJump(const TransportPacket& packet, UInt8 previousCounter) const {
    if (packet.HasDiscontinuityIndicator() && packet.StartsPayloadUnit()) return Continuity::Next;

    // The counter also repeats when fifteen packets are lost, so a duplicate has to repeat the bytes too.
    const ByteSpan lastPayload = mMemory.first(mEnd).last(mLastPayloadSize);
    const bool repeats = packet.GetContinuityCounter() == previousCounter;
    return repeats && std::ranges::equal(packet.GetPayload(), lastPayload) ? Continuity::Duplicate : Continuity::Gap;
}

void PESAssembler::Open(UInt64 hostTime) {
    // The estimate fades, so that one freak packet does not set the size of the slabs for good.
    constexpr std::size_t kFade = 256;
    mLargestPacket = std::max(mLargestPacket - mLargestPacket / kFade, GetSize());

    mStart = mEnd;
    mLastPayloadSize = 0;
    if (mMemory.size() - mEnd <= mLargestPacket) MoveToNewSlab(mLargestPacket);
    mIsOpen = true;
    mHostTime = hostTime;
}

void PESAssembler::MoveToNewSlab(std::size_t needed) {
    Ref<OrbBlockBuffer> slab = mPool->CreateBlockBuffer(std::max(mMinimumSlabSize, std::bit_ceil(2 * needed)));
    const MutableByteSpan memory = slab->GetDataPointer();
    CopyBytes(mMemory.subspan(mStart, GetSize()), memory);

    mEnd = GetSize();
    mStart = 0;
    mMemory = memory;
    mSlab = std::move(slab);
}

ByteSpan PESAssembler::GetBytes() const {
    const std::size_t declared = GetDeclaredSize();
    return mMemory.subspan(mStart, declared ? std::min(declared, GetSize()) : GetSize());
}

Ref<OrbBlockBuffer> PESAssembler::Lend(std::size_t offset, std::size_t length) const {
    return OrbBlockBuffer::CreateWithBufferReference(*mSlab, mStart + offset, length);
}

}  // namespace Cairn
