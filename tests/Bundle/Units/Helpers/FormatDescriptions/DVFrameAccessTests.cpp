/*
 * Holds the frame minder, which reads and writes DV frames, to what FFmpeg reads and to the
 * effects of hand-made damage. Tests over the DV kinds cut a fixture file into frames, read or
 * replace their audio, and compare the PCM byte for byte with FFmpeg's. Other tests patch single
 * packs and samples to pin down layouts, error samples, 12-bit companding and sample counts. PCM
 * is interleaved big-endian 16-bit throughout, even when a frame stores 12-bit samples. A mutable
 * minder writes into the frame it was given, so later reads see the changes.
 */
#include <gtest/gtest.h>

#include <random>

#include "Bundle/Units/Helpers/FormatDescriptions/DVAudioShuffle.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVTimeCode.h"
#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Platform/Core/Bytes.h"
#include "Platform/MediaCore/DIF.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::DVFrameMinder;
using KEL::Unit::Helpers::MutableDVFrameMinder;
using DVType = DVFrameMinder::DVType;
using DVSampleRate = DVFrameMinder::DVSampleRate;

DVType TypeOf(const DVKind& kind) {
    switch (kind.codecType) {
    case "dvcp"_4cc: return DVType::DV;
    case "dv5n"_4cc:
    case "dv5p"_4cc: return DVType::DVCPro50;
    case "dvhp"_4cc:
    case "dvhq"_4cc: return DVType::DVCProHD720;
    case "dvh6"_4cc:
    case "dvh5"_4cc: return DVType::DVCProHD1080;
    default: return DVType::DVCPro;  // ffmpeg marks its 4:1:1 frames as DVCPRO, at 525/60 too
    }
}

// Joins the PCM of the frames in order, each read with the parameters its own packs give. A frame
// without audio parameters adds nothing, not even silence, so the result is shorter by that frame.
Bytes ExtractAll(const std::vector<Bytes>& frames) {
    Bytes pcm;
    for (const Bytes& frame : frames) {
        DVFrameMinder minder(frame);
        const auto audio = minder.GetAudioParameters();
        if (!audio) continue;
        // Two bytes a sample whatever audio->bits says: 12-bit samples come out expanded to 16
        // bits.
        Bytes out(audio->samples * audio->channels * 2);
        minder.ExtractAudio(out, audio->bits, audio->channels, audio->samples);
        Append(pcm, out);
    }
    return pcm;
}

// Interleaved big-endian noise that holds the error code now and then.
Bytes Noise(std::size_t values, UInt32 seed) {
    Bytes pcm = RandomBytes(values * 2, seed);
    // 97 is one more than a multiple of 8, so with 2, 4 or 8 interleaved channels each error code
    // lands one channel further on: value 0 in channel 0, value 97 in channel 1.
    for (std::size_t i = 0; i < values; i += 97) StoreBigEndian<SInt16>(pcm.data() + 2 * i, -32768);
    return pcm;
}

class DVFrameKinds : public testing::TestWithParam<DVKind> {};

TEST_P(DVFrameKinds, FramesTellTheirTypeSystemAndAudio) {
    const DVKind& kind = GetParam();
    for (const bool widescreen : {false, true}) {
        if (widescreen && kind.height > 576) continue;
        const auto frames = ReadDVFrames(DVFixture(kind, {.widescreen = widescreen}), kind.frameSize);
        ASSERT_EQ(frames.size(), 5u);
        unsigned samples = 0;
        for (const Bytes& frame : frames) {
            DVFrameMinder minder(frame);
            EXPECT_EQ(minder.GetImpliedSize(), kind.frameSize);
            EXPECT_EQ(minder.GetFrame().size(), kind.frameSize);
            const auto video = minder.GetVideoParameters();
            ASSERT_TRUE(video);
            EXPECT_EQ(video->type, TypeOf(kind));
            EXPECT_EQ(video->is525_60, kind.Is525_60());
            // HD frames count as not 4x3 although the fixture was not asked for widescreen.
            EXPECT_EQ(video->is4x3, !widescreen && kind.height <= 576);

            const auto audio = minder.GetAudioParameters();
            ASSERT_EQ(audio.has_value(), kind.channels > 0);
            if (!audio) continue;
            EXPECT_EQ(audio->rate, DVSampleRate::k48kHz);
            EXPECT_EQ(audio->bits, 16u);
            EXPECT_EQ(audio->channels, unsigned(kind.channels));
            samples += audio->samples;
        }
        // 48000 a second, less what the muxer holds back at the end
        if (kind.channels > 0) {
            // For 525/60 this is 240000 / 29.97, about 8008, and for 625/50 it is 9600. Frames of
            // one file may differ in length, so the sum over the five is checked.
            EXPECT_NEAR(samples, 5 * 48000 / (kind.Is525_60() ? 29.97 : 25.0), 4);
        }
    }
}

