#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// The pictures as ffmpeg decodes them, one checksum a picture, in the order they are shown.
std::vector<std::string> Pictures(const Path& file) {
    std::vector<std::string> sums;
    std::istringstream lines(
        OutputOf("ffmpeg -v error -i " + Quote(file) + " -map 0:v:0 -fps_mode passthrough -f framemd5 -"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 2));
    }
    return sums;
}

// The movie's one sound track, all its channels interleaved as 16-bit big-endian samples.
Bytes Sound(const Path& movie) {
    return FFmpeg("-i " + Quote(movie) + " -map 0:a:0 -f s16be");
}

std::string Probe(const Path& file, const std::string& entries) {
    const std::vector<std::string> lines = FFprobe("-select_streams v:0 -show_entries " + entries, file);
    return lines.empty() ? "" : lines.front();
}

class ConvertDVToMovie : public testing::TestWithParam<DVKind> {};

TEST_P(ConvertDVToMovie, KeepsEveryPictureAndSampleFromTheFirstFrameWithTheSourcesTimecodeAndRate) {
    const DVKind& kind = GetParam();
    const Path input = DVFixture(kind, {.frames = 8, .timecode = "10:20:30:04"});
    TempDir folder;
    const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / "my tape.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "my tape.mov").string() + "\n");
    EXPECT_NE(run.err.find("cairn: finished: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("finished: 0 B"), std::string::npos) << "the summary tells where the run ended\n" << run.err;

    const Path movie = folder / "my tape.mov";
    EXPECT_EQ(Pictures(movie), Pictures(input));
    if (kind.channels > 0) {
        EXPECT_TRUE(SameBytes(Sound(movie), DVAudioByFFmpeg(input, kind.channels)));
    } else {
        EXPECT_TRUE(FFprobe("-select_streams a -show_entries stream=index", movie).empty());
    }
    EXPECT_EQ(Probe(movie, "stream=r_frame_rate"), Probe(input, "stream=r_frame_rate"));
    EXPECT_EQ(Probe(movie, "stream=display_aspect_ratio"), Probe(input, "stream=display_aspect_ratio"));
    EXPECT_EQ(Probe(movie, "stream_tags=timecode"), "10:20:30:04");
    EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ConvertDVToMovie, testing::ValuesIn(kAllDVKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Players that ignore the clean aperture show the same shape as those that use it.
TEST(ConvertDVToMovie, WidescreenDVKeepsItsDisplayAspect) {
    for (const DVKind& kind : {kDVNTSC, kDVPAL}) {
        const Path input = DVFixture(kind, {.frames = 3, .widescreen = true});
        TempDir folder;
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / "wide.mov"));
        ASSERT_EQ(run.exitCode, 0) << kind.name << run.err;
        EXPECT_EQ(Probe(folder / "wide.mov", "stream=display_aspect_ratio"), "16:9") << kind.name;
        EXPECT_NE(OutputOf("mediainfo " + Quote(folder / "wide.mov")).find("16:9"), std::string::npos) << kind.name;
    }
}

// Each sound codec's packets are listed with their sizes, so that a player finds every one of them.
TEST(ConvertDVToMovie, EverySoundCodecGivesATrackThatPlaysAsLongAsThePictures) {
    const Path input = DVFixture(kDVPAL, {.frames = 25});
    const struct {
        std::string options;
        const char* sound;  // codec, rate, channels
    } cases[] = {
        {"--audio-codec mp2", "mp2,48000,2"},
        // At 44.1 kHz a padding byte comes and goes: the packets differ in size.
        {"--audio-codec mp2 --rate 44100 --channels 1", "mp2,44100,1"},
        {"--audio-codec aac --rate 32000", "aac,32000,2"},
        {"--audio-codec alac", "alac,48000,2"},
        {"--audio-codec pcm --channels 1", "pcm_s16be,48000,1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir folder;
        const Path movie = folder / "sound.mov";
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(movie) + " " + c.options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
        EXPECT_EQ(FFprobe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels", movie),
                  std::vector<std::string>{c.sound});
        // What ffmpeg decodes lasts as long as the pictures, give or take a packet.
        const std::string decoded = OutputOf("ffmpeg -i " + Quote(movie) +
                                             " -map 0:a:0 -f null - 2>&1 | grep -o 'time=00:00:[0-9.]*' | tail -1");
        ASSERT_GT(decoded.size(), 11u) << decoded;
        EXPECT_NEAR(std::stod(decoded.substr(11)), 1.0, 0.05) << decoded;
        EXPECT_NE(OutputOf("mediainfo --Inform='Audio;%Format%' " + Quote(movie)), "\n");
    }
}

// DV of four channels, two stereo pairs: 25 Mbit/s in 12 bits at 32 kHz, and 50 Mbit/s. Layer II holds two, so it is
// refused in one line before a file is begun unless --channels says how many; the other codecs keep all four.
TEST(ConvertDVToMovie, FourChannelSoundTakesEveryCodecOrIsRefusedBeforeAFileIsBegun) {
    const TempDir made;
    const Path quad = Fixture("quad32k.wav", "-f lavfi -i sine=f=440:sample_rate=32000 -t 1 -ac 4 -c:a pcm_s16le");
    const Path twelveBits = made / "twelve bits.dv";
    const ProcessResult mux = RunCairn("mux " + Quote(DVFixture(kDVPAL, {.frames = 25})) + " " + Quote(quad) + " " +
                                       Quote(twelveBits) + " --rate 32000");
    ASSERT_EQ(mux.exitCode, 0) << mux.err;
    const struct {
        const char* options;
        const char* sound;  // codec, rate, channels; empty when refused
    } cases[] = {
        {"--audio-codec mp2", ""},
        {"--audio-codec mp2 --channels 2", "mp2,?,2"},
        {"--audio-codec pcm", "pcm_s16be,?,4"},
        {"--audio-codec aac", "aac,?,4"},
        {"--audio-codec alac", "alac,?,4"},
    };
    for (const auto& [input, rate] : {std::pair{twelveBits, "32000"}, {DVFixture(kDV50PAL), "48000"}}) {
        for (const auto& c : cases) {
            const std::string name = input.filename().string() + " " + c.options;
            const TempDir folder;
            const Path movie = folder / "sound.mov";
            const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(movie) + " " + c.options);
            if (*c.sound == '\0') {
                EXPECT_EQ(run.exitCode, 1) << name;
                EXPECT_FALSE(std::filesystem::exists(movie)) << name;
                EXPECT_EQ(run.err, "cairn: " + input.string() +
                                       ": its sound has 4 channels, and MPEG-1 layer II holds 1 or 2: --channels 2, or "
                                       "--audio-codec pcm, aac or alac (-67438)\n")
                    << name;
                continue;
            }
            ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
            std::string sound = c.sound;
            sound.replace(sound.find('?'), 1, rate);
            EXPECT_EQ(FFprobe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels", movie),
                      std::vector<std::string>{sound})
                << name;
            EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "") << name;
        }
    }
}

// An HDV stream as a camera records it: long GOPs with two B pictures, and layer II sound.
Path HDVKindFixture(const std::string& name, const std::string& picture, const std::string& coding) {
    return Fixture(name, "-f lavfi -i testsrc2=" + picture + " -f lavfi -i sine=r=48000 -t 3.003 -c:v mpeg2video " +
                             coding + " -bf 2 -sc_threshold 1000000000 -c:a mp2 -b:a 384k -ac 2 -f mpegts");
}

TEST(ConvertHDVToMovie, ThePicturesAreOneUnbrokenRunOfTheSourcesAndTheSoundKeepsItsPackets) {
    const struct {
        const char* name;
        Path input;
        const char* rate;   // as mediainfo says it
        const char* width;  // likewise
    } cases[] = {
        {"1080i60", HDVFixture("movie.m2t"), "29.970 (30000/1001) FPS", "1 440 pixels"},
        {"1080i50", HDVKindFixture("hdv1080i50.m2t", "s=1440x1080:r=25", "-b:v 25M -g 12 -flags +ilme+ildct -top 1"),
         "25.000 FPS", "1 440 pixels"},
        {"720p60", HDVKindFixture("hdv720p60.m2t", "s=1280x720:r=60000/1001", "-b:v 19M -g 12"), "59.940 FPS",
         "1 280 pixels"},
        // 25 scaled by the sequence extension's 3 / 5
        {"1080 at 15", HDVKindFixture("hdv1080p15.m2t", "s=1440x1080:r=15", "-b:v 25M -g 12"), "15.000 FPS",
         "1 440 pixels"},
    };
    for (const auto& c : cases) {
        TempDir folder;
        const Path movie = folder / "hdv.mov";
        const ProcessResult run = RunCairn("convert " + Quote(c.input) + " " + Quote(movie));
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;

        EXPECT_EQ(Pictures(movie), Pictures(c.input)) << c.name;
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(movie) + " -map 0:a -c copy -f mp2"), HDVAudioByFFmpeg(c.input)))
            << c.name;
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "") << c.name;
        const std::string info = OutputOf("mediainfo " + Quote(movie));
        EXPECT_NE(info.find(c.rate), std::string::npos) << c.name << info;
        EXPECT_NE(info.find(c.width), std::string::npos) << c.name << info;
        EXPECT_EQ(Probe(movie, "stream=display_aspect_ratio").substr(0, 4), "16:9") << c.name;  // side data may follow
        // The sound keeps its place against the pictures: the first audio frame begins where it did in the stream.
        const auto start = [](const Path& file, const char* stream) {
            return std::stod(FFprobe("-select_streams " + std::string(stream) +
                                         " -show_entries packet=pts_time -read_intervals %+#1",
                                     file)
                                 .at(0));
        };
        EXPECT_NEAR(start(movie, "a:0") - start(movie, "v:0"), start(c.input, "a:0") - start(c.input, "v:0"), 0.001)
            << c.name;
    }
}

