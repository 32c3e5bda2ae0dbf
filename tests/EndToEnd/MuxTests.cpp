#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <sstream>

#include "Platform/Core/Bytes.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

ProcessResult Mux(const Path& video, const Path& audio, const Path& output, const std::string& options = "") {
    return RunCairn("mux " + Quote(video) + " " + Quote(audio) + " " + Quote(output) + options);
}

std::vector<std::string> PictureDigests(const Path& file) {
    std::vector<std::string> digests;
    std::istringstream lines(OutputOf("ffmpeg -v error -i " + Quote(file) + " -map 0:v -f framemd5 -"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
    }
    return digests;
}

// Stereo noise of 16 bits that never reaches -32768, which DV keeps for a missing sample.
Path NoiseFile(const TempDir& folder, int rate, double seconds) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    Bytes samples(frames * 4);
    UInt32 state = 12345;
    for (std::size_t at = 0; at < samples.size(); at += 2) {
        state = state * 1664525 + 1013904223;
        const auto sample = static_cast<SInt16>(std::max<int>(SInt16(state >> 16), -32767));
        samples[at] = std::byte(UInt16(sample) & 0xFF);  // little-endian, as the file holds it
        samples[at + 1] = std::byte(UInt16(sample) >> 8);
    }
    const Path raw = folder / ("noise" + std::to_string(rate) + ".raw");
    WriteFile(raw, samples);
    Path wave = folder / ("noise" + std::to_string(rate) + ".wav");
    OutputOf("ffmpeg -v error -f s16le -ar " + std::to_string(rate) + " -ac 2 -i " + Quote(raw) + " " + Quote(wave));
    return wave;
}

// The warning lines of a run's standard error.
std::vector<std::string> Warnings(const std::string& err) {
    std::vector<std::string> warnings;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("warning: ") != std::string::npos) warnings.push_back(line);
    return warnings;
}

Bytes SamplesAsBigEndian(const Path& file) {
    return FFmpeg("-i " + Quote(file) + " -map 0:a:0 -f s16be");
}

// 3.003 s at HDV's size and constant rate, with MPEG-1 layer II at 384 kb/s.
Path HDV1080Fixture() {
    return Fixture("mux-hdv1080.m2t",
                   "-f lavfi -i testsrc2=s=1440x1080:r=30000/1001 -f lavfi -i sine=r=48000 -t 3.003 -pix_fmt yuv420p "
                   "-aspect 16:9 -c:v mpeg2video -profile:v 4 -level:v 6 -b:v 25M -minrate 25M -maxrate 25M -bufsize "
                   "7340032 -g 15 -bf 2 -sc_threshold 1000000000 -flags +ilme+ildct -top 1 -c:a mp2 -b:a 384k -ac 2 "
                   "-f mpegts");
}

std::string MediaInfo(const Path& file, const char* field) {
    return OutputOf(std::string("mediainfo --Inform='Video;%") + field + "%' " + Quote(file));
}

TEST(MuxCommand, DVKeepsThePicturesAndTheSoundOfItsInputs) {
    for (const DVKind& kind : {kDVNTSC, kDVPAL, kDV50PAL, kDV1080i60}) {
        const Path input = DVFixture(kind, {.frames = 10});
        const TempDir folder;
        const ProcessResult run = Mux(input, input, folder / "out.dv",
                                      kind.channels > 2 ? " --channels " + std::to_string(kind.channels) : "");
        ASSERT_EQ(run.exitCode, 0) << kind.name << "\n" << run.err;
        EXPECT_EQ(run.out, (folder / "out.dv").string() + "\n");
        EXPECT_EQ(PictureDigests(folder / "out.dv"), PictureDigests(input)) << kind.name;
        EXPECT_TRUE(SameBytes(DVAudioByFFmpeg(folder / "out.dv", kind.channels), DVAudioByFFmpeg(input, kind.channels)))
            << kind.name;
    }
}

TEST(MuxCommand, DVTakesPCMAtEachRateAndPadsItWithSilenceToThePictures) {
    const Path pictures = DVFixture(kDVNTSC, {.frames = 30});  // 1.001 s
    const TempDir folder;
    for (const int rate : {48000, 44100, 32000}) {
        const Path sound = NoiseFile(folder, rate, 0.5);
        const Path output = folder / ("out" + std::to_string(rate) + ".dv");
        const ProcessResult run = Mux(pictures, sound, output, " --rate " + std::to_string(rate));
        ASSERT_EQ(run.exitCode, 0) << rate << "\n" << run.err;
        EXPECT_EQ(PictureDigests(output), PictureDigests(pictures)) << rate;

        const Bytes given = SamplesAsBigEndian(sound);
        const Bytes back = SamplesAsBigEndian(output);
        // 30 frames of 525/60 hold 1.001 s of sound.
        ASSERT_GE(back.size(), static_cast<std::size_t>(rate * 1.001) * 4 - 4 * 8) << rate;
        ASSERT_GT(back.size(), given.size()) << rate;
        EXPECT_TRUE(SameBytes(ByteSpan(back).first(given.size()), given)) << rate;
        EXPECT_TRUE(
            std::ranges::all_of(ByteSpan(back).subspan(given.size()), [](std::byte b) { return b == std::byte{0}; }))
            << rate << ": the padding is silence";
    }
}

// Sound of one channel, which DV does not hold, becomes the same sound on both channels of a stereo pair.
TEST(MuxCommand, DVTakesMonoSoundAsStereo) {
    const Path pictures = DVFixture(kDVPAL, {.frames = 25});
    const TempDir folder;
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        const Path voice = folder / ("voice" + std::to_string(rate) + ".wav");
        OutputOf("ffmpeg -v error -f lavfi -i sine=r=" + std::to_string(rate) + " -t 1 -ac 1 " + Quote(voice));
        const Path output = folder / ("dubbed" + std::to_string(rate) + ".dv");
        const ProcessResult run = Mux(pictures, voice, output, "");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(FFprobe("-select_streams a -show_entries stream=sample_rate,channels", output),
                  std::vector<std::string>{"48000,2"});
        const Bytes left = FFmpeg("-i " + Quote(output) + " -af 'pan=mono|c0=c0' -f s16be");
        const Bytes right = FFmpeg("-i " + Quote(output) + " -af 'pan=mono|c0=c1' -f s16be");
        EXPECT_TRUE(SameBytes(left, right));
        EXPECT_FALSE(std::ranges::all_of(left, [](std::byte b) { return b == std::byte{0}; }));
    }
}

