#include "Bundle/Units/Converter/VideoDecompressor/TestPattern.h"

#include <gtest/gtest.h>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

TEST(TestPattern, PaintsBarsStaircaseAndRampsFromTheTop) {
    constexpr int kWidth = 1920, kHeight = 1080;
    Bytes picture(std::size_t(kWidth) * kHeight * 2, std::byte{0});
    KEL::Unit::PaintTestPattern(picture, kWidth, kHeight, kWidth * 2, kCVPixelFormatType_2vuy, 1);
    const auto luma = [&](int row, int x) { return ToUInt8(picture[std::size_t(row) * kWidth * 2 + 2 * x + 1]); };
    EXPECT_EQ(luma(0, 0), 235);     // 100 % white
    EXPECT_EQ(luma(44, 1919), 16);  // black, the last bar
    EXPECT_EQ(luma(45, 0), 180);    // 75 % white
    EXPECT_EQ(luma(90, 0), 16);     // the staircase starts at black
    EXPECT_EQ(luma(134, 1919), 235);
    EXPECT_EQ(luma(135, 0), 16);  // the white ramp
    EXPECT_EQ(luma(135, 1919), 235);
    EXPECT_EQ(luma(223, 0), 0);  // the rest of the picture is kept

    // Pictures too small for the pattern, or shorter than they claim, get what fits.
    for (const auto& [width, height, size] : {std::tuple{2, 48, 2 * 2 * 48}, std::tuple{64, 480, 100}}) {
        Bytes small(std::size_t(size), std::byte{0});
        KEL::Unit::PaintTestPattern(small, width, height, 0, kCVPixelFormatType_yuvs, 2);
    }
}

// The colour standard comes from each new format's tags: bars only where it is known, for every frame of that format.
TEST(TestPattern, ReadsTheStandardOfEachNewFormat) {
    constexpr int kWidth = 64, kHeight = 96;
    const auto formatTagged = [](std::optional<ColorInfo> color) {
        ImageDescription description(kCVPixelFormatType_2vuy, {kWidth, kHeight});
        ImageTags tags;
        tags.color = color;
        description.SetTags(tags);
        return KEL::Unit::Helpers::ICMUtilities::CreateVideoFormatDescription(description);
    };
    const Ref<OrbFormatDescription> hd = formatTagged(kColorInfo_HD);
    const Ref<OrbFormatDescription> untagged = formatTagged(std::nullopt);
    const std::vector<Bytes> blank(2, Bytes(std::size_t(kWidth) * kHeight * 2, std::byte{0}));
    KEL::Unit::TestPattern pattern;
    for (const auto& [format, firstLuma, rowsPainted] :
         {std::tuple{hd, 235, 4 + 4 + 4 + 4 * 2}, std::tuple{untagged, 16, 4 + 2},
          std::tuple{hd, 235, 4 + 4 + 4 + 4 * 2}}) {
        const Buffers frames = IntraBuffers(blank, format);
        for (const auto& frame : frames) {
            pattern.Apply(*frame);
            const Bytes luma = LumaOf(*frame, kWidth, kHeight);
            EXPECT_EQ(ToUInt8(luma[0]), firstLuma);
            EXPECT_NE(ToUInt8(luma[std::size_t(rowsPainted - 1) * kWidth + kWidth - 1]), 0);
            EXPECT_EQ(ToUInt8(luma[std::size_t(rowsPainted) * kWidth]), 0) << "the rest of the picture is kept";
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
