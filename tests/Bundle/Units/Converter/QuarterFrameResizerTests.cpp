#include "Bundle/Units/Converter/VideoDecompressor/QuarterFrameResizer.h"

#include <gtest/gtest.h>

#include "Platform/Core/Bytes.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::QuarterFrameResizer;

// A '2vuy' picture whose rows each hold one grey, from the list, over and over.
Ref<CVPixelBuffer> Rows(VideoDimensions size, const std::vector<UInt8>& greys,
                        FourCC format = kCVPixelFormatType_2vuy) {
    Ref<CVPixelBuffer> picture = CVPixelBuffer::Create(size, format);
    const MutableByteSpan bytes = picture->GetBytes();
    for (SInt32 row = 0; row < size.height; ++row) {
        for (SInt32 x = 0; x < size.width; ++x) {
            std::byte* pixel = &bytes[std::size_t(row) * picture->GetBytesPerRow() + 2 * std::size_t(x)];
            pixel[0] = std::byte{128};
            pixel[1] = std::byte{greys[std::size_t(row) % greys.size()]};
        }
    }
    return picture;
}

UInt8 LumaAt(const CVPixelBuffer& picture, SInt32 row, SInt32 x) {
    return ToUInt8(picture.GetBytes()[std::size_t(row) * picture.GetBytesPerRow() + 2 * std::size_t(x) + 1]);
}

// The 1080-line pictures keep every even line; the 720-line ones are scaled whole, so a flat picture stays flat.
TEST(QuarterFrameResizer, HandsHDPicturesOutAt960x540) {
    const struct {
        VideoDimensions size;
        std::vector<UInt8> greys;
        UInt32 rowBytes;
    } cases[] = {
        {{1920, 1080}, {40, 200, 90, 170}, 1920},
        {{1440, 1080}, {40, 200, 90, 170}, 1920},
        {{1280, 720}, {120}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.width);
        const Ref<CVPixelBuffer> decoded = Rows(c.size, c.greys);
        QuarterFrameResizer resizer;
        resizer.Request(true);
        const std::optional<ImageDescription> description =
            resizer.Describe(ImageDescription::FromPixelBuffer(*decoded), *decoded);
        ASSERT_TRUE(description);
        ASSERT_TRUE(resizer.IsActive());
        EXPECT_EQ(description->GetDimensions(), QuarterFrameResizer::kQuarterFrameSize);
        if (c.rowBytes != 0) {
            EXPECT_EQ(resizer.GetOutputRowBytes(), c.rowBytes);
        }

        const Ref<CVPixelBuffer> resized = resizer.Resize(*decoded);
        ASSERT_EQ(resized->GetDimensions(), QuarterFrameResizer::kQuarterFrameSize);
        EXPECT_EQ(resized->GetBytesPerRow(), resizer.GetOutputRowBytes());
        for (const SInt32 row : {0, 1, 2, 3, 269, 539}) {
            const UInt8 expected = c.greys.size() == 1 ? c.greys[0] : c.greys[std::size_t(2 * row) % c.greys.size()];
            for (const SInt32 x : {0, 1, 480, 959}) EXPECT_EQ(LumaAt(*resized, row, x), expected) << row << " " << x;
        }
    }
}

TEST(QuarterFrameResizer, OtherPicturesKeepTheirSize) {
    const struct {
        bool requested;
        VideoDimensions size;
        FourCC format;
    } cases[] = {
        {false, {1920, 1080}, kCVPixelFormatType_2vuy},
        {true, {1920, 1080}, kCVPixelFormatType_yuvs},
        {true, {720, 480}, kCVPixelFormatType_2vuy},
        {true, {1920, 1088}, kCVPixelFormatType_2vuy},
    };
    for (const auto& c : cases) {
        const Ref<CVPixelBuffer> decoded = Rows(c.size, {16}, c.format);
        QuarterFrameResizer resizer;
        resizer.Request(c.requested);
        EXPECT_FALSE(resizer.Describe(ImageDescription::FromPixelBuffer(*decoded), *decoded)) << c.size.height;
        EXPECT_FALSE(resizer.IsActive());
        EXPECT_EQ(resizer.GetOutputRowBytes(), 0u);
    }
}

}  // namespace
}  // namespace Cairn::Testing