// Sound of `channels` channels, each a tone of its own, 2 s long.
Path TonesFile(int rate, int channels) {
    std::string tones;
    for (int channel = 0; channel < channels; ++channel)
        tones += (channel ? "|" : "") + std::string("0.3*sin(2*PI*") + std::to_string(300 + 200 * channel) + "*t)";
    return Fixture("mux-tones" + std::to_string(channels) + "-" + std::to_string(rate) + ".wav",
                   "-f lavfi -i 'aevalsrc=" + tones + ":s=" + std::to_string(rate) + "' -t 2 -c:a pcm_s16le");
}

// One channel of an audio stream, as 16-bit samples.
std::vector<SInt16> ChannelOf(const Path& file, int stream, int channel) {
    const Bytes bytes = FFmpeg("-i " + Quote(file) + " -map 0:a:" + std::to_string(stream) + " -af 'pan=mono|c0=c" +
                               std::to_string(channel) + "' -f s16le");
    std::vector<SInt16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

double MeanDistance(const std::vector<SInt16>& a, const std::vector<SInt16>& b) {
    const std::size_t count = std::min(a.size(), b.size());
    double sum = 0;
    for (std::size_t at = 0; at < count; ++at) sum += std::abs(int(a[at]) - int(b[at]));
    return count ? sum / double(count) : 1e9;
}

// A sound file keeps its four channels, each in its place, where the frames hold them: 25 Mbit/s in 12 bits at 32 kHz,
// 50 Mbit/s at 48 kHz.
TEST(MuxCommand, DVKeepsEveryChannelOfASoundFileThatTheFramesHold) {
    const struct {
        const DVKind& kind;
        int rate;
    } cases[] = {{kDVPAL, 32000}, {kDV50PAL, 48000}};
    const TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        const Path sound = TonesFile(c.rate, 4);
        const Path output = folder / (std::string(c.kind.name) + ".dv");
        const ProcessResult run =
            Mux(DVFixture(c.kind, {.frames = 25}), sound, output, " --rate " + std::to_string(c.rate));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string pair = std::to_string(c.rate) + ",2";
        EXPECT_EQ(FFprobe("-select_streams a -show_entries stream=sample_rate,channels", output),
                  (std::vector<std::string>{pair, pair}));
        std::vector<std::vector<SInt16>> given;
        for (int channel = 0; channel < 4; ++channel) given.push_back(ChannelOf(sound, 0, channel));
        for (int channel = 0; channel < 4; ++channel) {
            const std::vector<SInt16> back = ChannelOf(output, channel / 2, channel % 2);
            ASSERT_GE(back.size(), std::size_t(c.rate)) << channel;
            // 12 bits only round the larger samples.
            EXPECT_LT(MeanDistance(back, given[channel]), 40) << channel;
            for (int other = 0; other < 4; ++other) {
                if (other == channel) continue;
                EXPECT_GT(MeanDistance(back, given[other]), 1000) << channel << " " << other;
            }
        }
    }
}

// Pictures encoded to DV keep their frame rate: 25 a second becomes PAL, 29.97 NTSC, whatever the input's kind.
TEST(MuxCommand, DVEncodedFromOtherPicturesKeepsTheirFrameRate) {
    const TempDir folder;
    const struct {
        const char* name;
        const char* source;
        const char* format;
        const char* rate;
        int height;
    } cases[] = {
        {"pal.mpg", "testsrc2=s=720x576:r=25", "vob", "25/1", 576},
        {"ntsc.m2t", "testsrc2=s=720x480:r=30000/1001", "mpegts", "30000/1001", 480},
    };
    for (const auto& each : cases) {
        const Path input = Fixture(each.name, std::string("-f lavfi -i ") + each.source +
                                                  " -f lavfi -i sine=r=48000 -t 1 -pix_fmt yuv420p -c:v mpeg2video "
                                                  "-c:a mp2 -ac 2 -f " +
                                                  each.format);
        const Path output = folder / (std::string(each.name) + ".dv");
        const ProcessResult run = Mux(input, input, output, " --video-codec dv");
        ASSERT_EQ(run.exitCode, 0) << each.name << "\n" << run.err;
        EXPECT_EQ(OutputOf("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,height -of "
                           "compact=p=0:nk=1 " +
                           Quote(output)),
                  std::to_string(each.height) + "|" + each.rate + "\n")
            << each.name;
    }
}

// ffmpeg misreads the sound of 720p DV, so our own demultiplexer reads it: a frame of it holds eight channels, and
// the stereo input is the first two.
TEST(MuxCommand, DV720pJoinsEachPairOfPicturesIntoAFrameWithTheSound) {
    const Path pictures = DVFixture(kDV720p60, {.frames = 10});
    const TempDir folder;
    const Path sound = NoiseFile(folder, 48000, 1);
    const ProcessResult run = Mux(pictures, sound, folder / "out.dv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(PictureDigests(folder / "out.dv"), PictureDigests(pictures));
    ASSERT_EQ(RunCairn("convert " + Quote(folder / "out.dv") + " " + Quote(folder / "back.wav")).exitCode, 0);

    const Bytes back = SamplesAsBigEndian(folder / "back.wav");
    const Bytes given = SamplesAsBigEndian(sound);
    constexpr std::size_t kFrame = 8 * 2, kStereo = 2 * 2;
    ASSERT_EQ(back.size() % kFrame, 0u);
    ASSERT_GT(back.size() / kFrame, 0u);
    for (std::size_t frame = 0; frame < back.size() / kFrame; ++frame) {
        ASSERT_TRUE(SameBytes(ByteSpan(back).subspan(frame * kFrame, kStereo),
                              ByteSpan(given).subspan(frame * kStereo, kStereo)))
            << "sample frame " << frame;
    }
}

TEST(MuxCommand, HDVCopiesThePicturesAndTheAudioFramesOfATransportStream) {
    const Path input = HDV1080Fixture();
    const TempDir folder;
    const Path output = folder / "out.m2t";
    const ProcessResult run = Mux(input, input, output);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameBytes(HDVVideoByFFmpeg(output), HDVVideoByFFmpeg(input)));
    const Bytes audio = HDVAudioByFFmpeg(output);
    const Bytes given = HDVAudioByFFmpeg(input);
    ASSERT_GE(audio.size(), given.size());
    EXPECT_TRUE(SameBytes(ByteSpan(audio).first(given.size()), given));
    EXPECT_EQ(MediaInfo(output, "Format_Commercial_IfAny"), "HDV 1080i\n");
    EXPECT_EQ(MediaInfo(output, "BitRate_Mode"), "CBR\n");
    const std::string report = OutputOf("tsreport -b " + Quote(output) + " 2>&1");
    EXPECT_EQ(report.find("CC error"), std::string::npos) << report;
    // Each picture's bytes arrive before it is decoded.
    const std::size_t least = report.find("PCR/DTS:\n    Minimum difference was ");
    ASSERT_NE(least, std::string::npos) << report;
    EXPECT_NE(report[least + std::strlen("PCR/DTS:\n    Minimum difference was ")], '-') << report;
    const std::vector<PacketTimes> times = HDVTimesByFFprobe(output, "v:0");
    ASSERT_GT(times.size(), 2u);
    for (std::size_t i = 2; i < times.size(); ++i)
        EXPECT_EQ(times[i].dts - times[i - 1].dts, times[1].dts - times[0].dts) << "picture " << i;

    // Our own demultiplexer reads it back whole.
    const ProcessResult back = RunCairn("convert " + Quote(output) + " " + Quote(folder / "back.m2v"));
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "back.m2v"), HDVVideoByFFmpeg(input)));

    // The multiplexer traces any underflow of its buffer model.
    WriteFile(folder / "trace.toml", std::as_bytes(std::span(std::string_view("[Host]\nMuxerDebugLevel = 1\n"))));
    const ProcessResult traced =
        RunShell("CAIRN_PREFERENCES=" + Quote(folder / "trace.toml") + " " + CairnProgram() + " --verbose mux " +
                 Quote(input) + " " + Quote(input) + " " + Quote(folder / "traced.m2t"));
    ASSERT_EQ(traced.exitCode, 0) << traced.err;
    EXPECT_EQ(traced.err.find("underflow"), std::string::npos) << traced.err;
}

