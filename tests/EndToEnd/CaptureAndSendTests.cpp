#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"
#include "Support/PulseAudio.h"

namespace Cairn::Testing {
namespace {

// Every packet of every stream, as ffmpeg reads them: pictures, sound and timecode.
std::string Streams(const Path& movie) {
    // With -c copy the packets are hashed as stored, without decoding, each with its stream and
    // times, so equal text means equal data and timing. The header lines that start with # are
    // left out of the comparison.
    return OutputOf("ffmpeg -v error -i " + Quote(movie) + " -map 0 -c copy -f framemd5 - | grep -v '^#'");
}

// Decodes the whole movie and returns what ffmpeg complains of, its error output joined to the
// standard one. An empty string means that it found nothing wrong.
std::string Silent(const Path& movie) {
    return OutputOf("ffmpeg -v error -i " + Quote(movie) + " -f null - 2>&1");
}

// Holds a function and not a path, so that a fixture is made when its test runs and not while the
// parameters are set up at program start.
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
    // The converted movie is the reference, made from the same input, so this test shows that both
    // commands agree and leaves the movie's content to others.
    ASSERT_EQ(RunCairn("convert " + Quote(input) + " " + Quote(folder / "converted.mov")).exitCode, 0);

    const Path movie = folder / "captured tape.mov";
    const ProcessResult run =
        RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " + Quote(movie) + " --stream -");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, movie.string() + "\n");
    EXPECT_EQ(Streams(movie), Streams(folder / "converted.mov"));
    EXPECT_EQ(Silent(movie), "");
}

// The names become part of the test names, where only letters, digits and underscores are allowed.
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
    // Another kind of file is refused, saying which the stream goes to.
    const Path dv = DVFixture(kDVPAL, {.frames = 20});
    const struct {
        Path input;
        const char* output;
        const char* said;
    } wrong[] = {
        {dv, "x.m2t", "a DV stream is recorded to a .mov or a .dv file, not to x.m2t\n"},
        {dv, "x.wav", "not to x.wav: cairn convert of the saved stream gives its sound alone\n"},
        {HDVFixture("capture.m2t"), "x.dv", "a transport stream is recorded to a .mov or an .m2t file, not to x.dv\n"},
    };
    // A refusal has to come before anything is written: status 2, a single line on standard error,
    // and no file left behind.
    for (const auto& c : wrong) {
        const ProcessResult run = RunCairn("capture " + Quote(folder / c.output) + " --stream " + Quote(c.input));
        EXPECT_EQ(run.exitCode, 2) << c.output;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(folder / c.output));
    }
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
    // ffprobe gives the codec and the count in one line, such as "h264,58"; the number behind the
    // comma is what the movie holds. With 58 pictures, the message would have to say "2 of 60".
    const int pictures = std::stoi(video[0].substr(video[0].find(',') + 1));
    EXPECT_EQ(video[0].substr(0, 5), "h264,");
    const std::string told = std::to_string(60 - pictures) + " of 60 pictures were dropped";
    EXPECT_TRUE(pictures == 60 || run.err.find(told) != std::string::npos) << pictures << "\n" << run.err;
    // Pictures that stand for dropped ones keep their time, and the timecode track labels all of it.
    EXPECT_EQ(FFprobe("-show_entries stream=duration", movie),
              (std::vector<std::string>{"2.002000", "2.002000", "2.002000"}));

    // A .dv file takes the stream as it is, so asking for an encoder as well contradicts it and is
    // refused as a usage error.
    const ProcessResult stream = RunShell("cat " + Quote(input) + " | " + CairnProgram() + " capture " +
                                          Quote(folder / "tape.dv") + " --stream - --video-codec h264");
    EXPECT_EQ(stream.exitCode, 2);
}

// The one check of wall-clock time, with wide bounds: a file of three seconds is not read in a blink.
TEST(Capture, ReplaysAFileAtItsOwnSpeed) {
    const Path input = HDVFixture("capture.m2t");
    TempDir folder;
    // The steady clock is not moved by changes to the system's time, which could otherwise spoil
    // the measurement.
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
    // exec puts cairn in the place of the shell, so the signal sent below reaches it and not a
    // shell around it. It has to be started before the FIFO is opened here, as opening for writing
    // blocks until there is a reader.
    Process cairn("exec " + CairnProgram() + " capture " + Quote(movie) + " --stream " + Quote(fifo));
    // The deck keeps its end open, as a live source does. A write returns once all but a pipe's worth is read.
    const int deck = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(deck, 0);
    for (int half = 0; half < 2; ++half) {
        const std::byte* from = frames.data() + half * 10 * kDVPAL.frameSize;
        // Each write is 1440000 bytes. When the second returns, at most a pipe's capacity is
        // unread, by default 65536 bytes on Linux. So at least 2814464 of 2880000 bytes were
        // taken, which is 19 whole frames and part of the twentieth.
        ASSERT_EQ(::write(deck, from, 10 * kDVPAL.frameSize), ssize_t(10 * kDVPAL.frameSize));
    }
    cairn.Signal(SIGINT);
    // The wait comes before the close, so that the signal and not an end of file finishes the
    // recording.
    const ProcessResult run = cairn.Wait();
    ::close(deck);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, movie.string() + "\n");
    EXPECT_EQ(Silent(movie), "");
    // Every whole frame that cairn had read when the signal came is in the movie: all but what the pipe still held.
    const std::vector<std::string> pictures = FFprobe("-select_streams v -show_entries stream=nb_frames", movie);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_GE(std::stoi(pictures[0]), 19);
}