TEST_P(DVFrameKinds, ExtractedAudioIsWhatFFmpegReads) {
    const DVKind& kind = GetParam();
    if (kind.channels == 0) GTEST_SKIP() << "ffmpeg writes no audio at 720p";
    const Path file = DVFixture(kind);
    EXPECT_TRUE(SameBytes(ExtractAll(ReadDVFrames(file, kind.frameSize)), DVAudioByFFmpeg(file, kind.channels)));
}

TEST_P(DVFrameKinds, PackedAudioReadsBackInFFmpeg) {
    const DVKind& kind = GetParam();
    if (kind.channels == 0) GTEST_SKIP() << "ffmpeg reads no audio at 720p";
    auto frames = ReadDVFrames(DVFixture(kind), kind.frameSize);
    Bytes expected;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Writes through to frames[i], which is what goes into the file below.
        MutableDVFrameMinder minder(frames[i]);
        const auto audio = *minder.GetAudioParameters();
        const Bytes pcm = Noise(audio.samples * audio.channels, UInt32(i + 1));
        minder.PackAudio(pcm, 16, audio.channels, audio.samples);
        Append(expected, pcm);
    }
    // -32768 is 0x8000, the code that marks a sample as an error, so it cannot be stored as sound.
    // Packing must write -32767 in its place, or the readers would conceal the sample.
    for (std::size_t i = 0; i < expected.size(); i += 2) {
        if (LoadBigEndian<SInt16>(&expected[i]) == -32768) StoreBigEndian<SInt16>(&expected[i], -32767);
    }

    TempDir folder;
    WriteDVFrames(folder / "packed.dv", frames);
    // Read back by FFmpeg as well as by the minder, so that a mistake shared by packing and
    // extraction does not cancel out.
    EXPECT_TRUE(SameBytes(DVAudioByFFmpeg(folder / "packed.dv", kind.channels), expected));
    EXPECT_TRUE(SameBytes(ExtractAll(frames), expected));
}

// Only the size of GetFrame is asserted. The other calls just have to run on short frames, where
// any access outside the buffer fails under the address sanitizer.
TEST_P(DVFrameKinds, FramesCutAtAnyLengthAreReadAndWrittenWithinThem) {
    const DVKind& kind = GetParam();
    const Bytes whole = ReadDVFrames(DVFixture(kind), kind.frameSize).at(0);
    const Bytes pcm = Noise(1944 * 8, 3);
    // Single steps up to 2000 try each cut within the first blocks, then steps of 997 keep the run
    // short. 997 is no multiple of the 80-byte DIF block, so the later cuts fall at varying places
    // in a block.
    for (std::size_t length = 0; length < whole.size(); length += length < 2000 ? 1 : 997) {
        // A copy of exactly that length, so that the address sanitizer sees any access past it.
        std::vector<std::byte> cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
        MutableDVFrameMinder minder(cut);
        ASSERT_LE(minder.GetFrame().size(), length);
        for (const unsigned bits : {12u, 16u}) {
            for (const unsigned channels : {2u, 4u, 8u}) {
                Bytes out(1944 * channels * 2);
                minder.ExtractAudio(out, bits, channels, 1944);
                minder.PackAudio(pcm, bits, channels, 1944);
            }
        }
        minder.SetupAudioParameters(DVSampleRate::k32kHz, 12, 4, 1067);
        (void)KEL::Unit::Helpers::DVFormatDescriptions::GetMuxedDescription(cut);
        (void)KEL::Unit::Helpers::DVFormatDescriptions::GetVideoDescription(cut);
        if (const auto timeCode = KEL::Unit::Helpers::DVExtractTimeCodeFromFrame(cut, !kind.Is525_60())) {
            KEL::Unit::Helpers::DVInsertTimeCodeIntoFrame(cut, !kind.Is525_60(), *timeCode);
        }
        // Four segments are asked of every kind and length, an empty frame included, so a segment
        // that lies outside the frame must be passed over.
        for (std::size_t segment = 0; segment < 4; ++segment)
            minder.PackSilentAudioSingleFrame2Channel16Bit(segment, 1944);
    }
}