// Sound of another kind is encoded to HDV's layer II on the way, without packet descriptions: its frames mark
// themselves.
TEST(MuxCommand, HDVEncodesOtherSoundAndPadsItWithSilentFramesToThePictures) {
    const Path pictures = HDV1080Fixture();  // 3.003 s
    const TempDir folder;
    const Path output = folder / "out.m2t";
    const ProcessResult run = Mux(pictures, NoiseFile(folder, 44100, 1), output);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameBytes(HDVVideoByFFmpeg(output), HDVVideoByFFmpeg(pictures)));
    const std::vector<std::string> audio =
        FFprobe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,bit_rate", output);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0], "mp2,48000,384000");
    // Whole 24 ms frames that cover the pictures.
    EXPECT_GE(HDVAudioByFFmpeg(output).size(), std::size_t(3.003 / 0.024) * 1152);
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    // More channels than HDV's two are mixed into them, in a warning unless --channels 2 asks for it.
    for (const char* options : {"", " --channels 2"}) {
        SCOPED_TRACE(options);
        const Path four = folder / (std::string("four") + options + ".m2t");
        const ProcessResult mixed = Mux(pictures, TonesFile(48000, 4), four, options);
        ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
        const std::vector<std::string> channels = FFprobe("-select_streams a:0 -show_entries stream=channels", four);
        ASSERT_FALSE(channels.empty());
        EXPECT_EQ(channels[0], "2");
        const std::size_t warning = mixed.err.find("warning: ");
        EXPECT_EQ(warning != std::string::npos, *options == '\0') << mixed.err;
        if (warning != std::string::npos) {
            EXPECT_NE(mixed.err.find("its sound has 4 channels, and HDV holds 2: they are mixed into stereo"),
                      std::string::npos)
                << mixed.err;
        }
    }
}

TEST(MuxCommand, HDV720pIsMode3AndPullDownFlagsAreSet) {
    const TempDir folder;
    const Path hd720 = Fixture("mux-720p.m2t",
                               "-f lavfi -i testsrc2=s=1280x720:r=60000/1001 -f lavfi -i sine=r=48000 -t 1 -pix_fmt "
                               "yuv420p -aspect 16:9 -c:v mpeg2video -profile:v 4 -level:v 6 -b:v 18300k -minrate "
                               "18300k -maxrate 18300k -bufsize 7340032 -g 6 -bf 2 -c:a mp2 -b:a 384k -ac 2 -f mpegts");
    ASSERT_EQ(Mux(hd720, hd720, folder / "720.m2t").exitCode, 0);
    EXPECT_EQ(MediaInfo(folder / "720.m2t", "Format_Commercial_IfAny"), "HDV 720p\n");
    EXPECT_TRUE(SameBytes(HDVVideoByFFmpeg(folder / "720.m2t"), HDVVideoByFFmpeg(hd720)));

    const Path film = Fixture("mux-film.m2t",
                              "-f lavfi -i testsrc2=s=1440x1080:r=24000/1001 -f lavfi -i sine=r=48000 -t 1 -pix_fmt "
                              "yuv420p -aspect 16:9 -c:v mpeg2video -profile:v 4 -level:v 6 -b:v 25M -minrate 25M "
                              "-maxrate 25M -bufsize 7340032 -g 12 -bf 2 -c:a mp2 -b:a 384k -ac 2 -f mpegts");
    const ProcessResult run = Mux(film, film, folder / "film.m2t", " --pulldown 30");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(MediaInfo(folder / "film.m2t", "ScanOrder"), "2:3 Pulldown\n");

    // Read back, it is film again from its first picture: every picture, in one file.
    const std::vector<std::string> pictures = PictureDigests(film);
    for (const char* back : {"back.m2v", "back.mov"}) {
        const ProcessResult read = RunCairn("convert " + Quote(folder / "film.m2t") + " " + Quote(folder / back));
        ASSERT_EQ(read.exitCode, 0) << back << "\n" << read.err;
        EXPECT_EQ(read.out, (folder / back).string() + "\n") << back;
        EXPECT_EQ(PictureDigests(folder / back), pictures) << back;
    }
    EXPECT_EQ(MediaInfo(folder / "back.mov", "FrameRate"), "23.976\n");
}

// The GOP length of each video auxiliary pack of a mode 4 stream, in the order they come.
std::vector<int> GroupLengthsInVideoPacks(const Path& file) {
    constexpr UInt16 kVideoAuxiliaryPID = 0x811;
    constexpr std::size_t kPESHeader = 6;  // private_stream_2: start code, stream_id and length only
    const Bytes bytes = ReadFile(file);
    std::vector<int> lengths;
    for (const ByteSpan packet : TransportPackets(bytes)) {
        const auto byte = [&](std::size_t at) { return std::to_integer<unsigned>(packet[at]); };
        const bool unitStart = byte(1) & 0x40;
        if (((byte(1) & 0x1F) << 8 | byte(2)) != kVideoAuxiliaryPID || !unitStart) continue;
        const std::size_t payload = (byte(3) & 0x20) ? 5 + byte(4) : 4;
        lengths.push_back(int(byte(payload + kPESHeader + 29) >> 3));  // GOP length << 3 | pictures in the group
    }
    return lengths;
}

