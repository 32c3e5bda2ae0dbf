/*
 * Checks the lookups that describe formats without converting any sound: channel layouts from tags
 * and bitmaps, the formats that an ALAC cookie reveals, and which formats need their packet sizes
 * told from outside. Unknown layouts must throw a status, while a format or cookie that says
 * nothing gives an empty list.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/AudioFormat.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace Cairn::Testing {
namespace {

// Keeps the channel order, so comparing the vectors checks the order as well as the set of
// speakers.
std::vector<UInt32> Labels(const AudioChannelLayout& layout) {
    std::vector<UInt32> labels;
    for (const auto& channel : layout.mChannelDescriptions) labels.push_back(channel.mChannelLabel);
    return labels;
}

TEST(AudioFormat, TagsAndBitmapsBecomeTheirSpeakers) {
    EXPECT_EQ(Labels(AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo)),
              (std::vector<UInt32>{kAudioChannelLabel_Left, kAudioChannelLabel_Right}));
    // The low 16 bits of a tag hold the number of channels, the high 16 bits the layout: six
    // channels here.
    EXPECT_EQ(Labels(AudioFormatGetChannelLayoutForTag(121 << 16 | 6)),  // 5.1
              (std::vector<UInt32>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Labels(AudioFormatGetChannelLayoutForTag(147 << 16 | 3)),  // discrete
              (std::vector<UInt32>{0x10000, 0x10001, 0x10002}));
    EXPECT_STATUS(kAudioErr_UnknownChannelLayout, AudioFormatGetChannelLayoutForTag(200 << 16 | 2));

    // Left, right, centre and LFE are bits 0 to 3.
    EXPECT_EQ(Labels(AudioFormatGetChannelLayoutForBitmap(0xB)), (std::vector<UInt32>{1, 2, 4}));
    // A bit without a speaker is refused, since dropping it would leave fewer channels than the
    // bitmap has bits.
    EXPECT_STATUS(kAudioErr_UnknownChannelLayout, AudioFormatGetChannelLayoutForBitmap(1u << 18));
    EXPECT_TRUE(AudioFormatGetChannelLayoutForBitmap(0).mChannelDescriptions.empty());

    const AudioChannelLayout bitmap{.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelBitmap,
                                    .mChannelBitmap = 0x3};
    EXPECT_EQ(AudioFormatExpandChannelLayout(bitmap), AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo));
    EXPECT_EQ(AudioFormatGetNumberOfChannelsForLayout(bitmap), 2u);
    EXPECT_EQ(AudioFormatGetNumberOfChannelsForLayout({.mChannelLayoutTag = 121 << 16 | 6}), 6u);
}

TEST(AudioFormat, OnlyALACWithItsCookieListsWhatItHolds) {
    const AudioStreamBasicDescription alac{44100, kAudioFormatALAC, 3, 0, 4096, 0, 2, 0};
    // The configuration: 4096 frames a packet, version 0, 24 bits, three tuning values, 2 channels, longest run,
    // largest frame, average rate, 44100 Hz.
    const Bytes config =
        MakeBytes({0, 0, 0x10, 0, 0, 24, 40, 10, 14, 2, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44});
    // The same configuration wrapped in an atom: 12 bytes of header and 24 of configuration make
    // the 36 in its size field. Both shapes must give the same answer.
    Bytes atom = MakeBytes({0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0});
    Append(atom, config);
    for (const ByteSpan cookie : {ByteSpan(config), ByteSpan(atom)}) {
        const auto list = AudioFormatGetFormatList(alac, cookie);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].mASBD, AudioStreamBasicDescription::PCM(44100, 2, 24, kAudioFormatFlagsBigEndianInteger));
        EXPECT_EQ(list[0].mChannelLayoutTag, kAudioChannelLayoutTag_Stereo);
    }
    EXPECT_TRUE(AudioFormatGetFormatList(alac).empty());
    // Cut to 20 of its 24 bytes, the configuration loses the sample rate at its end, and nothing
    // is listed rather than part of it.
    EXPECT_TRUE(AudioFormatGetFormatList(alac, ByteSpan(config).first(20)).empty());
    const AudioStreamBasicDescription aac{48000, kAudioFormatAAC, 0, 0, 1024, 0, 2, 0};
    EXPECT_TRUE(AudioFormatGetFormatList(aac, config).empty());

    // AAC packets vary in size and carry no mark of their own length. MPEG frames have headers,
    // and PCM packets have a fixed size.
    EXPECT_TRUE(AudioFormatIsExternallyFramed(aac));
    EXPECT_FALSE(AudioFormatIsExternallyFramed({48000, kAudioFormatMPEGLayer2, 0, 0, 1152, 0, 2, 0}));
    EXPECT_FALSE(AudioFormatIsExternallyFramed(AudioStreamBasicDescription::PCM(48000, 2, 16, 14)));
}

}  // namespace
}  // namespace Cairn::Testing
