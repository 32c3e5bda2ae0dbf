#pragma once

// Files and wires are read and written through these. Numbers are big-endian unless a name says otherwise.

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <vector>

#include "Platform/Core/Status.h"
#include "Platform/Core/Types.h"

namespace Cairn {

constexpr UInt8 ToUInt8(std::byte byte) {
    return std::to_integer<UInt8>(byte);
}

// The low eight bits.
constexpr std::byte ToByte(std::integral auto value) {
    return static_cast<std::byte>(value);
}

// Copies the bytes to the start of `to`, which holds at least as many. One memmove: std::ranges::copy of std::byte in
// GCC 12's library moves a byte at a time.
inline void CopyBytes(ByteSpan from, MutableByteSpan to) {
    Require(from.size() <= to.size(), kErr_Param);
    std::copy(from.begin(), from.end(), to.begin());
}

// The unchecked forms are for loops whose bounds are already known.
template <std::integral T>
constexpr T LoadBigEndian(const std::byte* bytes) {
    std::make_unsigned_t<T> value = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<decltype(value)>(value << 8 | ToUInt8(bytes[i]));
    return static_cast<T>(value);
}

template <std::integral T>
constexpr void StoreBigEndian(std::byte* bytes, T value) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = ToByte(value >> 8 * (sizeof(T) - 1 - i));
}

// A bounded reader whose failure sticks: past the end it yields zeros, and Overran is checked once.
class ByteReader {
public:
    explicit ByteReader(ByteSpan bytes) : mBytes(bytes) {}

    template <std::integral T>
    T Read() {
        const ByteSpan bytes = ReadBytes(sizeof(T));
        return bytes.empty() ? T{} : LoadBigEndian<T>(bytes.data());
    }

    template <std::unsigned_integral T>
    T ReadLittleEndian() {
        T value = 0;
        const ByteSpan bytes = ReadBytes(sizeof(T));
        for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<T>(T{ToUInt8(bytes[i])} << 8 * i);
        return value;
    }

    // Empty when fewer are left.
    ByteSpan ReadBytes(std::size_t count) {
        if (count > Remaining()) {
            mOverran = true;
            mPosition = mBytes.size();
            return {};
        }
        mPosition += count;
        return mBytes.subspan(mPosition - count, count);
    }

    void Skip(std::size_t count) { ReadBytes(count); }
    ByteSpan Rest() const { return mBytes.subspan(mPosition); }
    std::size_t Position() const { return mPosition; }
    std::size_t Remaining() const { return mBytes.size() - mPosition; }
    bool Overran() const { return mOverran; }

private:
    ByteSpan mBytes;
    std::size_t mPosition = 0;
    bool mOverran = false;
};

// The same for fields of up to 64 bits, most significant first.
class BitReader {
public:
    explicit BitReader(ByteSpan bytes) : mBytes(bytes) {}

    template <std::integral T = UInt32>
    T Read(unsigned count) {
        std::size_t position = mPosition;
        if (!Advance(count)) return T{};

        UInt64 value = 0;
        while (count > 0) {
            const unsigned available = 8 - position % 8;
            const unsigned taken = std::min(count, available);
            value = value << taken | (ToUInt8(mBytes[position / 8]) >> (available - taken) & ((1u << taken) - 1));
            position += taken;
            count -= taken;
        }
        return static_cast<T>(value);
    }

    bool ReadFlag() { return Read(1) != 0; }
    void Skip(std::size_t count) { Advance(count); }
    std::size_t BitPosition() const { return mPosition; }
    std::size_t RemainingBits() const { return mBytes.size() * 8 - mPosition; }
    bool Overran() const { return mOverran; }

private:
    bool Advance(std::size_t count) {
        if (count > RemainingBits()) mOverran = true;
        mPosition += std::min(count, RemainingBits());
        return !mOverran;
    }

    ByteSpan mBytes;
    std::size_t mPosition = 0;
    bool mOverran = false;
};

// Appends to a vector. The width is always spelled out: Write<UInt16>(count).
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::byte>& bytes) : mBytes(bytes) {}

    template <std::integral T>
    void Write(std::type_identity_t<T> value) {
        Fill(sizeof(T));
        WriteAt<T>(Position() - sizeof(T), value);
    }

    template <std::unsigned_integral T>
    void WriteLittleEndian(std::type_identity_t<T> value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) mBytes.push_back(ToByte(value >> 8 * i));
    }

    // Overwrites a field that was written earlier, such as a length.
    template <std::integral T>
    void WriteAt(std::size_t position, std::type_identity_t<T> value) {
        StoreBigEndian<T>(&mBytes.at(position + sizeof(T) - 1) - (sizeof(T) - 1), value);
    }

    void WriteBytes(ByteSpan bytes);
    void Fill(std::size_t count, std::byte value = {});
    std::size_t Position() const { return mBytes.size(); }

private:
    std::vector<std::byte>& mBytes;
};

// Writes bit fields into memory of a fixed size, leaving the other bits alone. What does not fit is left out.
class BitWriter {
public:
    explicit BitWriter(MutableByteSpan bytes) : mBytes(bytes) {}

    // The low `count` bits of the value, most significant first.
    void Write(unsigned count, UInt64 value);
    void WriteFlag(bool flag) { Write(1, flag); }
    void Skip(std::size_t count) { mPosition += count; }
    std::size_t BitPosition() const { return mPosition; }
    bool Overran() const { return mPosition > mBytes.size() * 8; }

private:
    MutableByteSpan mBytes;
    std::size_t mPosition = 0;
};

}  // namespace Cairn
