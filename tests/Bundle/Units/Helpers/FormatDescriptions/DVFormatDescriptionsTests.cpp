/*
 * Checks how DV frames and table numbers are mapped to format descriptions for video, audio and
 * muxed streams. Whole frames from the fixtures go through the lookup, and the result is compared
 * by pointer with the description fetched by row, since callers share one object for each
 * description. Other tests read the extensions of single rows, ask for numbers out of range, call
 * the lookup from several threads at once and blank out the packs it depends on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/DIF.h"
#include "Platform/Video/ImageBufferKeys.h"
#include "Support/DVFixtures.h"

namespace Cairn::Testing {
namespace {

using namespace KEL::Unit::Helpers;

// Ties a kind of DV frame to its row in the video table, with a second row for the 16:9 form. The
// two numbers are equal for the HD kinds, which have a single row.
struct Expected {
    DVKind kind;
    UInt32 row;
    UInt32 wideRow;
    const char* name;
    double rate;
};

// The rows are positions in a fixed table, so inserting or moving one there breaks these numbers.
// Rows 13 and 15 are missing here because no frame leads to them; a later test fetches them by
// number.
const Expected kExpected[] = {
    {kDVNTSC, 0, 1, "DV/DVCPRO - NTSC", 29.97},    {kDVPAL, 2, 3, "DV - PAL", 25},
    {kDVCProPAL, 4, 5, "DVCPRO - PAL", 25},        {kDV50NTSC, 6, 7, "DVCPRO50 - NTSC", 29.97},
    {kDV50PAL, 8, 9, "DVCPRO50 - PAL", 25},        {kDV720p60, 10, 10, "DVCPRO HD 720p60", 59.94},
    {kDV720p50, 11, 11, "DVCPRO HD 720p50", 50},   {kDV1080i60, 12, 12, "DVCPRO HD 1080i60", 29.97},
    {kDV1080i50, 14, 14, "DVCPRO HD 1080i50", 25},
};

class DVDescriptionKinds : public testing::TestWithParam<Expected> {};

TEST_P(DVDescriptionKinds, EachKindOfFrameGetsItsSharedDescriptions) {
    const Expected& expected = GetParam();
    const DVKind& kind = expected.kind;
    for (const bool widescreen : {false, true}) {
        // Standard-definition kinds have separate rows for 4:3 and 16:9, so the aspect flag in the
        // frame must select the right one: NTSC DV gives row 0 or row 1.
        const UInt32 row = widescreen ? expected.wideRow : expected.row;
        for (const Bytes& frame : ReadDVFrames(DVFixture(kind, {.widescreen = widescreen}), kind.frameSize)) {
            const auto video = DVFormatDescriptions::GetVideoDescription(frame);
            ASSERT_TRUE(video);
            // Compares pointers, not contents: the lookup has to hand out the table's own object,
            // not an equal copy.
            EXPECT_EQ(video->description, DVFormatDescriptions::GetVideoDescriptionByIndex(row));
            EXPECT_EQ(video->codecType, kind.codecType);
            EXPECT_EQ(video->nominalRate, expected.rate);
            EXPECT_EQ(video->description->GetMediaSubType(), kind.codecType);
            EXPECT_EQ(video->description->GetDimensions(), (VideoDimensions{kind.width, kind.height}));
            const char* name = expected.name;
            const std::string wideName = std::string(name) + " (16:9)";
            EXPECT_EQ(video->description->GetExtension(kOrbFormatDescriptionExtension_FormatName).AsString(),
                      widescreen && kind.height <= 576 ? wideName : name);

            const auto muxed = DVFormatDescriptions::GetMuxedDescription(frame);
            // A kind with no audio channels must give no muxed description, although its video
            // description was found above.
            ASSERT_EQ(muxed.has_value(), kind.channels > 0);
            if (!muxed) continue;
            // The audio row follows from the channel count alone, because the fixtures are
            // expected to carry 48 kHz sound.
            const UInt32 audioRow = kind.channels == 2   ? kDVAudio_48kStereo
                                    : kind.channels == 4 ? kDVAudio_48kFourChannels
                                                         : kDVAudio_48kEightChannels;
            EXPECT_EQ(muxed->description, DVFormatDescriptions::GetMuxedDescriptionByIndex(audioRow, row));
            EXPECT_EQ(muxed->nominalRate, expected.rate);
            const auto* audio =
                muxed->description->GetExtension(kCairnFormatDescriptionExtensionKey_MuxedAudioConstituentDescription)
                    .As<OrbFormatDescription>();
            ASSERT_TRUE(audio);
            EXPECT_EQ(audio->GetStreamBasicDescription(),
                      AudioStreamBasicDescription::PCM(48000, kind.channels, 16, kAudioFormatFlagsBigEndianInteger));
            // The frame gives a channel count but no speaker positions, so the audio part of a
            // muxed description has no layout. Layouts come with the audio descriptions looked up
            // by index.
            EXPECT_FALSE(audio->GetChannelLayout());
            EXPECT_EQ(
                muxed->description->GetExtension(kCairnFormatDescriptionExtensionKey_MuxedVideoConstituentDescription)
                    .As<OrbFormatDescription>(),
                video->description);
        }
        if (kind.height > 576) break;  // the aspect flag does not matter
    }
}

// The kind's name becomes part of the test name, so it must be unique and made of characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(FFmpeg, DVDescriptionKinds, testing::ValuesIn(kExpected),
                         [](const auto& info) { return std::string(info.param.kind.name); });

TEST(DVFormatDescriptions, RowsCarryTheirTagsAsRationals) {
    const OrbFormatDescription* row14 = DVFormatDescriptions::GetVideoDescriptionByIndex(kDVVideo_1080i50);
    ASSERT_TRUE(row14);
    const Dictionary* aperture = row14->GetExtension(kCVImageBufferCleanApertureKey).As<Dictionary>();
    ASSERT_TRUE(aperture);
    // The aperture is stored as a fraction, {1416, 1}, under the rational keys, and the plain
    // width key must be absent. With the 4:3 pixels checked below, 1416 becomes 1888 square
    // pixels, and 1888 by 1062 is exactly 16:9.
    EXPECT_TRUE(aperture->Get(kCVImageBufferCleanApertureWidthAsRationalKey) == Value(Array::Create({1416, 1})));
    EXPECT_TRUE(aperture->Get(kCVImageBufferCleanApertureHeightAsRationalKey) == Value(Array::Create({1062, 1})));
    EXPECT_FALSE(aperture->Contains(kCVImageBufferCleanApertureWidthKey));
    const Dictionary* aspect = row14->GetExtension(kCVImageBufferPixelAspectRatioKey).As<Dictionary>();
    ASSERT_TRUE(aspect);
    EXPECT_EQ(aspect->Get(kCVImageBufferPixelAspectRatioHorizontalSpacingKey).AsInteger(), 4);
    EXPECT_EQ(aspect->Get(kCVImageBufferPixelAspectRatioVerticalSpacingKey).AsInteger(), 3);
    EXPECT_EQ(row14->GetExtension(kCVImageBufferFieldCountKey).AsInteger(), 2);
    EXPECT_EQ(row14->GetExtension(kCVImageBufferFieldDetailKey).AsString(), "SpatialFirstLineLate");
    EXPECT_EQ(row14->GetExtension(kCVImageBufferYCbCrMatrixKey).AsString(), "ITU_R_709_2");
    EXPECT_EQ(row14->GetExtension(kOrbFormatDescriptionExtension_Vendor).AsString(), "kvxm");
    EXPECT_TRUE(CairnFormatDescriptionGetOnlyHasIFrames(row14));

    // The progressive rows are there by number only, with one field.
    const OrbFormatDescription* row13 = DVFormatDescriptions::GetVideoDescriptionByIndex(kDVVideo_1080p30);
    EXPECT_EQ(row13->GetMediaSubType(), "dvh3"_4cc);
    EXPECT_EQ(row13->GetExtension(kCVImageBufferFieldCountKey).AsInteger(), 1);
    // Field order has no meaning for a picture with one field, so the key has to be missing, not
    // just empty.
    EXPECT_FALSE(row13->GetExtensions().Contains(kCVImageBufferFieldDetailKey));
    EXPECT_EQ(DVFormatDescriptions::GetVideoDescriptionByIndex(kDVVideo_1080p25)->GetMediaSubType(), "dvh2"_4cc);
    // The video rows end at 15 and the audio rows at 5, so 16 and 6 are the first numbers out of
    // range. They give a null result, not a neighbouring row.
    EXPECT_FALSE(DVFormatDescriptions::GetVideoDescriptionByIndex(16));
    EXPECT_FALSE(DVFormatDescriptions::GetMuxedDescriptionByIndex(6, 0));

    // Without a frame or row, the description says no more than that the stream is DV: there is
    // one extension and no audio or video part.
    const OrbFormatDescription* plain = DVFormatDescriptions::GetMuxedDescription();
    EXPECT_EQ(plain->GetMediaSubType(), kMuxedStreamType_DV);
    EXPECT_EQ(plain->GetExtensions().GetCount(), 1u);
}

TEST(DVFormatDescriptions, AudioDescriptionsCarryTheLayoutOfTheirIndex) {
    // Four channels at 44100 Hz and eight at 32000 Hz are not in the audio table. Layout indexes
    // run from 0 to 27, so 28 is refused even with a valid audio row.
    EXPECT_FALSE(DVFormatDescriptions::GetAudioDescription(44100, 4, 0));
    EXPECT_FALSE(DVFormatDescriptions::GetAudioDescription(32000, 8, 0));
    EXPECT_FALSE(DVFormatDescriptions::GetAudioDescriptionByIndeces(0, 28));

    const OrbFormatDescription* stereo = DVFormatDescriptions::GetAudioDescription(48000, 2, 1);
    ASSERT_TRUE(stereo && stereo->GetChannelLayout());
    // Reads the layout without a check, so it may be used only on descriptions that have one.
    const auto labels = [](const OrbFormatDescription* description) {
        std::vector<UInt32> result;
        for (const auto& channel : description->GetChannelLayout()->mChannelDescriptions) {
            result.push_back(channel.mChannelLabel);
        }
        return result;
    };
    EXPECT_EQ(labels(stereo), (std::vector<UInt32>{kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
    EXPECT_EQ(labels(DVFormatDescriptions::GetAudioDescription(32000, 4, 21)),
              (std::vector<UInt32>{kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_LeftSurround,
                                   kAudioChannelLabel_RightSurround}));
    EXPECT_EQ(labels(DVFormatDescriptions::GetAudioDescription(48000, 8, 26)).at(1), kAudioChannelLabel_Center);

    // No layout for index 0 or for one of another channel count, each its own object, and the same one next time.
    const OrbFormatDescription* none = DVFormatDescriptions::GetAudioDescription(48000, 2, 0);
    // Layout 6 belongs to another channel count, so it is left out for stereo. The result equals
    // the one for index 0 but is a separate object: descriptions are kept by the index asked for,
    // not by their contents.
    const OrbFormatDescription* other = DVFormatDescriptions::GetAudioDescription(48000, 2, 6);
    EXPECT_FALSE(none->GetChannelLayout());
    EXPECT_FALSE(other->GetChannelLayout());
    EXPECT_NE(none, other);
    EXPECT_TRUE(Equal(none, other));
    EXPECT_EQ(DVFormatDescriptions::GetAudioDescription(48000, 2, 6), other);
    EXPECT_EQ(DVFormatDescriptions::GetAudioDescription(48000, 2, 1), stereo);
}

TEST(DVFormatDescriptions, ThreadsThatAskTogetherShareEachDescription) {
    constexpr int kThreads = 8;
    // One slot for each thread and index, 8 * 28 = 224 in total. No two threads write the same
    // slot, so the vector needs no lock.
    std::vector<const OrbFormatDescription*> seen(kThreads * 28);
    {
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            // Each thread starts at a different layout and wraps round: thread 3 asks for 3 first
            // and reaches layout 1 at index 26. The threads thus meet at the same descriptions
            // from different sides.
            threads.emplace_back([&seen, t] {
                for (UInt32 index = 0; index < 28; ++index) {
                    seen[t * 28 + index] =
                        DVFormatDescriptions::GetAudioDescriptionByIndeces(kDVAudio_48kFourChannels, (index + t) % 28);
                }
            });
        }
    }
    // The jthreads join when the block above ends, so the slots are complete by now. Each pointer
    // must match what a later call returns, which fails if two threads had each created their own
    // copy.
    for (int t = 0; t < kThreads; ++t) {
        for (UInt32 index = 0; index < 28; ++index) {
            EXPECT_EQ(seen[t * 28 + index],
                      DVFormatDescriptions::GetAudioDescriptionByIndeces(kDVAudio_48kFourChannels, (index + t) % 28));
        }
    }
}

TEST(DVFormatDescriptions, AFrameWithoutAudioPacksHasOnlyAVideoDescription) {
    Bytes frame = ReadDVFrames(DVFixture(kDVNTSC), kDVNTSC.frameSize).at(0);
    // An NTSC frame has ten DIF sequences, and the pack's place depends on the sequence number. It
    // is overwritten in all ten, so no sequence can still supply it.
    for (std::size_t s = 0; s < 10; ++s) frame[s * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(s)] = std::byte{0xFF};
    // The muxed lookup needs the audio pack and fails without it, while the video lookup does not
    // depend on it.
    EXPECT_FALSE(DVFormatDescriptions::GetMuxedDescription(frame));
    EXPECT_TRUE(DVFormatDescriptions::GetVideoDescription(frame));
    for (std::size_t s = 0; s < 10; ++s) {
        // With the video control packs gone as well, the frame's size alone is not enough to
        // choose a row, and the video lookup fails too.
        frame[s * DIF::kSequenceSize + DIF::VAUXSourceControlPackOffset(s)] = std::byte{0xFF};
    }
    EXPECT_FALSE(DVFormatDescriptions::GetVideoDescription(frame));
}

}  // namespace
}  // namespace Cairn::Testing
