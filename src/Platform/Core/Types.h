#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Cairn {

using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt8 = std::int8_t;
using SInt16 = std::int16_t;
using SInt32 = std::int32_t;
using SInt64 = std::int64_t;

using ByteSpan = std::span<const std::byte>;
using MutableByteSpan = std::span<std::byte>;

// A number whose first character is its high byte: "vide"_4cc.
using FourCC = UInt32;

consteval FourCC operator""_4cc(const char* text, std::size_t length) {
    if (length != 4) throw "a four-character code has four characters";
    FourCC code = 0;
    for (std::size_t i = 0; i < length; ++i) code = code << 8 | static_cast<UInt8>(text[i]);
    return code;
}

// The four characters, with '?' for one that cannot be printed.
std::string FourCCString(FourCC code);

// A list of one element, valid while the element is.
template <typename T>
std::span<const T> One(const T& element) {
    return {&element, 1};
}

// A base for classes whose address others hold.
class Pinned {
public:
    Pinned() = default;
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

protected:
    ~Pinned() = default;
};

}  // namespace Cairn