// 2 s of 1080i at 25 frames, in groups of 12 pictures.
Path HDV1080At25Fixture() {
    return Fixture("mux-hdv1080-25.m2t",
                   "-f lavfi -i testsrc2=s=1440x1080:r=25 -f lavfi -i sine=r=48000 -t 2 -pix_fmt yuv420p -aspect 16:9 "
                   "-c:v mpeg2video -profile:v 4 -level:v 6 -b:v 25M -minrate 25M -maxrate 25M -bufsize 7340032 -g 12 "
                   "-bf 2 -sc_threshold 1000000000 -flags +ilme+ildct -top 1 -c:a mp2 -b:a 384k -ac 2 -f mpegts");
}

// The multiplexer cannot see a group's length before its I picture goes, so cairn counts each group's pictures.
TEST(MuxCommand, HDVAt25FramesTellsTheDecksGroupsOfTwelvePictures) {
    const Path input = HDV1080At25Fixture();
    const TempDir folder;
    const Path output = folder / "out.m2t";
    const ProcessResult run = Mux(input, input, output);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameBytes(HDVVideoByFFmpeg(output), HDVVideoByFFmpeg(input)));
    EXPECT_EQ(MediaInfo(output, "Format_Commercial_IfAny"), "HDV 1080i\n");
    // 50 pictures: a first closed group of 10 (its last two B pictures open the next), three of 12, and 4.
    const std::vector<int> lengths = GroupLengthsInVideoPacks(output);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(lengths.front(), 10);
    EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 12), 12) << "four anchors in each of three groups";
    EXPECT_EQ(lengths.back(), 4);
}

// A copy of the file without one transport packet of the stream `pid`, `where` into its packets: a little before the
// middle unless told.
Path WithoutOnePacket(const Path& file, UInt16 pid, const Path& copy, double where = 0.4) {
    const Bytes bytes = ReadFile(file);
    const std::vector<ByteSpan> packets = TransportPackets(bytes);
    const auto pidOf = [](ByteSpan packet) { return UInt16((ToUInt8(packet[1]) & 0x1F) << 8 | ToUInt8(packet[2])); };
    const auto count = std::ranges::count_if(packets, [&](ByteSpan packet) { return pidOf(packet) == pid; });
    Bytes kept;
    std::ptrdiff_t seen = 0;
    for (const ByteSpan packet : packets) {
        if (pidOf(packet) == pid && seen++ == static_cast<std::ptrdiff_t>(double(count) * where)) continue;
        Append(kept, packet);
    }
    WriteFile(copy, kept);
    return copy;
}

std::size_t AudioFramesByFFprobe(const Path& file) {
    return std::stoul(
        OutputOf("ffprobe -v error -select_streams a:0 -count_packets -show_entries "
                 "stream=nb_read_packets -of csv=p=0 " +
                 Quote(file)));
}

// A copy of the file whose groups of pictures all say that they are closed: their B pictures before the I picture
// refer to nothing before it.
Path WithClosedGroups(const Path& file, const Path& copy) {
    Bytes bytes = ReadFile(file);
    for (std::size_t at = 0; at + 8 <= bytes.size(); ++at) {
        if (ToUInt8(bytes[at]) == 0 && ToUInt8(bytes[at + 1]) == 0 && ToUInt8(bytes[at + 2]) == 1 &&
            ToUInt8(bytes[at + 3]) == 0xB8) {
            bytes[at + 7] |= std::byte{0x40};  // closed_gop, behind the 25 bits of time_code
        }
    }
    WriteFile(copy, bytes);
    return copy;
}

// Past a lost packet, the muxed stream goes on in the same file with every picture that the demultiplexer gives and
// that can be made: all but those that the damage took, up to the next I picture, and, where an I or P picture was
// among them, the B pictures of the next open group that refer back to it. The sound under the lost pictures is left
// out with them, and told in the same line.
TEST(MuxCommand, HDVGoesOnPastALostPacketWithEveryPictureThatIsLeftAndSaysWhatWasLost) {
    const TempDir folder;
    // In groups of 6 the first P picture after the I picture is the last before the next.
    const Path inSixes = Fixture("mux-hdv1080-25-g6.m2t",
                                 "-f lavfi -i testsrc2=s=1440x1080:r=25 -f lavfi -i sine=r=48000 -t 2 -pix_fmt yuv420p "
                                 "-aspect 16:9 -c:v mpeg2video -profile:v 4 -level:v 6 -b:v 25M -minrate 25M -maxrate "
                                 "25M -bufsize 7340032 -g 6 -bf 2 -sc_threshold 1000000000 -flags +ilme+ildct -top 1 "
                                 "-c:a mp2 -b:a 384k -ac 2 -f mpegts");
    const struct {
        const char* name;
        Path clean;
        std::vector<double> where;  // of each packet cut, into the pictures' packets
        std::size_t leadingLost;    // B pictures that lead a group after a cut and refer to a lost picture
    } cases[] = {
        {"a B picture lost", HDV1080At25Fixture(), {0.4}, 0},
        {"the rest of a group lost, its P pictures with it", HDV1080At25Fixture(), {0.25}, 2},
        // The B pictures left out after the first count in the group's runs: the second took B pictures alone.
        {"a P picture lost, then the last B pictures of the next group", inSixes, {0.2352, 0.3788}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Path damaged = c.clean;
        for (const double where : c.where)
            damaged = WithoutOnePacket(damaged, 0x100, folder / (std::string(c.name) + ".m2t"), where);
        const Path output = folder / (std::string(c.name) + " out.m2t");
        const ProcessResult run = Mux(damaged, damaged, output);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, output.string() + "\n");

        // Each picture is one of ffmpeg's pictures of the damaged input, in its order: none is made against a
        // picture that was lost.
        const std::vector<std::string> pictures = PictureDigests(damaged);
        const std::vector<std::string> muxed = PictureDigests(output);
        auto next = pictures.begin();
        for (const std::string& digest : muxed) {
            next = std::find(next, pictures.end(), digest);
            ASSERT_NE(next, pictures.end()) << "picture " << (&digest - muxed.data()) << " is none of the input's";
            ++next;
        }
        const std::size_t lost = pictures.size() - muxed.size();
        EXPECT_GT(lost, 0u);
        EXPECT_LT(lost, 14u) << "no more than the pictures up to the next I picture and two B pictures";

        // One line tells each loss, and nothing that the file holds is called lost. The sound after a loss lies in
        // whole frames, within half a frame of where it was: a frame that this moves past the pictures' end, where the
        // mux ends, is told there.
        const std::vector<std::string> warnings = Warnings(run.err);
        ASSERT_GE(warnings.size(), c.where.size()) << run.err;
        ASSERT_LE(warnings.size(), c.where.size() + 1) << run.err;
        std::size_t picturesTold = 0, soundTold = 0;
        for (const std::string& line : warnings) {
            const std::size_t from = line.find("warning: ") + 9;
            std::size_t digits = 0;
            const std::size_t count = std::stoul(line.substr(from), &digits);
            const std::size_t at = line.find(" audio frame");
            ASSERT_NE(at, std::string::npos) << line;
            const std::size_t number = line.rfind(' ', at - 1) + 1;
            const std::size_t frames = std::stoul(line.substr(number, at - number));
            soundTold += frames;
            if (line.compare(from + digits, 8, " picture") != 0) continue;
            picturesTold += count;
            // Each line's sound is what lay under its own pictures, within a frame.
            const double seconds = std::stod(line.substr(line.find('(', from) + 1));
            EXPECT_NEAR(double(frames) * 1152 / 48000, seconds, 0.024) << line;
        }
        EXPECT_EQ(picturesTold, lost) << run.err;
        EXPECT_EQ(soundTold, AudioFramesByFFprobe(damaged) - AudioFramesByFFprobe(output)) << run.err;
        const std::string report = OutputOf("tsreport -b " + Quote(output) + " 2>&1");
        EXPECT_EQ(report.find("CC error"), std::string::npos) << report;

        // Where the groups say they are closed, their B pictures refer to nothing before them, and stay.
        const Path closed = WithClosedGroups(damaged, folder / (std::string(c.name) + " closed.m2t"));
        const Path closedOutput = folder / (std::string(c.name) + " closed out.m2t");
        ASSERT_EQ(Mux(closed, closed, closedOutput).exitCode, 0);
        EXPECT_EQ(PictureDigests(closedOutput).size(), muxed.size() + c.leadingLost);
    }
}

