#pragma once

#include <cstdint>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/Bytes.h"

namespace KEL::Unit::Helpers {

// The chunk of one track that is being assembled: its bytes wait in a buffer of whole blocks and go to the file padded
// with zeros to a whole block. Used on the writing thread only.
//
//     chunk.SetMaximumChunkSize(size);                       before the first bytes
//     copy into chunk.Space(n); chunk.Commit(n, samples, index);   for each sample or run of samples
//     write chunk.Padded(); chunk.RecordWritten(size); chunk.Clear();
class ChunkBuffer {
public:
    // `maximumChunkSize` is the size a later buffer may not exceed (0: none), until a buffer is set.
    explicit ChunkBuffer(UInt32 blockSize, UInt32 maximumChunkSize = 0)
        : mBlockSize(blockSize), mMaximumChunkSize(maximumChunkSize) {}

    // Replaces the buffer, which must hold no unwritten bytes, by one of whole blocks that holds `size` bytes.
    void SetMaximumChunkSize(UInt32 size);
    // Replaces the buffer, which must hold no unwritten bytes, by one of exactly `size` bytes, and keeps the maximum:
    // a chunk then ends padded to a whole block, or at the end of the buffer when that comes first.
    void SetBufferSize(UInt32 size);
    bool HasBuffer() const { return !mBuffer.empty(); }
    UInt32 GetBufferSize() const { return static_cast<UInt32>(mBuffer.size()); }
    UInt32 GetFreeBytes() const { return GetBufferSize() - mOpen.bytes; }
    UInt32 BlockSize() const { return mBlockSize; }
    UInt32 MaximumChunkSize() const { return mMaximumChunkSize; }  // 0: not decided yet
    UInt32 BytesInBuffer() const { return mOpen.bytes; }
    UInt32 SamplesInBuffer() const { return mOpen.samples; }
    // The track's index of the chunk's first sample; SIZE_MAX while the chunk has none.
    std::size_t FirstUnflushedSample() const { return mOpen.firstSample; }
    UInt32 LargestChunkSize() const { return mLargestChunkSize; }  // of the chunks written

    // Where the next `size` bytes go, which must fit.
    MutableByteSpan Space(UInt32 size);
    // Counts `bytes` more bytes in the chunk and `samples` more samples, the first of them the track's `firstSample`.
    void Commit(UInt32 bytes, UInt32 samples, std::size_t firstSample);
    // The chunk as it goes to the file: its bytes and zeros to the end of their last block.
    ByteSpan Padded();
    // What the chunk in hand takes in the file, bytes.
    UInt32 PaddedSize() const;
    // Counts a chunk of `size` bytes written; whether it is the largest so far.
    bool RecordWritten(UInt32 size);
    // Empties the chunk, written or not; the buffer stays.
    void Clear() { mOpen = {}; }

private:
    struct OpenChunk {
        UInt32 bytes = 0;
        UInt32 samples = 0;
        std::size_t firstSample = SIZE_MAX;
    };

    std::vector<std::byte> mBuffer;
    UInt32 mBlockSize;
    UInt32 mMaximumChunkSize = 0;
    OpenChunk mOpen;
    UInt32 mLargestChunkSize = 0;
};

}  // namespace KEL::Unit::Helpers
