#include <gtest/gtest.h>

#include <csignal>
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
    } cases[] = {{"--duration 1.5", 1.5, 1u << 30}, {"--max-size 8000000", 100, 8000000}};
    for (const auto& c : cases) {
        TempDir folder;
        const Path movie = folder / "cut.mov";
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(movie) + " " + c.option);
        ASSERT_EQ(run.exitCode, 0) << c.option << run.err;
        EXPECT_EQ(run.out, movie.string() + "\n") << c.option;
        EXPECT_FALSE(std::filesystem::exists(folder / "cut 2.mov")) << c.option;
        EXPECT_LE(std::filesystem::file_size(movie), c.bytes) << c.option;
        const double duration = std::stod(FFprobe("-show_entries format=duration", movie).at(0));
        EXPECT_LE(duration, c.seconds) << c.option;
        EXPECT_GT(duration, 0.5) << c.option;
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

    const ProcessResult unencoded =
        RunCairn("convert " + Quote(input) + " " + Quote(folder / "x.mov") + " --bit-rate 2000000");
    EXPECT_EQ(unencoded.exitCode, 2);
    EXPECT_NE(unencoded.err.find("--video-codec"), std::string::npos) << unencoded.err;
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
    EXPECT_NE(run.err.find("were read but not written"), std::string::npos) << run.err;

    const std::vector<std::string> sourcePictures = Pictures(source);
    for (const char* name : {"tape.mov", "tape 2.mov"}) {
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(folder / name) + " -f null - 2>&1"), "") << name;
        for (const std::string& picture : Pictures(folder / name)) {
            EXPECT_NE(std::ranges::find(sourcePictures, picture), sourcePictures.end()) << name;
        }
    }
    EXPECT_EQ(Pictures(folder / "tape.mov").front(), sourcePictures.front());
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

int CountOf(const char* stream, const char* entry, const Path& file) {
    const std::vector<std::string> values = FFprobe(
        std::string("-count_frames -count_packets -select_streams ") + stream + " -show_entries stream=" + entry, file);
    return values.empty() ? 0 : std::stoi(values[0]);
}

// A break costs the rest of the broken group, what comes before the next I picture, and the group that begins at
// the break, which cannot begin a file; every picture and sound buffer that no movie shows is told. The split roads
// write all that the demultiplexer reads, so they tell how much that is.
TEST(ConvertHDVToMovie, ABreakTellsEveryPictureAndSoundBufferThatNoMovieShows) {
    const Bytes whole = ReadFile(HDVFixture("break.m2t"));
    const std::vector<ByteSpan> packets = TransportPackets(whole);
    const auto pid = [](ByteSpan packet) {
        return (std::to_integer<UInt32>(packet[1]) & 0x1F) << 8 | std::to_integer<UInt32>(packet[2]);
    };
    const UInt32 audioPID = 0x101;  // ffmpeg's second stream
    TempDir folder;
    Bytes cut;
    int removed = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (pid(packets[i]) == audioPID && i > packets.size() * 4 / 10 && removed < 6) {
            ++removed;
            continue;
        }
        Append(cut, packets[i]);
    }
    WriteFile(folder / "cut.m2t", cut);

    const ProcessResult run = RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / "cut.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.out, (folder / "cut.mov").string() + "\n" + (folder / "cut 2.mov").string() + "\n");
    EXPECT_NE(run.err.find("and the next one goes on"), std::string::npos) << run.err;
    int shownPictures = 0, shownSound = 0;
    for (const char* name : {"cut.mov", "cut 2.mov"}) {
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(folder / name) + " -f null - 2>&1"), "") << name;
        shownPictures += static_cast<int>(Pictures(folder / name).size());
        shownSound += CountOf("a", "nb_read_frames", folder / name);
    }

    int readPictures = 0, readSound = 0;
    for (const auto& [output, count] : {std::pair{"cut.m2v", &readPictures}, {"cut.mp2", &readSound}}) {
        const ProcessResult split = RunCairn("convert " + Quote(folder / "cut.m2t") + " " + Quote(folder / output));
        ASSERT_EQ(split.exitCode, 0) << split.err;
        std::istringstream files(split.out);
        for (std::string file; std::getline(files, file);) *count += CountOf("0", "nb_read_packets", file);
    }
    ASSERT_LT(shownPictures, readPictures);
    EXPECT_EQ(shownPictures + LeftOut(run.err, "pictures"), readPictures) << run.err;
    // A sound frame that straddles a file's edge is shown in part.
    EXPECT_NEAR(shownSound + LeftOut(run.err, "sound buffers"), readSound, 2) << run.err;
}

// The last frame of this recording says that its sound is 32 kHz: the sound cannot begin a file after that break, no
// file follows, and the warnings say so and count both pictures and their sound.
TEST(ConvertToMovie, ABreakThatNoFileFollowsIsToldAsTheEnd) {
    const std::optional<Path> recording = Sample("snowball_missing_audio_pack.dv");
    if (!recording) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    TempDir folder;
    Bytes stream = ReadFile(*recording);
    constexpr std::size_t kFrame = 120000, kSMP32kHz = 2 << 3, kSMPMask = 0x38;
    for (std::size_t block = 2 * kFrame; block < 3 * kFrame; block += 80) {
        if (std::to_integer<int>(stream[block]) >> 5 == 3 && stream[block + 3] == std::byte{0x50}) {
            stream[block + 7] = (stream[block + 7] & ~std::byte{kSMPMask}) | std::byte{kSMP32kHz};
        }
    }
    const Path sample = folder / "snow32.dv";
    WriteFile(sample, stream);
    const ProcessResult run = RunCairn("convert " + Quote(sample) + " " + Quote(folder / "snow.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "snow.mov").string() + "\n");
    EXPECT_EQ(run.err.find("the next one goes on"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing after it could begin another file"), std::string::npos) << run.err;
    EXPECT_EQ(Pictures(folder / "snow.mov").size() + LeftOut(run.err, "pictures"), Pictures(sample).size()) << run.err;
    EXPECT_GT(LeftOut(run.err, "sound buffers"), 0) << run.err;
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

TEST(ConvertToMovie, RealRecordingsKeepTheirPictures) {
    const std::optional<Path> sample = Sample("sony_good_quality.dv");
    if (!sample) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    TempDir folder;
    const ProcessResult run = RunCairn("convert " + Quote(*sample) + " " + Quote(folder / "sony.mov"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Pictures(folder / "sony.mov"), Pictures(*sample));
}

}  // namespace
}  // namespace Cairn::Testing