INSTANTIATE_TEST_SUITE_P(FFmpeg, DVFrameKinds, testing::ValuesIn(kAllDVKinds));

// Through the 12-bit code and back, as a decoder hears it.
Bytes Companded(ByteSpan pcm) {
    Bytes out(pcm.begin(), pcm.end());
    for (std::size_t i = 0; i < out.size(); i += 2) {
        const SInt16 code = DVFrameMinder::ConvertTo12Bit(LoadBigEndian<SInt16>(&out[i]));
        // A code of -2048 is 0x800, the 12-bit error code, so the lowest samples are held at
        // -2047. For example -32768 gives -2048, is raised to -2047, goes in as 0x801 and comes
        // back as -32641.
        StoreBigEndian<SInt16>(&out[i], DVFrameMinder::ConvertFrom12Bit(UInt16(std::max<SInt16>(code, -2047)) & 0xFFF));
    }
    return out;
}

TEST(DVFrameMinder, TwelveBitAudioPatchedIntoFramesReadsBackInFFmpeg) {
    auto frames = ReadDVFrames(DVFixture(kDVNTSC), kDVNTSC.frameSize);
    Bytes packed;
    UInt16 counter = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The counter carries the place in the locked cycle from one frame to the next, so it must
        // live outside the loop.
        const unsigned samples = DVFrameMinder::GetNumSampleFrames(DVSampleRate::k32kHz, true, counter);
        MutableDVFrameMinder(frames[i]).SetupAudioParameters(DVSampleRate::k32kHz, 12, 4, samples);
        // A second minder, so that the check below rests on what the frame's bytes now say.
        MutableDVFrameMinder minder(frames[i]);
        ASSERT_EQ(minder.GetAudioParameters(),
                  (DVFrameMinder::AudioParameters{DVSampleRate::k32kHz, 12, 4, samples, true, 6, true}));  // L R L R
        const Bytes pcm = Noise(samples * 4, UInt32(i + 10));
        minder.PackAudio(pcm, 12, 4, samples);
        Append(packed, pcm);
    }
    TempDir folder;
    WriteDVFrames(folder / "12bit.dv", frames);
    // 12-bit storage loses low bits, so the reference is the packed noise after one pass through
    // the code.
    EXPECT_TRUE(SameBytes(DVAudioByFFmpeg(folder / "12bit.dv", 4), Companded(packed)));
    EXPECT_TRUE(SameBytes(ExtractAll(frames), Companded(packed)));
}

TEST(DVFrameMinder, ARealTwelveBitRecordingExtractsAsFFmpegReadsIt) {
    const auto file = Sample("sony_good_quality.dv");
    if (!file) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    const auto frames = ReadDVFrames(*file, kDVNTSC.frameSize);
    std::vector<unsigned> samples;
    for (const Bytes& frame : frames) {
        const auto audio = DVFrameMinder(frame).GetAudioParameters();
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->rate, DVSampleRate::k32kHz);
        EXPECT_EQ(audio->bits, 12u);
        EXPECT_EQ(audio->channels, 4u);
        EXPECT_FALSE(audio->locked);
        samples.push_back(audio->samples);
    }
    // The counts add up to 5339, where five frames at 32 kHz last about 5338.7 samples.
    EXPECT_EQ(samples, (std::vector<unsigned>{1068, 1068, 1067, 1068, 1068}));
    EXPECT_TRUE(SameBytes(ExtractAll(frames), DVAudioByFFmpeg(*file, 4)));
}

TEST(DVFrameMinder, AFrameWithoutAnAudioSourcePackHasNoAudio) {
    const auto file = Sample("snowball_missing_audio_pack.dv");
    if (!file) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    const auto frames = ReadDVFrames(*file, kDVNTSC.frameSize);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FALSE(DVFrameMinder(frames[1]).GetAudioParameters());
    // Where ffmpeg silences an error sample, the last good one of its channel is heard.
    const Bytes ours = ExtractAll(frames);
    const Bytes theirs = DVAudioByFFmpeg(*file, 2);
    // Equal sizes mean that FFmpeg, like ExtractAll, leaves out the audio of the frame without the
    // pack.
    ASSERT_EQ(ours.size(), theirs.size());
    std::size_t concealed = 0;
    for (std::size_t i = 0; i < ours.size(); i += 2) {
        // A difference is accepted only where FFmpeg reads 0. At least one must turn up, or the
        // recording would have shown nothing about concealment.
        if (LoadBigEndian<SInt16>(&ours[i]) == LoadBigEndian<SInt16>(&theirs[i])) continue;
        ASSERT_EQ(LoadBigEndian<SInt16>(&theirs[i]), 0) << "at byte " << i;
        ++concealed;
    }
    EXPECT_GT(concealed, 0u);
}

