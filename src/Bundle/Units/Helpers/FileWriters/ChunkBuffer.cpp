#include "Bundle/Units/Helpers/FileWriters/ChunkBuffer.h"

#include <algorithm>

namespace KEL::Unit::Helpers {
namespace {

UInt32 RoundUp(UInt64 size, UInt32 block) {
    return static_cast<UInt32>((size + block - 1) / block * block);
}

}  // namespace

void ChunkBuffer::SetMaximumChunkSize(UInt32 size) {
    const UInt32 capacity = RoundUp(std::max<UInt32>(size, 1), mBlockSize);
    mBuffer.assign(capacity, std::byte{0});
    mMaximumChunkSize = capacity;
}

void ChunkBuffer::SetBufferSize(UInt32 size) {
    mBuffer.assign(std::max<UInt32>(size, 1), std::byte{0});
}

MutableByteSpan ChunkBuffer::Space(UInt32 size) {
    return MutableByteSpan(mBuffer).subspan(mOpen.bytes, size);
}

void ChunkBuffer::Commit(UInt32 bytes, UInt32 samples, std::size_t firstSample) {
    mOpen.bytes += bytes;
    mOpen.samples += samples;
    if (mOpen.firstSample == SIZE_MAX) mOpen.firstSample = firstSample;
}

ByteSpan ChunkBuffer::Padded() {
    const UInt32 size = std::min(PaddedSize(), GetBufferSize());
    std::fill(mBuffer.begin() + mOpen.bytes, mBuffer.begin() + size, std::byte{0});
    return ByteSpan(mBuffer).first(size);
}

UInt32 ChunkBuffer::PaddedSize() const {
    return RoundUp(mOpen.bytes, mBlockSize);
}

bool ChunkBuffer::RecordWritten(UInt32 size) {
    if (size <= mLargestChunkSize) return false;
    mLargestChunkSize = size;
    return true;
}

}  // namespace KEL::Unit::Helpers
