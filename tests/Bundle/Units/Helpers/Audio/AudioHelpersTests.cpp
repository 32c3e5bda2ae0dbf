/*
 * Checks the audio helpers from format rules down to a finished CAF file. Tables of stream
 * descriptions go through the conforming function, and small sample buffers built by one shared
 * helper exercise durations, buffer lists and the file writer. Failures are expected as thrown
 * statuses, so a refused input is tested beside the accepted ones. The last test compares the
 * written file with what FFmpeg decodes from it, byte for byte.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Units/Helpers/Audio/CAFFile.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

using namespace KEL::Unit::Helpers::Audio;

// As the format flags of a rule, this value asks for PCM whose depth and layout are worked out
// from the source instead of being stated by the rule.
constexpr UInt32 kDerived = 0x80000000;
// Rate, channels and bits stay zero, so they are taken from the input or derived from it.
constexpr AudioStreamBasicDescription kDerivedRules{0, kAudioFormatLinearPCM, kDerived, 0, 0, 0, 0, 0};

AudioStreamBasicDescription PCM(UInt32 channels, UInt32 bits, UInt32 flags, double rate = 48000) {
    return AudioStreamBasicDescription::PCM(rate, channels, bits, flags);
}

// Packed PCM whose depth is not a whole number of bytes, as a device may state it.
AudioStreamBasicDescription Packed(UInt32 channels, UInt32 bits, UInt32 flags) {
    // The byte counts are rounded up over the whole frame, not per sample: two channels of 20 bits
    // make 40 bits, so 5 bytes, and two of 18 bits make 36, also 5.
    AudioStreamBasicDescription format = PCM(channels, bits, flags);
    format.mBytesPerFrame = format.mBytesPerPacket = (bits * channels + 7) / 8;
    return format;
}

TEST(ConformOutputASBDToInputASBDWithRules, RulesWinFieldByFieldAndDerivedPCMFitsTheSource) {
    const AudioStreamBasicDescription alac2{44100, kAudioFormatALAC, 2, 0, 4096, 0, 2, 0};
    const AudioStreamBasicDescription aac{44100, kAudioFormatAAC, 0, 0, 1024, 0, 2, 0};
    // The packet fields contradict each other on purpose: four frames in 16 bytes, yet 3 bytes per
    // frame. With all-zero rules the result must still be plain 16-bit stereo, with one frame of 4
    // bytes per packet, so these fields cannot simply be copied through.
    AudioStreamBasicDescription oddPacket = PCM(2, 16, 14);
    oddPacket.mFramesPerPacket = 4;
    oddPacket.mBytesPerPacket = 16;
    oddPacket.mBytesPerFrame = 3;
    const Bytes alacConfig =
        MakeBytes({0, 0, 0x10, 0, 0, 24, 40, 10, 14, 2, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44});
    // The same ALAC format with its flags cleared. The depth can then come only from the cookie,
    // which gives 24 bits; with no cookie either, the result falls back to 16.
    const AudioStreamBasicDescription alacFlagless{44100, kAudioFormatALAC, 0, 0, 4096, 0, 2, 0};
    const struct {
        const char* what;
        AudioStreamBasicDescription input;
        AudioStreamBasicDescription rules;
        Bytes cookie;
        AudioStreamBasicDescription expected;
    } cases[] = {
        {"all-zero rules", oddPacket, {}, {}, PCM(2, 16, 14)},
        {"a rate and channels", PCM(2, 16, 14), {32000, 0, 0, 0, 0, 0, 1, 0}, {}, PCM(1, 16, 14, 32000)},
        {"20-bit packed", Packed(2, 20, 0xC), kDerivedRules, {}, PCM(2, 24, 0xC)},
        {"18-bit rounds up to whole bytes", Packed(2, 18, 0xE), kDerivedRules, {}, PCM(2, 24, 0xE)},
        {"12-bit aligned high", Packed(2, 12, 0x16), kDerivedRules, {}, PCM(2, 16, 0xE)},
        {"float", PCM(2, 32, 0x9), kDerivedRules, {}, PCM(2, 32, 0x9)},
        {"non-interleaved", PCM(2, 16, 0x2E), kDerivedRules, {}, PCM(2, 16, 0xE)},
        {"ALAC by its flags", alac2, kDerivedRules, {}, PCM(2, 24, 14, 44100)},
        {"ALAC by its cookie", alacFlagless, kDerivedRules, alacConfig, PCM(2, 24, 14, 44100)},
        {"ALAC without either", alacFlagless, kDerivedRules, {}, PCM(2, 16, 14, 44100)},
        {"AAC", aac, kDerivedRules, {}, PCM(2, 16, 14, 44100)},
        {"AAC to one channel", aac, {0, kAudioFormatLinearPCM, 0xC, 0, 0, 0, 1, 16}, {}, PCM(1, 16, 0xC, 44100)},
        {"to MPEG audio",
         PCM(2, 16, 14),
         {0, ".mp2"_4cc, 0, 0, 1152, 0, 0, 0},
         {},
         {48000, ".mp2"_4cc, 0, 0, 1152, 0, 2, 0}},
        {"24 bits in 32, high", PCM(2, 24, 0x14), {}, {}, {48000, kAudioFormatLinearPCM, 0x14, 8, 1, 8, 2, 24}},
    };
    for (const auto& c : cases) {
        const ConformedFormat conformed = ConformOutputASBDToInputASBDWithRules(c.input, c.rules, nullptr, c.cookie);
        // The whole description is compared, so a wrong packet or frame size fails a case even
        // where rate, channels and depth are right.
        EXPECT_EQ(conformed.format, c.expected) << c.what;
        EXPECT_EQ(conformed.layoutTag, 0u) << c.what;
    }

    // The source, when given, decides derived PCM; the input still gives the rate.
    const AudioStreamBasicDescription source = Packed(2, 20, 0xC);
    // The 16-bit input would derive 16 bits by itself. The 20-bit source makes it 24, while 44100
    // still comes from the input.
    EXPECT_EQ(ConformOutputASBDToInputASBDWithRules(PCM(2, 16, 14, 44100), kDerivedRules, &source).format,
              PCM(2, 24, 0xC, 44100));
    // Neither the input nor the rules give a rate here, and in the next call neither gives a
    // format ID. Zero in a rule means "take the input's", so with zero on both sides nothing is
    // left to use.
    EXPECT_STATUS(kCairnErr_BadInputData, ConformOutputASBDToInputASBDWithRules(PCM(2, 16, 14, 0), {}));
    EXPECT_STATUS(kCairnErr_BadInputData, ConformOutputASBDToInputASBDWithRules({48000, 0, 0, 0, 0, 0, 2, 0}, {}));
}

// Empty data makes a buffer with no block buffer at all, which is how the missing-data case below
// is built. Otherwise the bytes are copied, so the caller's storage may go away at once. The
// duration is that of one sample, not of the whole buffer.
Ref<OrbSampleBuffer> AudioBuffer(const AudioStreamBasicDescription& format, ByteSpan data, std::size_t samples,
                                 OrbTime duration) {
    const OrbSampleTimingInfo timing{duration, kOrbTimeZero, kOrbTimeInvalid};
    return OrbSampleBuffer::Create({.data = data.empty() ? nullptr : OrbBlockBuffer::CreateWithCopy(data),
                                    .format = OrbFormatDescription::CreateAudio(format),
                                    .numSamples = samples,
                                    .timing = One(timing)});
}

TEST(AudioHelpers, DurationsComeInTheSampleRate) {
    const Bytes pcm(1152 * 4);
    // One sample that lasts 2160/90000 s, or 24 ms, which is 1152 frames at 48000. The expected
    // value has to come from the timing, since the sample count is 1.
    const auto buffer = AudioBuffer(PCM(2, 16, 14), pcm, 1, OrbTime::Make(2160, 90000));
    const OrbTime duration = GetOrbAudioSampleBufferDuration(*buffer);
    EXPECT_EQ(duration.timescale, 48000);
    EXPECT_EQ(duration.value, 1152);
    // 1/90000 s is about 0.53 of a frame at 48000, so rounding down would give a duration of zero.
    EXPECT_EQ(GetOrbAudioSampleBufferDuration(*AudioBuffer(PCM(2, 16, 14), pcm, 1, OrbTime::Make(1, 90000))).value,
              1);  // rounded up
    const auto video =
        OrbSampleBuffer::Create({.format = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480}), .numSamples = 1});
    // A video buffer has no sample rate to count in: the duration is reported as invalid, while
    // asking for a buffer list throws.
    EXPECT_FALSE(GetOrbAudioSampleBufferDuration(*video).IsValid());
    EXPECT_STATUS(kCairnErr_BadInputData, CreateAudioBufferListForOrbSampleBuffer(*video));
    EXPECT_STATUS(kOrbErr_BufferHasNoData,
                  CreateAudioBufferListForOrbSampleBuffer(*AudioBuffer(PCM(2, 16, 14), {}, 0, kOrbTimeInvalid)));
}

TEST(AudioHelpers, CookiesAndLayoutsCompareAsTheyShould) {
    const Bytes a = MakeBytes({1, 2, 3});
    const Bytes b = MakeBytes({1, 2, 4});
    EXPECT_TRUE(MagicCookiesAreEqual({}, {}));
    // An absent cookie differs from one that is present but has no bytes, so comparing sizes and
    // contents alone would not be enough.
    EXPECT_FALSE(MagicCookiesAreEqual({}, ByteSpan(a).first(0)));
    EXPECT_TRUE(MagicCookiesAreEqual(a, Bytes(a)));
    EXPECT_FALSE(MagicCookiesAreEqual(a, b));
    // A cookie that is only the beginning of the other is not equal to it; the lengths have to
    // agree too.
    EXPECT_FALSE(MagicCookiesAreEqual(a, ByteSpan(a).first(2)));

    const AudioChannelLayout pair = AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo);
    EXPECT_EQ(ExpandAudioChannelLayout(pair), pair);
    // A layout that holds only a tag expands to the full one for that tag, and one that is already
    // full comes back unchanged. The bitmap tag, given with no bitmap, is refused.
    EXPECT_EQ(ExpandAudioChannelLayout({.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo}), pair);
    EXPECT_STATUS(kErr_Param, ExpandAudioChannelLayout({.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelBitmap}));

    const AudioChannelDescription left{.mChannelLabel = kAudioChannelLabel_Left};
    // Both of these carry the same label and differ only in their coordinates, so they count as
    // duplicates only when the coordinates match as well. The repeated one need not be adjacent to
    // its twin.
    const AudioChannelDescription placed{kAudioChannelLabel_UseCoordinates, 0, {1, 0, 0}};
    const AudioChannelDescription elsewhere{kAudioChannelLabel_UseCoordinates, 0, {0, 1, 0}};
    EXPECT_TRUE(AudioChannelLayoutContainsDuplicateDescriptions(AudioChannelLayout{0, 0, {left, left}}));
    EXPECT_FALSE(AudioChannelLayoutContainsDuplicateDescriptions(AudioChannelLayout{0, 0, {placed, elsewhere}}));
    EXPECT_TRUE(AudioChannelLayoutContainsDuplicateDescriptions(AudioChannelLayout{0, 0, {placed, left, placed}}));
    EXPECT_FALSE(AudioChannelLayoutContainsDuplicateDescriptions(std::nullopt));
    // This layout states a tag but lists no descriptions, so there is nothing in it that could
    // repeat.
    EXPECT_FALSE(
        AudioChannelLayoutContainsDuplicateDescriptions(AudioChannelLayout{.mChannelLayoutTag = 200 << 16 | 2}));
}

TEST(AudioHelpers, PacketSizesComeFromTheFormatOrItsCodec) {
    // For PCM the size follows from the format itself: two channels of 3 bytes make 6.
    EXPECT_EQ(GetMaximumBytesPerPacketForFormat(*OrbFormatDescription::CreateAudio(PCM(2, 24, 14))), 6u);
    const UInt32 mp2 =
        GetMaximumBytesPerPacketForFormat(*OrbFormatDescription::CreateAudio({48000, ".mp2"_4cc, 0, 0, 1152, 0, 2, 0}));
    // 1152 samples at 384000 bits per second and 48000 Hz come to 1152 bytes. The codec may answer
    // more, but a smaller answer would leave too little room for such a packet.
    EXPECT_GE(mp2, 1152u * 384000 / 8 / 48000);  // the largest frame that layer II allows
    EXPECT_STATUS(kErr_Param, GetMaximumBytesPerPacketForFormat(*OrbFormatDescription::CreateVideo("dvc "_4cc, {})));
    // A format that no codec knows fails, and leaves a guess for a caller that goes on.
    UInt32 guess = 0;
    EXPECT_NE(CatchStatus([&] {
                  GetMaximumBytesPerPacketForFormat(
                      *OrbFormatDescription::CreateAudio({48000, "zzzz"_4cc, 0, 0, 1024, 0, 2, 0}), guess);
              }),
              kNoErr);
    // The guess is written before the failure is thrown, so a caller that catches the status can
    // still size its buffer.
    EXPECT_EQ(guess, 8192u);

    const SoundDescription sound = CreateSoundDescriptionHandle(*OrbFormatDescription::CreateAudio(PCM(2, 16, 14)));
    EXPECT_EQ(sound.size(), 36u);
}

TEST(CairnCAFFile, NonInterleavedBuffersAreWrittenInterleavedAsFFmpegReadsThem) {
    TempDir folder;
    const Path path = folder / "dump.caf";
    const AudioStreamBasicDescription format = PCM(2, 32, kAudioFormatFlagsCanonical);
    const Ref<OrbFormatDescription> description = OrbFormatDescription::CreateAudio(format);

    // Collects the samples in left, right order as the loop goes, which is the order expected in
    // the file, whereas the buffers handed over hold one whole channel after the other.
    Bytes expected;
    Ref<CairnCAFFile> file = CairnCAFFile::CreateNew(path.string(), *description);
    for (UInt32 chunk = 0; chunk < 3; ++chunk) {
        // Each chunk has a different length, so the place where the right channel starts moves
        // from buffer to buffer and cannot be carried over from the first one.
        const std::size_t frames = 1000 + chunk;
        std::vector<float> left(frames), right(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = float(i % 100) / 100;
            right[i] = -float(chunk) / 4;
            for (const float sample : {left[i], right[i]}) {
                std::byte bytes[4];
                std::memcpy(bytes, &sample, 4);
                Append(expected, bytes);
            }
        }
        Bytes planes(std::as_bytes(std::span(left)).begin(), std::as_bytes(std::span(left)).end());
        Append(planes, std::as_bytes(std::span(right)));
        file->WriteSBufAsync(*AudioBuffer(format, planes, frames, OrbTime::Make(1, 48000)));
    }
    // The writes are asynchronous, so the file is disposed of before FFmpeg opens it.
    file->Dispose();
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(path) + " -f f32le"), expected));

    // A bare file name is refused with the same status as a path whose folder does not exist.
    EXPECT_STATUS(kErr_Param, CairnCAFFile::CreateNew("dump.caf", *description));
    EXPECT_STATUS(kErr_Param, CairnCAFFile::CreateNew((folder / "none" / "dump.caf").string(), *description));
}

}  // namespace
}  // namespace Cairn::Testing