Bytes FirstNTSCFrame() {
    return ReadDVFrames(DVFixture(kDVNTSC), kDVNTSC.frameSize).at(0);
}

// Writes an AAUX source pack into the sequences given, with an audio mode of `mode`, and removes it elsewhere.
void SetAudioModes(Bytes& frame, std::initializer_list<std::pair<std::size_t, UInt8>> modes) {
    // Overwrites only the first byte of the pack, in the ten sequences of a 525/60 frame. The
    // other bytes stay, so restoring the first one brings back the fixture's sample count and
    // rate, and only the mode in the third byte is new.
    for (std::size_t s = 0; s < 10; ++s) frame[s * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(s)] = std::byte{0xFF};
    for (const auto& [s, mode] : modes) {
        std::byte* pack = &frame[s * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(s)];
        pack[0] = std::byte{DIF::kAAUXSourcePack};
        pack[2] = static_cast<std::byte>(mode);
    }
}

TEST(DVFrameMinder, TheLayoutComesFromTheAudioModesOfBothHalves) {
    // The halves are sequences 0 to 4 and 5 to 9. A layout other than 0 takes a fitting mode from
    // each half: 0x00 in sequence 0 with 0x01 in sequence 6 gives 1, while the same modes in
    // sequences 5 and 7 give 0.
    const struct {
        std::initializer_list<std::pair<std::size_t, UInt8>> modes;
        unsigned layoutIndex;
    } cases[] = {
        {{{0, 0x00}, {6, 0x01}}, 1},  // L R
        {{{2, 0x02}, {6, 0x02}}, 2},  // M M
        {{{1, 0x0F}, {9, 0x0F}}, 5},  // U U
        {{{0, 0x03}, {6, 0x03}}, 0},  // not a stereo pair
        {{{0, 0x20}, {6, 0x21}}, 0},  // CHN 1 is not what 2 channels at 48 kHz have
        {{{5, 0x00}, {7, 0x01}}, 0},  // the second half only
        {{{0, 0x00}}, 0},             // the first half only
    };
    for (const auto& c : cases) {
        Bytes frame = FirstNTSCFrame();
        SetAudioModes(frame, c.modes);
        const auto audio = DVFrameMinder(frame).GetAudioParameters();
        // Audio must be found even when only one half holds packs; it is the layout alone that
        // falls back to 0.
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->samples, 1600u);
        EXPECT_EQ(audio->layoutIndex, c.layoutIndex) << int(c.modes.begin()->second);
    }
}

TEST(DVFrameMinder, AFrameWithoutPacksTakesItsSystemFromTheHeader) {
    Bytes frame(144000, std::byte{0xFF});
    // Everything else is 0xFF, so no pack names the system. This header byte must yield 625/50 and
    // with it the size of 144000.
    frame[DIF::kDSFOffset] = std::byte{0xBF};
    DVFrameMinder minder(frame);
    EXPECT_FALSE(minder.GetVideoParameters());
    EXPECT_FALSE(minder.GetAudioParameters());
    EXPECT_FALSE(minder.Is525_60());
    EXPECT_EQ(minder.GetImpliedSize(), 144000u);
    EXPECT_EQ(minder.GetSpeedByte(), DVFrameMinder::kNoSpeedByte);
}