TEST(ConvertHDVToMovie, TheSizeAndDurationLimitsGiveOnePlayableMovieWithinThem) {
    const Path input = HDVFixture("limits.m2t");
    const struct {
        std::string option;
        double seconds;
        std::uintmax_t bytes;
        std::uintmax_t leastBytes;  // a size limit leaves the file close under it, whatever the limit
    } cases[] = {{"--duration 1.5", 1.5, 1u << 30, 0},
                 {"--max-size 8000000", 100, 8000000, 7000000},
                 {"--max-size 6000000", 100, 6000000, 5000000},
                 {"--max-size 3000000", 100, 3000000, 2000000}};
    constexpr double kSoundPacketSeconds = 1152.0 / 48000;  // one MPEG-1 layer II frame
    for (const auto& c : cases) {
        TempDir folder;
        const Path movie = folder / "cut.mov";
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(movie) + " " + c.option);
        ASSERT_EQ(run.exitCode, 0) << c.option << run.err;
        EXPECT_EQ(run.out, movie.string() + "\n") << c.option;
        EXPECT_FALSE(std::filesystem::exists(folder / "cut 2.mov")) << c.option;
        EXPECT_LE(std::filesystem::file_size(movie), c.bytes) << c.option;
        EXPECT_GE(std::filesystem::file_size(movie), c.leastBytes) << c.option;
        const double duration = std::stod(FFprobe("-show_entries format=duration", movie).at(0));
        EXPECT_LE(duration, c.seconds) << c.option;
        EXPECT_GT(duration, 0.5) << c.option;
        // The sound goes with every picture the file holds, also those written ahead of their turn to be shown.
        const std::vector<std::string> ends = FFprobe("-show_entries stream=duration", movie);
        ASSERT_EQ(ends.size(), 2u) << c.option;
        EXPECT_NEAR(std::stod(ends[1]), std::stod(ends[0]), kSoundPacketSeconds) << c.option;
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "") << c.option;
        const std::vector<std::string> shown = Pictures(movie);
        const std::vector<std::string> source = Pictures(input);
        EXPECT_TRUE(std::equal(shown.begin(), shown.end(), source.begin())) << c.option;
    }
}

