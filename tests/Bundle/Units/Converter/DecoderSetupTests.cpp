/*
 * Checks the plan made for a decoder: whether the input can pass through undecoded and, if not,
 * which attributes the decoding session is given. A table of requests is run against one DV input
 * of 720 x 480, and the plan is compared field by field. Requests the input already meets pass
 * through; the others in the table, even one with a switch that is present but off, decode.
 */
#include "Bundle/Units/Converter/VideoDecompressor/DecoderSetup.h"

#include <gtest/gtest.h>

#include "Platform/Video/PixelBuffer.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::DecoderSetup;

constexpr FourCC kDV = "dvc "_4cc;
constexpr VideoDimensions kDVSize{720, 480};

// Adds the key to the dictionary it is given and returns that same one, so it should not be handed
// one that several cases share.
Ref<Dictionary> With(Ref<Dictionary> attributes, const char* key, Value value) {
    attributes->Set(Key(key), std::move(value));
    return attributes;
}

TEST(DecoderSetup, PassesThroughOnlyWhatAsksForNothingTheInputLacks) {
    const Ref<ICMDecompressionSessionOptions> cropped =
        ICMDecompressionSessionOptions::Create({.apertureMode = "prod"_4cc});
    // Asking for one field forces decoding when the input has two. With a field count of 1 that
    // field is the whole picture, and the input passes.
    const Ref<ICMDecompressionSessionOptions> oneField = ICMDecompressionSessionOptions::Create({.fieldMode = 1});
    const Ref<Dictionary> dvOrUYVY = Dictionary::Create(
        {{kCVPixelBufferPixelFormatTypeKey, Array::Create({Value(kCVPixelFormatType_2vuy), Value(kDV)})}});
    // The defaults describe a request that decodes two-field input and sets no size, so a case
    // names just what differs. By its pixel counts the input is 3:2: fitted into 720 x 400 it
    // becomes 400 * 3 / 2 = 600 wide, while in 720 x 490 the width limits it to 720 x 480, its own
    // size, and it passes through.
    const struct {
        const char* name;
        Ref<Dictionary> attributes;
        Ref<ICMDecompressionSessionOptions> options = nullptr;
        SInt32 fieldCount = 2;
        bool maintainAspect = false;
        bool decodes = true;
        std::optional<VideoDimensions> sessionSize = std::nullopt;  // the size the decoder is asked for, if any
        bool threaded = false;
        bool quarterFrame = false;
    } cases[] = {
        {.name = "nothing asked", .attributes = nullptr, .decodes = false},
        {.name = "its own pixel format", .attributes = PixelFormatAttributes(kDV), .decodes = false},
        {.name = "a list holding its pixel format", .attributes = dvOrUYVY, .decodes = false},
        {.name = "its own size and format", .attributes = PixelFormatAttributes(kDV, kDVSize), .decodes = false},
        {.name = "another pixel format", .attributes = PixelFormatAttributes(kCVPixelFormatType_2vuy)},
        {.name = "its own size in another format: the decoder gets no size",
         .attributes = PixelFormatAttributes(kCVPixelFormatType_2vuy, kDVSize)},
        {.name = "another size",
         .attributes = PixelFormatAttributes(kDV, VideoDimensions{360, 240}),
         .sessionSize = VideoDimensions{360, 240}},
        {.name = "another size fitted to the shape",
         .attributes = PixelFormatAttributes(kDV, VideoDimensions{720, 400}),
         .maintainAspect = true,
         .sessionSize = VideoDimensions{600, 400}},
        {.name = "a size that fits back to its own",
         .attributes = PixelFormatAttributes(kDV, VideoDimensions{720, 490}),
         .maintainAspect = true,
         .decodes = false},
        {.name = "a width alone", .attributes = With(PixelFormatAttributes(kDV), "Width", 720)},
        {.name = "the threaded switch",
         .attributes = With(PixelFormatAttributes(kDV), "threadedAVCHDHack", "threadedAVCHDHack"),
         .threaded = true},
        {.name = "the quarter-frame switch",
         .attributes = With(PixelFormatAttributes(kDV), "ClipperQuarterFrameHack", "ClipperQuarterFrameHack"),
         .quarterFrame = true},
        {.name = "a switch that is off still counts",
         .attributes = With(PixelFormatAttributes(kDV), "ClipperQuarterFrameHack", "no")},
        {.name = "another aperture", .attributes = nullptr, .options = cropped},
        {.name = "one field of two", .attributes = nullptr, .options = oneField},
        {.name = "one field of one", .attributes = nullptr, .options = oneField, .fieldCount = 1, .decodes = false},
    };
    const ImageDescription input(kDV, kDVSize);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecoderSetup setup = KEL::Unit::PlanDecoder({.input = input,
                                                           .fieldCount = c.fieldCount,
                                                           .options = c.options.Get(),
                                                           .pixelBufferAttributes = c.attributes.Get(),
                                                           .maintainSourcePixelAspectRatio = c.maintainAspect});
        EXPECT_EQ(setup.kind, c.decodes ? DecoderSetup::Kind::kDecode : DecoderSetup::Kind::kPassThrough);
        EXPECT_EQ(setup.threaded, c.threaded);
        EXPECT_EQ(setup.quarterFrameRequested, c.quarterFrame);
        // Session attributes matter to a decoder alone, so a plan to pass through is done here.
        if (!c.decodes) continue;
        // Null attributes must stay null instead of turning into an empty dictionary.
        ASSERT_EQ(setup.sessionAttributes != nullptr, c.attributes != nullptr);
        if (!c.attributes) continue;
        const auto width = setup.sessionAttributes->Get(kCVPixelBufferWidthKey).AsInteger();
        const auto height = setup.sessionAttributes->Get(kCVPixelBufferHeightKey).AsInteger();
        // Three outcomes: a size the decoder must deliver; no height asked, so none may be made
        // up, which includes a width alone; or the input's own size, where both keys must be gone
        // although the request had them.
        if (c.sessionSize) {
            EXPECT_EQ(width, c.sessionSize->width);
            EXPECT_EQ(height, c.sessionSize->height);
        } else if (c.attributes->Get(kCVPixelBufferHeightKey).IsNull()) {
            EXPECT_FALSE(height);
        } else {
            EXPECT_FALSE(width || height) << "its own size is left to the decoder";
        }
        // The pixel format asked for reaches the session unchanged, whatever became of the size.
        EXPECT_EQ(setup.sessionAttributes->Get(kCVPixelBufferPixelFormatTypeKey).AsInteger(),
                  c.attributes->Get(kCVPixelBufferPixelFormatTypeKey).AsInteger());
    }
}

}  // namespace
}  // namespace Cairn::Testing
