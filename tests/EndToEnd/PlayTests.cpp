#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "Support/Process.h"
#include "Support/PulseAudio.h"

namespace Cairn::Testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kClipSeconds = 3;

// A sanitizer's build runs several times slower than a release build, too slow to keep up in real time on a loaded
// machine: its presentation falls behind, starts again and loses sound, as it should. There only the release build
// measures what was heard, and a run need only end, not end on time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepsUpInRealTime = false;
#else
constexpr bool kKeepsUpInRealTime = true;
#endif
constexpr double kEndMargin = kKeepsUpInRealTime ? 4 : 12;  // seconds past the clip
// Sound is presented a quarter of a second ahead of the device. A stall of the machine that long empties it, and the
// presentation starts again without about a second of it: a loaded machine may cost that once, but not more.
constexpr double kLostToOneRestart = 1;
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

// Pictures whose left half is red and right half blue, and sound that rises from 400 Hz by 200 Hz a second.
const std::string kPictures = "color=c=red:s={half}:r={rate}:d=3[l];color=c=blue:s={half}:r={rate}:d=3[r];[l][r]hstack";
const std::string kChirp = "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*(400*t+100*t*t)):s=48000:c=stereo' ";

std::string Pictures(const std::string& half, const std::string& rate, const std::string& format = "") {
    std::string graph = kPictures;
    for (const auto& [key, value] : {std::pair{"{half}", half}, std::pair{"{rate}", rate}}) {
        for (std::size_t at; (at = graph.find(key)) != std::string::npos;) graph.replace(at, strlen(key), value);
    }
    return "-filter_complex '" + graph + format + "[v]' -map '[v]' ";
}

struct Clip {
    const char* name;
    Path (*make)();
    double aspect;  // of the picture as shown; 0 for sound alone
};

const Clip kClips[] = {
    {"ProgramStream",
     [] {
         return Fixture("play.vob", kChirp + Pictures("160x240", "25") +
                                        "-map 0:a -t 3 -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob");
     },
     4.0 / 3},
    {"DV",
     [] {
         return Fixture("play.dv", kChirp + Pictures("360x480", "30000/1001", ",format=yuv411p") +
                                       "-map 0:a -t 3 -aspect 4:3 -c:v dvvideo -c:a pcm_s16le -f dv");
     },
     4.0 / 3},
    // HDV is sent at a constant rate, as a camera sends it.
    {"HDV",
     [] {
         return Fixture("play.m2t", kChirp + Pictures("720x1080", "30000/1001") +
                                        "-map 0:a -t 3 -c:v mpeg2video -b:v 2M -g 15 -bf 2 -flags +ilme+ildct -top 1 "
                                        "-aspect 16:9 -c:a mp2 -b:a 384k -muxrate 4M -f mpegts");
     },
     16.0 / 9},
    {"AudioFile", [] { return Fixture("play.wav", kChirp + "-t 3 -c:a pcm_s16le"); }, 0},
};

// A private X server for the window, on a display of its own.
class PrivateDisplay {
public:
    // The server chooses a free display itself and writes its number once it takes connections, so that tests that
    // run side by side never share one.
    PrivateDisplay() {
        const Path number = mFolder / "display";
        mServer = std::make_unique<Process>("exec Xvfb -displayfd 3 -screen 0 " + std::to_string(kScreenWidth) + "x" +
                                            std::to_string(kScreenHeight) + "x24 -nolisten tcp 3>" + Quote(number));
        for (int check = 0; check < 200 && !Ready(); ++check) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string written = ReadText(number);
            if (!written.empty() && written.back() == '\n') mName = ":" + written.substr(0, written.size() - 1);
        }
    }

    bool Ready() const { return !mName.empty(); }
    const std::string& GetName() const { return mName; }

    // The screen, 8-bit RGB, row by row.
    Bytes Screenshot() const {
        return FFmpeg("-f x11grab -video_size " + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) +
                      " -i " + mName + " -frames:v 1 -f rawvideo -pix_fmt rgb24");
    }

private:
    static std::string ReadText(const Path& file) {
        const Bytes bytes = std::filesystem::exists(file) ? ReadFile(file) : Bytes{};
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    TempDir mFolder;
    std::string mName;
    std::unique_ptr<Process> mServer;
};