TEST(ConvertHDVToMovie, TheCodecOptionsEncodeEveryPictureAndTheSoundAtTheSourcesRateAndShape) {
    const Path input = HDVFixture("frames.m2t");
    const struct {
        std::string options;
        const char* video;  // codec, width, height, display aspect, rate, pictures
        const char* sound;
    } cases[] = {
        {"--video-codec h264 --size 960x540 --bit-rate 4000000", "h264,960,540,16:9,30000/1001,90", "mp2"},
        {"--video-codec mpeg2", "mpeg2video,1440,1080,16:9,30000/1001,90", "mp2"},
        // DV has one size: its pixels are wider than the source's.
        {"--video-codec dv", "dvvideo,720,480,16:9,30000/1001,90", "mp2"},
        // JPEG codes whole pictures of the interlaced source.
        {"--video-codec mjpeg --audio-codec aac", "mjpeg,1440,1080,16:9,30000/1001,90", "aac"},
        {"--video-codec raw --size 640x360 --audio-codec alac", "rawvideo,640,360,16:9,30000/1001,90", "alac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir folder;
        const Path movie = folder / "encoded.mov";
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(movie) + " " + c.options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, movie.string() + "\n");
        // MPEG-2 adds its side data after the fields.
        const std::string video =
            Probe(movie, "stream=codec_name,width,height,display_aspect_ratio,r_frame_rate,nb_frames") + ",";
        EXPECT_TRUE(video.starts_with(std::string(c.video) + ",")) << video;
        EXPECT_EQ(FFprobe("-select_streams a:0 -show_entries stream=codec_name", movie),
                  std::vector<std::string>{c.sound});
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
    }
    // The asked bit rate, give or take what a rate control does over three seconds.
    TempDir folder;
    const Path movie = folder / "rate.mov";
    ASSERT_EQ(
        RunCairn("convert " + Quote(input) + " " + Quote(movie) + " --video-codec h264 --bit-rate 2000000").exitCode,
        0);
    EXPECT_NEAR(std::stod(Probe(movie, "stream=bit_rate")), 2e6, 0.5e6);

    // What no codec can give is refused before anything is written.
    const struct {
        const char* options;
        const char* says;
    } refused[] = {{"--bit-rate 2000000", "--video-codec"}, {"--channels 4", "layer II sound has 1 or 2 channels"}};
    for (const auto& r : refused) {
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / "x.mov") + " " + r.options);
        EXPECT_EQ(run.exitCode, 2) << r.options;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / "x.mov")) << r.options;
    }

    // A size without a codec gives uncompressed pictures, which the closing line tells.
    const ProcessResult scaled =
        RunCairn("convert " + Quote(input) + " " + Quote(folder / "scaled.mov") + " --size 640x360");
    ASSERT_EQ(scaled.exitCode, 0) << scaled.err;
    EXPECT_NE(scaled.err.find("uncompressed 4:2:2 ('2vuy') at 640x360, since no --video-codec was named\n"),
              std::string::npos)
        << scaled.err;
    EXPECT_EQ(Probe(folder / "scaled.mov", "stream=codec_name,width,height"), "rawvideo,640,360");
}

// The recording stops at the limit, and so does the reading: what the source holds after it is not lost.
TEST(ConvertDVToMovie, ALimitEndsTheReadingAndIsNoWarning) {
    const Path input = DVFixture(kDVPAL, {.frames = 300});
    const double megabytes = double(std::filesystem::file_size(input)) / 1e6;
    for (const std::string limit : {"--duration 1", "--max-size 8000000"}) {
        SCOPED_TRACE(limit);
        TempDir folder;
        const Path movie = folder / "cut.mov";
        const ProcessResult told = RunCairn("convert " + Quote(input) + " " + Quote(movie) + " " + limit);
        ASSERT_EQ(told.exitCode, 0) << told.err;
        EXPECT_EQ(told.err.find("warning"), std::string::npos) << told.err;
        EXPECT_NE(told.err.find("cairn: the recording ended at "), std::string::npos) << told.err;
        std::smatch read;
        ASSERT_TRUE(std::regex_search(told.err, read, std::regex("finished: ([0-9.]+) MB"))) << told.err;
        EXPECT_LT(std::stod(read[1]), megabytes / 2) << told.err;
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
        if (limit.starts_with("--max-size")) {
            EXPECT_GT(std::filesystem::file_size(movie), 7000000u);
        }

        const ProcessResult quiet =
            RunCairn("convert " + Quote(input) + " " + Quote(movie) + " --force --quiet " + limit);
        EXPECT_EQ(quiet.exitCode, 0);
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.out, movie.string() + "\n");
    }
}

// A size limit leaves room for one more frame, and the frame where it stops goes unwritten; the rest is a bound on the
// movie's index, less than a frame: the movie ends within three frames of the limit, under it, and plays whole.
TEST(ConvertDVToMovie, ASizeLimitEndsTheMovieWithinThreeFramesOfIt) {
    constexpr std::uintmax_t kFrameBytes = 144000 + 1920 * 4;  // a PAL DV picture and its sound, 48 kHz stereo
    const Path input = DVFixture(kDVPAL, {.frames = 300});
    for (const std::uintmax_t limit : {3000000u, 20000000u}) {
        SCOPED_TRACE(limit);
        TempDir folder;
        const Path movie = folder / "cut.mov";
        const ProcessResult run =
            RunCairn("convert " + Quote(input) + " " + Quote(movie) + " --max-size " + std::to_string(limit));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_LE(std::filesystem::file_size(movie), limit);
        EXPECT_GE(std::filesystem::file_size(movie), limit - 3 * kFrameBytes);
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
    }
}

// An encoder's frames reach the file in decode order, so a limit can end it on frames whose place in display order was
// still open: the timecode track labels them too and ends with the pictures and the sound.
TEST(ConvertDVToMovie, ASizeLimitOnAnEncodedMovieEndsItsTracksTogether) {
    const Path input = DVFixture(kDVPAL, {.frames = 300});
    for (const char* limit : {"3000000", "5000000"}) {
        SCOPED_TRACE(limit);
        TempDir folder;
        const Path movie = folder / "cut.mov";
        const ProcessResult run =
            RunCairn("convert " + Quote(input) + " " + Quote(movie) + " --video-codec h264 --max-size " + limit);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<std::string> durations = FFprobe("-show_entries stream=codec_type,duration", movie);
        ASSERT_EQ(durations.size(), 3u);
        const std::string video = durations[0].substr(durations[0].find(',') + 1);
        EXPECT_EQ(durations, (std::vector<std::string>{"video," + video, "audio," + video, "data," + video}));
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
    }
}