// A pack whose system bit is damaged names 525/60 in a frame whose header and size are 625/50.
TEST(DVFrameMinder, APackThatContradictsTheHeaderChangesNeitherSystemNorSize) {
    const Bytes clean = ReadDVFrames(DVFixture(kDVPAL), kDVPAL.frameSize).at(0);
    // The system bit is 0x20 in the fourth byte of a source pack; flipping it turns 625/50 into
    // 525/60.
    const auto flipSystem = [](Bytes& frame, std::size_t offset) { frame[offset + 3] ^= std::byte{0x20}; };
    const struct {
        const char* damage;
        bool blankVAUX;
    } cases[] = {{"the first VAUX source pack", false}, {"every AAUX source pack, VAUX blank", true}};
    for (const auto& c : cases) {
        Bytes frame = clean;
        if (c.blankVAUX) {
            // With the VAUX packs blank, the AAUX source packs are left to name the system, and
            // those of all twelve sequences name the wrong one.
            BlankDVPacks(frame, kDVVAUXPacks);
            for (std::size_t s = 0; s < 12; ++s)
                flipSystem(frame, s * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(s));
        } else {
            flipSystem(frame, DIF::VAUXSourcePackOffset(0));
        }
        const DVFrameMinder minder(frame);
        EXPECT_FALSE(minder.Is525_60()) << c.damage;
        EXPECT_EQ(minder.GetImpliedSize(), kDVPAL.frameSize) << c.damage;
        // The sample count is part of the comparison, so one worked out for 525/60 would fail
        // here.
        EXPECT_EQ(minder.GetAudioParameters(), DVFrameMinder(clean).GetAudioParameters()) << c.damage;
    }
}

TEST(DVFrameMinder, AnUnknownSampleRateLeavesNoFrameToRead) {
    Bytes frame = FirstNTSCFrame();
    for (std::size_t s = 0; s < 10; ++s)
        frame[s * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(s) + 4] = std::byte{0xD8};
    DVFrameMinder minder(frame);
    EXPECT_FALSE(minder.GetAudioParameters());
    EXPECT_TRUE(minder.GetFrame().empty());
    // Filled with ones, so that the zeros checked below can only come from ExtractAudio, which
    // must write silence when there is no frame to read.
    Bytes out(1600 * 4, std::byte{1});
    minder.ExtractAudio(out, 16, 2, 1600);
    EXPECT_EQ(out, Bytes(out.size()));
}

TEST(DVFrameMinder, ErrorSamplesRepeatTheLastGoodOneOfTheirChannel) {
    Bytes frame = FirstNTSCFrame();
    const Bytes clean = ExtractAll({frame});
    Bytes expected = clean;
    // Finds a sample in stereo PCM: sample 7 of channel 1 is value 15, at byte 30.
    const auto value = [](Bytes& pcm, std::size_t sample, std::size_t channel) {
        return &pcm[(sample * 2 + channel) * 2];
    };
    // Puts the error code into the frame and, at the same place in `expected`, what extraction
    // should give instead: the sample `lastGood` of that channel, or 0 when none came before.
    const auto spoil = [&](std::size_t sample, std::size_t channel, std::optional<std::size_t> lastGood) {
        // The table places the samples of channel 0; those of channel 1 lie half a 120000-byte
        // frame later.
        const std::size_t offset = KEL::Unit::Helpers::DVAudio::DV_AUDIO_PACKING_16BIT_NTSC[sample] + channel * 60000;
        StoreBigEndian<UInt16>(&frame[offset], 0x8000);
        const SInt16 repeated = lastGood ? LoadBigEndian<SInt16>(value(expected, *lastGood, channel)) : 0;
        StoreBigEndian<SInt16>(value(expected, sample, channel), repeated);
    };
    spoil(0, 0, std::nullopt);  // nothing good has come yet
    spoil(1, 0, std::nullopt);
    spoil(7, 1, 6);
    // Two errors in a row, so the last good sample must be held over a run of them.
    spoil(10, 0, 9);
    spoil(11, 0, 9);
    EXPECT_TRUE(SameBytes(ExtractAll({frame}), expected));
}