// What a cairn that opens a window runs with. The window system's libraries that SDL loads, and the sound server's
// that ALSA loads, keep a little memory until the process ends and unwind through modules that are gone by then, so a
// sanitizer build checks no leaks in these runs.
std::string WindowEnvironment(const PrivateDisplay& display) {
    return "ASAN_OPTIONS=detect_leaks=0 DISPLAY=" + display.GetName();
}

// Where the picture is on a screenshot: the box of pixels that are not black, and the colour of each half.
struct SeenPicture {
    int left = kScreenWidth, top = kScreenHeight, right = -1, bottom = -1;
    double leftRed = 0, leftBlue = 0, rightRed = 0, rightBlue = 0;

    bool Found() const { return right - left > 50 && bottom - top > 50; }
    double Aspect() const { return double(right - left + 1) / (bottom - top + 1); }
};

SeenPicture Look(const Bytes& screen) {
    SeenPicture seen;
    if (screen.size() < std::size_t{kScreenWidth} * kScreenHeight * 3) return seen;
    const auto at = [&](int x, int y, int c) { return std::to_integer<int>(screen[(y * kScreenWidth + x) * 3 + c]); };
    for (int y = 0; y < kScreenHeight; ++y) {
        for (int x = 0; x < kScreenWidth; ++x) {
            if (at(x, y, 0) + at(x, y, 1) + at(x, y, 2) < 60) continue;
            seen.left = std::min(seen.left, x), seen.right = std::max(seen.right, x);
            seen.top = std::min(seen.top, y), seen.bottom = std::max(seen.bottom, y);
        }
    }
    if (!seen.Found()) return seen;
    const int middle = (seen.top + seen.bottom) / 2;
    const int quarter = (seen.right - seen.left) / 4;
    seen.leftRed = at(seen.left + quarter, middle, 0), seen.leftBlue = at(seen.left + quarter, middle, 2);
    seen.rightRed = at(seen.right - quarter, middle, 0), seen.rightBlue = at(seen.right - quarter, middle, 2);
    return seen;
}

// The rising zero crossings of each tenth of a second of a recording that holds sound.
struct HeardTone {
    double seconds = 0;  // with sound
    double firstHz = 0;
    double lastHz = 0;
};

HeardTone Listen(const Bytes& recording) {
    constexpr int kRate = 48000, kBlock = kRate / 10;
    std::vector<double> hz;
    const std::size_t samples = recording.size() / 2;
    const auto sample = [&](std::size_t i) {
        return static_cast<SInt16>(std::to_integer<int>(recording[2 * i]) | std::to_integer<int>(recording[2 * i + 1])
                                                                                << 8);
    };
    std::vector<std::pair<double, double>> blocks;  // level and frequency
    for (std::size_t start = 0; start + kBlock <= samples; start += kBlock) {
        double energy = 0;
        int crossings = 0;
        for (std::size_t i = start + 1; i < start + kBlock; ++i) {
            energy += double(sample(i)) * sample(i);
            crossings += sample(i - 1) < 0 && sample(i) >= 0;
        }
        blocks.emplace_back(std::sqrt(energy / kBlock), crossings * 10.0);
    }
    // Blocks of the tone, less the first and the last, which may hold a part of one.
    double loudest = 0;
    for (const auto& [level, frequency] : blocks) loudest = std::max(loudest, level);
    for (const auto& [level, frequency] : blocks) {
        if (loudest > 1000 && level > 0.9 * loudest) hz.push_back(frequency);
    }
    if (hz.size() < 3) return {};
    return {hz.size() / 10.0, hz[1], hz[hz.size() - 2]};
}

// A private display and sound server for each test.
template <typename Parameter>
class WithDisplayAndSound : public testing::TestWithParam<Parameter> {
protected:
    void SetUp() override {
        mSound = PrivatePulseAudio::Start();
        if (!mSound) GTEST_SKIP() << PrivatePulseAudio::WhyNot();
        ASSERT_TRUE(mDisplay.Ready()) << "no Xvfb here (the xvfb package)";
    }

    PrivateDisplay mDisplay;
    std::unique_ptr<PrivatePulseAudio> mSound;
    TempDir mFolder;
};

class Play : public WithDisplayAndSound<Clip> {
protected:
    std::string Command(const Path& input) const {
        return WindowEnvironment(mDisplay) + " exec " + CairnProgram() + " play " + Quote(input) +
               " --audio-device pulse";
    }
};