// A pipe can be read once: its start is not lost to a look at what it holds.
TEST(ConvertDVToMovie, APipeIsReadOnceAsAStreamAndGivesEveryFrame) {
    const Path input = DVFixture(kDVPAL, {.frames = 50});
    const std::vector<std::string> source = Pictures(input);
    TempDir folder;
    const Path pipe = folder / "tape.dv";
    ASSERT_EQ(RunShell("mkfifo " + Quote(pipe)).exitCode, 0);
    const std::string cairn = CairnProgram() + " convert ";
    const std::string movie = Quote(folder / "tape.mov") + " --force";
    const std::string feeds[] = {
        "cat " + Quote(input) + " > " + Quote(pipe) + " & " + cairn + Quote(pipe) + " " + movie,
        "cat " + Quote(input) + " | " + cairn + "- " + movie,
        "cat " + Quote(input) + " | " + cairn + "/dev/stdin " + movie,
        "bash -c " + Quote(cairn + "<(cat " + Quote(input) + ") " + movie),
    };
    for (std::size_t run = 0; run < 10 + std::size(feeds) - 1; ++run) {
        const std::string& feed = feeds[std::max<std::size_t>(run, 9) - 9];
        SCOPED_TRACE(std::to_string(run) + ": " + feed);
        const ProcessResult converted = RunShell(feed);
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        EXPECT_EQ(converted.out, (folder / "tape.mov").string() + "\n");
        EXPECT_EQ(Pictures(folder / "tape.mov"), source);
    }

    // What a stream cannot be recorded to is refused, with the command that takes a stream.
    const ProcessResult sound = RunShell("cat " + Quote(input) + " | " + cairn + "- " + Quote(folder / "tape.wav"));
    EXPECT_EQ(sound.exitCode, 2);
    EXPECT_NE(sound.err.find("cairn capture OUTPUT --stream -"), std::string::npos) << sound.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "tape.wav"));
    const Path film = Fixture("piped.vob", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg2video -f vob");
    const ProcessResult piped = RunShell("cat " + Quote(film) + " | " + cairn + "- " + Quote(folder / "film.mov"));
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_NE(piped.err.find("a program stream or an audio file is converted from a file"), std::string::npos)
        << piped.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "film.mov"));

#if !defined(__SANITIZE_THREAD__)  // which holds a signal back until a blocking call returns
    // A pipe that no one writes to waits, until SIGTERM ends the wait. The pause lets the wait begin; whenever the
    // signal comes, the run ends.
    Process waiting("exec " + cairn + Quote(pipe) + " " + Quote(folder / "never.mov"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waiting.Signal(SIGTERM);
    EXPECT_EQ(waiting.Wait().exitCode, 143);
    EXPECT_FALSE(std::filesystem::exists(folder / "never.mov"));
#endif
}

TEST(ConvertDVToMovie, AnInterruptionLeavesAPlayableMovieOfWhatWasRead) {
    const Path input = DVFixture(kDVPAL, {.frames = 500});
    TempDir folder;
    const Path movie = folder / "stopped.mov";
    Process cairn("exec " + CairnProgram() + " convert " + Quote(input) + " " + Quote(movie));
    // As soon as the movie's file exists, the recording runs.
    for (int i = 0; i < 10000000 && !std::filesystem::exists(movie); ++i) std::this_thread::yield();
    cairn.Signal(SIGINT);
    const ProcessResult run = cairn.Wait();
    ASSERT_TRUE(run.exitCode == 130 || run.exitCode == 0) << run.err;

    EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
    const std::vector<std::string> shown = Pictures(movie);
    const std::vector<std::string> source = Pictures(input);
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), source.begin()));
}

// Runs `command` with a disk of `size` mounted at `disk`, in a mount namespace that ends with it, and copies the movies
// that it leaves there to `kept`. Empty where no such namespace can be made.
std::optional<ProcessResult> RunOnSmallDisk(const std::string& size, const Path& disk, const std::string& command,
                                            const Path& kept) {
    constexpr int kNoDisk = 99;
    // A chroot, a container or the system's settings may refuse the namespace itself.
    if (RunShell("unshare -rm true").exitCode != 0) return std::nullopt;
    const std::string script = "mount -t tmpfs -o size=" + size + " cairn " + Quote(disk) + " || exit " +
                               std::to_string(kNoDisk) + "; " + command + "; code=$?; cp " + Quote(disk) + "/*.mov " +
                               Quote(kept) + " 2>/dev/null; exit $code";
    ProcessResult run = RunShell("unshare -rm sh -c " + Quote(script));
    if (run.exitCode == kNoDisk) return std::nullopt;
    return run;
}

TEST(ConvertDVToMovie, ANearlyFullDiskEndsThePlayableMovieInTimeAndAFullOneFailsTheRun) {
    const Path input = DVFixture(kDVPAL, {.frames = 300});  // 43 MB
    TempDir folder;
    const Path disk = folder / "disk";
    const Path kept = folder / "kept";
    std::filesystem::create_directories(disk);
    std::filesystem::create_directories(kept);
    const std::string convert = CairnProgram() + " convert " + Quote(input) + " " + Quote(disk / "tape.mov");

    // The recording stops while the disk still has room for the movie.
    const std::optional<ProcessResult> nearly = RunOnSmallDisk("48m", disk, convert, kept);
    if (!nearly) GTEST_SKIP() << "no disk of its own can be mounted here";
    EXPECT_EQ(nearly->exitCode, 1) << nearly->err;
    EXPECT_EQ(nearly->out, (disk / "tape.mov").string() + "\n");
    EXPECT_NE(nearly->err.find("the disk is full"), std::string::npos) << nearly->err;
    // The disk still has room: what stopped the recording is the reserve that it keeps.
    EXPECT_TRUE(
        std::regex_search(nearly->err, std::regex("to keep 27.0 MiB of its volume free \\([0-9.]+ MiB are left\\)")))
        << nearly->err;
    EXPECT_NE(nearly->err.find("were read but not written"), std::string::npos) << nearly->err;
    const Path movie = kept / "tape.mov";
    ASSERT_TRUE(std::filesystem::exists(movie));
    EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1"), "");
    const std::vector<std::string> shown = Pictures(movie);
    const std::vector<std::string> source = Pictures(input);
    EXPECT_GT(shown.size(), 50u);
    EXPECT_LT(shown.size(), source.size());
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), source.begin()));
    std::filesystem::remove(movie);

    // Writes fail at once: no file is named as finished.
    const std::optional<ProcessResult> full =
        RunOnSmallDisk("48m", disk, "head -c 50200000 /dev/zero > " + Quote(disk / "filler") + "; " + convert, kept);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->exitCode, 1) << full->err;
    EXPECT_EQ(full->out, "");
    EXPECT_NE(full->err.find("the disk is full"), std::string::npos) << full->err;
}

