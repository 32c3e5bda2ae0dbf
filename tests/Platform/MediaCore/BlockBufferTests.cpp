/*
 * Checks that block buffers join lent memory without copying it and give it back exactly when the
 * last user lets go. Each Lender owns random bytes and supplies a free callback that counts
 * returns, which makes lifetimes visible from outside. Chains, references and references to
 * references are built over such memory, then read back and released step by step, also across
 * threads. The last test does the same for memory lent by a pool, where reuse shows as an equal
 * address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/MediaCore/BlockBuffer.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace Cairn::Testing {
namespace {

// Lent memory that knows when, and on which thread, it was given back.
struct Lender {
    Bytes memory;
    std::atomic<int> returns = 0;
    std::thread::id returnedOn;

    explicit Lender(std::size_t size, UInt32 seed) : memory(RandomBytes(size, seed)) {}
    OrbBlockBuffer::FreeProc Proc() {
        // Captures `this`, so a Lender has to outlive the buffers over its memory. The tests
        // declare it first, so it is destroyed last.
        return [this] {
            // Stored before the count goes up, so whoever sees the new count also sees the thread
            // that belongs to it.
            returnedOn = std::this_thread::get_id();
            ++returns;
        };
    }
};

Bytes Contents(const OrbBlockBuffer& buffer) {
    Bytes bytes(buffer.GetDataLength());
    buffer.CopyDataBytes(0, bytes);
    return bytes;
}

Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

TEST(OrbBlockBuffer, AChainReadsAsOneRangeAndGathersOnlyWhatCrossesARun) {
    Lender a(100, 1), b(50, 2), c(30, 3);
    const Ref<OrbBlockBuffer> chain = OrbBlockBuffer::CreateWithMemoryBlock(a.memory, a.Proc());
    chain->AppendMemoryBlock(b.memory, b.Proc());
    chain->AppendMemoryBlock(c.memory, c.Proc());
    Bytes whole = a.memory;
    Append(whole, b.memory);
    Append(whole, c.memory);

    EXPECT_EQ(chain->GetDataLength(), 180u);
    EXPECT_EQ(Contents(*chain), whole);
    EXPECT_FALSE(chain->IsContiguous());

    // The runs cover 0-99, 100-149 and 150-179. 99+2 crosses the first border and 120+60 the
    // second; 180+0 is an empty range at the very end, which is allowed and needs no gathering.
    const struct {
        std::size_t offset, length;
        bool contiguous;
    } ranges[] = {{0, 100, true}, {10, 90, true}, {99, 2, false}, {100, 50, true}, {120, 60, false}, {180, 0, true}};
    for (const auto& r : ranges) {
        EXPECT_EQ(chain->IsRangeContiguous(r.offset, r.length), r.contiguous) << r.offset << "+" << r.length;
        std::vector<std::byte> scratch;
        // The span points either into a run or into `scratch`, so `scratch` has to live as long as
        // the span is read.
        const ByteSpan bytes = chain->AccessDataBytes(r.offset, r.length, scratch);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Slice(whole, r.offset, r.length));
        EXPECT_EQ(scratch.empty(), r.contiguous) << "gathered only when it has to be";
    }
    EXPECT_EQ(chain->GetDataPointer(120).size(), 30u);  // to the end of its run
    // 170 + 11 = 181, one past the end. In the next check the offset alone is past it, which fails
    // even for zero bytes.
    EXPECT_STATUS(kErr_Param, chain->IsRangeContiguous(170, 11));
    EXPECT_STATUS(kErr_Param, OrbBlockBuffer::CreateWithBufferReference(*chain, 181, 0));

    const Ref<OrbBlockBuffer> copy = chain->CreateContiguousCopy();
    EXPECT_TRUE(copy->IsContiguous());
    EXPECT_EQ(Contents(*copy), whole);
}

TEST(OrbBlockBuffer, AReferenceFlattensToTheLeafBlocksAndKeepsOnlyTheRunsThatItTouches) {
    Lender a(100, 1), b(50, 2), c(30, 3);
    Ref<OrbBlockBuffer> chain = OrbBlockBuffer::CreateWithMemoryBlock(a.memory, a.Proc());
    chain->AppendMemoryBlock(b.memory, b.Proc());
    chain->AppendMemoryBlock(c.memory, c.Proc());

    // A reference to a reference is still a list of the lent blocks, never a chain of chains.
    Ref<OrbBlockBuffer> middle = OrbBlockBuffer::CreateWithBufferReference(*chain, 90, 70);
    Ref<OrbBlockBuffer> inner = OrbBlockBuffer::CreateEmpty();
    // Byte 15 of the middle is byte 105 of the chain, so byte 5 of b; the 20 bytes end inside b,
    // and neither a nor c is touched.
    inner->AppendBufferReference(*middle, 15, 20);
    ASSERT_EQ(inner->GetRuns().size(), 1u);
    EXPECT_EQ(inner->GetRuns()[0].bytes.data(), b.memory.data() + 5);
    EXPECT_EQ(Contents(*inner), Slice(b.memory, 5, 20));

    // The middle holds the lent blocks themselves and not the chain, so dropping the chain returns
    // nothing yet.
    chain = nullptr;
    EXPECT_EQ(c.returns, 0) << "the middle still uses c";
    // Now a and c have no user left, while b is still held by the inner reference.
    middle = nullptr;
    EXPECT_EQ(a.returns, 1);
    EXPECT_EQ(c.returns, 1);
    EXPECT_EQ(b.returns, 0);
    inner = nullptr;
    EXPECT_EQ(b.returns, 1);
}

TEST(OrbBlockBuffer, AppendingOneBlockTwiceSharesItAndMergesNeighbours) {
    Lender a(64, 4);
    const Ref<OrbBlockBuffer> source = OrbBlockBuffer::CreateWithMemoryBlock(a.memory, a.Proc());
    Ref<OrbBlockBuffer> joined = OrbBlockBuffer::CreateWithBufferReference(*source, 0, 10);
    // Bytes 0-9 and 10-29 touch in memory and become one run. Bytes 0-3 do not follow byte 29, so
    // the next append cannot merge, although it uses the same block.
    joined->AppendBufferReference(*source, 10, 20);  // right after: one run
    joined->AppendBufferReference(*source, 0, 4);    // the same memory again: a new run
    EXPECT_EQ(joined->GetRuns().size(), 2u);
    Bytes expected = Slice(a.memory, 0, 30);
    Append(expected, Slice(a.memory, 0, 4));
    EXPECT_EQ(Contents(*joined), expected);
}

TEST(OrbBlockBuffer, TheFreeCallbackRunsOnceOnTheThreadThatLetsGoLast) {
    for (int round = 0; round < 20; ++round) {
        Lender a(16, 5);
        Ref<OrbBlockBuffer> buffer = OrbBlockBuffer::CreateWithMemoryBlock(a.memory, a.Proc());
        Ref<OrbBlockBuffer> shared = OrbBlockBuffer::CreateWithBufferReference(*buffer, 0, 16);
        // Holds the other thread until both are ready, so that the two releases can overlap and
        // either may be the last.
        std::atomic<bool> go = false;
        std::thread other([&] {
            while (!go) std::this_thread::yield();
            shared = nullptr;
        });
        // Taken before join, after which get_id no longer names the thread.
        const std::thread::id otherID = other.get_id();
        go = true;
        buffer = nullptr;
        other.join();
        EXPECT_EQ(a.returns, 1);
        // Whichever let go last ran it; the one that holds nothing now is either.
        EXPECT_TRUE(a.returnedOn == otherID || a.returnedOn == std::this_thread::get_id());
    }

    Lender held(8, 6);
    Ref<OrbBlockBuffer> buffer = OrbBlockBuffer::CreateWithMemoryBlock(held.memory, held.Proc());
    // Drops a copy on another thread while `buffer` still holds the block, so the callback must
    // not run yet.
    std::thread([copy = buffer]() mutable { copy = nullptr; }).join();
    EXPECT_EQ(held.returns, 0);
    std::thread releaser([&] { buffer = nullptr; });
    const std::thread::id releaserID = releaser.get_id();
    releaser.join();
    EXPECT_EQ(held.returns, 1);
    EXPECT_EQ(held.returnedOn, releaserID);
}

TEST(OrbMemoryPool, LendsMemoryAgainOnceItComesBackAndOutlivesNothing) {
    Ref<OrbMemoryPool> pool = OrbMemoryPool::Create();
    Ref<OrbBlockBuffer> first = pool->CreateBlockBuffer(1000);
    // Kept as a bare address for comparison; it is not read through once `first` is gone.
    const std::byte* memory = first->GetDataPointer().data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u);
    EXPECT_EQ(first->GetDataLength(), 1000u);

    const Ref<OrbBlockBuffer> second = pool->CreateBlockBuffer(1000);
    EXPECT_NE(second->GetDataPointer().data(), memory);
    first = nullptr;
    // The temporary buffer gives the memory back at the end of this statement.
    EXPECT_EQ(pool->CreateBlockBuffer(1000)->GetDataPointer().data(), memory);

    // A buffer may outlive its pool.
    Ref<OrbBlockBuffer> late = pool->CreateBlockBuffer(10);
    pool = nullptr;
    // Writes the last of the 10 bytes after the pool reference is gone, so the memory has to stay
    // valid until `late` lets go.
    late->GetDataPointer()[9] = std::byte{1};
    late = nullptr;
    EXPECT_EQ(OrbMemoryPool::Create()->CreateBlockBuffer(0)->GetDataLength(), 0u);
}

}  // namespace
}  // namespace Cairn::Testing
