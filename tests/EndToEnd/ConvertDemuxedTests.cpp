#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "Platform/MediaCore/DIF.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

ProcessResult Convert(const Path& input, const Path& output, const std::string& options = "") {
    return RunCairn("convert " + Quote(input) + " " + Quote(output) + options);
}

// The warning lines of a run.
std::vector<std::string> WarningsIn(const std::string& err) {
    std::vector<std::string> warnings;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("warning") != std::string::npos) warnings.push_back(line);
    }
    return warnings;
}

// What ffmpeg decodes of each picture.
std::vector<std::string> PictureDigests(const Path& file) {
    std::vector<std::string> digests;
    const std::string md5 = OutputOf("ffmpeg -v error -i " + Quote(file) + " -map 0:v -f framemd5 -");
    std::istringstream lines(md5);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.rfind(',') + 1));
    }
    return digests;
}

Bytes SamplesByFFmpeg(const Path& file) {
    return FFmpeg("-i " + Quote(file) + " -f s16be");
}

TEST(ConvertDemuxed, DVBecomesItsFramesAndItsSoundAsFFmpegReadsThem) {
    for (const DVKind& kind : {kDVNTSC, kDVPAL, kDV50PAL}) {
        const Path input = DVFixture(kind);
        const TempDir folder;
        for (const char* name : {"copy.dv", "sound.wav", "sound.aiff"}) {
            const ProcessResult run = Convert(input, folder / name);
            ASSERT_EQ(run.exitCode, 0) << kind.name << " " << name << "\n" << run.err;
            EXPECT_EQ(run.out, (folder / name).string() + "\n");
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << kind.name << " " << name << "\n" << run.err;
            // The summary tells how much was read.
            EXPECT_NE(run.err.find("cairn: finished: "), std::string::npos) << run.err;
        }
        EXPECT_EQ(PictureDigests(folder / "copy.dv"), PictureDigests(input)) << kind.name;
        EXPECT_TRUE(SameBytes(ReadFile(folder / "copy.dv"), ReadFile(input))) << kind.name;
        const Bytes sound = DVAudioByFFmpeg(input, kind.channels);
        ASSERT_FALSE(sound.empty());
        for (const char* name : {"sound.wav", "sound.aiff"}) {
            EXPECT_TRUE(SameBytes(SamplesByFFmpeg(folder / name), sound)) << kind.name << " " << name;
        }
    }
}

TEST(ConvertDemuxed, ATransportStreamBecomesItsPicturesAndAudioFramesAsFFmpegCopiesThem) {
    const struct {
        const char* name;
        const char* arguments;
    } cases[] = {{"hdv.m2t", ""}, {"hdv.m2ts", "-mpegts_m2ts_mode 1"}, {"hdv-single-audio.m2t", "-pes_payload_size 0"}};
    for (const auto& c : cases) {
        const Path input = HDVFixture(c.name, c.arguments);
        const TempDir folder;
        for (const char* name : {"pictures.m2v", "sound.mp2"}) {
            const ProcessResult run = Convert(input, folder / name);
            ASSERT_EQ(run.exitCode, 0) << c.name << " " << name << "\n" << run.err;
            EXPECT_EQ(run.out, (folder / name).string() + "\n");
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << c.name << " " << name << "\n" << run.err;
            EXPECT_NE(run.err.find("cairn: finished: "), std::string::npos) << run.err;
        }
        EXPECT_TRUE(SameBytes(ReadFile(folder / "pictures.m2v"), HDVVideoByFFmpeg(input))) << c.name;
        EXPECT_TRUE(SameBytes(ReadFile(folder / "sound.mp2"), HDVAudioByFFmpeg(input))) << c.name;
    }
}

// A break goes on in a numbered file, with a warning that gives its time and cause; the frames on either side of it
// are all there.
TEST(ConvertDemuxed, ABreakGoesOnInANumberedFileAndAPartialLastFrameIsReported) {
    const Bytes stream = ReadFile(DVFixture(kDVPAL));
    const std::size_t frame = kDVPAL.frameSize;
    const TempDir folder;
    Bytes damaged(stream.begin(), stream.begin() + std::ptrdiff_t(2 * frame + frame / 2));
    Append(damaged, ByteSpan(stream).subspan(3 * frame));
    Append(damaged, ByteSpan(stream).first(frame / 3));
    WriteFile(folder / "tape.dv", damaged);

    const ProcessResult run = Convert(folder / "tape.dv", folder / "clip.dv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "clip.dv").string() + "\n" + (folder / "clip 2.dv").string() + "\n");
    EXPECT_NE(run.err.find("warning: a file ended at 0.080 s at a break in the stream ("), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(std::to_string(frame / 3) + " bytes at the end"), std::string::npos) << run.err;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "clip.dv"), ByteSpan(stream).first(2 * frame)));
    EXPECT_TRUE(SameBytes(ReadFile(folder / "clip 2.dv"), ByteSpan(stream).subspan(3 * frame)));
}