TEST(ConvertDVToMovie, ADamagedStreamGoesOnInANumberedMovieAndEachPlays) {
    const Path source = DVFixture(kDVPAL, {.frames = 20});
    Bytes damaged = ReadFile(source);
    damaged.erase(damaged.begin() + 8 * kDVPAL.frameSize,
                  damaged.begin() + 8 * kDVPAL.frameSize + kDVPAL.frameSize / 2);
    TempDir folder;
    WriteFile(folder / "damaged.dv", damaged);
    const ProcessResult run = RunCairn("convert " + Quote(folder / "damaged.dv") + " " + Quote(folder / "tape.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "tape.mov").string() + "\n" + (folder / "tape 2.mov").string() + "\n");
    // Only the frame that the cut went through is lost: the first movie ends with the frame before it, and the next
    // begins with the frame after it.
    EXPECT_EQ(run.err.find("read but not written"), std::string::npos) << run.err;
    std::vector<std::string> expected = Pictures(source);
    expected.erase(expected.begin() + 8);
    std::vector<std::string> written;
    for (const char* name : {"tape.mov", "tape 2.mov"}) {
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(folder / name) + " -f null - 2>&1"), "") << name;
        for (std::string& picture : Pictures(folder / name)) written.push_back(std::move(picture));
    }
    EXPECT_EQ(written, expected);
}

// The number before `what` in the warning of what was read but not written; 0 when it names none.
int LeftOut(const std::string& err, const std::string& what) {
    const std::regex told("([0-9]+) " + what + "[^,]* (and|were|was) ");
    std::smatch match;
    const auto line = err.find("read but not written");
    if (line == std::string::npos) return 0;
    const std::string warning = err.substr(err.rfind('\n', line) + 1, line - err.rfind('\n', line));
    return std::regex_search(warning, match, told) ? std::stoi(match[1]) : 0;
}

// The buffers of `what` that the warnings tell as lost in the source, on every line that tells a loss.
int LostInSource(const std::string& err, const std::string& what) {
    const std::regex told("([0-9]+) " + what + " ");
    int lost = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("lost in the source");
        if (at == std::string::npos) continue;
        const std::string loss = line.substr(line.rfind(';', at) == std::string::npos ? 0 : line.rfind(';', at));
        std::smatch match;
        if (std::regex_search(loss, match, told)) lost += std::stoi(match[1]);
    }
    return lost;
}

int CountOf(const char* stream, const char* entry, const Path& file, const std::string& options = "") {
    const std::vector<std::string> values = FFprobe(
        options + "-count_frames -count_packets -select_streams " + stream + " -show_entries stream=" + entry, file);
    return values.empty() ? 0 : std::stoi(values[0]);
}

// Transport packets dropped from a stream: `drop` is told each packet's place, its PID, and whether it begins a PES
// packet.
Bytes WithoutPackets(const Bytes& stream, const std::function<bool(std::size_t, std::size_t, UInt32, bool)>& drop) {
    const std::vector<ByteSpan> packets = TransportPackets(stream);
    Bytes kept;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const ByteSpan packet = packets[i];
        const UInt32 pid = (std::to_integer<UInt32>(packet[1]) & 0x1F) << 8 | std::to_integer<UInt32>(packet[2]);
        const bool starts = (std::to_integer<UInt32>(packet[1]) & 0x40) != 0;
        if (!drop(i, packets.size(), pid, starts)) Append(kept, packet);
    }
    return kept;
}

constexpr UInt32 kFFmpegVideoPID = 0x100, kFFmpegAudioPID = 0x101;
constexpr int kSamplesPerAudioFrame = 1152;

// The pictures of every file that a run names on its standard output, in order.
std::vector<std::string> PicturesOfFiles(const std::string& out) {
    std::vector<std::string> all;
    std::istringstream files(out);
    for (std::string file; std::getline(files, file);) {
        for (std::string& picture : Pictures(file)) all.push_back(std::move(picture));
    }
    return all;
}

// What the demultiplexer reads of a stream, as the split road writes it: the packets of each file it names.
int PacketsOfSplit(const Path& input, const Path& output) {
    const ProcessResult split = RunCairn("convert " + Quote(input) + " " + Quote(output));
    EXPECT_EQ(split.exitCode, 0) << split.err;
    int count = 0;
    std::istringstream files(split.out);
    for (std::string file; std::getline(files, file);) count += CountOf("0", "nb_read_packets", file);
    return count;
}

