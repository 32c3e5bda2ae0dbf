#pragma once

// What the codec sessions share of pixel formats and tags. Internal to the platform layer.

#include <array>
#include <memory>

#include "Platform/Video/PixelBuffer.h"

namespace Cairn::VideoInternal {

// libav's pixel format for ours, as an int; -1 for none.
int AVPixelFormatOf(FourCC pixelFormat);

// The tags of a picture shown at another size: the aperture and the pixel aspect change so that it keeps its shape.
ImageTags ScaleTags(const ImageTags& tags, VideoDimensions from, VideoDimensions to);

// Threads worth giving to one conversion or decoder.
int WorkerThreadCount();

}  // namespace Cairn::VideoInternal

namespace Cairn::VideoInternal {

// Up to four planes of one picture, in a libav pixel format.
struct PictureView {
    std::array<std::byte*, 4> data{};
    std::array<int, 4> linesize{};
    int width = 0;
    int height = 0;
    int format = -1;
};

PictureView ViewOf(const CVPixelBuffer& buffer);

// Converts and scales pictures of one kind into another, on several threads. Interlaced pictures whose chroma has
// fewer lines than luma are converted one field at a time, so that the fields' colours stay apart.
class PixelConverter : Pinned {
public:
    PixelConverter();
    ~PixelConverter();

    // kCodecErr_Unsupported when libav cannot convert between the two.
    void Convert(const PictureView& source, const PictureView& destination, bool interlaced);

private:
    struct Context;
    std::unique_ptr<Context> mContext;
};

}  // namespace Cairn::VideoInternal