// The pictures of the broken group, and the sound older than the first I picture, cannot begin a stream: they are
// told as read but not written, and all that follows is there.
TEST(ConvertDemuxed, AStreamCutInAGroupTellsWhatComesBeforeItsFirstIPicture) {
    const Bytes whole = ReadFile(HDVFixture("hdv.m2t"));
    const std::vector<ByteSpan> packets = TransportPackets(whole);
    const TempDir folder;
    Bytes cut;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i < 3 || i >= packets.size() / 3) Append(cut, packets[i]);  // the tables, then from inside a group
    }
    WriteFile(folder / "cut.m2t", cut);
    const auto count = [](const char* stream, const Path& file) {
        return std::stoi(
            FFprobe(std::string("-count_packets -select_streams ") + stream + " -show_entries stream=nb_read_packets",
                    file)
                .at(0));
    };

    for (const auto& [name, stream, what] :
         {std::tuple{"cut.m2v", "v", "pictures"}, {"cut.mp2", "a", "audio frames"}}) {
        const ProcessResult run = Convert(folder / "cut.m2t", folder / name);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const int lost = count(stream, folder / "cut.m2t") - count(stream, folder / name);
        ASSERT_GT(lost, 0) << name;
        EXPECT_NE(run.err.find("warning: " + std::to_string(lost) + " " + what + " before the first I picture"),
                  std::string::npos)
            << run.err;
    }
    // From the first I picture on, they are ffmpeg's stream copy, which begins there too.
    EXPECT_TRUE(SameBytes(ReadFile(folder / "cut.m2v"), HDVVideoByFFmpeg(folder / "cut.m2t")));
}

// The sound of DV may take another rate and other channels on its way to the file; ffmpeg hears as much of it.
TEST(ConvertDemuxed, TheSoundOfDVCanBeResampledAndMixedDown) {
    const Path input = DVFixture(kDVPAL, {.frames = 25});
    const TempDir folder;
    const ProcessResult run = Convert(input, folder / "sound.wav", " --rate 44100 --channels 1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "sound.wav").string() + "\n");
    const std::vector<std::string> stream =
        FFprobe("-show_entries stream=codec_name,sample_rate,channels,duration_ts", folder / "sound.wav");
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0].substr(0, stream[0].rfind(',')), "pcm_s16le,44100,1");
    // A second of sound, give or take what the resampler holds back at the edges.
    EXPECT_NEAR(std::stoi(stream[0].substr(stream[0].rfind(',') + 1)), 44100, 64);
}

