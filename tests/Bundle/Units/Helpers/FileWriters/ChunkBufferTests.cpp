/*
 * Follows a chunk buffer through its cycle: set a size, fill the free space, commit the bytes with
 * their samples, take the padded bytes, then clear for the next chunk. The tests fix how sizes are
 * rounded to blocks, what padding contains, and which counters survive a clear.
 */
#include "Bundle/Units/Helpers/FileWriters/ChunkBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::ChunkBuffer;

TEST(ChunkBuffer, TheBufferHoldsWholeBlocks) {
    const struct {
        // Sizes round up to whole blocks, and even 0 gives one block: 4097 needs two of 4096, and
        // 1000 needs two of 512.
        UInt32 blockSize, size, capacity;
    } cases[] = {{4096, 0, 4096}, {4096, 1, 4096}, {4096, 4096, 4096}, {4096, 4097, 8192}, {512, 1000, 1024}};
    for (const auto& c : cases) {
        ChunkBuffer chunk(c.blockSize);
        EXPECT_FALSE(chunk.HasBuffer());
        chunk.SetMaximumChunkSize(c.size);
        EXPECT_EQ(chunk.GetBufferSize(), c.capacity) << c.size;
        EXPECT_EQ(chunk.MaximumChunkSize(), c.capacity) << c.size;
        EXPECT_EQ(chunk.GetFreeBytes(), c.capacity) << c.size;
    }
}

// A maximum given before any buffer is kept for the size chosen later; a buffer of that size that is not whole blocks
// ends its chunk at its end.
TEST(ChunkBuffer, ABufferBelowTheMaximumKeepsItAndEndsTheChunkAtItsEnd) {
    ChunkBuffer chunk(4096, 10000);
    EXPECT_FALSE(chunk.HasBuffer());
    EXPECT_EQ(chunk.MaximumChunkSize(), 10000u);
    chunk.SetBufferSize(10000);
    EXPECT_EQ(chunk.MaximumChunkSize(), 10000u);
    EXPECT_EQ(chunk.GetFreeBytes(), 10000u);
    // Whole blocks would take 9000 bytes to 12288, past the end of the buffer, so the padding
    // stops at 10000. The later chunk of 100 bytes pads to 4096 as usual.
    chunk.Commit(9000, 1, 0);
    EXPECT_EQ(chunk.Padded().size(), 10000u);
    chunk.Clear();
    chunk.Commit(100, 1, 1);
    EXPECT_EQ(chunk.Padded().size(), 4096u);
}

// What a longer chunk left in the buffer must not reach the file after a shorter one.
TEST(ChunkBuffer, AChunkGoesOutPaddedWithZerosToTheEndOfItsLastBlock) {
    ChunkBuffer chunk(4096);
    chunk.SetMaximumChunkSize(8192);
    // 4106 is one block and 10 bytes, so the chunk spills into a second block and leaves 0xFF all
    // through the first.
    std::ranges::fill(chunk.Space(4106), std::byte{0xFF});
    chunk.Commit(4106, 1, 0);
    EXPECT_EQ(chunk.PaddedSize(), 8192u);
    EXPECT_EQ(chunk.Padded().size(), 8192u);
    chunk.Clear();

    std::ranges::fill(chunk.Space(10), std::byte{0x11});
    chunk.Commit(10, 1, 1);
    const ByteSpan padded = chunk.Padded();
    ASSERT_EQ(padded.size(), 4096u);
    EXPECT_TRUE(std::ranges::all_of(padded.first(10), [](std::byte b) { return b == std::byte{0x11}; }));
    // Bytes 10 to 4095 still held 0xFF from the chunk before; they must be zeroed when this one is
    // padded.
    EXPECT_TRUE(std::ranges::all_of(padded.subspan(10), [](std::byte b) { return b == std::byte{0}; }));
}

TEST(ChunkBuffer, CountsItsSamplesFromTheFirstAndKeepsTheLargestChunkWritten) {
    ChunkBuffer chunk(4096);
    chunk.SetMaximumChunkSize(8192);
    EXPECT_EQ(chunk.FirstUnflushedSample(), SIZE_MAX);
    // The arguments are bytes, samples and the number of the first sample. The second commit adds
    // to both counts but leaves 7 as the first unflushed sample.
    chunk.Commit(100, 2, 7);
    chunk.Commit(50, 1, 9);
    EXPECT_EQ(chunk.BytesInBuffer(), 150u);
    EXPECT_EQ(chunk.SamplesInBuffer(), 3u);
    EXPECT_EQ(chunk.FirstUnflushedSample(), 7u);
    EXPECT_EQ(chunk.GetFreeBytes(), 8192u - 150u);
    EXPECT_EQ(chunk.Space(8).data(), chunk.Padded().data() + 150);  // the next bytes follow the counted ones

    EXPECT_TRUE(chunk.RecordWritten(8192));
    EXPECT_FALSE(chunk.RecordWritten(4096));
    // Only a size above the largest so far returns true; an equal one does not.
    EXPECT_FALSE(chunk.RecordWritten(8192));
    EXPECT_EQ(chunk.LargestChunkSize(), 8192u);

    // Clearing resets what belongs to the chunk, with SIZE_MAX again meaning no sample, but keeps
    // the buffer and the largest size written.
    chunk.Clear();
    EXPECT_EQ(chunk.BytesInBuffer(), 0u);
    EXPECT_EQ(chunk.SamplesInBuffer(), 0u);
    EXPECT_EQ(chunk.FirstUnflushedSample(), SIZE_MAX);
    EXPECT_TRUE(chunk.HasBuffer());
    EXPECT_EQ(chunk.LargestChunkSize(), 8192u);
}

}  // namespace
}  // namespace Cairn::Testing
