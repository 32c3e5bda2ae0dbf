#pragma once

#include <algorithm>
#include <cstring>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit {

// The first i at or after `from` whose three bytes before read 00 00 01, so that bytes[i] is a start code's value; the
// size when there is none. The same as sliding a four-byte window over every byte, but sixteen places are tried at a
// time, which matters because P and B pictures are scanned to their end.
inline std::size_t NextStartCodeValue(ByteSpan bytes, std::size_t from) {
    using Lanes = UInt8 __attribute__((vector_size(16)));
    constexpr std::size_t kLanes = sizeof(Lanes);
    constexpr std::size_t kPrefixSize = 3;
    const auto lanesAt = [&](std::size_t at) {
        Lanes lanes;
        std::memcpy(&lanes, bytes.data() + at, kLanes);
        return lanes;
    };

    std::size_t prefix = std::max(from, kPrefixSize) - kPrefixSize;
    for (; prefix + kLanes + kPrefixSize - 1 <= bytes.size(); prefix += kLanes) {
        const auto starts = lanesAt(prefix) == 0 && lanesAt(prefix + 1) == 0 && lanesAt(prefix + 2) == 1;
        UInt64 halves[2];
        std::memcpy(halves, &starts, sizeof(halves));
        if ((halves[0] | halves[1]) != 0) break;
    }
    for (; prefix + kPrefixSize < bytes.size(); ++prefix) {
        if (bytes[prefix] == std::byte{0} && bytes[prefix + 1] == std::byte{0} && bytes[prefix + 2] == std::byte{1})
            return prefix + kPrefixSize;
    }
    return bytes.size();
}

}  // namespace KEL::Unit