// Its times are the media's own, so a duration cuts it at a whole frame within the limit, and what is left is told.
TEST(ConvertDemuxed, ADurationEndsTheRecordingWithinIt) {
    const Path input = DVFixture(kDVPAL);
    const TempDir folder;
    const ProcessResult run = Convert(input, folder / "cut.dv", " --duration 0.1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "cut.dv").string() + "\n");
    EXPECT_TRUE(SameBytes(ReadFile(folder / "cut.dv"), ByteSpan(ReadFile(input)).first(2 * kDVPAL.frameSize)));
    EXPECT_NE(run.err.find("at the maximum duration"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("3 buffers were read but not written"), std::string::npos) << run.err;
}

// Nothing that can be written is a failure, named in words; wrong usage is told too. Only the pictures of a stream
// with sound that is left out can be had.
TEST(ConvertDemuxed, AnInputWithoutWhatTheOutputHoldsFailsAndSaysWhy) {
    const Path silentDV = Fixture("silent.dv",
                                  "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.2 -c:v dvvideo "
                                  "-pix_fmt yuv420p -f dv");
    const Path silentHDV = HDVFixture("hdv-silent.m2t", "-an");
    const Path otherSound = HDVFixture("hdv-256k.m2t", "-b:a 256k");
    const Path m2t = HDVFixture("hdv.m2t");
    const struct {
        Path input;
        const char* output;
        std::string options;
        int exitCode;
        const char* said;
    } cases[] = {
        {silentDV, "sound.wav", "", 1, "there is no media in it (-67447)"},
        {silentHDV, "sound.mp2", "", 1, "there is no sound in it (-67447)"},
        {otherSound, "sound.mp2", "", 1, "warning: the sound was left out"},
        {m2t, "sound.ac3", "", 1, "which an .ac3 file cannot hold"},
        {m2t, "clip.mp4", "", 2, "cairn: cannot convert"},
        {m2t, "pictures.m2v", " --video-codec h264", 2, "cairn: the stream is copied as it is"},
        {DVFixture(kDVPAL), "sound.aiff", " --audio-codec aac", 2, "cairn: a .aiff file holds PCM sound"},
        {silentDV, "pictures.m2v", "", 2, "cannot convert"},
    };
    for (const auto& c : cases) {
        const TempDir folder;
        const ProcessResult run = Convert(c.input, folder / c.output, c.options);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.output << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.output;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / c.output)) << c.output;
    }

    const TempDir folder;
    const ProcessResult pictures = Convert(otherSound, folder / "pictures.m2v");
    ASSERT_EQ(pictures.exitCode, 0) << pictures.err;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "pictures.m2v"), HDVVideoByFFmpeg(otherSound)));
}

TEST(ConvertDemuxed, RealRecordingsGiveAllTheirSound) {
    const auto good = Sample("sony_good_quality.dv");
    const auto damaged = Sample("snowball_missing_audio_pack.dv");
    if (!good || !damaged) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    const TempDir folder;

    ASSERT_EQ(Convert(*good, folder / "good.aiff").exitCode, 0);
    EXPECT_EQ(FFprobe("-show_entries stream=channels,sample_rate,duration_ts", folder / "good.aiff"),
              std::vector<std::string>{"32000,4,5339"});
    ASSERT_EQ(Convert(*good, folder / "good.dv").exitCode, 0);
    EXPECT_TRUE(SameBytes(ReadFile(folder / "good.dv"), ReadFile(*good)));

    // The first frame lacks the second half's pack and the middle one all of them: neither is a change of format. The
    // middle frame is a frame of silence as long as the cycle of locked sound at 48 kHz and 29.97 has it after 1602,
    // and said to be.
    const ProcessResult run = Convert(*damaged, folder / "damaged.wav");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "damaged.wav").string() + "\n");
    EXPECT_EQ(WarningsIn(run.err), std::vector<std::string>{"cairn: warning: the sound of 1 frame (0.033 s) is "
                                                            "silence: the tape held none that could be read"});
    EXPECT_EQ(FFprobe("-show_entries stream=duration_ts", folder / "damaged.wav"),
              std::vector<std::string>{std::to_string(1602 + 1602 + 1601)});
}

double StreamSeconds(const Path& file, const char* stream) {
    const std::vector<std::string> lines =
        FFprobe(std::string("-select_streams ") + stream + " -show_entries stream=duration", file);
    return lines.empty() ? 0 : std::stod(lines.front());
}

