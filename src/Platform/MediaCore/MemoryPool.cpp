#include <algorithm>
#include <bit>
#include <memory>
#include <new>

#include "Platform/MediaCore/BlockBuffer.h"

namespace Cairn {
namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kLongestLength = std::size_t{1} << 40;

// What comes back beyond these is freed, the oldest first, so that a burst or a change of format leaves little behind.
constexpr std::size_t kMostIdleBlocks = 64;
constexpr std::size_t kMostIdleBytes = 64 << 20;

struct FreeAligned {
    void operator()(std::byte* memory) const { ::operator delete (memory, std::align_val_t{kAlignment}); }
};

struct Block {
    std::unique_ptr<std::byte, FreeAligned> memory;
    std::size_t capacity = 0;
};

// Four sizes an octave let buffers of varying length share blocks, and waste at most a quarter.
std::size_t CapacityFor(std::size_t length) {
    const std::size_t step = std::max(std::bit_floor(length) / 4, kAlignment);
    return (length + step - 1) / step * step;
}

}  // namespace

class OrbMemoryPool::Shelf final : public Object {
public:
    // Owns a block while buffers use it.
    class Loan final : public Object {
    public:
        Loan(Ref<Shelf> shelf, std::size_t capacity) : mShelf(std::move(shelf)), mBlock(mShelf->Take(capacity)) {}
        ~Loan() override { mShelf->PutBack(std::move(mBlock)); }
        std::byte* GetMemory() const { return mBlock.memory.get(); }

    private:
        const Ref<Shelf> mShelf;
        Block mBlock;
    };

    Shelf() { mIdle.reserve(kMostIdleBlocks + 1); }  // so that PutBack cannot fail

    void Close() {
        const std::lock_guard lock(mMutex);
        mClosed = true;
        mIdle.clear();
    }

private:
    Block Take(std::size_t capacity) {
        std::unique_lock lock(mMutex);
        // The newest is the likeliest to be in the cache.
        for (auto idle = mIdle.end(); idle != mIdle.begin();) {
            if ((--idle)->capacity != capacity) continue;
            Block block = std::move(*idle);
            mIdle.erase(idle);
            mIdleBytes -= capacity;
            return block;
        }
        lock.unlock();
        return {{static_cast<std::byte*>(::operator new (capacity, std::align_val_t{kAlignment})), {}}, capacity};
    }

    void PutBack(Block block) {
        const std::lock_guard lock(mMutex);
        if (mClosed) return;
        mIdleBytes += block.capacity;
        mIdle.push_back(std::move(block));
        while (mIdle.size() > kMostIdleBlocks || mIdleBytes > kMostIdleBytes) {
            mIdleBytes -= mIdle.front().capacity;
            mIdle.erase(mIdle.begin());
        }
    }

    std::mutex mMutex;
    std::vector<Block> mIdle;  // the oldest first
    std::size_t mIdleBytes = 0;
    bool mClosed = false;
};

OrbMemoryPool::OrbMemoryPool() : mShelf(MakeRef<Shelf>()) {}

OrbMemoryPool::~OrbMemoryPool() {
    mShelf->Close();
}

Ref<OrbMemoryPool> OrbMemoryPool::Create() {
    return Adopt(new OrbMemoryPool);
}

Ref<OrbBlockBuffer> OrbMemoryPool::CreateBlockBuffer(std::size_t length) {
    if (length == 0) return OrbBlockBuffer::CreateEmpty();
    Require(length <= kLongestLength, kErr_OutOfMemory);
    auto loan = MakeRef<Shelf::Loan>(mShelf, CapacityFor(length));
    const MutableByteSpan memory(loan->GetMemory(), length);
    return OrbBlockBuffer::CreateWithOwnedMemory(memory, std::move(loan));
}

}  // namespace Cairn
