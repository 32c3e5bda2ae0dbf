#pragma once

#include <functional>

#include "Platform/Core/Status.h"
#include "Platform/MediaCore/Attachments.h"

namespace Cairn {

// A chain of runs of memory that reads as one range of bytes. It is built by one thread and then only read.
// A range that passes the end is kErr_Param.
class OrbBlockBuffer final : public OrbAttachmentBearer {
public:
    // Runs once, on whichever thread lets go of the memory last; also when the call that took it fails.
    using FreeProc = std::function<void()>;

    struct Run {
        MutableByteSpan bytes;
        Ref<Object> owner;  // of the memory, never another chain
    };

    static Ref<OrbBlockBuffer> CreateEmpty();
    // One run of new memory, not cleared.
    static Ref<OrbBlockBuffer> Create(std::size_t length);
    static Ref<OrbBlockBuffer> CreateWithCopy(ByteSpan bytes);
    static Ref<OrbBlockBuffer> CreateWithMemoryBlock(std::vector<std::byte>&& memory);
    static Ref<OrbBlockBuffer> CreateWithMemoryBlock(MutableByteSpan memory, FreeProc freeProc);
    // Memory that lives as long as `owner` does.
    static Ref<OrbBlockBuffer> CreateWithOwnedMemory(MutableByteSpan memory, Ref<Object> owner);
    static Ref<OrbBlockBuffer> CreateWithBufferReference(const OrbBlockBuffer& source, std::size_t offset,
                                                         std::size_t length);
    // The bytes in one new run of memory, even when they already are in one.
    Ref<OrbBlockBuffer> CreateContiguousCopy() const;

    void AppendMemoryBlock(std::vector<std::byte>&& memory);
    void AppendMemoryBlock(MutableByteSpan memory, FreeProc freeProc);
    // Shares the source's memory, and keeps alive only the runs that the range touches.
    void AppendBufferReference(const OrbBlockBuffer& source, std::size_t offset, std::size_t length);
    void AppendBufferReference(const OrbBlockBuffer& source) { AppendBufferReference(source, 0, source.mLength); }

    std::size_t GetDataLength() const { return mLength; }
    std::span<const Run> GetRuns() const { return mRuns; }
    bool IsRangeContiguous(std::size_t offset, std::size_t length) const;
    bool IsContiguous() const { return mRuns.size() <= 1; }

    // From the offset to the end of its run; empty at the end of the data.
    MutableByteSpan GetDataPointer(std::size_t offset = 0) const;
    // The range in place when it is contiguous, and otherwise gathered into `scratch`.
    ByteSpan AccessDataBytes(std::size_t offset, std::size_t length, std::vector<std::byte>& scratch) const;
    ByteSpan AccessDataBytes(std::vector<std::byte>& scratch) const { return AccessDataBytes(0, mLength, scratch); }
    void CopyDataBytes(std::size_t offset, MutableByteSpan destination) const;

private:
    OrbBlockBuffer() = default;
    void AppendRun(MutableByteSpan bytes, Ref<Object> owner);

    std::vector<Run> mRuns;  // none is empty; neighbours in one owner's memory are merged
    std::size_t mLength = 0;
};

// Recycles the memory of a steady stream. It lends without limit; buffers come back on any thread and may outlive it.
class OrbMemoryPool final : public Object {
public:
    static Ref<OrbMemoryPool> Create();

    // One run of exactly that length, not cleared, aligned to 64 bytes.
    Ref<OrbBlockBuffer> CreateBlockBuffer(std::size_t length);

private:
    class Shelf;
    OrbMemoryPool();
    ~OrbMemoryPool() override;

    Ref<Shelf> mShelf;
};

}  // namespace Cairn