// The digitizer gives each picture but its first, which began before the recording did, and its last, whose length
// only a next one would tell; and then nothing, until the duration has passed.
TEST(Capture, RecordsADigitizersPicturesUntilTheDurationPassesThoughItFallsSilent) {
    const Path input = DVFixture(kDVPAL, {.frames = 20});
    TempDir folder;
    const Path movie = folder / "pictures.mov";
    const auto start = std::chrono::steady_clock::now();
    // Twenty PAL pictures last 0.8 seconds, so for almost half of the 1.5 seconds nothing arrives,
    // and the recording must end by the clock and not wait for a next picture.
    const ProcessResult run = RunCairn("capture " + Quote(movie) + " --digitizer " + Quote(input) + " --duration 1.5");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, movie.string() + "\n");
    EXPECT_GE(seconds, 1.5);
    EXPECT_EQ(Silent(movie), "");

    // Only the sixth column, the hash, is kept: the movie's times differ from the input's, as its
    // first picture is another.
    const auto pictures = [](const std::string& file) {
        return OutputOf("ffmpeg -v error -i " + Quote(file) +
                        " -map 0:v -c copy -f framemd5 - | grep -v '^#' | cut -d, -f6");
    };
    std::istringstream all(pictures(input.string()));
    std::vector<std::string> frames;
    for (std::string line; std::getline(all, line);) frames.push_back(line);
    ASSERT_EQ(frames.size(), 20u);
    std::string expected;
    // Leaves out the first and the last, so 18 of the 20 are expected, in order. Writing i + 1 <
    // size avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) expected += frames[i] + "\n";
    EXPECT_EQ(pictures(movie.string()), expected);
}

// A tone played into the private server's sink is recorded from its monitor through ALSA's pulse device.
TEST(Capture, RecordsSoundFromAnALSADeviceThroughAConverterToInterleavedPCM) {
    // Declared before the tone, the server is destroyed after it, so the player has its sink for
    // as long as it runs.
    const auto server = PrivatePulseAudio::Start();
    if (!server) GTEST_SKIP() << PrivatePulseAudio::WhyNot();
    // The tone lasts 30 seconds, longer than both recordings of 1.5 seconds together.
    const Process tone(
        "sox -n -r 48000 -c 2 -b 16 -e signed -t raw - synth 30 sine 440 gain -6 | "
        "exec pacat --rate=48000 --channels=2 --format=s16le");
    TempDir folder;
    for (const char* name : {"tone.wav", "tone.mov"}) {
        const Path output = folder / name;
        const ProcessResult run = RunCairn("capture " + Quote(output) + " --audio-device pulse --duration 1.5");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, output.string() + "\n");
        EXPECT_EQ(FFprobe("-show_entries stream=codec_name,sample_rate,channels", output),
                  std::vector<std::string>{"pcm_s16le,48000,2"});
        const Path wav = folder / "left.wav";
        // Takes the left channel alone. Were the two channels not interleaved properly, its
        // frequency or length would come out wrong below.
        ASSERT_EQ(RunShell("ffmpeg -v error -y -i " + Quote(output) + " -af pan='mono|c0=c0' " + Quote(wav)).exitCode,
                  0);
        const std::string stats = OutputOf("sox " + Quote(wav) + " -n stat 2>&1");
        EXPECT_THAT(stats, testing::ContainsRegex("Length \\(seconds\\): +1\\.[45]"));
        EXPECT_THAT(stats, testing::ContainsRegex("Rough +frequency: +4[34][0-9]\n"));
        // 6 dB below full scale is an amplitude of about 0.50, and a sine's RMS is that divided by
        // the square root of 2, about 0.35.
        EXPECT_THAT(stats, testing::ContainsRegex("RMS +amplitude: +0\\.3[0-9]"));
    }
}

TEST(Send, WritesTheInputsBytesToAFileOrAPipe) {
    TempDir folder;
    // A stream of a single frame is tried as well, as there is no second frame to learn anything
    // from.
    Bytes oneFrame = ReadFile(DVFixture(kDVNTSC, {.frames = 20}));
    oneFrame.resize(kDVNTSC.frameSize);
    WriteFile(folder / "one.dv", oneFrame);
    for (const Path& input : {folder / "one.dv", DVFixture(kDVNTSC, {.frames = 20}), HDVFixture("capture.m2t")}) {
        const Path output = folder / ("sent" + input.extension().string());
        // Two of the inputs end in .dv and so share an output name; without this, the second could
        // be compared with what the first left there.
        std::filesystem::remove(output);
        const ProcessResult run = RunCairn("send " + Quote(input) + " " + Quote(output));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(SameBytes(ReadFile(output), ReadFile(input))) << input;
    }
    const Path input = DVFixture(kDVNTSC, {.frames = 20});
    // The status is that of cat, the last command, so it is the comparison of bytes that shows
    // whether everything was sent.
    const ProcessResult piped =
        RunShell(CairnProgram() + " send " + Quote(input) + " - | cat > " + Quote(folder / "piped.dv"));
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "piped.dv"), ReadFile(input)));
}

TEST(Send, FailsWhenItsReaderGoesAway) {
    // head leaves after 1000 bytes, far less than the 20 frames, so a later write meets a closed
    // pipe. The pipeline's own status would be that of head, so cairn's is echoed to standard
    // error. Status 1 shows that it reported the failure itself; death by SIGPIPE would give 141.
    const ProcessResult run = RunShell("{ " + CairnProgram() + " send " + Quote(DVFixture(kDVNTSC, {.frames = 20})) +
                                       " -; echo status $? >&2; } | head -c 1000 > /dev/null");
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("status 1"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace Cairn::Testing
