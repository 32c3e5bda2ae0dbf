/*
 * Turns MPEG-2 bytes and a few traits into format descriptions and checks the name, size and
 * extensions that come back. Many tests build an access unit in memory and hand it to
 * GetFullVideoDescription; the rest go through the muxed, proxy and audio getters or the create
 * functions. The getters return raw pointers, and several tests compare addresses, because equal
 * input has to give one shared object. Those objects outlive a single test. The muxed description
 * is expected to be null before the first BuildDescriptions, so in one process that test has to
 * run before the thread test, which also builds them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Bundle/Units/Helpers/FormatDescriptions/MPEG2FormatDescriptions.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/ImageBufferKeys.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/MpegVideo.h"
#include "Support/Process.h"

namespace KEL::Unit::Helpers {
namespace {

using Cairn::Testing::Bytes;
using Traits = MPEG2FormatDescriptions::VideoTraits;

// An access unit: sequence header, group header, picture.
Bytes AccessUnit(UInt32 width, UInt32 height, UInt32 rateCode, UInt32 bitRate = 62'500) {
    // The order matters: the lookup ends the sequence header at the group or picture that follows
    // it, so both are appended after it.
    Bytes bytes = Cairn::Testing::SequenceHeader(
        {.width = width, .height = height, .frameRateCode = rateCode, .bitRate = bitRate});
    const Bytes group = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0xB8},
                         std::byte{0}, std::byte{8}, std::byte{0}, std::byte{0}};
    bytes.insert(bytes.end(), group.begin(), group.end());
    const Bytes picture = Cairn::Testing::Picture({});
    bytes.insert(bytes.end(), picture.begin(), picture.end());
    return bytes;
}

// A missing name, or one that is not a string, reads as "?", so a comparison fails with readable
// text. The description itself must not be null.
std::string Name(const OrbFormatDescription* description) {
    return description->GetExtension(kOrbFormatDescriptionExtension_FormatName).AsString().value_or("?");
}

// Size and rate code alone do not settle the format. 1440x1080 with code 4 is 1080i60 without
// traits, 1080p30 when progressive, 1080p24 when also is24p, and the 35 mbps XDCAM format when
// isVBR. The last two rows match no HDV format: 1920x1080 is the wrong size, and code 5 is not
// known for 1440x1080, so both get the generic "MPEG-2".
TEST(MPEG2FormatDescriptions, NamesEachHDVFormatFromItsSequenceHeader) {
    const struct {
        UInt32 width, height, rateCode;
        Traits traits;
        const char* name;
        // Null marks a row that expects the generic description, which has no conformance key to
        // look up.
        const char* conformance;
    } cases[] = {
        {1280, 720, 4, {}, "HDV 720p30", "ConformsTo_HDV_720p30"},
        {1280, 720, 4, {.is24p = true}, "HDV 720p24", "ConformsTo_HDV_720p24"},
        {1280, 720, 7, {}, "HDV 720p60", "ConformsTo_HDV_720p60"},
        {1280, 720, 6, {}, "HDV 720p50", "ConformsTo_HDV_720p50"},
        {1440, 1080, 4, {}, "HDV 1080i60", "ConformsTo_HDV_1080i60"},
        {1440, 1080, 4, {.progressive = true, .is24p = true}, "HDV 1080p24", "ConformsTo_HDV_1080p24"},
        {1440, 1080, 4, {.progressive = true}, "HDV 1080p30", "ConformsTo_HDV_1080p30"},
        {1440, 1080, 3, {}, "HDV 1080i50", "ConformsTo_HDV_1080i50"},
        {1440, 1080, 6, {.progressive = true}, "HDV 1080p25", "ConformsTo_HDV_1080p25"},
        {1440, 1080, 7, {.is24p = true}, "HDV 1080p24", "ConformsTo_HDV_1080p24"},
        {1440, 1080, 4, {.isVBR = true}, "HDV 1080i60 VBR 35mbps", "ConformsTo_XDCAM_HD_1080i60_VBR35"},
        {1440, 1080, 1, {.isVBR = true}, "HDV 1080p24 VBR 35mbps", "ConformsTo_XDCAM_HD_1080p24_VBR35"},
        {1920, 1080, 4, {}, "MPEG-2", nullptr},
        {1440, 1080, 5, {}, "MPEG-2", nullptr},
    };
    for (const auto& c : cases) {
        const OrbFormatDescription* description =
            MPEG2FormatDescriptions::GetFullVideoDescription(AccessUnit(c.width, c.height, c.rateCode), c.traits);
        // An assertion rather than an expectation, since the lines below dereference the pointer.
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->GetMediaSubType(), "mp2v"_4cc);
        EXPECT_EQ(description->GetDimensions(), (VideoDimensions{SInt32(c.width), SInt32(c.height)}));
        EXPECT_EQ(Name(description), c.name);
        EXPECT_EQ(description->GetExtension(kOrbFormatDescriptionExtension_Vendor).AsString(), "kvxm");
        if (c.conformance) {
            EXPECT_EQ(description->GetExtension(Key(c.conformance)).AsBoolean(), true) << c.name;
        }
        // A clean aperture must be present exactly when the format was recognised, so the generic
        // description must not claim one.
        EXPECT_EQ(description->GetExtensions().Contains(kCVImageBufferCleanApertureKey), c.conformance != nullptr);
    }
}

TEST(MPEG2FormatDescriptions, TagsTheImagesThatEachFormatImplies) {
    // Each code passed in has to yield both the aperture and the aspect dictionary, as they are
    // dereferenced directly. The other tags fall back to 0 or "none", which lets a row state that
    // a tag is absent.
    const auto tags = [](FourCC code, VideoDimensions size) {
        const Ref<OrbFormatDescription> description = createMPEG2OrbVideoFormatDescription(code, size);
        const Dictionary& extensions = description->GetExtensions();
        const auto* aperture = extensions.Get(kCVImageBufferCleanApertureKey).As<Dictionary>();
        const auto* aspect = extensions.Get(kCVImageBufferPixelAspectRatioKey).As<Dictionary>();
        return std::tuple(aperture->Get(kCVImageBufferCleanApertureWidthKey).AsInteger().value_or(0),
                          aperture->Get(kCVImageBufferCleanApertureHeightKey).AsInteger().value_or(0),
                          aspect->Get(kCVImageBufferPixelAspectRatioHorizontalSpacingKey).AsInteger().value_or(0),
                          aspect->Get(kCVImageBufferPixelAspectRatioVerticalSpacingKey).AsInteger().value_or(0),
                          extensions.Get(kCVImageBufferFieldCountKey).AsInteger().value_or(0),
                          extensions.Get(kCVImageBufferFieldDetailKey).AsString().value_or("none"),
                          extensions.Get(kCVImageBufferYCbCrMatrixKey).AsString().value_or("none"));
    };
    using Tags = std::tuple<SInt64, SInt64, SInt64, SInt64, SInt64, std::string, std::string>;
    // The numbers agree with a 16:9 picture: 1248x702 is 16:9 with square pixels, and 1416 columns
    // of 4:3 pixels show as 1888, which is 16:9 against 1062 lines.
    EXPECT_EQ(tags("hdv1"_4cc, {1280, 720}), (Tags{1248, 702, 1, 1, 1, "none", "ITU_R_709_2"}));
    EXPECT_EQ(tags("hdv2"_4cc, {1440, 1080}), (Tags{1416, 1062, 4, 3, 2, "SpatialFirstLineEarly", "ITU_R_709_2"}));
    // Same size, aperture and pixel shape as the row above, but progressive: one field, and so no
    // field detail.
    EXPECT_EQ(tags("xdv7"_4cc, {1440, 1080}), (Tags{1416, 1062, 4, 3, 1, "none", "ITU_R_709_2"}));
}

TEST(MPEG2FormatDescriptions, GivesTheSameObjectForTheSameHeaderAndTraits) {
    const Bytes unit = AccessUnit(1440, 1080, 4);
    const OrbFormatDescription* first = MPEG2FormatDescriptions::GetFullVideoDescription(unit, {});
    EXPECT_EQ(MPEG2FormatDescriptions::GetFullVideoDescription(unit, {}), first);

    // Only the bit rate differs, so the description is equal but new.
    const OrbFormatDescription* otherRate =
        MPEG2FormatDescriptions::GetFullVideoDescription(AccessUnit(1440, 1080, 4, 40'000), {});
    // Identity follows the header bytes, while Equal compares what the descriptions say. Code that
    // compares pointers will therefore see a change of format when only the bit rate changes.
    EXPECT_NE(otherRate, first);
    EXPECT_TRUE(Equal(otherRate, first));
    // The traits count towards identity too: the same bytes taken as progressive are 1080p30
    // instead of 1080i60.
    EXPECT_NE(MPEG2FormatDescriptions::GetFullVideoDescription(unit, {.progressive = true}), first);

    // Whatever comes before the sequence header, a picture included, is not part of it.
    Bytes prefixed = Cairn::Testing::Picture({.sliceBytes = 3});
    prefixed.insert(prefixed.end(), unit.begin(), unit.end());
    EXPECT_EQ(MPEG2FormatDescriptions::GetFullVideoDescription(prefixed, {}), first);
}

TEST(MPEG2FormatDescriptions, EndsTheHeaderAtAPictureWithoutAGroup) {
    Bytes withGroup = AccessUnit(1280, 720, 7);
    // No bit rate is given here, so the default of SequenceHeader has to produce the same header
    // bytes as the 62'500 of AccessUnit; otherwise the addresses below would differ.
    Bytes direct = Cairn::Testing::SequenceHeader({.width = 1280, .height = 720, .frameRateCode = 7});
    // The slice size differs from that of the other unit's picture, which must not matter, because
    // the header ends where the picture starts.
    const Bytes picture = Cairn::Testing::Picture({.sliceBytes = 9});
    direct.insert(direct.end(), picture.begin(), picture.end());
    EXPECT_EQ(MPEG2FormatDescriptions::GetFullVideoDescription(direct, {}),
              MPEG2FormatDescriptions::GetFullVideoDescription(withGroup, {}));
}

TEST(MPEG2FormatDescriptions, AnswersNothingForDataWithoutAWholeHeader) {
    const Bytes unit = AccessUnit(1440, 1080, 4);
    // Empty input is an error with a status, unlike input that is merely too short, which gives
    // null.
    EXPECT_STATUS(kErr_Param, MPEG2FormatDescriptions::GetFullVideoDescription({}, {}));
    for (std::size_t length = 1; length < 8; ++length) {
        const Bytes cut(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(MPEG2FormatDescriptions::GetFullVideoDescription(cut, {}), nullptr) << length;
    }
    // Eight bytes are enough: the four of the start code, then four that hold width, height,
    // aspect ratio and frame rate. A longer cut may end in the middle of the header, the group or
    // the picture and must still give a description.
    for (std::size_t length = 8; length <= unit.size(); ++length) {
        const Bytes cut(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_NE(MPEG2FormatDescriptions::GetFullVideoDescription(cut, {}), nullptr) << length;
    }
}

TEST(MPEG2FormatDescriptions, SharesOneAudioDescriptionAndBuildsTheProxies) {
    // Holds only while nothing in this process has called BuildDescriptions yet.
    EXPECT_EQ(MPEG2FormatDescriptions::GetMuxedDescription(), nullptr);
    MPEG2FormatDescriptions::BuildDescriptions();
    const OrbFormatDescription* muxed = MPEG2FormatDescriptions::GetMuxedDescription();
    ASSERT_NE(muxed, nullptr);
    EXPECT_EQ(muxed->GetMediaSubType(), "mp2t"_4cc);
    EXPECT_FALSE(muxed->GetExtensions().Contains(kCairnFormatDescriptionExtensionKey_MuxedVideoConstituentDescription));
    EXPECT_EQ(Name(MPEG2FormatDescriptions::GetProxyVideoFormatDescription()), "MPEG-2");
    // Building again must keep the existing objects, because callers hold plain pointers to them.
    MPEG2FormatDescriptions::BuildDescriptions();
    EXPECT_EQ(MPEG2FormatDescriptions::GetMuxedDescription(), muxed);

    const Bytes frame = Cairn::Testing::MakeBytes({0xFF, 0xFD, 0xC4, 0x00});
    const OrbFormatDescription* audio = MPEG2FormatDescriptions::GetFullAudioDescription(frame);
    // The audio bytes do not influence the result: a single byte gives the same object as the
    // four-byte frame above.
    EXPECT_EQ(MPEG2FormatDescriptions::GetFullAudioDescription(Cairn::Testing::MakeBytes({1})), audio);
    const AudioStreamBasicDescription& format = audio->GetStreamBasicDescription();
    // 1152 frames per packet and two channels at 48 kHz. The zeros stand for sizes that are not
    // fixed in compressed audio.
    EXPECT_EQ(format, (AudioStreamBasicDescription{48000, ".mp2"_4cc, 0, 0, 1152, 0, 2, 0}));
    EXPECT_EQ(audio->GetChannelLayout()->mChannelLayoutTag, kAudioChannelLayoutTag_Stereo);
}

TEST(MPEG2FormatDescriptions, MuxesAVideoFormatWithTheGenericAudio) {
    // The constituents read below are plain pointers taken from the extensions of this object,
    // which stays referenced until the test ends.
    const Ref<OrbFormatDescription> muxed = createMuxedFormatDescriptionForQTVideoFormat("hdv2"_4cc, {1440, 1080});
    const auto* video = muxed->GetExtension(kCairnFormatDescriptionExtensionKey_MuxedVideoConstituentDescription)
                            .As<OrbFormatDescription>();
    const auto* audio = muxed->GetExtension(kCairnFormatDescriptionExtensionKey_MuxedAudioConstituentDescription)
                            .As<OrbFormatDescription>();
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(Name(video), "HDV 1080i60");
    EXPECT_EQ(audio->GetMediaSubType(), ".mp2"_4cc);
    EXPECT_EQ(muxed->GetExtension(kOrbFormatDescriptionExtension_Vendor).AsString(), "kvxm");
}

}  // namespace
}  // namespace KEL::Unit::Helpers

namespace KEL::Unit::Helpers {
namespace {

TEST(MPEG2FormatDescriptions, DescribesTheVideoOfARealRecordingOnce) {
    const std::optional<Cairn::Testing::Path> sample = Cairn::Testing::Sample("ac3_straddle.mpg");
    // The skip returns from the test, so the empty optional is never dereferenced below.
    if (!sample) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    // Copies the video track without encoding it again and drops the container, as the lookup
    // expects a bare video stream.
    const Bytes stream =
        Cairn::Testing::FFmpeg("-i " + Cairn::Testing::Quote(*sample) + " -map 0:v -c:v copy -f mpeg2video");
    const OrbFormatDescription* description = MPEG2FormatDescriptions::GetFullVideoDescription(stream, {});
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->GetDimensions(), (VideoDimensions{160, 120}));
    EXPECT_EQ(Name(description), "MPEG-2");
    // The generic description is shared between calls just as the HDV ones are.
    EXPECT_EQ(MPEG2FormatDescriptions::GetFullVideoDescription(stream, {}), description);
}

}  // namespace
}  // namespace KEL::Unit::Helpers

namespace KEL::Unit::Helpers {
namespace {

// Four threads race through the building and the first lookup of a header. If two of them each
// created a description, the addresses would differ.
TEST(MPEG2FormatDescriptions, SharesOneDescriptionBetweenThreads) {
    const Bytes unit = AccessUnit(1440, 1080, 3);
    std::vector<const OrbFormatDescription*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of a vector that is not resized, so no lock is needed, and the
        // joins come before the reads.
        threads.emplace_back([&, t] {
            MPEG2FormatDescriptions::BuildDescriptions();
            for (int i = 0; i < 200; ++i) seen[t] = MPEG2FormatDescriptions::GetFullVideoDescription(unit, {});
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const OrbFormatDescription* description : seen) EXPECT_EQ(description, seen[0]);
    EXPECT_EQ(Name(seen[0]), "HDV 1080i50");
}

}  // namespace
}  // namespace KEL::Unit::Helpers