// A loss in the last group, which no picture after it tells, is told at the end, in one line with the sound under the
// lost pictures, which the mux leaves out with them.
TEST(MuxCommand, HDVTellsALossInTheLastGroupOfPictures) {
    const TempDir folder;
    const Path clean = HDV1080At25Fixture();
    const Path damaged = WithoutOnePacket(clean, 0x100, folder / "damaged.m2t", 0.97);
    const Path output = folder / "out.m2t";
    const ProcessResult run = Mux(damaged, damaged, output);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::size_t lost = PictureDigests(clean).size() - PictureDigests(output).size();
    ASSERT_GT(lost, 0u);
    const std::vector<std::string> warnings = Warnings(run.err);
    ASSERT_EQ(warnings.size(), 1u) << run.err;
    EXPECT_NE(warnings[0].find(std::to_string(lost) + " picture"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("lost in the source at the end"), std::string::npos) << warnings[0];
    const std::size_t soundLeftOut = AudioFramesByFFprobe(damaged) - AudioFramesByFFprobe(output);
    ASSERT_GT(soundLeftOut, 0u);
    EXPECT_NE(warnings[0].find("the " + std::to_string(soundLeftOut) + " audio frames"), std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find("left out with them"), std::string::npos) << warnings[0];

    // Made into DV, which ends with its last whole frame of sound, the sound that it leaves out at the end is told:
    // all that the input has after the pictures given, less what a line before took with lost pictures, and no more
    // than the lost pictures last.
    const Path dv = folder / "out.dv";
    const ProcessResult dvRun = Mux(damaged, damaged, dv, " --video-codec dv");
    ASSERT_EQ(dvRun.exitCode, 0) << dvRun.err;
    const auto soundSeconds = [](const Path& file) {
        return double(FFmpeg("-i " + Quote(file) + " -map 0:a:0 -ac 2 -f s16le").size()) / 4 / 48000;
    };
    const auto secondsIn = [](const std::string& line, const std::string& before) {
        const std::size_t at = line.find(before);
        return at == std::string::npos ? 0.0 : std::stod(line.substr(at + before.size()));
    };
    double takenBefore = 0, lostAtEnd = 0, toldAtEnd = -1;
    std::size_t picturesTold = 0;
    for (const std::string& line : Warnings(dvRun.err)) {
        picturesTold += std::stoul(line.substr(line.find("warning: ") + 9));
        if (line.find("at the end") != std::string::npos) {
            lostAtEnd = secondsIn(line, "pictures (");
            toldAtEnd = secondsIn(line, "and the ");
        } else {
            takenBefore += secondsIn(line, "picture (") + secondsIn(line, "pictures (");
        }
    }
    ASSERT_GT(lostAtEnd, 0) << dvRun.err;
    // The B pictures lost before the last that the source gave are of that loss, and told once, in its line.
    EXPECT_EQ(PictureDigests(dv).size() + picturesTold, PictureDigests(damaged).size()) << dvRun.err;
    EXPECT_NEAR(toldAtEnd, std::min(lostAtEnd, soundSeconds(damaged) - soundSeconds(dv) - takenBefore), 0.002)
        << dvRun.err;
}

// The recording from its second group of pictures on, as a cut tape may start: an I picture whose open group's
// leading B pictures refer back to a picture before the cut. The tables before it are kept.
Path FromSecondGroup(const Path& file, const Path& copy) {
    const Bytes bytes = ReadFile(file);
    const auto pidOf = [](ByteSpan packet) { return UInt16((ToUInt8(packet[1]) & 0x1F) << 8 | ToUInt8(packet[2])); };
    const auto startsGroup = [&](ByteSpan packet) {
        constexpr std::array<std::byte, 4> kGroupStart{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0xB8}};
        return pidOf(packet) == 0x100 && (ToUInt8(packet[1]) & 0x40) &&
               !std::ranges::search(packet, kGroupStart).empty();
    };
    Bytes kept;
    int groups = 0;
    for (const ByteSpan packet : TransportPackets(bytes)) {
        if (startsGroup(packet)) ++groups;
        if (groups >= 2 || (pidOf(packet) != 0x100 && pidOf(packet) != 0x101)) Append(kept, packet);
    }
    WriteFile(copy, kept);
    return copy;
}