TEST(DVFrameMinder, TwelveBitSamplesAreCompandedAndExpandedBySegment) {
    // From 512 up, each doubling of the sample loses one more low bit: 1023 / 2 = 511, plus 256
    // gives 767, which expands to (767 - 256) * 2 = 1022. Negative samples mirror this through the
    // bitwise complement: -1024 is ~1023, so its code is ~767 = -768 and it returns as ~1022 =
    // -1023.
    const struct {
        SInt16 sample;
        SInt16 code;
        SInt16 expanded;
    } cases[] = {
        {0, 0, 0},
        {511, 511, 511},
        {512, 512, 512},
        {513, 512, 512},
        {1023, 767, 1022},
        {1024, 768, 1024},
        {32767, 2047, 32704},
        {-1, -1, -1},
        {-512, -512, -512},
        {-513, -513, -513},
        {-1024, -768, -1023},
        {-1025, -769, -1025},
        {-32767, -2048, -32705},
        {-32768, -2048, -32705},
        {16384, 1792, 16384},
        {-16385, -1793, -16385},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DVFrameMinder::ConvertTo12Bit(c.sample), c.code) << c.sample;
        EXPECT_EQ(DVFrameMinder::ConvertFrom12Bit(UInt16(c.code) & 0xFFF), c.expanded) << c.sample;
    }
    // Expanding a code and coding it again must give the same code, so further passes add no loss.
    // The loop variable is an int because an SInt16 could never exceed 32767 and end the loop.
    for (int s = -32768; s <= 32767; ++s) {
        const SInt16 code = DVFrameMinder::ConvertTo12Bit(SInt16(s));
        ASSERT_GE(code, -2048);
        ASSERT_LE(code, 2047);
        ASSERT_EQ(DVFrameMinder::ConvertTo12Bit(DVFrameMinder::ConvertFrom12Bit(UInt16(code) & 0xFFF)), code) << s;
    }

    std::byte group[3];
    // Two codes share three bytes: the high eight bits of the first, the high eight of the second,
    // then both low nibbles. -32768 goes in as 0x801 because 0x800 is the error code.
    DVFrameMinder::ConvertSamplesTo12BitCombined(-32768, 0x1234, group);
    EXPECT_EQ(Bytes(group, group + 3), MakeBytes({0x80, 0x52, 0x13}));  // 0x801 and 0x523
}

TEST(DVFrameMinder, StereoPackedIntoADVCProHDFrameSilencesTheOtherPairs) {
    Bytes frame = ReadDVFrames(DVFixture(kDV1080i50), kDV1080i50.frameSize).at(0);
    MutableDVFrameMinder minder(frame);
    const unsigned samples = minder.GetAudioParameters()->samples;
    Bytes stereo = RandomBytes(samples * 4, 7);
    for (std::size_t i = 0; i < stereo.size(); i += 2) {
        // The error code would not come back as written, so random samples that happen to hit it
        // become 0.
        if (LoadBigEndian<SInt16>(&stereo[i]) == -32768) StoreBigEndian<SInt16>(&stereo[i], 0);
    }
    minder.PackAudio(stereo, 16, 2, samples);

    Bytes all(samples * 8 * 2);
    minder.ExtractAudio(all, 16, 8, samples);
    for (unsigned n = 0; n < samples; ++n) {
        // Eight channels of two bytes make 16 bytes a sample frame: the first 4 hold the stereo
        // pair, and the other 12 must be zero whatever the fixture had there.
        const std::byte* frameOut = all.data() + n * 16;
        ASSERT_TRUE(std::equal(frameOut, frameOut + 4, stereo.data() + n * 4)) << n;
        ASSERT_EQ(Bytes(frameOut + 4, frameOut + 16), Bytes(12)) << n;
    }
}

TEST(DVFrameMinder, LockedAudioCyclesAddUpToWholeSamples) {
    const struct {
        DVSampleRate rate;
        unsigned frames;
        unsigned total;
        unsigned pal;
    } cases[] = {{DVSampleRate::k48kHz, 5, 8008, 1920},
                 {DVSampleRate::k44kHz, 100, 147147, 1764},
                 {DVSampleRate::k32kHz, 15, 16016, 1280}};
    for (const auto& c : cases) {
        UInt16 counter = 0;
        unsigned total = 0;
        // Each call moves the counter on, and a full cycle must bring it back to 0. At 48 kHz a
        // 525/60 frame lasts 1601.6 samples, so five of them make 8008.
        for (unsigned i = 0; i < c.frames; ++i) total += DVFrameMinder::GetNumSampleFrames(c.rate, true, counter);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(counter, 0);
        // 625/50 needs no cycle: 48000 / 25 is 1920 for each frame, and the counter stays where it
        // was.
        EXPECT_EQ(DVFrameMinder::GetNumSampleFrames(c.rate, false, counter), c.pal);
        EXPECT_EQ(counter, 0);
    }
    // Place 4 is the last of the five at 48 kHz, so this call must wrap the counter.
    UInt16 counter = 4;
    EXPECT_EQ(DVFrameMinder::GetNumSampleFrames(DVSampleRate::k48kHz, true, counter), 1602u);
    EXPECT_EQ(counter, 0);
}

}  // namespace
}  // namespace Cairn::Testing
