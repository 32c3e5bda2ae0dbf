/*
 * Appends bytes to a growing vector, and merges bit fields into fixed memory a byte at a time.
 */
#include "Platform/Core/Bytes.h"

namespace Cairn {

void ByteWriter::WriteBytes(ByteSpan bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
}

void ByteWriter::Fill(std::size_t count, std::byte value) {
    mBytes.resize(mBytes.size() + count, value);
}

void BitWriter::Write(unsigned count, UInt64 value) {
    while (count > 0) {
        const unsigned available = 8 - mPosition % 8;
        const unsigned taken = std::min(count, available);
        count -= taken;
        if (mPosition / 8 < mBytes.size()) {
            const unsigned shift = available - taken;
            const std::byte mask = ToByte(((1u << taken) - 1) << shift);
            std::byte& byte = mBytes[mPosition / 8];
            // Four bits 1011 at bit 6 put 10 in this byte's low bits, then 11 in the next one's
            // top bits.
            byte = (byte & ~mask) | (ToByte(value >> count << shift) & mask);
        }
        // Counts dropped bits too, which is how Overran notices them.
        mPosition += taken;
    }
}

}  // namespace Cairn