// Two recordings joined end to end go into one stream whose time line runs on across the join: each picture and each
// audio frame one duration after the last, with no packet out of count. Every picture is one of the two recordings':
// where the second opens with an open group, the B pictures that lead it, which the input would have made against the
// first's last pictures, are left out. What the join cost is told in its one line.
TEST(MuxCommand, HDVJoinsTwoRecordingsOnOneTimeLine) {
    const TempDir folder;
    const Path recording = HDV1080Fixture();
    const struct {
        const char* name;
        Path second;
        std::size_t leading;  // B pictures that lead the second recording and refer to the first
    } cases[] = {
        {"a closed group after the join", recording, 0},
        {"an open group after the join", FromSecondGroup(recording, folder / "from-second-group.m2t"), 2},
    };
    const std::vector<std::string> own = PictureDigests(recording);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes joined = ReadFile(recording);
        Append(joined, ReadFile(c.second));
        const Path input = folder / (std::string(c.name) + ".m2t");
        WriteFile(input, joined);
        const Path output = folder / (std::string(c.name) + " out.m2t");
        const ProcessResult run = Mux(input, input, output);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, output.string() + "\n");

        const std::vector<std::string> pictures = PictureDigests(input);
        const std::vector<std::string> muxed = PictureDigests(output);
        auto next = pictures.begin();
        for (const std::string& digest : muxed) {
            const std::size_t at = &digest - muxed.data();
            next = std::find(next, pictures.end(), digest);
            ASSERT_NE(next, pictures.end()) << "picture " << at << " is none of the input's, in order";
            ++next;
            ASSERT_TRUE(std::ranges::find(own, digest) != own.end()) << "picture " << at << " shows neither recording";
        }

        // One line tells the join, the pictures that it left out and the sound: nothing is lost untold.
        const std::vector<std::string> warnings = Warnings(run.err);
        ASSERT_EQ(warnings.size(), 1u) << run.err;
        const auto countBefore = [&](const std::string& words) -> std::size_t {
            const std::size_t at = warnings[0].find(words);
            if (at == std::string::npos) return 0;
            const std::size_t number = warnings[0].rfind(' ', at - 1) + 1;
            return std::stoul(warnings[0].substr(number, at - number));
        };
        EXPECT_EQ(countBefore(" pictures that lead the new recording"), c.leading) << warnings[0];
        EXPECT_EQ(muxed.size() + c.leading, pictures.size());
        EXPECT_EQ(AudioFramesByFFprobe(output) + countBefore(" audio frame"), AudioFramesByFFprobe(input))
            << warnings[0];

        for (const char* stream : {"v:0", "a:0"}) {
            const std::vector<PacketTimes> times = HDVTimesByFFprobe(output, stream);
            ASSERT_GT(times.size(), 2u) << stream;
            const SInt64 step = times[1].dts - times[0].dts;
            for (std::size_t i = 1; i < times.size(); ++i)
                ASSERT_EQ(times[i].dts - times[i - 1].dts, step) << stream << ", packet " << i;
        }
        const std::string report = OutputOf("tsreport -b " + Quote(output) + " 2>&1");
        EXPECT_EQ(report.find("CC error"), std::string::npos) << report;
    }
}

// Each picture's or audio frame's time in the file, and its digest: pictures decoded, audio frames as they are.
std::vector<std::pair<double, std::string>> TimedDigests(const Path& file, const char* stream) {
    const bool pictures = std::string_view(stream) == "v";
    std::istringstream lines(OutputOf("ffmpeg -v error -i " + Quote(file) + " -map 0:" + stream +
                                      (pictures ? "" : " -c copy") + " -f framemd5 -"));
    std::vector<std::pair<double, std::string>> digests;
    double timeBase = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#tb")) {
            const std::size_t colon = line.find(':'), slash = line.find('/');
            timeBase = std::stod(line.substr(colon + 1)) / std::stod(line.substr(slash + 1));
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string field[6];
        for (std::string& each : field) std::getline(fields, each, ',');
        digests.emplace_back(std::stod(field[2]) * timeBase, field[5]);  // side data may follow
    }
    return digests;
}

// Each picture or audio frame of `output` that is one of `input`'s: its time in `output`, and how far that lies from
// its time in `input`.
std::vector<std::pair<double, double>> ShiftsFrom(const Path& input, const Path& output, const char* stream) {
    std::map<std::string, double> times;
    for (const auto& [time, digest] : TimedDigests(input, stream)) times.emplace(digest, time);
    std::vector<std::pair<double, double>> shifts;
    for (const auto& [time, digest] : TimedDigests(output, stream))
        if (const auto found = times.find(digest); found != times.end())
            shifts.emplace_back(time, time - found->second);
    return shifts;
}

// The shift of the audio frame nearest to `time`.
double SoundShiftAt(const std::vector<std::pair<double, double>>& sound, double time) {
    return std::ranges::min(sound, {}, [time](const auto& frame) { return std::abs(frame.first - time); }).second;
}

// 3 s of 1080i at 25 frames, whose sound sweeps up so that no two of its audio frames are alike.
Path HDVSweepFixture() {
    return Fixture("mux-hdv1080-sweep.m2t",
                   "-f lavfi -i testsrc2=s=1440x1080:r=25 -f lavfi -i "
                   "'aevalsrc=sin(2*PI*(200+300*t)*t)|sin(2*PI*(500+100*t)*t):s=48000' -t 3 -pix_fmt yuv420p "
                   "-aspect 16:9 -c:v mpeg2video -profile:v 4 -level:v 6 -b:v 25M -minrate 25M -maxrate 25M -bufsize "
                   "7340032 -g 12 -bf 2 -sc_threshold 1000000000 -flags +ilme+ildct -top 1 -c:a mp2 -b:a 384k -ac 2 "
                   "-f mpegts");
}

