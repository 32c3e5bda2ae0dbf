/*
 * Checks which part of a picture is drawn, where in a window it lands, and how large the window
 * first is. Both tests hand the shared tag sets to the layout functions and expect three steps in
 * the results: the aperture crops the picture, the pixel shape changes its width, and the whole is
 * then fitted to the window or to the largest size.
 */
#include <gtest/gtest.h>

#include "Cli/PlayWindow.h"

namespace Cairn::Cli {
namespace {

ImageTags Shape(std::optional<CleanAperture> aperture, std::optional<PixelAspectRatio> pixels) {
    return {.cleanAperture = aperture, .pixelAspectRatio = pixels};
}

// NTSC DV shows 704 of its 720 columns, its pixels 10/11 as wide as high; HDV's 1440 columns fill 16:9.
const ImageTags kSquare = Shape(std::nullopt, std::nullopt);
// Both offsets are zero, which centres the aperture: (720 - 704) / 2 = 8 columns fall away on
// either side, and 704 * 10 / 11 = 640 is the width shown.
const ImageTags kNTSCDV = Shape(CleanAperture{{704, 1}, {480, 1}, {0, 1}, {0, 1}}, PixelAspectRatio{10, 11});
const ImageTags kHDV = Shape(std::nullopt, PixelAspectRatio{4, 3});

TEST(PlayWindow, APictureIsShownAtItsOwnShapeCentredInTheWindow) {
    const struct {
        VideoDimensions picture;
        ImageTags tags;
        VideoDimensions window;
        PixelRect source;
        PixelRect destination;
    } cases[] = {
        {{320, 240}, kSquare, {640, 480}, {0, 0, 320, 240}, {0, 0, 640, 480}},
        {{320, 240}, kSquare, {1000, 480}, {0, 0, 320, 240}, {180, 0, 640, 480}},
        {{720, 480}, kNTSCDV, {640, 480}, {8, 0, 704, 480}, {0, 0, 640, 480}},
        {{1440, 1080}, kHDV, {1024, 768}, {0, 0, 1440, 1080}, {0, 96, 1024, 576}},
    };
    // The HDV row, traced: 1440 * 4 / 3 = 1920, so 1920x1080 shrinks by 1024 / 1920 to 1024x576,
    // and (768 - 576) / 2 = 96 rows stay free above.
    for (const auto& c : cases) {
        const PictureLayout layout = LayOutPicture(c.picture, c.tags, c.window);
        for (const auto& [got, wanted] :
             {std::pair{layout.source, c.source}, std::pair{layout.destination, c.destination}}) {
            EXPECT_NEAR(got.x, wanted.x, 0.01) << c.picture.width << " in " << c.window.width;
            EXPECT_NEAR(got.y, wanted.y, 0.01) << c.picture.width << " in " << c.window.width;
            EXPECT_NEAR(got.width, wanted.width, 0.01) << c.picture.width << " in " << c.window.width;
            EXPECT_NEAR(got.height, wanted.height, 0.01) << c.picture.width << " in " << c.window.width;
        }
    }
}

TEST(PlayWindow, AWindowFirstTakesThePicturesShapeAtMostTheLargestSize) {
    const VideoDimensions largest{1024, 768};
    // A picture below the largest size keeps its own size and is not scaled up.
    EXPECT_EQ(DisplaySizeOf({320, 240}, kSquare, largest), (VideoDimensions{320, 240}));
    EXPECT_EQ(DisplaySizeOf({720, 480}, kNTSCDV, largest), (VideoDimensions{640, 480}));
    EXPECT_EQ(DisplaySizeOf({1440, 1080}, kHDV, largest), (VideoDimensions{1024, 576}));
    // An aperture larger than the picture is no aperture.
    const ImageTags wrong = Shape(CleanAperture{{800, 1}, {480, 1}, {0, 1}, {0, 1}}, std::nullopt);
    EXPECT_EQ(DisplaySizeOf({720, 480}, wrong, largest), (VideoDimensions{720, 480}));
}

}  // namespace
}  // namespace Cairn::Cli
