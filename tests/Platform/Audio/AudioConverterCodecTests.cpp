/*
 * Checks AudioConverter's codecs against ffmpeg in both directions. For decoding, PacketProc feeds
 * compressed bytes to DecodeBytes, which pulls PCM until nothing more comes, and the result is
 * compared with ffmpeg's samples or measured by Frequency. For encoding, EncodeAll collects
 * packets, WriteCAF or plain joining makes a file of them for ffmpeg, and the converter then
 * decodes its own packets with the encoder's cookie. Input callbacks hold references to the
 * caller's packets and position, so both must outlive the decoding. The remaining tests feed
 * random or damaged data and look at the status or at standard error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "Platform/Audio/AudioConverter.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"

namespace Cairn {
namespace {

using Testing::Bytes;
using Testing::Path;

const AudioStreamBasicDescription kStereo16 =
    AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);

// Descriptions hold offsets into bytes. They stay empty where the converter has to find the frames
// itself.
struct Packets {
    Bytes bytes;
    std::vector<AudioStreamPacketDescription> descriptions;
};

// The frames of an MPEG-1 layer II stream, by their headers.
Packets SplitLayerTwo(Bytes bytes) {
    static constexpr int kBitRates[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static constexpr int kRates[] = {44100, 48000, 32000, 0};
    Packets packets{std::move(bytes), {}};
    std::size_t position = 0;
    while (position + 4 <= packets.bytes.size()) {
        const UInt8 b2 = ToUInt8(packets.bytes[position + 2]);
        const std::size_t size = 144'000 * kBitRates[b2 >> 4] / kRates[b2 >> 2 & 3] + (b2 >> 1 & 1);
        if (size == 0 || position + size > packets.bytes.size()) break;
        packets.descriptions.push_back({SInt64(position), 0, UInt32(size)});
        position += size;
    }
    return packets;
}

// Hands out the packets a few at a time, with or without their descriptions.
AudioConverter::InputProc PacketProc(Packets& packets, bool describe, std::size_t& next) {
    return [&packets, describe, &next](AudioConverterInput& input) -> Status {
        if (!describe) {
            // All the bytes at once: the converter finds the frames.
            input.packetCount = next == 0 ? 1 : 0;
            if (next++ == 0) input.buffers.at(0).mData = packets.bytes;
            return kNoErr;
        }
        // With 84 packets this gives 28 calls of three and then a count of 0, which ends the
        // input.
        const std::size_t count = std::min<std::size_t>(3, packets.descriptions.size() - next);
        input.packetCount = UInt32(count);
        if (count == 0) return kNoErr;
        // The buffer is the whole stream on each of these calls, because the descriptions' offsets
        // count from its start and not from the first packet handed out.
        input.buffers.at(0).mData = packets.bytes;
        input.packetDescriptions = std::span(packets.descriptions).subspan(next, count);
        next += count;
        return kNoErr;
    };
}

// Copies instead of casting, so the bytes need no alignment for SInt16. An odd last byte is
// dropped.
std::vector<SInt16> Samples(ByteSpan bytes) {
    std::vector<SInt16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// All PCM that a decoder makes until its input ends.
Bytes DecodeBytes(AudioConverter& converter, const AudioConverter::InputProc& proc) {
    Bytes all;
    // The limit ends the loop for a converter that never reports an empty fill.
    for (int fill = 0; fill < 100'000; ++fill) {
        Bytes storage(4096 * converter.GetCurrentOutputStreamDescription().mBytesPerFrame);
        AudioBufferList list{{2, storage}};
        const AudioConverter::FillResult result = converter.FillComplexBuffer(proc, 4096, list);
        // EXPECT and not ASSERT, since ASSERT's bare return doesn't compile in a function with a
        // result.
        EXPECT_EQ(result.status, kNoErr);
        // Relies on the converter having shortened mData to what it wrote; otherwise a short last
        // fill would add stale bytes.
        Testing::Append(all, list[0].mData);
        if (result.packetCount == 0) break;
    }
    return all;
}

std::vector<SInt16> DecodeAll(AudioConverter& converter, const AudioConverter::InputProc& proc) {
    return Samples(DecodeBytes(converter, proc));
}

// From the swings of the first channel between -1000 and +1000, so that quiet noise counts for nothing.
double Frequency(const std::vector<SInt16>& interleaved, UInt32 channels, double rate) {
    int swings = 0, side = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < interleaved.size(); i += channels) {
        const int now = interleaved[i] > 1000 ? 1 : interleaved[i] < -1000 ? -1 : 0;
        if (now == 0 || now == side) continue;
        if (side != 0) ++swings;
        if (swings == 1) first = i / channels;
        last = i / channels;
        side = now;
    }
    return (swings - 1) / 2.0 / (double(last - first) / rate);
}

// Decodes the same file twice, once split into packets and once as a single run of bytes; both
// must match ffmpeg sample for sample within 2.
TEST(AudioConverter, DecodesLayerTwoWithinTwoStepsOfFFmpeg) {
    const Path file = Testing::Fixture(
        "tone.mp2", "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 -c:a mp2 -b:a 384k -f mp2");
    const std::vector<SInt16> expected = Samples(Testing::FFmpeg("-i " + Testing::Quote(file) + " -f s16le"));
    for (const bool describe : {true, false}) {
        SCOPED_TRACE(describe ? "with packet descriptions" : "finding the frames");
        Packets packets = SplitLayerTwo(Testing::ReadFile(file));
        // Two seconds are 96000 frames, or a little over 83 packets of 1152, so a split that
        // stopped early would show here.
        ASSERT_GT(packets.descriptions.size(), 80u);
        // Bytes per packet and per frame are 0 because a compressed stream has no fixed value for
        // them here; 1152 is the frames per packet.
        const AudioStreamBasicDescription mp2{48000, kAudioFormatMPEGLayer2, 0, 0, 1152, 0, 2, 0};
        const Ref<AudioConverter> converter = AudioConverter::Create(mp2, kStereo16);
        std::size_t next = 0;
        const std::vector<SInt16> decoded = DecodeAll(*converter, PacketProc(packets, describe, next));
        // The sizes must agree before the loop, which indexes expected by decoded's length.
        ASSERT_EQ(decoded.size(), expected.size());
        for (std::size_t i = 0; i < decoded.size(); ++i) ASSERT_NEAR(decoded[i], expected[i], 2) << i;
    }
}

TEST(AudioConverter, DecodesEveryLayerOfMPEGAudio) {
    // Without a Xing header or ID3 tag the file is nothing but audio frames, which suits handing
    // it over undescribed.
    const Path mp3 =
        Testing::Fixture("tone.mp3",
                         "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 -c:a libmp3lame -b:a 192k "
                         "-write_xing 0 -id3v2_version 0 -f mp3");
    for (const FourCC format : {kAudioFormatMPEG, kAudioFormatMPEGLayer3}) {
        Packets packets{Testing::ReadFile(mp3), {}};
        const Ref<AudioConverter> converter = AudioConverter::Create({48000, format, 0, 0, 1152, 0, 2, 0}, kStereo16);
        std::size_t next = 0;
        const std::vector<SInt16> decoded = DecodeAll(*converter, PacketProc(packets, false, next));
        // Encoder delay and padding change the length, so two packets of 1152 frames either way
        // are allowed. That also rules out an exact comparison of samples.
        EXPECT_NEAR(double(decoded.size()) / 2, 96'000, 2 * 1152);
        EXPECT_NEAR(Frequency(decoded, 2, 48000), 1000, 2);
    }
}

// A CAF file of packets, as ffmpeg reads it.
void WriteCAF(const Path& path, const AudioStreamBasicDescription& format, ByteSpan cookie,
              const std::vector<Bytes>& packets, UInt32 framesPerPacket, SInt64 validFrames) {
    Bytes file;
    ByteWriter writer(file);
    writer.Write<UInt32>("caff"_4cc);
    writer.Write<UInt16>(1);
    writer.Write<UInt16>(0);
    // The size counts the body alone, without the 12 bytes of type and length before it.
    const auto chunk = [&](FourCC type, ByteSpan body) {
        writer.Write<UInt32>(type);
        writer.Write<SInt64>(SInt64(body.size()));
        writer.WriteBytes(body);
    };
    Bytes desc;
    ByteWriter d(desc);
    SInt64 rate;
    // Copies the bits of the double into an integer, so that the writer puts out the
    // floating-point pattern and not a rounded number.
    std::memcpy(&rate, &format.mSampleRate, 8);
    d.Write<SInt64>(rate);
    d.Write<UInt32>(format.mFormatID);
    d.Write<UInt32>(format.mFormatFlags);
    // Zero bytes per packet says that sizes vary, so a reader takes them from the packet table.
    d.Write<UInt32>(0);
    d.Write<UInt32>(framesPerPacket);
    d.Write<UInt32>(format.mChannelsPerFrame);
    d.Write<UInt32>(0);
    chunk("desc"_4cc, desc);
    chunk("kuki"_4cc, cookie);

    Bytes table, data(4);  // the edit count
    ByteWriter t(table);
    t.Write<SInt64>(SInt64(packets.size()));
    t.Write<SInt64>(validFrames);
    t.Write<SInt32>(0);
    // Frames that pad the last packet: 48123 valid frames in 12 packets of 4096 leave 49152 -
    // 48123 = 1029.
    t.Write<SInt32>(SInt32(SInt64(packets.size()) * framesPerPacket - validFrames));
    for (const Bytes& packet : packets) {
        // Seven bits a byte, most significant first.
        UInt32 size = UInt32(packet.size());
        // The last byte has its top bit clear, and the bytes put before it have it set. A size of
        // 300 is 0x12C: the low seven bits give 0x2C, the rest is 2, and the result is 82 2C.
        Bytes number{std::byte(size & 0x7F)};
        while (size >>= 7) number.insert(number.begin(), std::byte(0x80 | (size & 0x7F)));
        Testing::Append(table, number);
        Testing::Append(data, packet);
    }
    chunk("pakt"_4cc, table);
    chunk("data"_4cc, data);
    Testing::WriteFile(path, file);
}

// frames is the sum of what the packets say they hold, which can be less than a full packet for
// each.
struct Encoded {
    std::vector<Bytes> packets;
    UInt32 frames = 0;
};

// Takes the PCM by value and hands out spans of it, so the samples live as long as the encoding
// does. bytesPerFrame must match the converter's input; the default of 4 is 16-bit stereo.
Encoded EncodeAll(AudioConverter& converter, Bytes pcm, std::size_t bytesPerFrame = 4) {
    std::size_t position = 0;
    bool ended = false;
    const AudioConverter::InputProc proc = [&](AudioConverterInput& input) -> Status {
        // Batches of up to 1000 frames don't line up with packets: one ALAC packet of 4096 frames
        // needs input from five calls.
        const std::size_t frames = std::min<std::size_t>((pcm.size() - position) / bytesPerFrame, 1000);
        input.packetCount = UInt32(frames);
        if (frames == 0) {
            ended = true;
            return kNoErr;
        }
        input.buffers.at(0).mData = MutableByteSpan(pcm).subspan(position, frames * bytesPerFrame);
        position += frames * bytesPerFrame;
        return kNoErr;
    };
    Encoded encoded;
    for (int fill = 0; fill < 100'000; ++fill) {
        // Room for ten packets at their largest, matching the ten asked for and the ten
        // descriptions.
        Bytes storage(10 * converter.GetMaximumOutputPacketSize());
        AudioBufferList list{{converter.GetCurrentOutputStreamDescription().mChannelsPerFrame, storage}};
        std::vector<AudioStreamPacketDescription> descriptions(10);
        const AudioConverter::FillResult result = converter.FillComplexBuffer(proc, 10, list, descriptions);
        EXPECT_EQ(result.status, kNoErr);
        for (UInt32 i = 0; i < result.packetCount; ++i) {
            const ByteSpan packet =
                ByteSpan(list[0].mData)
                    .subspan(std::size_t(descriptions[i].mStartOffset), descriptions[i].mDataByteSize);
            encoded.packets.emplace_back(packet.begin(), packet.end());
            const UInt32 frames = descriptions[i].mVariableFramesInPacket;
            // A variable frame count of 0 means a full packet. For 48123 frames of ALAC, 11 full
            // packets make 45056, and the last should report 3067.
            encoded.frames += frames ? frames : converter.GetCurrentOutputStreamDescription().mFramesPerPacket;
        }
        // An empty fill ends the loop only once the input has run out, so a converter that gives
        // nothing while it still gathers input isn't cut short.
        if (result.packetCount == 0 && ended) break;
    }
    return encoded;
}

// The left channel peaks at 12000, far beyond the 1000 that Frequency asks for.
Bytes ToneBytes(std::size_t frames) {
    std::vector<SInt16> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = SInt16(std::lround(12000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000)));
        // The subtraction wraps in unsigned arithmetic, and the cast brings it back: i = 0 gives
        // -1000 and i = 1 gives 1919 - 1000 = 919.
        samples[2 * i + 1] = SInt16((i * 7919) % 2000 - 1000);  // noise, which a lossless codec must keep too
    }
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// 24 bits: the tone's 16 over a low byte of noise.
Bytes Widen(const Bytes& pcm16) {
    Bytes pcm24;
    for (std::size_t i = 0; i < pcm16.size(); i += 2) {
        pcm24.push_back(std::byte((i * 31) & 0xFF));
        pcm24.push_back(pcm16[i]);
        pcm24.push_back(pcm16[i + 1]);
    }
    return pcm24;
}

TEST(AudioConverter, EncodesALACThatFFmpegDecodesLosslessly) {
    const struct {
        UInt32 bits, flag;
        const char* ffmpegFormat;
    } depths[] = {{16, kLosslessFormatFlag_16BitSourceData, "s16le"},
                  {24, kLosslessFormatFlag_24BitSourceData, "s24le"}};
    for (const auto& depth : depths) {
        SCOPED_TRACE(depth.bits);
        const auto pcmFormat = AudioStreamBasicDescription::PCM(
            48000, 2, depth.bits, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
        // The extra 123 frames make sure that the last packet is a partial one, at 48123 = 11 *
        // 4096 + 3067.
        const Bytes pcm = depth.bits == 16 ? ToneBytes(48000 + 123) : Widen(ToneBytes(48000 + 123));
        // Rate and frames per packet are left at 0 for the converter to fill in; the checks below
        // read back what it chose.
        const Ref<AudioConverter> encoder = AudioConverter::Create(pcmFormat, {0, kAudioFormatALAC, 0, 0, 0, 0, 2, 0});
        const AudioStreamBasicDescription& format = encoder->GetCurrentOutputStreamDescription();
        EXPECT_EQ(format.mSampleRate, 48000);
        EXPECT_EQ(format.mFormatFlags, depth.flag);
        EXPECT_EQ(format.mFramesPerPacket, 4096u);
        const std::vector<std::byte> cookie = encoder->GetCompressionMagicCookie();
        // The size of the bare ALAC configuration, without atoms around it.
        ASSERT_EQ(cookie.size(), 24u);
        const Encoded encoded = EncodeAll(*encoder, pcm, pcmFormat.mBytesPerFrame);
        EXPECT_EQ(encoded.frames, 48000u + 123);

        Testing::TempDir folder;
        WriteCAF(folder / "tone.caf", format, cookie, encoded.packets, 4096, 48000 + 123);
        // Lossless means byte for byte, so length, noise channel and low bytes are all compared.
        EXPECT_TRUE(Testing::SameBytes(
            Testing::FFmpeg("-i " + Testing::Quote(folder / "tone.caf") + " -f " + depth.ffmpegFormat), pcm));

        // And back through our own decoder, from the same cookie.
        const Ref<AudioConverter> decoder = AudioConverter::Create(format, pcmFormat);
        decoder->SetDecompressionMagicCookie(cookie);
        Packets packets;
        for (const Bytes& packet : encoded.packets) {
            // The offset is the size before the append, so the description must be added first.
            packets.descriptions.push_back({SInt64(packets.bytes.size()), 0, UInt32(packet.size())});
            Testing::Append(packets.bytes, packet);
        }
        std::size_t next = 0;
        EXPECT_TRUE(Testing::SameBytes(DecodeBytes(*decoder, PacketProc(packets, true, next)), pcm));
    }
}

// Lossy output can't be compared by samples, so the test checks codec name, length and pitch,
// first through ffmpeg and then through the converter's own decoder.
TEST(AudioConverter, EncodesAACAndMP2ThatFFmpegPlays) {
    const struct {
        FourCC format;
        UInt32 bitRate;
        const char* container;
    } cases[] = {{kAudioFormatAAC, 128'000, "caf"}, {kAudioFormatMPEGLayer2, 256'000, "mp2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(FourCCString(c.format));
        const Ref<AudioConverter> encoder = AudioConverter::Create(kStereo16, {0, c.format, 0, 0, 0, 0, 2, 0});
        // The bit rate is set before the format and cookie are read and before the first packet is
        // made.
        encoder->SetSettings(*Dictionary::Create({{kCairnAudioSettingsKey_BitRate, c.bitRate}}));
        const AudioStreamBasicDescription& format = encoder->GetCurrentOutputStreamDescription();
        const Encoded encoded = EncodeAll(*encoder, ToneBytes(96'000));

        Testing::TempDir folder;
        const Path path = folder / (std::string("tone.") + c.container);
        if (c.format == kAudioFormatAAC) {
            WriteCAF(path, format, encoder->GetCompressionMagicCookie(), encoded.packets, format.mFramesPerPacket,
                     encoded.frames);
        } else {
            // Layer II frames carry their own headers, so joined packets already make a file. The
            // AAC packets need the CAF with its cookie and packet table.
            Bytes stream;
            for (const Bytes& packet : encoded.packets) Testing::Append(stream, packet);
            Testing::WriteFile(path, stream);
        }
        const std::vector<std::string> probe =
            Testing::FFprobe("-show_entries stream=codec_name,sample_rate,channels,bit_rate", path);
        ASSERT_EQ(probe.size(), 1u);
        // The probe prints its fields separated by commas, the codec name first.
        EXPECT_EQ(probe[0].substr(0, probe[0].find(',')), c.format == kAudioFormatAAC ? "aac" : "mp2");
        const std::vector<SInt16> played = Samples(Testing::FFmpeg("-i " + Testing::Quote(path) + " -f s16le"));
        // played counts samples of both channels, so half of it is frames. Two packets of slack
        // cover the codec's delay and padding.
        EXPECT_NEAR(double(played.size()) / 2, 96'000, 2 * format.mFramesPerPacket);
        std::vector<SInt16> left(played.size() / 2);
        // Keeps the channel with the tone; the other one holds noise.
        for (std::size_t i = 0; i < left.size(); ++i) left[i] = played[2 * i];
        EXPECT_NEAR(Frequency(left, 1, 48000), 1000, 5);

        // Our own decoder reads the packets with the cookie.
        const Ref<AudioConverter> decoder = AudioConverter::Create(format, kStereo16);
        decoder->SetDecompressionMagicCookie(encoder->GetCompressionMagicCookie());
        Packets packets;
        for (const Bytes& packet : encoded.packets) {
            packets.descriptions.push_back({SInt64(packets.bytes.size()), 0, UInt32(packet.size())});
            Testing::Append(packets.bytes, packet);
        }
        std::size_t next = 0;
        const std::vector<SInt16> decoded = DecodeAll(*decoder, PacketProc(packets, true, next));
        EXPECT_NEAR(double(decoded.size()) / 2, 96'000, 2 * format.mFramesPerPacket);
        EXPECT_NEAR(Frequency(decoded, 2, 48000), 1000, 5);
    }
}

TEST(AudioConverter, FoldsAC3DownToStereoWithTheStreamsOwnLevels) {
    // The six channels carry the same tone at different levels, so a wrong mix level shows as a
    // wrong amplitude in the stereo sum.
    const Path file = Testing::Fixture("tone51.ac3",
                                       "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 "
                                       "-af 'pan=5.1|c0=c0|c1=0.5*c0|c2=0.7*c0|c3=0.1*c0|c4=0.3*c0|c5=0.2*c0' "
                                       "-c:a ac3 -b:a 384k -f ac3");
    const std::vector<SInt16> expected =
        Samples(Testing::FFmpeg("-downmix stereo -i " + Testing::Quote(file) + " -f s16le"));
    Packets packets{Testing::ReadFile(file), {}};
    // The input is declared with 6 channels and the output with 2, which makes the converter do
    // the folding.
    const Ref<AudioConverter> converter =
        AudioConverter::Create({48000, kAudioFormatAC3, 0, 0, 1536, 0, 6, 0}, kStereo16);
    std::size_t next = 0;
    const std::vector<SInt16> decoded = DecodeAll(*converter, PacketProc(packets, false, next));
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) ASSERT_NEAR(decoded[i], expected[i], 2) << i;
}

}  // namespace
}  // namespace Cairn

namespace Cairn {
namespace {

// Hands a decoder bytes that are no MPEG audio, which libav complains of.
Status DecodeGarbage() {
    const Ref<AudioConverter> converter =
        AudioConverter::Create({48000, kAudioFormatMPEGLayer2, 0, 0, 1152, 0, 2, 0}, kStereo16);
    Bytes garbage(1152, std::byte{0x5A});
    garbage[0] = std::byte{0xFF};
    garbage[1] = std::byte{0xFD};
    // Lives outside the callback because the input keeps a span of it after the callback has
    // returned.
    const AudioStreamPacketDescription description{0, 0, 1152};
    bool given = false;
    const AudioConverter::InputProc proc = [&](AudioConverterInput& input) -> Status {
        // One packet on the first call, then the end of input.
        input.packetCount = given ? 0 : 1;
        input.buffers.at(0).mData = garbage;
        input.packetDescriptions = One(description);
        given = true;
        return kNoErr;
    };
    Bytes storage(4096 * 4);
    AudioBufferList list{{2, storage}};
    return converter->FillComplexBuffer(proc, 4096, list).status;
}

TEST(AudioConverter, KeepsTheCodecsOwnLinesOffStandardErrorUnlessDebugIsOn) {
    // The rerun is this same test in another process with the preference set. There no run comes
    // back, so it goes on to the last line and decodes. The first process checks the rerun's
    // standard error, then decodes without the preference.
    if (const auto run = Testing::RerunWithPreferences("Debug = 1")) {
        EXPECT_NE(run->err.find("mp2"), std::string::npos) << run->err;
        testing::internal::CaptureStderr();
        // The status must still tell of the bad packet when nothing is printed.
        EXPECT_EQ(DecodeGarbage(), kAudioErr_BadPacket);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return;
    }
    // The status is of no interest here; the first process looks at what this prints.
    DecodeGarbage();
}

}  // namespace
}  // namespace Cairn

namespace Cairn {
namespace {

TEST(AudioConverter, DecodesTheAC3OfARealRecordingAsFFmpegDoes) {
    const std::optional<Path> sample = Testing::Sample("ac3_straddle.mpg");
    if (!sample) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    // Copies the audio stream out of the recording without decoding it, so the converter gets the
    // same packets that ffmpeg decodes below.
    Packets packets{Testing::FFmpeg("-i " + Testing::Quote(*sample) + " -map 0:a -c:a copy -f ac3"), {}};
    const std::vector<SInt16> expected =
        Samples(Testing::FFmpeg("-i " + Testing::Quote(*sample) + " -map 0:a -f s16le"));
    // If ffmpeg gave nothing, an empty decode would match it and the test would pass without
    // testing.
    ASSERT_FALSE(expected.empty());
    const Ref<AudioConverter> converter =
        AudioConverter::Create({48000, kAudioFormatAC3, 0, 0, 1536, 0, 2, 0}, kStereo16);
    std::size_t next = 0;
    const std::vector<SInt16> decoded = DecodeAll(*converter, PacketProc(packets, false, next));
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) ASSERT_NEAR(decoded[i], expected[i], 2) << i;
}

}  // namespace
}  // namespace Cairn

namespace Cairn {
namespace {

TEST(AudioConverter, DecodesAMRNarrowBandSpeechFrames) {
    // Frames of the 4.75 kb/s mode: a header byte and 12 bytes, any of whose bits make speech.
    constexpr std::size_t kFrames = 50, kFrameSize = 13;
    // Random bytes fill the frames first; the loop then overwrites the first byte of each, at 0,
    // 13, 26 and so on. The fixed seed 7 makes runs repeatable.
    Packets packets{Testing::RandomBytes(kFrames * kFrameSize, 7), {}};
    for (std::size_t i = 0; i < kFrames; ++i) {
        packets.bytes[i * kFrameSize] = std::byte{0x04};
        packets.descriptions.push_back({SInt64(i * kFrameSize), 0, UInt32(kFrameSize)});
    }
    const Ref<AudioConverter> converter =
        AudioConverter::Create({8000, kAudioFormatAMR, 0, 0, 160, 0, 1, 0}, kStereo16);
    EXPECT_EQ(converter->GetCurrentInputStreamDescription().mFramesPerPacket, 160u);
    std::size_t next = 0;
    const std::vector<SInt16> decoded = DecodeAll(*converter, PacketProc(packets, true, next));
    // Each frame is 160 samples at 8000 Hz, and 48000 Hz is six times that: 50 * 160 * 6 = 48000
    // frames, give or take 2 from the resampling.
    EXPECT_NEAR(double(decoded.size()) / 2, kFrames * 160 * 6, 2);
}

}  // namespace
}  // namespace Cairn

namespace Cairn {
namespace {

// There is no right output for such input. The test asks that the converter comes back with
// success or one of two error codes, and doesn't crash or hang.
TEST(AudioConverter, SurvivesDamagedPacketsAndCookies) {
    const AudioStreamBasicDescription formats[] = {
        {48000, kAudioFormatMPEG, 0, 0, 1152, 0, 2, 0}, {48000, kAudioFormatAC3, 0, 0, 1536, 0, 2, 0},
        {48000, kAudioFormatAAC, 0, 0, 1024, 0, 2, 0},  {48000, kAudioFormatALAC, 0, 0, 4096, 0, 2, 0},
        {8000, kAudioFormatAMR, 0, 0, 160, 0, 1, 0},
    };
    for (const AudioStreamBasicDescription& format : formats) {
        SCOPED_TRACE(FourCCString(format.mFormatID));
        for (UInt32 seed = 1; seed <= 4; ++seed) {
            const Ref<AudioConverter> converter = AudioConverter::Create(format, kStereo16);
            // The cookies are 9, 18, 27 and 36 random bytes long for seeds 1 to 4.
            converter->SetDecompressionMagicCookie(Testing::RandomBytes(seed * 9, seed));
            Packets packets{Testing::RandomBytes(4000, seed), {}};
            for (SInt64 start = 0; start < 4000; start += 400) packets.descriptions.push_back({start, 0, 400});
            // Starts inside the 4000 bytes but would end at 4300.
            packets.descriptions.push_back({3900, 0, 400});  // past the end of the bytes
            std::size_t next = 0;
            // Even seeds pass descriptions, the bad one included; odd seeds leave the converter to
            // search the bytes for frames.
            const AudioConverter::InputProc proc = PacketProc(packets, seed % 2 == 0, next);
            Bytes storage(4096 * 4);
            for (int fill = 0; fill < 20; ++fill) {
                AudioBufferList list{{2, storage}};
                const AudioConverter::FillResult result = converter->FillComplexBuffer(proc, 4096, list);
                EXPECT_TRUE(result.status == kNoErr || result.status == kAudioErr_BadPacket ||
                            result.status == kAudioErr_FormatNotSupported)
                    << result.status;
                // An empty fill counts as the end only after the input was asked at least once.
                // After an error the loop goes on, so the converter is also used again after a bad
                // packet.
                if (result.packetCount == 0 && next > 0) break;
            }
        }
    }

    // AAC cookies whose 'esds' atom claims less than its own header, or more than the cookie holds.
    for (const UInt32 atomSize : {0u, 8u, 11u, 4000u}) {
        SCOPED_TRACE(atomSize);
        Bytes cookie(40, std::byte{0x03});
        // Size and type replace the first 8 of the 40 bytes; the filler after them stands where
        // the atom's content would be.
        StoreBigEndian<UInt32>(cookie.data(), atomSize);
        StoreBigEndian<FourCC>(cookie.data() + 4, "esds"_4cc);
        // Entry 2 is the AAC row of the table above.
        const Ref<AudioConverter> converter = AudioConverter::Create(formats[2], kStereo16);
        converter->SetDecompressionMagicCookie(cookie);
        Packets packets{Testing::RandomBytes(400, atomSize + 1), {{0, 0, 400}}};
        std::size_t next = 0;
        Bytes storage(4096 * 4);
        AudioBufferList list{{2, storage}};
        const AudioConverter::FillResult result =
            converter->FillComplexBuffer(PacketProc(packets, true, next), 4096, list);
        EXPECT_TRUE(result.status == kNoErr || result.status == kAudioErr_BadPacket ||
                    result.status == kAudioErr_FormatNotSupported)
            << result.status;
    }
}

}  // namespace
}  // namespace Cairn
