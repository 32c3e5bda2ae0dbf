#include <gtest/gtest.h>

#include "Platform/Core/Status.h"

namespace Cairn {
namespace {

TEST(Status, EachIsToldInItsOwnWordsAndAnUnknownOneAsUnexpected) {
    const struct {
        Status status;
        const char* words;
    } cases[] = {
        {kNoErr, "success"},
        {kFileErr_DiskFull, "the disk is full"},
        {Status("fmt?"_4cc), "the audio format is not supported there"},
        {Status("!dat"_4cc), "the sound device does not take that format"},
        {Status("abcd"_4cc), "an unexpected error occurred"},
        {-12345, "an unexpected error occurred"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeStatus(c.status), c.words) << c.status;
        EXPECT_STREQ(StatusError(c.status).what(), c.words) << c.status;
    }
}

}  // namespace
}  // namespace Cairn
