#include <gtest/gtest.h>

#include "Bundle/PublicUtility/KEL_Unit_Output_EarnestFileWritingControlCallback.h"

namespace KEL::Unit::Output {
namespace {

TEST(FollowOnName, TheNumberGoesBeforeTheExtensionOfTheFileItself) {
    const struct {
        const char* path;
        UInt64 number;
        const char* expected;
    } cases[] = {
        {"clip.mov", 2, "clip 2.mov"},
        {"/Volumes/A/take.one/clip", 3, "/Volumes/A/take.one/clip 3"},
        {"a.b.mov", 2, "a.b 2.mov"},
        {"/x/clip.ts", 12, "/x/clip 12.ts"},
    };
    for (const auto& c : cases) EXPECT_EQ(CopyStringAndAppendNumericSuffix(c.path, c.number), c.expected) << c.path;
}

}  // namespace
}  // namespace KEL::Unit::Output