// A lost picture packet costs what the demultiplexer drops up to the next I picture, and the pictures of that I
// picture's group that are shown before it, which refer to the lost ones. The movies hold everything else, the first
// up to the break and the next from the I picture on; every picture and sound buffer that no movie shows is told, and
// a capture of the stream records the same. Lost sound costs no picture and no file: the movie holds every picture of
// the source, and as much sound, silent where it was lost. A loss in the last group, which no I picture follows, is
// told at the end.
TEST(ConvertHDVToMovie, ALostPacketCostsOnlyWhatCannotBeShownAndTellsIt) {
    const Path source = HDVFixture("break.m2t");
    const Bytes whole = ReadFile(source);
    const struct {
        const char* name;
        std::function<bool(std::size_t, std::size_t, UInt32, bool)> drop;
    } cases[] = {
        {"sound",
         [removed = 0](std::size_t i, std::size_t count, UInt32 pid, bool) mutable {
             return pid == kFFmpegAudioPID && i > count * 4 / 10 && removed++ < 6;
         }},
        {"picture",
         [removed = 0](std::size_t i, std::size_t count, UInt32 pid, bool starts) mutable {
             return pid == kFFmpegVideoPID && !starts && i > count * 4 / 10 && removed++ < 1;
         }},
        // In the last group: no I picture follows, and no buffer tells what was dropped.
        {"picture at the end",
         [removed = 0](std::size_t i, std::size_t count, UInt32 pid, bool starts) mutable {
             return pid == kFFmpegVideoPID && !starts && i > count * 98 / 100 && removed++ < 1;
         }},
    };
    const std::vector<std::string> sourcePictures = Pictures(source);
    for (const auto& c : cases) {
        TempDir folder;
        WriteFile(folder / "cut.m2t", WithoutPackets(whole, c.drop));

        const ProcessResult run = RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "cut.mov"));
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        if (std::string_view(c.name) == "sound") {
            ASSERT_EQ(run.out, (folder / "cut.mov").string() + "\n") << run.err;
            EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(folder / "cut.mov") + " -f null - 2>&1"), "");
            EXPECT_EQ(Pictures(folder / "cut.mov"), sourcePictures);
            EXPECT_EQ(CountOf("a", "nb_read_frames", folder / "cut.mov"), CountOf("a", "nb_read_frames", source));
            EXPECT_EQ(run.err.find("read but not written"), std::string::npos) << run.err;
            EXPECT_GE(LostInSource(run.err, "sound buffers?"), 1) << run.err;
            EXPECT_EQ(LostInSource(run.err, "pictures?"), 0) << run.err;
            // The sound alone, converted, is whole and tells the same loss.
            const ProcessResult sound =
                RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "sound.wav"));
            ASSERT_EQ(sound.exitCode, 0) << sound.err;
            EXPECT_EQ(CountOf("a", "duration_ts", folder / "sound.wav"),
                      CountOf("a", "nb_read_frames", source) * kSamplesPerAudioFrame);
            EXPECT_EQ(LostInSource(sound.err, "sound buffers?"), LostInSource(run.err, "sound buffers?")) << sound.err;
            const ProcessResult capture = RunShell("cat " + Quote(folder / "cut.m2t") + " | " + CairnProgram() +
                                                   " capture " + Quote(folder / "captured.mov") + " --stream -");
            ASSERT_EQ(capture.exitCode, 0) << capture.err;
            EXPECT_EQ(PicturesOfFiles(capture.out), sourcePictures);
            continue;
        }
        if (std::string_view(c.name) == "picture at the end") {
            ASSERT_EQ(run.out, (folder / "cut.mov").string() + "\n") << run.err;
            const std::size_t shown = Pictures(folder / "cut.mov").size();
            ASSERT_LT(shown, sourcePictures.size());
            EXPECT_EQ(shown + static_cast<std::size_t>(LostInSource(run.err, "pictures?")), sourcePictures.size())
                << run.err;
            EXPECT_EQ(CountOf("a", "nb_read_frames", folder / "cut.mov") + LostInSource(run.err, "sound buffers?"),
                      CountOf("a", "nb_read_frames", source))
                << run.err;
            const ProcessResult capture = RunShell("cat " + Quote(folder / "cut.m2t") + " | " + CairnProgram() +
                                                   " capture " + Quote(folder / "captured.mov") + " --stream -");
            ASSERT_EQ(capture.exitCode, 0) << capture.err;
            EXPECT_EQ(
                PicturesOfFiles(capture.out).size() + static_cast<std::size_t>(LostInSource(capture.err, "pictures?")),
                sourcePictures.size())
                << capture.err;
            continue;
        }
        ASSERT_EQ(run.out, (folder / "cut.mov").string() + "\n" + (folder / "cut 2.mov").string() + "\n") << c.name;
        EXPECT_NE(run.err.find("and the next one goes on"), std::string::npos) << c.name << run.err;
        int heldSound = 0, heldPictures = 0;
        for (const char* name : {"cut.mov", "cut 2.mov"}) {
            EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(folder / name) + " -f null - 2>&1"), "") << name;
            heldSound += CountOf("a", "nb_read_packets", folder / name, "-ignore_editlist 1 ");
            heldPictures += CountOf("v", "nb_read_packets", folder / name, "-ignore_editlist 1 ");
        }
        const std::vector<std::string> shown = PicturesOfFiles(run.out);
        // In the source's order, and each as the undamaged source shows it.
        auto next = sourcePictures.begin();
        for (const std::string& picture : shown) next = std::find(next, sourcePictures.end(), picture);
        EXPECT_NE(next, sourcePictures.end()) << c.name;

        const int readPictures = PacketsOfSplit(folder / "cut.m2t", folder / "cut.m2v");
        const int readSound = PacketsOfSplit(folder / "cut.m2t", folder / "cut.mp2");
        ASSERT_LT(static_cast<int>(shown.size()), readPictures) << c.name;
        // Every picture that the demultiplexer gives is in a movie, shown or hidden by its edit list.
        EXPECT_EQ(heldPictures + LeftOut(run.err, "pictures"), readPictures) << c.name << run.err;
        EXPECT_LE(LeftOut(run.err, "pictures"), 2) << c.name << run.err;  // the two B pictures before the I picture
        // Every picture of the source is shown, or told: as lost, or as not written.
        EXPECT_EQ(static_cast<std::size_t>(static_cast<int>(shown.size()) + LeftOut(run.err, "pictures") +
                                           LostInSource(run.err, "pictures?")),
                  sourcePictures.size())
            << c.name << run.err;
        // The sound that plays under the pictures before the loss comes after it in the stream, and is not lost.
        const auto duration = [&](const char* stream) {
            return std::stod(
                FFprobe("-select_streams " + std::string(stream) + " -show_entries stream=duration", folder / "cut.mov")
                    .at(0));
        };
        EXPECT_NEAR(duration("a:0"), duration("v:0"), 0.024) << c.name;
        // Every sound buffer that the demultiplexer gives is in a movie, or told as not written: the sound under the
        // hidden pictures is in the file before its edit list begins.
        EXPECT_EQ(heldSound + LeftOut(run.err, "sound buffers?"), readSound) << c.name << run.err;

        const ProcessResult capture = RunShell("cat " + Quote(folder / "cut.m2t") + " | " + CairnProgram() +
                                               " capture " + Quote(folder / "captured.mov") + " --stream -");
        ASSERT_EQ(capture.exitCode, 0) << c.name << capture.err;
        EXPECT_EQ(PicturesOfFiles(capture.out), shown) << c.name;

        // A lost picture ends no sound file: the sound alone runs on in one file, silent where the movie lost it.
        const ProcessResult sound =
            RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "sound.wav"));
        ASSERT_EQ(sound.exitCode, 0) << c.name << sound.err;
        EXPECT_EQ(sound.out, (folder / "sound.wav").string() + "\n") << c.name << sound.err;
        EXPECT_EQ(CountOf("a", "duration_ts", folder / "sound.wav"),
                  CountOf("a", "nb_read_frames", folder / "cut.m2t") * kSamplesPerAudioFrame)
            << c.name;
        EXPECT_EQ(LostInSource(sound.err, "sound buffers?"), LostInSource(run.err, "sound buffers?")) << sound.err;
    }
}

