/*
 * Builds byte buffers as chains of runs, each run tied to a counted owner whose end frees the
 * memory, so that buffers can share bytes without copying. Memory of whatever origin enters
 * through AppendRun, which keeps mRuns and mLength in step. Readers check their range first and
 * then walk the runs from the front.
 */
#include "Platform/MediaCore/BlockBuffer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Platform/Core/ScopeExit.h"

namespace Cairn {
namespace {

// Moving a vector or a unique_ptr leaves its heap block in place, so spans over that block stay
// good until the last reference to the owner goes.
template <typename Storage>
struct StorageOwner final : Object {
    explicit StorageOwner(Storage&& storage) : storage(std::move(storage)) {}
    Storage storage;
};

class LentMemory final : public Object {
public:
    explicit LentMemory(OrbBlockBuffer::FreeProc&& freeProc) : mFreeProc(std::move(freeProc)) {}
    ~LentMemory() override {
        if (mFreeProc) mFreeProc();
    }

private:
    const OrbBlockBuffer::FreeProc mFreeProc;
};

Ref<Object> OwnerFor(OrbBlockBuffer::FreeProc freeProc) {
    // The caller has already handed the memory over, so freeProc must run even if MakeRef fails.
    // Once LentMemory exists, its destructor has that duty, and the guard is dismissed so that the
    // two do not both act.
    ScopeExit giveBack([&] {
        if (freeProc) freeProc();
    });
    Ref<Object> owner = MakeRef<LentMemory>(std::move(freeProc));
    giveBack.Dismiss();
    return owner;
}

void RequireRange(const OrbBlockBuffer& buffer, std::size_t offset, std::size_t length) {
    // Subtracting after the first test avoids the overflow that offset + length could have. With
    // 10 bytes of data, offset 4 allows a length up to 6, and offset 10 only 0.
    Require(offset <= buffer.GetDataLength() && length <= buffer.GetDataLength() - offset, kErr_Param);
}

// Calls visit(bytes, owner) for each run's share of the range. The visitor may append to the buffer.
template <typename Visitor>
void VisitRange(const OrbBlockBuffer& buffer, std::size_t offset, std::size_t length, Visitor visit) {
    RequireRange(buffer, offset, length);
    for (std::size_t index = 0; length > 0; ++index) {
        // Looked up by index on each pass, because a visitor that appends to this same buffer may
        // reallocate the runs. Offset and length are therefore settled before the visit. With runs
        // of 4 and 6 bytes, offset 3 and length 5 give shares of 1 and 4.
        const OrbBlockBuffer::Run& run = buffer.GetRuns()[index];
        if (offset >= run.bytes.size()) {
            offset -= run.bytes.size();
            continue;
        }
        const MutableByteSpan share = run.bytes.subspan(offset, std::min(length, run.bytes.size() - offset));
        offset = 0;
        length -= share.size();
        visit(share, run.owner);
    }
}

}  // namespace

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateEmpty() {
    return Adopt(new OrbBlockBuffer);
}

Ref<OrbBlockBuffer> OrbBlockBuffer::Create(std::size_t length) {
    auto owner =
        MakeRef<StorageOwner<std::unique_ptr<std::byte[]>>>(std::make_unique_for_overwrite<std::byte[]>(length));
    // Taken while `owner` still holds the pointer, since the next line moves it away. A length of
    // 0 gives a buffer without runs.
    const MutableByteSpan memory(owner->storage.get(), length);
    return CreateWithOwnedMemory(memory, std::move(owner));
}

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateWithCopy(ByteSpan bytes) {
    Ref<OrbBlockBuffer> buffer = Create(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer->GetDataPointer().data(), bytes.data(), bytes.size());
    return buffer;
}

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateWithMemoryBlock(std::vector<std::byte>&& memory) {
    Ref<OrbBlockBuffer> buffer = CreateEmpty();
    buffer->AppendMemoryBlock(std::move(memory));
    return buffer;
}

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateWithMemoryBlock(MutableByteSpan memory, FreeProc freeProc) {
    return CreateWithOwnedMemory(memory, OwnerFor(std::move(freeProc)));
}

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateWithOwnedMemory(MutableByteSpan memory, Ref<Object> owner) {
    Ref<OrbBlockBuffer> buffer = CreateEmpty();
    buffer->AppendRun(memory, std::move(owner));
    return buffer;
}

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateWithBufferReference(const OrbBlockBuffer& source, std::size_t offset,
                                                              std::size_t length) {
    Ref<OrbBlockBuffer> buffer = CreateEmpty();
    buffer->AppendBufferReference(source, offset, length);
    return buffer;
}

Ref<OrbBlockBuffer> OrbBlockBuffer::CreateContiguousCopy() const {
    Ref<OrbBlockBuffer> copy = Create(mLength);
    if (mLength > 0) CopyDataBytes(0, copy->GetDataPointer());
    return copy;
}

void OrbBlockBuffer::AppendMemoryBlock(std::vector<std::byte>&& memory) {
    auto owner = MakeRef<StorageOwner<std::vector<std::byte>>>(std::move(memory));
    const MutableByteSpan bytes = owner->storage;
    AppendRun(bytes, std::move(owner));
}

void OrbBlockBuffer::AppendMemoryBlock(MutableByteSpan memory, FreeProc freeProc) {
    AppendRun(memory, OwnerFor(std::move(freeProc)));
}

void OrbBlockBuffer::AppendBufferReference(const OrbBlockBuffer& source, std::size_t offset, std::size_t length) {
    VisitRange(source, offset, length,
               [this](MutableByteSpan bytes, const Ref<Object>& owner) { AppendRun(bytes, owner); });
}

void OrbBlockBuffer::AppendRun(MutableByteSpan bytes, Ref<Object> owner) {
    // An empty block adds no run, so its owner is let go here, and a FreeProc runs at once if
    // nothing else holds that owner.
    if (bytes.empty()) return;
    Run* last = mRuns.empty() ? nullptr : &mRuns.back();
    // A run keeps one owner alive, so only bytes that follow on directly in the same owner's
    // memory are merged: bytes 0 to 99 and then 100 to 199 become one run of 200.
    if (last && last->owner == owner && last->bytes.data() + last->bytes.size() == bytes.data()) {
        last->bytes = {last->bytes.data(), last->bytes.size() + bytes.size()};
    } else {
        mRuns.push_back({bytes, std::move(owner)});
    }
    // Comes last, so that a push_back that throws leaves the length matching the runs.
    mLength += bytes.size();
}

bool OrbBlockBuffer::IsRangeContiguous(std::size_t offset, std::size_t length) const {
    RequireRange(*this, offset, length);
    return GetDataPointer(offset).size() >= length;
}

MutableByteSpan OrbBlockBuffer::GetDataPointer(std::size_t offset) const {
    RequireRange(*this, offset, 0);
    for (const Run& run : mRuns) {
        if (offset < run.bytes.size()) return run.bytes.subspan(offset);
        offset -= run.bytes.size();
    }
    return {};
}

ByteSpan OrbBlockBuffer::AccessDataBytes(std::size_t offset, std::size_t length,
                                         std::vector<std::byte>& scratch) const {
    RequireRange(*this, offset, length);
    // The result points into a run or into `scratch`, so the caller keeps both alive, and
    // `scratch` unchanged, while using it.
    if (const ByteSpan run = GetDataPointer(offset); run.size() >= length) return run.first(length);
    scratch.resize(length);
    CopyDataBytes(offset, scratch);
    return scratch;
}

void OrbBlockBuffer::CopyDataBytes(std::size_t offset, MutableByteSpan destination) const {
    std::byte* next = destination.data();
    VisitRange(*this, offset, destination.size(), [&](ByteSpan bytes, const Ref<Object>&) {
        std::memcpy(next, bytes.data(), bytes.size());
        next += bytes.size();
    });
}

}  // namespace Cairn