// Across a lost packet or a join the sound stays under its pictures: what the break took of the pictures it takes of
// the sound, of the same file or another, and silence fills where the pictures go on without their sound.
TEST(MuxCommand, HDVKeepsTheSoundUnderItsPicturesAcrossABreak) {
    const TempDir folder;
    const Path clean = HDVSweepFixture();
    const Path lostPicture = WithoutOnePacket(clean, 0x100, folder / "lost-picture.m2t");
    const Path lostSound = WithoutOnePacket(clean, 0x101, folder / "lost-sound.m2t");
    const Path joined = folder / "joined.m2t";
    Bytes twice = ReadFile(clean);
    Append(twice, ReadFile(clean));
    WriteFile(joined, twice);
    const Path joinedOpen = folder / "joined-open.m2t";
    Bytes openJoin = ReadFile(clean);
    Append(openJoin, ReadFile(FromSecondGroup(clean, folder / "from-second-group.m2t")));
    WriteFile(joinedOpen, openJoin);
    const struct {
        const char* name;
        Path video;
        Path audio;
        bool picturesMove;  // a lost sound packet costs no pictures: its frames come as silence
        const char* told;   // by the one warning
    } cases[] = {
        {"a lost video packet", lostPicture, lostPicture, true, "pictures"},
        {"a lost audio packet", lostSound, lostSound, false, "s of sound were lost"},
        {"a join", joined, joined, true, "pictures"},
        {"a join into an open group", joinedOpen, joinedOpen, true, "pictures that lead the new recording"},
        {"another file's sound", lostPicture, clean, true, "pictures"},
        {"another file's lost sound", clean, lostSound, false, "s of sound were lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Path output = folder / (std::string(c.name) + ".m2t");
        const ProcessResult run = Mux(c.video, c.audio, output);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // One warning tells the loss: the sound lost with the pictures is not told again.
        const std::vector<std::string> warnings = Warnings(run.err);
        ASSERT_EQ(warnings.size(), 1u) << run.err;
        EXPECT_NE(warnings[0].find(c.told), std::string::npos) << warnings[0];
        const auto pictures = ShiftsFrom(clean, output, "v");
        const auto sound = ShiftsFrom(clean, output, "a");
        ASSERT_GT(pictures.size(), 50u);
        ASSERT_GT(sound.size(), 100u);
        // The sound under the last picture, after the break, lies where it lay under the first, within half an audio
        // frame.
        const auto [first, firstShift] = pictures.front();
        const auto [last, lastShift] = pictures.back();
        if (c.picturesMove) {
            EXPECT_GT(std::abs(lastShift - firstShift), 0.03) << "the break moved the pictures";
        } else {
            EXPECT_LT(std::abs(lastShift - firstShift), 0.001) << "the lost sound moved the pictures";
        }
        EXPECT_NEAR(SoundShiftAt(sound, last) - lastShift, SoundShiftAt(sound, first) - firstShift, 0.0125);
    }
}

// ffprobe's reading of the timecode of a DV file's first frame.
std::string TimecodeOf(const Path& file) {
    return OutputOf("ffprobe -v error -show_entries format_tags=timecode -of csv=p=0 " + Quote(file));
}

// DV pictures lost on the way, as the timecode tells, take another file's sound of their time with them; pictures
// whose subcode is blank are in the file, and keep theirs. The frames made carry a timecode of their own, which runs
// on from 00:00:00:00 whatever the source's.
TEST(MuxCommand, DVLeavesOutTheSoundOfLostPicturesAndOnlyThose) {
    const Path clean = Fixture("mux-dv-timecode.dv",
                               "-f lavfi -i testsrc2=s=720x576:r=25 -f lavfi -i sine=r=48000 -t 2 -timecode "
                               "00:00:10:00 -pix_fmt yuv420p -c:v dvvideo -ac 2 -f dv");
    constexpr std::size_t kFrame = 144'000, kDamaged = 5, kSoundFrame = 1920 * 4;
    const TempDir folder;
    const std::vector<Bytes> frames = ReadDVFrames(clean, kFrame);
    ASSERT_EQ(TimecodeOf(clean), "00:00:10:00\n");
    const Path sound = NoiseFile(folder, 48000, 2);
    const Bytes given = SamplesAsBigEndian(sound);
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "lost pictures" : "blank subcode");
        std::vector<Bytes> damaged = frames;
        if (lost) {
            damaged.erase(damaged.begin() + 20, damaged.begin() + 20 + kDamaged);
        } else {
            for (std::size_t frame = 20; frame < 20 + kDamaged; ++frame) BlankDVPacks(damaged[frame], kDVSubcodePacks);
        }
        const Path input = folder / (lost ? "lost.dv" : "blank.dv");
        WriteDVFrames(input, damaged);
        const Path output = folder / (lost ? "lost-out.dv" : "blank-out.dv");
        const ProcessResult run = Mux(input, sound, output);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("warning: 5 pictures (0.200 s) were lost at 0.800 s") != std::string::npos, lost)
            << run.err;
        EXPECT_EQ(run.err.find("warning") != std::string::npos, lost) << run.err;

        const Bytes back = SamplesAsBigEndian(output);
        ASSERT_GE(back.size(), 45 * kSoundFrame);
        for (const std::size_t frame : {std::size_t{19}, std::size_t{20}, std::size_t{44}}) {
            const std::size_t from = frame < 20 || !lost ? frame : frame + kDamaged;
            EXPECT_TRUE(SameBytes(ByteSpan(back).subspan(frame * kSoundFrame, kSoundFrame),
                                  ByteSpan(given).subspan(from * kSoundFrame, kSoundFrame)))
                << "the sound of frame " << frame;
        }
    }

    // Frame 30 of the stream made, read from there on, is 00:00:01:05; a movie of it starts at 00:00:00:00.
    const Path output = folder / "lost-out.dv";
    EXPECT_EQ(TimecodeOf(output), "00:00:00:00\n");
    const Bytes muxed = ReadFile(output);
    WriteFile(folder / "from30.dv", ByteSpan(muxed).subspan(30 * kFrame));
    EXPECT_EQ(TimecodeOf(folder / "from30.dv"), "00:00:01:05\n");
    ASSERT_EQ(RunCairn("convert " + Quote(output) + " " + Quote(folder / "back.mov")).exitCode, 0);
    EXPECT_EQ(FFprobe("-select_streams d -show_entries stream_tags=timecode", folder / "back.mov"),
              std::vector<std::string>{"00:00:00:00"});
}

