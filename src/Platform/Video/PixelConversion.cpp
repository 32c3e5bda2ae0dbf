/*
 * Converts and scales pictures through swscale, and works out the tags that a scaled picture
 * should carry. ViewOf turns a pixel buffer into a borrowed PictureView, with its format
 * translated by AVPixelFormatOf, and Convert wraps such views in AVFrames for swscale. The
 * converter keeps one swscale context and rebuilds it when the shape of either side changes, so a
 * run of like pictures pays for the setup once. ScaleTags stands apart from this and only does
 * arithmetic on tags.
 */
#include "Platform/Video/PixelConversion.h"

#include <algorithm>
#include <numeric>
#include <thread>

#include "Platform/Core/LibAV.h"
#include "Platform/Video/CodecStatus.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Cairn::VideoInternal {

// An unknown format gives AV_PIX_FMT_NONE, which is negative; Convert relies on that to refuse it.
int AVPixelFormatOf(FourCC pixelFormat) {
    switch (pixelFormat) {
    case kCVPixelFormatType_2vuy: return AV_PIX_FMT_UYVY422;
    case kCVPixelFormatType_yuvs: return AV_PIX_FMT_YUYV422;
    case kCVPixelFormatType_24RGB: return AV_PIX_FMT_RGB24;
    case kCVPixelFormatType_32ARGB: return AV_PIX_FMT_ARGB;
    case kCVPixelFormatType_32BGRA: return AV_PIX_FMT_BGRA;
    case kCVPixelFormatType_y420: return AV_PIX_FMT_YUV420P;
    default: return AV_PIX_FMT_NONE;
    }
}

namespace {

// Multiplies in 64 bits, then reduces: a width of 704/1 going from 720 to 360 pixels becomes
// 253440/720, and so 352/1. A fraction that is still too large for 32 bits is halved above and
// below, which keeps its value only roughly.
Rational ScaleRational(Rational value, SInt64 numerator, SInt64 denominator) {
    SInt64 top = SInt64{value.numerator} * numerator;
    SInt64 bottom = SInt64{value.denominator} * denominator;
    const SInt64 divisor = std::gcd(top, bottom);
    if (divisor > 1) top /= divisor, bottom /= divisor;
    while (top > INT32_MAX || top < INT32_MIN || bottom > INT32_MAX) top /= 2, bottom /= 2;
    // Halving can bring the bottom down to zero, so it is held at one or more.
    return {static_cast<SInt32>(top), static_cast<SInt32>(std::max<SInt64>(bottom, 1))};
}

}  // namespace

// Equal or empty sizes give the tags back untouched, which also keeps zero out of the denominators
// below.
ImageTags ScaleTags(const ImageTags& tags, VideoDimensions from, VideoDimensions to) {
    if (from == to || from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0) return tags;
    ImageTags scaled = tags;
    if (tags.cleanAperture) {
        const CleanAperture& clap = *tags.cleanAperture;
        scaled.cleanAperture = CleanAperture{ScaleRational(clap.width, to.width, from.width),
                                             ScaleRational(clap.height, to.height, from.height),
                                             ScaleRational(clap.horizontalOffset, to.width, from.width),
                                             ScaleRational(clap.verticalOffset, to.height, from.height)};
    }
    // A pixel is as much wider as there are fewer of them in a row, and as much narrower as there are fewer rows.
    const PixelAspectRatio pasp = tags.pixelAspectRatio.value_or(PixelAspectRatio{});
    // Pixels of 4:3 in 1440x1080, scaled to 1920x1080, give 4*1440*1080 against 3*1920*1080. Both
    // are 6220800, so the new pixels are square.
    UInt64 horizontal = UInt64{pasp.horizontalSpacing} * UInt64(from.width) * UInt64(to.height);
    UInt64 vertical = UInt64{pasp.verticalSpacing} * UInt64(to.width) * UInt64(from.height);
    const UInt64 divisor = std::gcd(horizontal, vertical);
    if (divisor > 0) horizontal /= divisor, vertical /= divisor;
    while (horizontal > UINT32_MAX || vertical > UINT32_MAX) horizontal /= 2, vertical /= 2;
    // Square pixels are stated only if the source stated an aspect; a picture without the tag
    // doesn't gain one here.
    if (horizontal == vertical) {
        scaled.pixelAspectRatio = tags.pixelAspectRatio ? std::optional(PixelAspectRatio{}) : std::nullopt;
    } else {
        scaled.pixelAspectRatio = PixelAspectRatio{static_cast<UInt32>(horizontal), static_cast<UInt32>(vertical)};
    }
    return scaled;
}

// hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one.
int WorkerThreadCount() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// The view holds bare pointers and no reference, so the buffer must outlive it. Entries past the
// last plane stay null, and the loops in FrameOf and FieldOf stop there.
PictureView ViewOf(const CVPixelBuffer& buffer) {
    PictureView view{.width = buffer.GetWidth(),
                     .height = buffer.GetHeight(),
                     .format = AVPixelFormatOf(buffer.GetPixelFormatType())};
    for (std::size_t plane = 0; plane < buffer.GetPlaneCount() && plane < 4; ++plane) {
        const CVPixelBuffer::Plane bytes = buffer.GetPlane(plane);
        view.data[plane] = bytes.bytes.data();
        view.linesize[plane] = static_cast<int>(bytes.bytesPerRow);
    }
    return view;
}