// A picture lost just before an I picture costs no sound: the sound alone is one whole file, and a movie tells no sound
// as lost.
TEST(ConvertHDVToMovie, APictureLostJustBeforeAnIPictureCostsNoSound) {
    const Path source = HDVFixture("break.m2t");
    const std::vector<PacketTimes> pictures = HDVTimesByFFprobe(source, "v");
    std::size_t key = 0;
    for (std::size_t i = 1, keys = 0; i < pictures.size() && keys < 3; ++i) {
        if (pictures[i].isKey && ++keys == 3) key = i;
    }
    ASSERT_GT(key, 0u);
    TempDir folder;
    std::size_t started = 0;
    bool cut = false;
    WriteFile(folder / "cut.m2t",
              WithoutPackets(ReadFile(source), [&](std::size_t, std::size_t, UInt32 pid, bool starts) {
                  if (pid != kFFmpegVideoPID) return false;
                  if (starts) ++started;
                  return !starts && started == key && !std::exchange(cut, true);
              }));
    const ProcessResult sound = RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "sound.wav"));
    ASSERT_EQ(sound.exitCode, 0) << sound.err;
    EXPECT_EQ(sound.out, (folder / "sound.wav").string() + "\n") << sound.err;
    EXPECT_EQ(CountOf("a", "duration_ts", folder / "sound.wav"),
              CountOf("a", "nb_read_frames", source) * kSamplesPerAudioFrame);
    EXPECT_EQ(LostInSource(sound.err, "sound buffers?"), 0) << sound.err;

    const ProcessResult movie = RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "cut.mov"));
    ASSERT_EQ(movie.exitCode, 0) << movie.err;
    EXPECT_EQ(LostInSource(movie.err, "sound buffers?"), 0) << movie.err;
    // With the lost picture go the I picture's leading B pictures, which refer to it.
    EXPECT_EQ(PicturesOfFiles(movie.out).size() + static_cast<std::size_t>(LostInSource(movie.err, "pictures?")),
              pictures.size())
        << movie.err;
}

// Wherever a picture packet is lost, each sound buffer of the source is in one of the movies or told as lost in the
// source: the sound under the last pictures before the loss, which the stream carries after the next I picture, ends
// the first movie, and the sound before the next movie's first picture is in that movie.
TEST(ConvertHDVToMovie, ALostPictureLeavesNoSoundUntold) {
    const Path source = HDVFixture("break.m2t");
    const Bytes whole = ReadFile(source);
    const int sourceSound = CountOf("a", "nb_read_frames", source);
    for (const int percent : {10, 25, 40, 60, 75}) {
        TempDir folder;
        WriteFile(folder / "cut.m2t", WithoutPackets(whole, [removed = 0, percent](std::size_t i, std::size_t count,
                                                                                   UInt32 pid, bool starts) mutable {
                      return pid == kFFmpegVideoPID && !starts && i > count * percent / 100 && removed++ < 1;
                  }));
        const ProcessResult run = RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "cut.mov"));
        ASSERT_EQ(run.exitCode, 0) << percent << run.err;
        EXPECT_EQ(run.err.find("read but not written"), std::string::npos) << percent << run.err;
        int heldSound = 0;
        std::istringstream files(run.out);
        for (std::string file; std::getline(files, file);) {
            heldSound += CountOf("a", "nb_read_packets", file, "-ignore_editlist 1 ");
        }
        EXPECT_EQ(heldSound + LostInSource(run.err, "sound buffers?"), sourceSound) << percent << run.err;
    }
}

// A new recording, or a change of format, begins a numbered movie with its first picture: the movie before it ends
// with the last picture before it, and no picture or sound buffer is left out.
TEST(ConvertToMovie, ANewRecordingOrAChangeOfFormatGoesOnInANumberedMovieWithEveryPicture) {
    const TempDir inputs;
    const auto joined = [&](const std::string& name, const Path& first, const Path& second) {
        Bytes both = ReadFile(first);
        Append(both, ReadFile(second));
        WriteFile(inputs / name, both);
        return inputs / name;
    };
    const Path recording = HDVFixture("hdv-4s.m2t", "-t 4.2");
    const struct {
        const char* name;
        Path input;
    } cases[] = {
        {"two HDV recordings", joined("joined-recordings.m2t", recording, recording)},
        {"4:3 DV, then 16:9", joined("joined-aspects.dv", DVFixture(kDVNTSC, {.frames = 10}),
                                     DVFixture(kDVNTSC, {.frames = 12, .widescreen = true}))},
    };
    for (const auto& c : cases) {
        TempDir folder;
        const ProcessResult run = RunCairn("convert " + Quote(c.input) + " " + Quote(folder / "tape.mov"));
        ASSERT_EQ(run.exitCode, 0) << c.name << run.err;
        EXPECT_EQ(run.out, (folder / "tape.mov").string() + "\n" + (folder / "tape 2.mov").string() + "\n") << c.name;
        EXPECT_EQ(run.err.find("read but not written"), std::string::npos) << c.name << run.err;
        EXPECT_EQ(PicturesOfFiles(run.out), Pictures(c.input)) << c.name;
    }
    // A new HDV recording, whose sound jumps back in time, begins a numbered sound file too.
    TempDir folder;
    const Path joinedRecordings = cases[0].input;
    const ProcessResult sound = RunCairn("convert " + Quote(joinedRecordings) + " " + Quote(folder / "tape.wav"));
    ASSERT_EQ(sound.exitCode, 0) << sound.err;
    EXPECT_EQ(sound.out, (folder / "tape.wav").string() + "\n" + (folder / "tape 2.wav").string() + "\n");
    EXPECT_EQ(CountOf("a", "duration_ts", folder / "tape.wav") + CountOf("a", "duration_ts", folder / "tape 2.wav"),
              CountOf("a", "nb_read_packets", joinedRecordings) * kSamplesPerAudioFrame);
}

