#include <random>

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_StartCodes.h"
#include "Platform/Core/Bytes.h"
#include "Support/Files.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

// The plain scan: a four-byte window slid over every byte.
std::size_t ByWindow(ByteSpan bytes, std::size_t from) {
    UInt32 window = ~UInt32{0};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        window = window << 8 | ToUInt8(bytes[i]);
        if (i >= from && window >> 8 == 0x000001) return i;
    }
    return bytes.size();
}

// Prefixes lie thick, overlap, and straddle the sixteen-byte steps at every offset; lengths run past two steps.
TEST(MPEG2StartCodes, AreFoundWhereAWindowOverEveryByteFindsThem) {
    std::mt19937 random(13);
    std::discrete_distribution<int> pick({6, 3, 1});
    const std::byte values[] = {std::byte{0x00}, std::byte{0x01}, std::byte{0xB3}};
    for (std::size_t length = 0; length <= 48; ++length) {
        for (int round = 0; round < 40; ++round) {
            Bytes bytes(length);
            for (std::byte& byte : bytes) byte = values[pick(random)];
            for (std::size_t from = 0; from <= length + 1; ++from) {
                ASSERT_EQ(KEL::Unit::NextStartCodeValue(bytes, from), ByWindow(bytes, from))
                    << "length " << length << ", from " << from;
            }
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
