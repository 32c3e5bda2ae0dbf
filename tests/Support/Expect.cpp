/*
 * Makes failed checks readable, by printing times as fractions and long byte runs as sizes and one
 * offset.
 */
#include "Support/Expect.h"

#include <algorithm>
#include <cstring>

namespace Cairn {

void PrintTo(const OrbTime& time, std::ostream* stream) {
    if (time.IsNumeric()) {
        *stream << time.value << "/" << time.timescale;
    } else {
        *stream << (time.IsValid() ? "not numeric" : "invalid");
    }
}

testing::AssertionResult Testing::SameBytes(ByteSpan actual, ByteSpan expected) {
    if (actual.size() == expected.size() &&
        (actual.empty() || std::memcmp(actual.data(), expected.data(), actual.size()) == 0)) {
        return testing::AssertionSuccess();
    }
    // The comparison stops at the end of the shorter run, so 3 bytes that begin an expected 5 are
    // reported as differing from offset 3.
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; they differ from offset "
                                       << std::ranges::mismatch(actual, expected).in1 - actual.begin();
}

}  // namespace Cairn
