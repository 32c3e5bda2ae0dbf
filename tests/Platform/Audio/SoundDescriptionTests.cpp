/*
 * Turns audio formats into QuickTime sound descriptions and back, and checks the bytes in between.
 * A table of formats goes through QTSoundDescriptionCreate, has its header fields read at their
 * fixed offsets, and is then parsed again, first whole and then cut short. Another case pins the
 * 36 bytes of a plain PCM description one by one. The last shows that what cannot be described is
 * refused with a status instead of being written in some nearby form.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/SoundDescription.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace Cairn::Testing {
namespace {

TEST(SoundDescription, EachFormatTakesTheLowestVersionAndReadsBackWhole) {
    // The low 16 bits of a layout tag hold the channel count, here 4, which agrees with the
    // four-channel format this layout goes with.
    const AudioChannelLayout quad{.mChannelLayoutTag = 108 << 16 | 4};
    const struct {
        const char* what;
        AudioStreamBasicDescription format;
        std::optional<AudioChannelLayout> layout;
        Bytes cookie;
        FourCC movieFormat;
        UInt16 version;
    } cases[] = {
        {"16-bit big-endian",
         AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger),
         std::nullopt,
         {},
         "twos"_4cc,
         0},
        {"16-bit little-endian", AudioStreamBasicDescription::PCM(44100, 1, 16, 0xC), std::nullopt, {}, "sowt"_4cc, 0},
        {"24-bit, four channels",
         AudioStreamBasicDescription::PCM(48000, 4, 24, kAudioFormatFlagsBigEndianInteger),
         quad,
         {},
         "lpcm"_4cc,
         2},
        {"float", AudioStreamBasicDescription::PCM(32000, 2, 32, 0x9), std::nullopt, {}, "lpcm"_4cc, 2},
        {"MPEG layer II", {48000, ".mp2"_4cc, 0, 0, 1152, 0, 2, 0}, std::nullopt, {}, ".mp2"_4cc, 1},
        {"AAC", {44100, "aac "_4cc, 0, 0, 1024, 0, 2, 0}, std::nullopt, MakeBytes({0x12, 0x10}), "mp4a"_4cc, 1},
        {"ALAC", {44100, "alac"_4cc, 1, 0, 4096, 0, 2, 0}, std::nullopt, RandomBytes(24), "alac"_4cc, 2},
    };
    for (const auto& c : cases) {
        const SoundDescription bytes = QTSoundDescriptionCreate(c.format, c.layout, c.cookie);
        // 36 bytes is the size of a version 0 description, the smallest here. The assertion ends
        // the test before the fixed offsets below could reach past the end.
        ASSERT_GE(bytes.size(), 36u) << c.what;
        EXPECT_EQ(LoadBigEndian<UInt32>(bytes.data()), bytes.size()) << c.what;
        EXPECT_EQ(LoadBigEndian<FourCC>(&bytes[4]), c.movieFormat) << c.what;
        EXPECT_EQ(LoadBigEndian<UInt16>(&bytes[14]), 1) << c.what;  // data reference index
        EXPECT_EQ(LoadBigEndian<UInt16>(&bytes[16]), c.version) << c.what;

        const Ref<OrbFormatDescription> back = OrbAudioFormatDescriptionCreateFromBigEndianSoundDescriptionData(bytes);
        EXPECT_EQ(back->GetStreamBasicDescription(), c.format) << c.what;
        // A case without a layout must come back without one, so the parser may not fill in a
        // default.
        EXPECT_EQ(back->GetChannelLayout(), c.layout) << c.what;
        EXPECT_TRUE(SameBytes(back->GetMagicCookie(), c.cookie)) << c.what;
        // Every proper prefix, from no bytes to one byte short, must be refused. The size field
        // still names the full length, so a cut description must not pass for a shorter one.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            EXPECT_STATUS(kAudioErr_BadFormat, OrbAudioFormatDescriptionCreateFromBigEndianSoundDescriptionData(
                                                   ByteSpan(bytes).first(length)));
        }
    }
}

TEST(SoundDescription, AVersion0DescriptionHasTheMovieLayout) {
    const SoundDescription bytes = QTSoundDescriptionCreate(
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger), std::nullopt, {});
    // The rows hold 16, 8 and 12 bytes, which add up to the 36 in the size field.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
              MakeBytes({0, 0, 0, 36, 't', 'w', 'o', 's', 0,    0,    0, 0, 0, 0, 0, 1,  // size, format, reference 1
                         0, 0, 0, 0,  0,   0,   0,   0,                                  // version, revision, vendor
                         0, 2, 0, 16, 0,   0,   0,   0,   0xBB, 0x80, 0, 0}));  // channels, bits, 48000 in 16.16
}

TEST(SoundDescription, WhatAMovieCannotHoldIsRefused) {
    // The table has 32-bit samples that are accepted with flags 0x9, so it is the flags that lead
    // to the refusal here, not the width.
    EXPECT_STATUS(kAudioErr_FormatNotSupported,
                  QTSoundDescriptionCreate(AudioStreamBasicDescription::PCM(48000, 2, 32, kAudioFormatFlagsCanonical),
                                           std::nullopt, {}));
    // This is the ALAC format that the table accepts, but without its cookie.
    EXPECT_STATUS(kAudioErr_FormatNotSupported,
                  QTSoundDescriptionCreate({44100, "alac"_4cc, 1, 0, 4096, 0, 2, 0}, std::nullopt, {}));
}

}  // namespace
}  // namespace Cairn::Testing
