#pragma once

#include "Platform/AVC/TransportPacket.h"
#include "Platform/MediaCore/BlockBuffer.h"

namespace Cairn {

// Gathers the PES packets of one PID. A picture's size is not known until it ends, so packets are laid back to back
// in pooled slabs, and lent as references into them: each byte is copied once, and little memory is wasted.
class PESAssembler {
public:
    enum class Continuity { Next, Duplicate, Gap };

    explicit PESAssembler(std::size_t minimumSlabSize) : mMinimumSlabSize(minimumSlabSize) {}

    UInt16 GetPID() const { return mPID; }
    // Forgets the open packet and the continuity counter.
    void Follow(UInt16 pid);

    // For a packet that has a payload.
    Continuity CheckContinuity(const TransportPacket& packet) {
        const std::optional<UInt8> previous = std::exchange(mCounter, packet.GetContinuityCounter());
        if (!previous || *mCounter == ((*previous + 1) & 0x0F)) return Continuity::Next;
        return ExplainJump(packet, *previous);
    }

    void Open(UInt64 hostTime);
    void Append(ByteSpan payload) {
        if (payload.size() > mMemory.size() - mEnd) MoveToNewSlab(GetSize() + payload.size());
        std::copy(payload.begin(), payload.end(), mMemory.data() + mEnd);
        mEnd += payload.size();
        mLastPayloadSize = payload.size();
    }
    // The packet's bytes stay readable until the next one is opened.
    void Close() { mIsOpen = false; }

    bool IsOpen() const { return mIsOpen; }
    std::size_t GetSize() const { return mEnd - mStart; }
    // With the fixed header. 0 while that is incomplete, and for a packet that runs until the next one starts.
    std::size_t GetDeclaredSize() const {
        if (GetSize() < PESHeader::kFixedSize) return 0;
        const auto length = LoadBigEndian<UInt16>(&mMemory[mStart + PESHeader::kFixedSize - sizeof(UInt16)]);
        return length == 0 ? 0 : PESHeader::kFixedSize + length;
    }
    // Without any stuffing after the declared end.
    ByteSpan GetBytes() const;
    UInt64 GetHostTime() const { return mHostTime; }
    // A range of GetBytes.
    Ref<OrbBlockBuffer> Lend(std::size_t offset, std::size_t length) const;

private:
    Continuity ExplainJump(const TransportPacket& packet, UInt8 previousCounter) const;
    void MoveToNewSlab(std::size_t needed);

    const std::size_t mMinimumSlabSize;
    const Ref<OrbMemoryPool> mPool = OrbMemoryPool::Create();
    Ref<OrbBlockBuffer> mSlab;
    MutableByteSpan mMemory;
    std::size_t mStart = 0;  // of the latest packet in the slab
    std::size_t mEnd = 0;
    std::size_t mLargestPacket = 0;
    std::size_t mLastPayloadSize = 0;

    UInt16 mPID = kNullPID;
    std::optional<UInt8> mCounter;
    bool mIsOpen = false;
    UInt64 mHostTime = 0;
};

}  // namespace Cairn
