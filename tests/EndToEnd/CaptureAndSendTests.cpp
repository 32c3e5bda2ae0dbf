#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// Every packet of every stream, as ffmpeg reads them: pictures, sound and timecode.
std::string Streams(const Path& movie) {
    return OutputOf("ffmpeg -v error -i " + Quote(movie) + " -map 0 -c copy -f framemd5 - | grep -v '^#'");
}

std::string Silent(const Path& movie) {
    return OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1");
}

struct Source {
    const char* name;
    Path (*make)();
};

const Source kSources[] = {
    {"NTSC", [] { return DVFixture(kDVNTSC, {.frames = 20, .timecode = "01:02:03;04"}); }},
    {"PAL", [] { return DVFixture(kDVPAL, {.frames = 20, .timecode = "10:20:30:04"}); }},
    {"HDV", [] { return HDVFixture("capture.m2t"); }},
};

class CaptureFromAPipe : public testing::TestWithParam<Source> {};

TEST_P(CaptureFromAPipe, RecordsWhatConvertRecords) {
    const Path input = GetParam().make();
    TempDir folder;
    ASSERT_EQ(RunCairn("convert " + Quote(input) + " " + Quote(folder / "converted.mov")).exitCode, 0);

    const Path movie = folder / "captured tape.mov";
    const ProcessResult run =
        RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " + Quote(movie) + " --stream -");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, movie.string() + "\n");
    EXPECT_EQ(Streams(movie), Streams(folder / "converted.mov"));
    EXPECT_EQ(Silent(movie), "");
}

INSTANTIATE_TEST_SUITE_P(DVAndHDV, CaptureFromAPipe, testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, RecordsTheStreamAsItIsToItsOwnKindOfFile) {
    TempDir folder;
    for (const auto& [input, output] : {std::pair{DVFixture(kDVPAL, {.frames = 20}), folder / "tape.dv"},
                                        std::pair{HDVFixture("capture.m2t"), folder / "tape.m2t"}}) {
        const ProcessResult run =
            RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " + Quote(output) + " --stream -");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(SameBytes(ReadFile(output), ReadFile(input))) << output;
    }
    const ProcessResult wrong =
        RunCairn("capture " + Quote(folder / "x.m2t") + " --stream " + Quote(DVFixture(kDVPAL, {.frames = 20})));
    EXPECT_EQ(wrong.exitCode, 2);
}

// A pipe that gives a whole tape at once outruns the encoder, which a live recording lets drop pictures: every picture
// is either in the movie or told of.
TEST(Capture, EncodesALiveStreamAndTellsOfThePicturesItDropped) {
    const Path input = DVFixture(kDVNTSC, {.frames = 60});
    TempDir folder;
    const Path movie = folder / "encoded.mov";
    const ProcessResult run = RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " + Quote(movie) +
                                       " --stream - --video-codec h264");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Silent(movie), "");
    const std::vector<std::string> video =
        FFprobe("-select_streams v:0 -show_entries stream=codec_name,nb_frames", movie);
    ASSERT_EQ(video.size(), 1u);
    const int pictures = std::stoi(video[0].substr(video[0].find(',') + 1));
    EXPECT_EQ(video[0].substr(0, 5), "h264,");
    const std::string told = std::to_string(60 - pictures) + " of 60 pictures were dropped";
    EXPECT_TRUE(pictures == 60 || run.err.find(told) != std::string::npos) << pictures << "\n" << run.err;

    const ProcessResult stream = RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " +
                                          Quote(folder / "tape.dv") + " --stream - --video-codec h264");
    EXPECT_EQ(stream.exitCode, 2);
}

// The one check of wall-clock time, with wide bounds: a file of three seconds is not read in a blink.
TEST(Capture, ReplaysAFileAtItsOwnSpeed) {
    const Path input = HDVFixture("capture.m2t");
    TempDir folder;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult run = RunCairn("capture " + Quote(folder / "replayed.mov") + " --stream " + Quote(input));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_GT(seconds, 2.0);
    EXPECT_EQ(Silent(folder / "replayed.mov"), "");
}

TEST(Capture, AnInterruptionFinishesAPlayableMovie) {
    const Path input = DVFixture(kDVPAL, {.frames = 20});
    const Bytes frames = ReadFile(input);
    TempDir folder;
    const Path fifo = folder / "deck";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Path movie = folder / "live.mov";
    Process cairn("exec " + CairnProgram() + " capture " + Quote(movie) + " --stream " + Quote(fifo));
    // The deck keeps its end open, as a live source does. A write returns once all but a pipe's worth is read.
    const int deck = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(deck, 0);
    for (int half = 0; half < 2; ++half) {
        const std::byte* from = frames.data() + half * 10 * kDVPAL.frameSize;
        ASSERT_EQ(::write(deck, from, 10 * kDVPAL.frameSize), ssize_t(10 * kDVPAL.frameSize));
    }
    cairn.Signal(SIGINT);
    const ProcessResult run = cairn.Wait();
    ::close(deck);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, movie.string() + "\n");
    EXPECT_EQ(Silent(movie), "");
    EXPECT_FALSE(FFprobe("-select_streams v -show_entries stream=nb_frames", movie).empty());
}

TEST(Send, WritesTheInputsBytesToAFileOrAPipe) {
    TempDir folder;
    Bytes oneFrame = ReadFile(DVFixture(kDVNTSC, {.frames = 20}));
    oneFrame.resize(kDVNTSC.frameSize);
    WriteFile(folder / "one.dv", oneFrame);
    for (const Path& input : {folder / "one.dv", DVFixture(kDVNTSC, {.frames = 20}), HDVFixture("capture.m2t")}) {
        const Path output = folder / ("sent" + input.extension().string());
        std::filesystem::remove(output);
        const ProcessResult run = RunCairn("send " + Quote(input) + " " + Quote(output));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(SameBytes(ReadFile(output), ReadFile(input))) << input;
    }
    const Path input = DVFixture(kDVNTSC, {.frames = 20});
    const ProcessResult piped =
        RunShell(CairnProgram() + " send " + Quote(input) + " - | cat > " + Quote(folder / "piped.dv"));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "piped.dv"), ReadFile(input)));
}

TEST(Send, FailsWhenItsReaderGoesAway) {
    const ProcessResult run = RunShell("{ " + CairnProgram() + " send " + Quote(DVFixture(kDVNTSC, {.frames = 20})) +
                                       " -; echo status $? >&2; } | head -c 1000 > /dev/null");
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("status 1"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace Cairn::Testing