// Blank packs, as a clogged head or a deck's concealment leaves them, and a misread one cost no picture and break
// nothing: every road gives every picture that ffmpeg gives, in one file, with the sound running under them, and says
// no word of loss.
TEST(ConvertDemuxed, DamagedDVKeepsEveryPictureAndItsSoundInOneFileOnEveryRoad) {
    const auto blanked = [](const DVKind& kind, std::size_t first, std::size_t last, unsigned areas) {
        Bytes stream = ReadFile(DVFixture(kind, {.frames = 30}));
        for (std::size_t frame = first; frame <= last; ++frame) {
            BlankDVPacks(std::span(stream).subspan(frame * kind.frameSize, kind.frameSize), areas);
        }
        return stream;
    };
    const auto misread = [](const DVKind& kind, std::size_t frame) {
        Bytes stream = ReadFile(DVFixture(kind, {.frames = 30}));
        MarkDVWidescreen(std::span(stream).subspan(frame * kind.frameSize, kind.frameSize));
        return stream;
    };
    // One flipped system bit in a frame's header block names the other system.
    const auto otherSystem = [](const DVKind& kind, std::size_t frame) {
        Bytes stream = ReadFile(DVFixture(kind, {.frames = 30}));
        stream[frame * kind.frameSize + DIF::kDSFOffset] ^= std::byte{DIF::kDSF625_50};
        return stream;
    };
    struct Case {
        std::string name;
        Bytes stream;
        bool hasSound = true;
        std::string silence = "";  // the warning of the frames whose sound is silence, where there are any
    };
    std::vector<Case> cases{
        {"NTSC without VAUX", blanked(kDVNTSC, 5, 14, kDVVAUXPacks)},
        {"NTSC without any pack", blanked(kDVNTSC, 10, 19, kDVEveryPack), true,
         "the sound of 10 frames (0.334 s) is silence"},
        {"NTSC whose first frames have no audio pack", blanked(kDVNTSC, 0, 4, kDVAAUXPacks), true,
         "the sound of 5 frames (0.167 s) is silence"},
        {"PAL without the second half's audio source pack", blanked(kDVPAL, 3, 8, kDVSecondHalfAAUXSourcePacks)},
        {"NTSC with one frame misread as 16:9", misread(kDVNTSC, 12)},
        // Further than the first 4 MB, which are 7 frames of it.
        {"DVCPRO HD whose first 10 frames have no audio pack", blanked(kDV1080i50, 0, 9, kDVAAUXPacks), true,
         "the sound of 10 frames (0.400 s) is silence"},
        {"PAL with a frame whose header names 525/60", otherSystem(kDVPAL, 12)},
        {"PAL whose last frame's header names 525/60", otherSystem(kDVPAL, 29)},
    };
    if (const auto good = Sample("sony_good_quality.dv")) {
        Bytes stream = ReadFile(*good);
        for (std::size_t at = 0; at < stream.size(); at += kDVNTSC.frameSize) {
            BlankDVPacks(std::span(stream).subspan(at, kDVNTSC.frameSize), kDVEveryPack);
        }
        cases.push_back({"a real recording without any pack", std::move(stream), false});
    }
    if (const auto snowball = Sample("snowball_missing_audio_pack.dv")) {
        cases.push_back({"a real recording without an audio pack", ReadFile(*snowball), true,
                         "the sound of 1 frame (0.033 s) is silence"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const Path input = folder / "tape.dv";
        WriteFile(input, c.stream);
        const std::vector<std::string> pictures = PictureDigests(input);
        const double seconds = StreamSeconds(input, "v");

        std::vector<std::pair<Path, ProcessResult>> runs;
        for (const char* name : {"tape.mov", "copy.dv", "sound.wav"}) {
            if (!c.hasSound && std::string(name) == "sound.wav") continue;
            runs.emplace_back(folder / name, Convert(input, folder / name));
        }
        const Path captured = folder / "captured.mov";
        runs.emplace_back(captured, RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " +
                                             Quote(captured) + " --stream -"));
        for (const auto& [output, run] : runs) {
            SCOPED_TRACE(output.filename().string());
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, output.string() + "\n");
            // A copy of the stream holds its frames as they came; the sound, the silence given for what they lacked.
            const std::string silence = output.extension() == ".dv" ? "" : c.silence;
            EXPECT_EQ(WarningsIn(run.err), silence.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"cairn: warning: " + silence +
                                                                                      ": the tape held none that could "
                                                                                      "be read"});
            if (output.extension() != ".wav") {
                EXPECT_EQ(PictureDigests(output), pictures);
            }
            if (c.hasSound && output.extension() != ".dv") {
                EXPECT_NEAR(StreamSeconds(output, "a"), seconds, 0.034);
            }
        }
    }
}

// A DVCPRO HD 720p frame holds two pictures and lasts as long as both: a copy cut at half a second holds half a second
// of the pictures that ffprobe counts, 1001/60000 s each.
TEST(ConvertDemuxed, A720pFrameLastsBothItsPictures) {
    const Path input = DVFixture(kDV720p60, {.frames = 30});
    const TempDir folder;
    const ProcessResult run = Convert(input, folder / "half.dv", " --duration 0.5");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> packets =
        FFprobe("-count_packets -select_streams v -show_entries stream=nb_read_packets", folder / "half.dv");
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_LE(std::stoi(packets[0]) * 1001.0 / 60000, 0.5);
    EXPECT_GE(std::stoi(packets[0]) * 1001.0 / 60000, 0.5 - 2 * 1001.0 / 60000);
}

}  // namespace
}  // namespace Cairn::Testing
