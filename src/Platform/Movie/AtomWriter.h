#pragma once

// Nested atoms into one vector: each Begin writes a header whose size End fills in.

#include <vector>

#include "Platform/Core/Bytes.h"

namespace Cairn {

class AtomWriter : public ByteWriter {
public:
    explicit AtomWriter(std::vector<std::byte>& bytes) : ByteWriter(bytes) {}

    void Begin(FourCC type) {
        mOpen.push_back(Position());
        Write<UInt32>(0);
        Write<UInt32>(type);
    }
    // With version and flags.
    void BeginFull(FourCC type, UInt8 version, UInt32 flags) {
        Begin(type);
        Write<UInt32>(UInt32{version} << 24 | (flags & 0xFFFFFF));
    }
    void End() {
        const std::size_t start = mOpen.back();
        mOpen.pop_back();
        WriteAt<UInt32>(start, static_cast<UInt32>(Position() - start));
    }
    void WritePascalString(std::string_view text) {
        const std::size_t length = std::min<std::size_t>(text.size(), 255);
        Write<UInt8>(static_cast<UInt8>(length));
        WriteBytes(std::as_bytes(std::span(text.data(), length)));
    }

private:
    std::vector<std::size_t> mOpen;
};

}  // namespace Cairn
