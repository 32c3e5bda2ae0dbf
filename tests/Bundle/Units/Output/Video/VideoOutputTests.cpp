#include <gtest/gtest.h>

#include <algorithm>

#include "VideoOutputHarness.h"

namespace Cairn::Testing {
namespace {

// The display indexes of the first frames in decode order, in display order.
std::vector<int> DisplayedIndexes(std::size_t count) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(int(NumberedClip()[i].displayIndex));
    std::ranges::sort(numbers);
    return numbers;
}

std::string Text(const std::vector<int>& numbers) {
    std::string text;
    for (const int number : numbers) text += std::to_string(number) + " ";
    return text;
}

void ExpectEachReleased(const Buffers& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->GetRetainCount(), 1) << "frame " << i;
}

TEST(VideoOutput, ShowsEveryPictureOnceInOrderWithin2msOfItsTime) {
    const Buffers frames = NumberedFrames(90);
    {
        Presentation presentation(frames);
        presentation.RunToEnd();

        const std::vector<ShownPicture> shown = presentation.screen.GetShown();
        EXPECT_EQ(Text(presentation.screen.GetNumbers()), Text(DisplayedIndexes(90)));
        // The first picture shows at once when the output primes, before its time.
        ASSERT_FALSE(shown.empty());
        EXPECT_LT(shown[0].at, DisplayTimeOf(0));
        for (std::size_t i = 1; i < shown.size(); ++i) {
            EXPECT_NEAR(shown[i].at, DisplayTimeOf(shown[i].number), 0.002) << "picture " << shown[i].number;
        }
    }
    ExpectEachReleased(frames);
}

}  // namespace
}  // namespace Cairn::Testing