TEST_P(Play, ShowsThePicturesAndPlaysTheSoundForTheClipsLengthAndEnds) {
    const Clip& clip = GetParam();
    const Path input = clip.make();
    const Path recording = mFolder / "heard.raw";
    Process listener("exec parec --device=cairn.monitor --format=s16le --rate=48000 --channels=1 " + Quote(recording));

    const Clock::time_point start = Clock::now();
    Process play(Command(input));
    // Screenshots until the picture is up, or the clip would be over.
    SeenPicture seen;
    while (clip.aspect > 0 && !seen.Found() && Clock::now() - start < std::chrono::seconds(8)) {
        seen = Look(mDisplay.Screenshot());
    }
    const ProcessResult result = play.Wait();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    listener.Signal(SIGTERM);
    listener.Wait();

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // Start-up takes the sound server's start and half a second of priming; the end waits for the last sound.
    EXPECT_GE(took, kClipSeconds);
    EXPECT_LT(took, kClipSeconds + kEndMargin);

    if (clip.aspect > 0) {
        ASSERT_TRUE(seen.Found()) << "the window never showed a picture";
        EXPECT_NEAR(seen.Aspect(), clip.aspect, 0.03);
        EXPECT_GT(seen.leftRed, 200);
        EXPECT_LT(seen.leftBlue, 60);
        EXPECT_GT(seen.rightBlue, 200);
        EXPECT_LT(seen.rightRed, 60);
    }
    if (!kKeepsUpInRealTime) return;
    // The clip's own sound, in order: a start-up of under half a second is heard muted, and the recorder loses its
    // last tenth.
    const HeardTone tone = Listen(ReadFile(recording));
    SCOPED_TRACE(testing::Message() << "heard " << tone.seconds << " s from " << tone.firstHz << " Hz to "
                                    << tone.lastHz << " Hz, in a run of " << took << " s");
    EXPECT_GT(tone.seconds, kClipSeconds - 0.8 - kLostToOneRestart);
    EXPECT_LE(tone.seconds, kClipSeconds + 0.1);
    EXPECT_LT(tone.firstHz, 400 + 200 * 0.7);
    EXPECT_GT(tone.lastHz, 400 + 200 * 2.5);
}

INSTANTIATE_TEST_SUITE_P(EachKindOfInput, Play, testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

class PlayFailures : public Play {};

TEST_F(PlayFailures, WithoutADisplayOrASoundDeviceItSaysWhichOptionLeavesItOut) {
    const Path input = kClips[0].make();
    const ProcessResult noDisplay = RunShell("env -u DISPLAY ASAN_OPTIONS=detect_leaks=0 " + CairnProgram() + " play " +
                                             Quote(input) + " --audio-device pulse");
    EXPECT_EQ(noDisplay.exitCode, 1);
    EXPECT_NE(noDisplay.err.find("--no-video"), std::string::npos) << noDisplay.err;

    const ProcessResult noSound = RunShell(WindowEnvironment(mDisplay) + " " + CairnProgram() + " play " +
                                           Quote(input) + " --audio-device no-such-device");
    EXPECT_EQ(noSound.exitCode, 1);
    EXPECT_NE(noSound.err.find("--no-audio"), std::string::npos) << noSound.err;

    // Each leaves that medium out.
    EXPECT_EQ(RunShell("env -u DISPLAY ASAN_OPTIONS=detect_leaks=0 " + CairnProgram() + " play " + Quote(input) +
                       " --audio-device pulse --no-video")
                  .exitCode,
              0);
    EXPECT_EQ(RunShell(WindowEnvironment(mDisplay) + " " + CairnProgram() + " play " + Quote(input) +
                       " --audio-device no-such-device --no-audio")
                  .exitCode,
              0);
    EXPECT_EQ(RunCairn("play " + Quote(input) + " --no-video --no-audio").exitCode, 2);
}

TEST_F(PlayFailures, CtrlCEndsPlayingCleanly) {
    Process play(Command(kClips[1].make()));
    SeenPicture seen;
    for (int look = 0; look < 100 && !seen.Found(); ++look) seen = Look(mDisplay.Screenshot());
    ASSERT_TRUE(seen.Found());
    const Clock::time_point interrupted = Clock::now();
    play.Signal(SIGINT);
    const ProcessResult result = play.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(2));
}

// Every packet of every track, as ffmpeg reads them: pictures, sound and timecode.
std::string Packets(const Path& recording) {
    return OutputOf("ffmpeg -v error -i " + Quote(recording) + " -map 0 -c copy -f framemd5 - | grep -v '^#'");
}

