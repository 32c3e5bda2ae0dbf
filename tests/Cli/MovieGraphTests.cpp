#include <gtest/gtest.h>

#include "Cli/MovieGraph.h"
#include "Support/Files.h"

namespace Cairn::Cli {
namespace {

using Testing::Bytes;

// A sequence header of that frame rate code, with the extension that follows it, if any: its identifier and the
// rate's numerator and denominator codes.
Bytes SequenceStart(UInt8 rateCode, std::optional<UInt8> extension = std::nullopt, UInt8 n = 0, UInt8 d = 0) {
    Bytes bytes(3, std::byte{0x55});
    const auto add = [&](std::initializer_list<int> values) {
        for (int value : values) bytes.push_back(static_cast<std::byte>(value));
    };
    add({0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x20 | rateCode, 0xFF, 0xFF, 0xE0, 0x18});
    if (extension) add({0x00, 0x00, 0x01, 0xB5, *extension << 4 | 0x4, 0x8A, 0x00, 0x01, 0x00, n << 5 | d});
    add({0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F});
    return bytes;
}

TEST(MPEG2PictureRate, TheSequenceHeadersCodeScaledByItsExtension) {
    const struct {
        Bytes start;
        std::optional<double> rate;
    } cases[] = {
        {SequenceStart(3), 25},
        {SequenceStart(4, 1), 30000.0 / 1001},
        {SequenceStart(3, 1, 2, 4), 15},   // 25 x 3 / 5
        {SequenceStart(5, 1, 0, 1), 15},   // 30 / 2
        {SequenceStart(6, 2, 2, 4), 50},   // a display extension scales nothing
        {SequenceStart(0), std::nullopt},  // a forbidden code
        {SequenceStart(9), std::nullopt},  // a reserved one
        {Bytes(64, std::byte{0}), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<double> rate = MPEG2PictureRate(c.start);
        ASSERT_EQ(rate.has_value(), c.rate.has_value());
        EXPECT_NEAR(rate.value_or(0), c.rate.value_or(0), 1e-9);
    }
}

}  // namespace
}  // namespace Cairn::Cli
