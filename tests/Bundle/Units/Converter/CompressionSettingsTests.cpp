/*
 * Pins down three decisions made before video is compressed: the size and tags of the session,
 * whether the input needs encoding at all, and whether a worker is asked for. The first two are
 * asked of settings filled in at once, while the third depends on the order of the setter calls.
 * Nothing is encoded here.
 */
#include "Bundle/Units/Converter/VideoCompressor/CompressionSettings.h"

#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

constexpr VideoDimensions kSource{720, 480};

// A DV picture: narrow pixels, and an aperture narrower than the picture.
ImageDescription Source() {
    ImageDescription source(kCVPixelFormatType_2vuy, kSource);
    ImageTags tags;
    tags.pixelAspectRatio = PixelAspectRatio{10, 11};
    tags.cleanAperture = CleanAperture{{704, 1}, {480, 1}, {0, 1}, {0, 1}};
    source.SetTags(tags);
    return source;
}

TEST(CompressionSettings, TheSessionTakesTheSourcesSizeAndTagsUnlessAnotherSizeIsAsked) {
    const Ref<ICMCompressionSessionOptions> options = ICMCompressionSessionOptions::Create();
    // A size of 0 x 0 asks for none, and a height left at 0 is filled from the source. The source
    // shows as 4:3, so fitting it into 640 x 360 gives a width of 360 * 4 / 3 = 480.
    const struct {
        const char* what;
        VideoDimensions asked;
        bool maintainShape;
        bool withOptions;
        VideoDimensions size;
        bool keepsTags;
    } cases[] = {
        {"none asked", {0, 0}, false, false, kSource, true},
        {"none asked, with options", {0, 0}, true, true, kSource, true},
        {"the source's own", kSource, true, false, kSource, true},
        {"the source's own, with options", kSource, false, true, kSource, false},
        {"a width alone", {640, 0}, false, false, VideoDimensions{640, 480}, false},
        {"another size", {640, 360}, false, false, VideoDimensions{640, 360}, false},
        // 704 x 480 of 10:11 pixels show as 640 x 480 square ones.
        {"the source's shape, at another size", {640, 480}, true, false, VideoDimensions{640, 480}, false},
        {"another size, narrowed to the source's shape", {640, 360}, true, false, VideoDimensions{480, 360}, false},
    };
    const ImageDescription source = Source();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CompressionSettings settings{.codecType = kCodecType_JPEG,
                                     .dimensions = c.asked,
                                     .maintainSourcePixelAspectRatio = c.maintainShape,
                                     .compressionOptions = c.withOptions ? options : nullptr};
        const VideoDimensions size = settings.SessionSizeFor(source);
        EXPECT_EQ(size, c.size);
        // An equal size is not enough to keep the tags: the source's own size with options, but
        // without maintaining the shape, drops them.
        EXPECT_EQ(settings.KeepsSourceTags(size, source), c.keepsTags);
    }
}

// Settings without a codec pass the input on, as does a codec equal to the input's format.
TEST(CompressionSettings, EncodesOnlyIntoAnotherCodec) {
    EXPECT_TRUE(CompressionSettings{}.PassesThrough(kCVPixelFormatType_2vuy));
    EXPECT_TRUE(CompressionSettings{.codecType = kCVPixelFormatType_2vuy}.PassesThrough(kCVPixelFormatType_2vuy));
    EXPECT_FALSE(CompressionSettings{.codecType = kCodecType_JPEG}.PassesThrough(kCVPixelFormatType_2vuy));
}

TEST(CoprocessingSettings, TheLastOfLatencyAndQueueSizeDecidesWhetherAWorkerIsAsked) {
    CoprocessingSettings settings;
    EXPECT_TRUE(settings.SetMaximumLatency(OrbTime::Make(1, 1)));
    EXPECT_TRUE(settings.threadedCompressionRequested);
    EXPECT_EQ(settings.queueLimit, 10u) << "a latency without a queue size gets a queue of 10";
    // The setters answer whether something changed, and times are compared by value: 1000/1000 is
    // 1/1.
    EXPECT_FALSE(settings.SetMaximumLatency(OrbTime::Make(1000, 1000))) << "the same time";
    // A queue of 0 overrides the latency of one second set before it, so no worker is asked for.
    EXPECT_TRUE(settings.SetQueueLimit(0));
    EXPECT_FALSE(settings.threadedCompressionRequested);
    EXPECT_FALSE(settings.SetQueueLimit(0));

    EXPECT_TRUE(settings.SetQueueLimit(4));
    EXPECT_TRUE(settings.threadedCompressionRequested);
    EXPECT_TRUE(settings.SetMaximumLatency(OrbTime::Make(1, 2)));
    EXPECT_EQ(settings.queueLimit, 4u) << "a size given stays";
    EXPECT_TRUE(settings.SetMaximumLatency(kOrbTimeZero));
    EXPECT_FALSE(settings.threadedCompressionRequested) << "no latency";
}

}  // namespace
}  // namespace KEL::Unit
