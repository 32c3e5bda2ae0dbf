/*
 * Exercises the helpers that turn format descriptions into image descriptions and back, fit a
 * requested size to the picture's shape, and carry media sample flags on sample buffers. The flag
 * tests share one path: flags are attached to a buffer from Frame, then read back either as flags
 * or as a frame type. A change in how the flags are attached can therefore break both the round
 * trip and the classification.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Host/Buffers.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

using namespace KEL::Unit::Helpers;
using VTUtilities::FrameType;

Ref<OrbSampleBuffer> Frame(std::size_t samples = 1) {
    return OrbSampleBuffer::Create(
        {.format = OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080}), .numSamples = samples});
}

// Small numbers are pixel depths rather than character codes. The edges are checked on both sides:
// 1 and 40 pass, 0 and 41 do not. Among the character codes a likeness is not enough, as dvh5 is
// in the table and dvh3 is not.
TEST(ICMUtilities, IntraOnlyCodecsAreThoseOfTheTableAndTheDepths) {
    for (const FourCC codec : {"dvc "_4cc, "dvh5"_4cc, "2vuy"_4cc, "pxlt"_4cc, FourCC{32}, FourCC{1}, FourCC{40}}) {
        EXPECT_TRUE(ICMUtilities::CodecOnlyHasIFrames(codec)) << FourCCString(codec);
    }
    for (const FourCC codec : {"mp2v"_4cc, "avc1"_4cc, "dvh3"_4cc, FourCC{0}, FourCC{41}}) {
        EXPECT_FALSE(ICMUtilities::CodecOnlyHasIFrames(codec)) << FourCCString(codec);
    }
}

TEST(ICMUtilities, ImageDescriptionsOfIntraOnlyStreamsHaveNoTemporalQuality) {
    const OrbFormatDescription* dv = DVFormatDescriptions::GetVideoDescriptionByIndex(kDVVideo_PAL);
    const ImageDescription description = ICMUtilities::CreateImageDescriptionHandle(dv);
    EXPECT_EQ(description.GetTemporalQuality(), 0u);
    EXPECT_EQ(description.GetCodecType(), "dvcp"_4cc);
    // Compares the image tags after a trip to an image description and back, not the whole
    // extension dictionaries.
    EXPECT_EQ(ImageTags::FromDictionary(ICMUtilities::CreateVideoFormatDescription(description)->GetExtensions()),
              ImageTags::FromDictionary(dv->GetExtensions()));

    const auto mpeg = OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080});
    EXPECT_EQ(ICMUtilities::CreateImageDescriptionHandle(mpeg.Get()).GetTemporalQuality(), kCodecNormalQuality);
    // The extension overrides the codec: mp2v normally gets normal temporal quality, and with this
    // key it gets 0.
    const Ref<Dictionary> intra = Dictionary::Create({{kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true}});
    const auto intraMPEG = OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080}, intra.Get());
    EXPECT_EQ(ICMUtilities::CreateImageDescriptionHandle(intraMPEG.Get()).GetTemporalQuality(), 0u);
    EXPECT_STATUS(kErr_Param, ICMUtilities::CreateImageDescriptionHandle(nullptr));
    EXPECT_STATUS(kErr_Param, ICMUtilities::CreateImageDescriptionHandle(DVFormatDescriptions::GetMuxedDescription()));
}

// The aperture of 1416x1062 with 4:3 pixels shows as 1888x1062, which is 16:9. A request of
// 1920x1200 is too tall for that, so its height drops to 1920 * 9 / 16 = 1080; 2400x1080 is too
// wide, so its width drops to 1920. Neither side ever grows.
TEST(ICMUtilities, RequestedSizesShrinkOnlyToShowTheCleanApertureInItsShape) {
    ImageDescription hdv("mp2v"_4cc, {1440, 1080});
    hdv.SetTags({.cleanAperture = CleanAperture{{1416, 1}, {1062, 1}, {0, 1}, {0, 1}},
                 .pixelAspectRatio = PixelAspectRatio{4, 3}});
    const struct {
        VideoDimensions requested;
        VideoDimensions fitted;
    } cases[] = {
        {{1920, 1080}, {1920, 1080}}, {{1920, 1200}, {1920, 1080}},  // 120 pixels, 10 %
        {{1920, 1090}, {1920, 1090}},                                // 10 pixels, but under 2 %
        {{2400, 1080}, {1920, 1080}}, {{960, 540}, {960, 540}},
    };
    for (const auto& c : cases) EXPECT_EQ(ICMUtilities::FixDimensionsToObeyPASP(hdv, c.requested), c.fitted);

    // Without tags the picture's own size counts, with square pixels.
    const ImageDescription plain("2vuy"_4cc, {720, 480});
    EXPECT_EQ(ICMUtilities::FixDimensionsToObeyPASP(plain, {720, 576}), (VideoDimensions{720, 480}));

    // Zero denominators give no usable shape, so the request has to come back unchanged.
    ImageDescription broken("mp2v"_4cc, {1440, 1080});
    const std::byte zeroDenominators[32] = {};
    broken.SetExtension(kImageDescriptionExtension_CleanAperture, zeroDenominators);
    EXPECT_EQ(ICMUtilities::FixDimensionsToObeyPASP(broken, {1920, 1200}), (VideoDimensions{1920, 1200}));
}

// The flags come back as they went in, except in the second row: when a sample is marked both as
// depended on and as not depended on, only the latter survives.
TEST(ICMUtilities, SampleFlagsTravelAsAttachmentsOfTheFirstSample) {
    const struct {
        UInt32 flags;
        UInt32 readBack;
    } cases[] = {
        {mediaSampleNotSync | mediaSampleDependsOnOthers, mediaSampleNotSync | mediaSampleDependsOnOthers},
        {mediaSampleIsDependedOnByOthers | mediaSampleIsNotDependedOnByOthers, mediaSampleIsNotDependedOnByOthers},
        {mediaSampleHasNoRedundantCoding | mediaSampleEarlierDisplayTimesAllowed | mediaSamplePartialSync,
         mediaSampleHasNoRedundantCoding | mediaSampleEarlierDisplayTimesAllowed | mediaSamplePartialSync},
    };
    for (const auto& c : cases) {
        Ref<OrbSampleBuffer> frame = Frame();
        ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(c.flags, *frame);
        EXPECT_EQ(ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*frame), c.readBack) << std::hex << c.flags;
    }

    Ref<OrbSampleBuffer> plain = Frame();
    ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(0, *plain);
    // Zero flags must leave no attachments at all, and reading a buffer without them gives 0.
    EXPECT_FALSE(plain->HasSampleAttachments());
    EXPECT_EQ(ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*plain), 0u);
    // Flags describe one sample, so a buffer of two is refused. With zero flags there is nothing
    // to attach, and the same buffer is accepted.
    EXPECT_STATUS(kCairnErr_BadInputData, ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(1, *Frame(2)));
    EXPECT_STATUS(kNoErr, ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(0, *Frame(2)));
}

// Only frames marked as not sync can be anything but Needed, as the last row shows. Among those, a
// partial sync or a frame that others depend on stays Needed, permission for earlier display times
// makes it Reordered, and one with neither is Droppable.
TEST(VTUtilities, FramesAreNeededReorderedOrDroppable) {
    const struct {
        UInt32 flags;
        FrameType type;
    } cases[] = {
        {0, FrameType::Needed},
        {mediaSampleNotSync | mediaSampleDependsOnOthers, FrameType::Droppable},
        {mediaSampleNotSync | mediaSamplePartialSync, FrameType::Needed},
        {mediaSampleNotSync | mediaSampleEarlierDisplayTimesAllowed, FrameType::Reordered},
        {mediaSampleNotSync | mediaSampleIsDependedOnByOthers, FrameType::Needed},
        {mediaSampleNotSync | mediaSampleIsNotDependedOnByOthers, FrameType::Droppable},
        {mediaSampleDependsOnOthers, FrameType::Needed},
    };
    for (const auto& c : cases) {
        Ref<OrbSampleBuffer> frame = Frame();
        ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(c.flags, *frame);
        EXPECT_EQ(VTUtilities::GetFrameType(*frame), c.type) << std::hex << c.flags;
    }
    Ref<OrbSampleBuffer> pair = Frame(2);
    // Set directly on the second sample, because the attach helper refuses a buffer of two when
    // given flags.
    pair->SetSampleAttachment(1, kOrbSampleAttachmentKey_NotSync, true);
    EXPECT_STATUS(kCairnErr_BadInputData, VTUtilities::GetFrameType(*pair));
}

}  // namespace
}  // namespace Cairn::Testing