// A recorder may send a second of a new recording's sound before its first picture, longer than the demultiplexer
// holds sound for a picture still coming: the last picture of the recording before is whole all the same.
TEST(ConvertHDVToMovie, ANewRecordingWhoseSoundComesFirstKeepsTheLastPictureOfTheOneBefore) {
    const Path recording = HDVFixture("hdv-4s.m2t", "-t 4.2");
    const Path soundFirst = Fixture(
        "sound-first.m2t",
        "-itsoffset 1 -f lavfi -i testsrc2=s=1440x1080:r=30000/1001:d=4.2 -f lavfi -i sine=r=48000:d=5.2 "
        "-c:v mpeg2video -b:v 25M -g 15 -bf 2 -flags +ilme+ildct -top 1 -sc_threshold 1000000000 -c:a mp2 -b:a 384k "
        "-ac 2 -f mpegts");
    TempDir folder;
    Bytes both = ReadFile(recording);
    Append(both, ReadFile(soundFirst));
    WriteFile(folder / "joined.m2t", both);
    const ProcessResult run = RunCairn("convert " + Quote(folder / "joined.m2t") + " " + Quote(folder / "tape.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.out, (folder / "tape.mov").string() + "\n" + (folder / "tape 2.mov").string() + "\n");
    EXPECT_EQ(PicturesOfFiles(run.out), Pictures(folder / "joined.m2t"));
    EXPECT_EQ(CountOf("a", "nb_read_packets", folder / "tape.mov"), CountOf("a", "nb_read_packets", recording));
    // The sound before the new recording's first picture is in the source: it is told as not written, not as lost.
    EXPECT_EQ(LostInSource(run.err, "sound buffers?"), 0) << run.err;
    EXPECT_EQ(CountOf("a", "nb_read_packets", folder / "tape 2.mov", "-ignore_editlist 1 ") +
                  LeftOut(run.err, "sound buffers?"),
              CountOf("a", "nb_read_packets", soundFirst))
        << run.err;
    const ProcessResult sound = RunCairn("convert " + Quote(folder / "joined.m2t") + " " + Quote(folder / "sound.wav"));
    ASSERT_EQ(sound.exitCode, 0) << sound.err;
    EXPECT_EQ(LostInSource(sound.err, "sound buffers?"), 0) << sound.err;
    // A new recording begins a numbered sound file too.
    EXPECT_EQ(sound.out, (folder / "sound.wav").string() + "\n" + (folder / "sound 2.wav").string() + "\n");
    EXPECT_EQ(CountOf("a", "duration_ts", folder / "sound.wav") + CountOf("a", "duration_ts", folder / "sound 2.wav") +
                  LeftOut(sound.err, "sound buffers?") * kSamplesPerAudioFrame,
              CountOf("a", "nb_read_packets", folder / "joined.m2t") * kSamplesPerAudioFrame)
        << sound.err;
}

// The sound of this recording stops where a picture's packet is lost: the pictures after the break cannot begin a
// movie with sound, so no file follows, and the warnings say so and count the pictures.
TEST(ConvertHDVToMovie, ABreakThatNoFileFollowsIsToldAsTheEnd) {
    TempDir folder;
    bool cut = false;
    WriteFile(folder / "mute.m2t", WithoutPackets(ReadFile(HDVFixture("break.m2t")),
                                                  [&](std::size_t i, std::size_t count, UInt32 pid, bool starts) {
                                                      if (i <= count * 6 / 10) return false;
                                                      if (pid == kFFmpegAudioPID) return true;
                                                      return pid == kFFmpegVideoPID && !starts &&
                                                             !std::exchange(cut, true);
                                                  }));
    const ProcessResult run = RunCairn("convert " + Quote(folder / "mute.m2t") + " " + Quote(folder / "mute.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "mute.mov").string() + "\n");
    EXPECT_EQ(run.err.find("the next one goes on"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing after it could begin another file"), std::string::npos) << run.err;
    const int readPictures = PacketsOfSplit(folder / "mute.m2t", folder / "mute.m2v");
    EXPECT_EQ(static_cast<int>(Pictures(folder / "mute.mov").size()) + LeftOut(run.err, "pictures"), readPictures)
        << run.err;
}

// HDV 720p is also 29.97 frames a second. Sound that is not HDV's never comes out of the demultiplexer, and a movie
// waiting for it would begin no file: the pictures are recorded alone, and the sound is told as left out.
TEST(ConvertHDVToMovie, SoundThatIsNotHDVsIsLeftOutAndThePicturesAreRecorded) {
    const Path input = Fixture("720p30-mono.m2t",
                               "-f lavfi -i testsrc2=s=1280x720:r=30000/1001 -f lavfi -i sine=r=48000 -t 1.001 "
                               "-c:v mpeg2video -b:v 19M -g 15 -bf 2 -c:a mp2 -b:a 192k -ac 1 -f mpegts");
    TempDir folder;
    const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / "720.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("the sound was left out"), std::string::npos) << run.err;
    EXPECT_EQ(Pictures(folder / "720.mov"), Pictures(input));
    EXPECT_TRUE(FFprobe("-select_streams a -show_entries stream=index", folder / "720.mov").empty());
}

// Each file in a numbered run of its own, where the recording changes.
TEST(ConvertToMovie, RealRecordingsKeepTheirPictures) {
    for (const char* name : {"sony_good_quality.dv", "snowball_missing_audio_pack.dv"}) {
        const std::optional<Path> sample = Sample(name);
        if (!sample) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
        TempDir folder;
        const ProcessResult run = RunCairn("convert " + Quote(*sample) + " " + Quote(folder / "tape.mov"));
        ASSERT_EQ(run.exitCode, 0) << name << run.err;
        EXPECT_EQ(PicturesOfFiles(run.out), Pictures(*sample)) << name;
    }
}

}  // namespace
}  // namespace Cairn::Testing