struct PreviewedCapture {
    const char* name;
    std::size_t clip;  // of kClips
    const char* extension;
    // Through a pipe, the stream comes far faster than real time, and the preview falls behind at once.
    bool piped;
};

const PreviewedCapture kPreviewedCaptures[] = {
    {"DVToMovie", 1, ".mov", false},
    {"HDVToMovie", 2, ".mov", false},
    {"HDVToStreamFile", 2, ".m2t", false},
    {"DVToMovieFasterThanTheScreen", 1, ".mov", true},
};

class CaptureWithPreview : public WithDisplayAndSound<PreviewedCapture> {
protected:
    std::string Capture(const Path& input, const Path& output, bool piped, const std::string& options) const {
        const std::string capture = WindowEnvironment(mDisplay) + " exec " + CairnProgram() + " capture " +
                                    Quote(output) + " --stream " + (piped ? "-" : Quote(input)) + options;
        return piped ? "cat " + Quote(input) + " | (" + capture + ")" : capture;
    }
};

TEST_P(CaptureWithPreview, ShowsAndPlaysWhatItRecordsAndRecordsWhatItWouldWithout) {
    const PreviewedCapture& capture = GetParam();
    const Path input = kClips[capture.clip].make();
    const Path alone = mFolder / (std::string("alone") + capture.extension);
    const Path previewed = mFolder / (std::string("previewed tape") + capture.extension);
    const ProcessResult without = RunShell(Capture(input, alone, capture.piped, ""));
    ASSERT_EQ(without.exitCode, 0) << without.err;

    const Path heard = mFolder / "heard.raw";
    Process listener("exec parec --device=cairn.monitor --format=s16le --rate=48000 --channels=1 " + Quote(heard));
    Process run(Capture(input, previewed, capture.piped, " --preview"));
    SeenPicture seen;
    const Clock::time_point start = Clock::now();
    while (!capture.piped && !seen.Found() && Clock::now() - start < std::chrono::seconds(8)) {
        seen = Look(mDisplay.Screenshot());
    }
    const ProcessResult result = run.Wait();
    listener.Signal(SIGTERM);
    listener.Wait();

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, previewed.string() + "\n");
    if (std::string(capture.extension) == ".mov") {
        EXPECT_EQ(Packets(previewed), Packets(alone));
    } else {
        EXPECT_EQ(ReadFile(previewed), ReadFile(alone));
    }
    if (capture.piped) return;  // the preview of a stream that comes all at once shows what it can
    ASSERT_TRUE(seen.Found()) << "the preview never showed a picture";
    EXPECT_GT(seen.leftRed, 200);
    EXPECT_GT(seen.rightBlue, 200);
    if (!kKeepsUpInRealTime) return;
    const HeardTone tone = Listen(ReadFile(heard));
    EXPECT_GT(tone.seconds, kClipSeconds - 1 - kLostToOneRestart) << "the preview's sound was not heard";
}

class PreviewWindow : public CaptureWithPreview {};

// A key in the window closes it; the recording goes on to the end of the tape, whole.
TEST_F(PreviewWindow, ClosingItLeavesTheRecordingWhole) {
    const Path input = kClips[1].make();
    const Path alone = mFolder / "alone.mov";
    ASSERT_EQ(RunShell(Capture(input, alone, false, "")).exitCode, 0);

    const Path previewed = mFolder / "previewed.mov";
    Process run(Capture(input, previewed, false, " --preview"));
    SeenPicture seen;
    for (int look = 0; look < 100 && !seen.Found(); ++look) seen = Look(mDisplay.Screenshot());
    ASSERT_TRUE(seen.Found()) << "the preview never showed a picture";
    const int x = (seen.left + seen.right) / 2, y = (seen.top + seen.bottom) / 2;
    const ProcessResult key = RunShell("DISPLAY=" + mDisplay.GetName() + " xdotool mousemove " + std::to_string(x) +
                                       " " + std::to_string(y) + " key q");
    ASSERT_EQ(key.exitCode, 0) << "xdotool (the xdotool package): " << key.err;
    bool closed = false;
    for (int look = 0; look < 40 && !closed; ++look) closed = !Look(mDisplay.Screenshot()).Found();
    const ProcessResult result = run.Wait();

    EXPECT_TRUE(closed) << "the window stayed open";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Packets(previewed), Packets(alone));
}

INSTANTIATE_TEST_SUITE_P(DVAndHDV, CaptureWithPreview, testing::ValuesIn(kPreviewedCaptures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Cairn::Testing