// The 16-bit samples of the first channel of a file's first sound stream, from `from` seconds on, `count` of them.
std::vector<SInt16> FirstChannel(const Path& file, double from, std::size_t count) {
    const Bytes bytes = FFmpeg("-i " + Quote(file) +
                               " -map 0:a:0 -af 'pan=mono|c0=c0,atrim=start=" + std::to_string(from) + "' -f s16le");
    std::vector<SInt16> samples(std::min(count, bytes.size() / 2));
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// DV made from a transport stream that lost a packet tells each loss once, in one line, and keeps the sound under its
// pictures.
TEST(MuxCommand, DVMadeFromHDVTellsEachLossAndKeepsTheSoundUnderItsPictures) {
    const TempDir folder;
    const Path clean = HDVSweepFixture();  // 25 frames a second: PAL
    const Path whole = folder / "whole.dv";
    ASSERT_EQ(Mux(clean, clean, whole, " --video-codec dv").exitCode, 0);
    const std::vector<std::string> pictures = PictureDigests(whole);
    const struct {
        const char* name;
        UInt16 pid;
        double where;
    } cases[] = {
        {"a lost video packet", 0x100, 0.4},
        // The B pictures shown before the I picture that the source gave before its break are lost with the break.
        {"a lost video packet in the B pictures after an I picture", 0x100, 0.3},
        {"a lost audio packet", 0x101, 0.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Path damaged = WithoutOnePacket(clean, c.pid, folder / (std::string(c.name) + ".m2t"), c.where);
        const Path output = folder / (std::string(c.name) + ".dv");
        const ProcessResult run = Mux(damaged, damaged, output, " --video-codec dv");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The follow-on file of a break is the last: each picture of it, and its sound, is the whole one's.
        std::vector<Path> files{output};
        if (const Path next = folder / (std::string(c.name) + " 2.dv"); std::filesystem::exists(next))
            files.push_back(next);
        std::size_t kept = 0, lost = 0, told = 0;
        for (const Path& file : files) kept += PictureDigests(file).size();
        for (const std::string& line : Warnings(run.err)) {
            if (line.find("a file ended") != std::string::npos) continue;
            ++told;
            if (const std::size_t at = line.find(" picture"); at != std::string::npos)
                lost += std::stoul(line.substr(line.find("warning: ") + 9, at));
        }
        EXPECT_EQ(kept + lost, pictures.size()) << run.err;
        EXPECT_EQ(told, 1u) << run.err;
        if (c.pid == 0x101) {
            EXPECT_NE(run.err.find("s of sound were lost"), std::string::npos) << run.err;
        }

        // Ten pictures before the end, past the damage.
        const std::vector<std::string> last = PictureDigests(files.back());
        ASSERT_GT(last.size(), 20u);
        const auto found = std::ranges::find(pictures, last[last.size() - 10]);
        ASSERT_NE(found, pictures.end());
        const double there = 0.04 * double(found - pictures.begin());
        const auto back = FirstChannel(files.back(), 0.04 * double(last.size() - 10), 1920);
        const auto given = FirstChannel(whole, there, 1920);
        EXPECT_LT(MeanDistance(back, given), 200) << "the sound of the picture at " << there << " s";
        EXPECT_GT(MeanDistance(back, FirstChannel(whole, there - 0.04, 1920)), 1000) << "a frame early";
        EXPECT_GT(MeanDistance(back, FirstChannel(whole, there + 0.04, 1920)), 1000) << "a frame late";
    }
}

TEST(MuxCommand, RefusesWhatTheMuxesCannotTake) {
    const Path dv = DVFixture(kDVNTSC);
    const Path dv50 = DVFixture(kDV50NTSC);
    const Path wideDV = DVFixture(kDVNTSC, {.widescreen = true});
    const Path hdv = HDV1080Fixture();
    const Path four = TonesFile(48000, 4);
    const Path small =
        Fixture("mux-small.m2t",
                "-f lavfi -i testsrc2=s=720x480:r=30000/1001 -f lavfi -i sine=r=48000 -t 1 -c:v "
                "mpeg2video -b:v 8M -minrate 8M -maxrate 8M -bufsize 1835008 -c:a mp2 -b:a 384k -ac 2 -f mpegts");
    const TempDir folder;
    const struct {
        Path video;
        Path audio;
        const char* output;
        const char* options;
        int exitCode;
        const char* says;
    } cases[] = {
        {small, small, "a.m2t", "", 1, "--video-codec"},
        {hdv, hdv, "b.dv", "", 1, "--video-codec dv"},
        {wideDV, wideDV, "c.m2t", "", 1, "--video-codec"},
        {dv, dv, "k.m2t", "", 1, "shown at 4:3, not at HDV's 16:9"},
        {hdv, hdv, "d.m2t", " --pulldown 29", 2, "--pulldown"},
        {dv, dv, "e.dv", " --rate 22050", 2, "22050"},
        {dv, dv, "f.mov", "", 2, "cairn mux writes"},
        // Interlaced 29.97 at 1080 lines has no way to 60 frames a second, which would change nothing.
        {hdv, hdv, "g.m2t", " --pulldown 60", 1, "--pulldown"},
        {dv, dv, "h.dv", " --rate 44100 --channels 4", 2, "DV holds 2 channels at 44100 Hz, not 4"},
        // HDV is shown at 16:9: 4:3 pictures encoded at its size would be stretched.
        {dv, dv, "j.m2t", " --video-codec mpeg2 --size 1440x1080 --bit-rate 25000000", 1, "HDV's 16:9"},
        // The sound keeps its four channels, which DV holds only at 48 and 32 kHz: its file is named.
        {dv, dv50, "i.dv", " --rate 44100", 1, "give --channels 2"},
        // A sound file keeps its channels, and the refusal names them, the rate and what the frames hold.
        {dv, four, "l.dv", "", 1,
         "tones4-48000.wav: its sound has 4 channels at 48000 Hz, and 25 Mbit/s DV holds 2 at 48000 Hz: give "
         "--channels 2, "
         "or --rate 32000 for four channels in 12 bits"},
        {dv, TonesFile(44100, 4), "m.dv", "", 1,
         "its sound has 4 channels at 44100 Hz (48000 Hz in the frames), and 25 Mbit/s DV holds 2 at 48000 Hz"},
        {dv50, TonesFile(48000, 6), "n.dv", "", 1,
         "its sound has 6 channels at 48000 Hz, and 50 Mbit/s DV holds 4 at 48000 Hz: give --channels 2, or "
         "--channels 4"},
        {dv, four, "o.dv", " --channels 4", 1, "25 Mbit/s DV holds 2 at 48000 Hz"},
        {dv50, four, "p.dv", " --rate 44100", 1, "or --rate 48000 for four channels"},
    };
    for (const auto& c : cases) {
        const ProcessResult run = Mux(c.video, c.audio, folder / c.output, c.options);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.output << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.output << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.output;
        EXPECT_FALSE(std::filesystem::exists(folder / c.output)) << c.output;
        EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << c.output << "\n" << run.err;
    }
}

}  // namespace
}  // namespace Cairn::Testing