struct PixelConverter::Context {
    SwsContext* sws = nullptr;
    // The shapes that the context was set up for; for an interlaced conversion these are the
    // shapes of one field. Only size and format are compared, so the pointers kept along with them
    // are not followed.
    PictureView lastSource;
    PictureView lastDestination;

    ~Context() { sws_freeContext(sws); }
};

PixelConverter::PixelConverter() : mContext(std::make_unique<Context>()) {
    ConfigureLibAVLogging();
}

// Defined here because unique_ptr needs the complete Context to delete it.
PixelConverter::~PixelConverter() = default;

namespace {

// Line sizes are left out, since they travel with each frame and need no new context.
bool SameShape(const PictureView& a, const PictureView& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format;
}

// The frame's buffers don't own the pixels, so dropping the last reference must leave them alone.
void NoFree(void*, uint8_t*) {}

// A frame that borrows the view's memory; swscale wants counted buffers.
AVFrame* FrameOf(const PictureView& view) {
    AVFrame* frame = av_frame_alloc();
    Require(frame != nullptr, kErr_OutOfMemory);
    frame->width = view.width;
    frame->height = view.height;
    frame->format = view.format;
    for (int plane = 0; plane < 4 && view.data[plane]; ++plane) {
        frame->data[plane] = reinterpret_cast<uint8_t*>(view.data[plane]);
        frame->linesize[plane] = view.linesize[plane];
        frame->buf[plane] = av_buffer_create(frame->data[plane], 1, NoFree, nullptr, 0);
        if (!frame->buf[plane]) {
            // Also releases the plane buffers made so far; NoFree leaves the pixels as they are.
            av_frame_free(&frame);
            Throw(kErr_OutOfMemory);
        }
    }
    return frame;
}

// One field: every other line, from the first or the second.
PictureView FieldOf(PictureView view, int field) {
    for (int plane = 0; plane < 4 && view.data[plane]; ++plane) {
        // Field 1 starts one line down. With doubled line sizes, a 480-line picture gives two
        // views of 240 lines over the same memory.
        view.data[plane] += static_cast<std::ptrdiff_t>(view.linesize[plane]) * field;
        view.linesize[plane] *= 2;
    }
    view.height /= 2;
    return view;
}

}  // namespace

void PixelConverter::Convert(const PictureView& source, const PictureView& destination, bool interlaced) {
    Require(source.format >= 0 && destination.format >= 0, kCodecErr_Unsupported);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
    // The source height must divide by four so that luma and halved chroma both split evenly: 480
    // lines give fields of 240 luma and 120 chroma lines. With 482 lines the 241 chroma lines
    // could not be shared out, so such a picture is converted whole.
    const bool byField = interlaced && descriptor && descriptor->log2_chroma_h > 0 && source.height % 4 == 0 &&
                         destination.height % 2 == 0;
    const PictureView from = byField ? FieldOf(source, 0) : source;
    const PictureView to = byField ? FieldOf(destination, 0) : destination;

    Context& context = *mContext;
    // Both fields have the same shape, so the context made for field 0 serves field 1 too.
    if (!context.sws || !SameShape(from, context.lastSource) || !SameShape(to, context.lastDestination)) {
        sws_freeContext(context.sws);
        context.sws = sws_alloc_context();
        Require(context.sws != nullptr, kErr_OutOfMemory);
        // Set as options because sws_getContext has no parameter for the thread count. All of them
        // must be in place before sws_init_context.
        av_opt_set_int(context.sws, "srcw", from.width, 0);
        av_opt_set_int(context.sws, "srch", from.height, 0);
        av_opt_set_int(context.sws, "src_format", from.format, 0);
        av_opt_set_int(context.sws, "dstw", to.width, 0);
        av_opt_set_int(context.sws, "dsth", to.height, 0);
        av_opt_set_int(context.sws, "dst_format", to.format, 0);
        av_opt_set_int(context.sws, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, 0);
        av_opt_set_int(context.sws, "threads", WorkerThreadCount(), 0);
        if (sws_init_context(context.sws, nullptr, nullptr) < 0) {
            sws_freeContext(context.sws);
            // Cleared so that neither the destructor nor the next call frees it again; the next
            // call then starts afresh.
            context.sws = nullptr;
            Throw(kCodecErr_Unsupported);
        }
        context.lastSource = from;
        context.lastDestination = to;
    }

    for (int field = 0; field < (byField ? 2 : 1); ++field) {
        AVFrame* input = FrameOf(byField ? FieldOf(source, field) : source);
        AVFrame* output = nullptr;
        try {
            output = FrameOf(byField ? FieldOf(destination, field) : destination);
        } catch (...) {
            // The frames are raw pointers, so the input has to be freed by hand if the output
            // can't be made.
            av_frame_free(&input);
            throw;
        }
        const int result = sws_scale_frame(context.sws, output, input);
        av_frame_free(&input);
        av_frame_free(&output);
        // Checked after both frames are freed, so a failure leaks neither. If the second field
        // fails, the first is already written.
        Require(result >= 0, kCodecErr_Unsupported);
    }
}

}  // namespace Cairn::VideoInternal
