/*
 * Runs cairn's mix command on files made by sox and ffmpeg, and judges the results with tools
 * other than cairn. Synth writes the inputs, Samples decodes a file through sox into 16-bit
 * values, and the tests compare those with sox's own mix or by level and length. Each test has its
 * own temporary folder, so no files pass from one to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// Interleaved 16-bit samples of a file, as sox reads them.
std::vector<SInt16> Samples(const Path& file) {
    const std::string raw = OutputOf("sox " + Quote(file) + " -t s16 -");
    std::vector<SInt16> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

// Level against full scale, as ten times the logarithm of the mean square. A constant 16384 gives
// a mean of 0.25, or -6.02 dB. The list must not be empty, since the mean divides by its size.
double RMSDecibels(const std::vector<SInt16>& samples) {
    double sum = 0;
    for (const SInt16 sample : samples) sum += double(sample) * sample;
    return 10 * std::log10(sum / double(samples.size()) / (32768.0 * 32768.0));
}

// A fatal assertion returns from this function alone, so the calling test goes on after a failed
// sox run. The words in `what` go in unquoted, as separate sox arguments.
void Synth(const Path& file, const std::string& what) {
    ASSERT_EQ(RunShell("sox -n -r 48000 -c 2 -b 16 " + Quote(file) + " " + what).exitCode, 0);
}

TEST(MixCommand, TwoStereoFilesMixAsLongAsTheLongestAndAsSoxMixesThem) {
    const TempDir folder;
    Synth(folder / "short.wav", "synth 3 sine 440 vol 0.4");
    Synth(folder / "long file.wav", "synth 12 sine 660 vol 0.4");
    const Path mix = folder / "mix.wav";
    const ProcessResult run = RunCairn("mix " + Quote(folder / "short.wav") + " " + Quote(folder / "long file.wav") +
                                       " --output " + Quote(mix));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mix.string() + "\n");
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    const Path reference = folder / "reference.wav";
    // -D turns off dither, and the explicit -v 1 keeps sox from scaling each input down by the
    // number of files. At 0.4 each, the peaks add up to 0.8 at most and do not clip.
    ASSERT_EQ(RunShell("sox -D -m -v 1 " + Quote(folder / "short.wav") + " -v 1 " + Quote(folder / "long file.wav") +
                       " " + Quote(reference))
                  .exitCode,
              0);
    const std::vector<SInt16> mixed = Samples(mix);
    const std::vector<SInt16> expected = Samples(reference);
    // Fatal, because the loop below indexes both lists by the size of the first.
    ASSERT_EQ(mixed.size(), expected.size()) << "12 s of stereo";
    int worst = 0;
    for (std::size_t i = 0; i < mixed.size(); ++i) worst = std::max(worst, std::abs(mixed[i] - expected[i]));
    EXPECT_LE(worst, 1) << "LSB";

    const Path half = folder / "half.wav";
    ASSERT_EQ(RunCairn("mix " + Quote(folder / "short.wav") + " " + Quote(folder / "long file.wav") + " --volume 0.5 " +
                       "--output " + Quote(half))
                  .exitCode,
              0);
    // Half the amplitude is 20 * log10(0.5) = -6.02 dB.
    EXPECT_NEAR(RMSDecibels(Samples(half)) - RMSDecibels(mixed), -6.02, 0.01);
}

TEST(MixCommand, AWaveFileAndAnMP3AtAnotherRateMixWithoutABreak) {
    const TempDir folder;
    Synth(folder / "tone.wav", "synth 30 sine 500 vol 0.3");
    ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i sine=frequency=300:sample_rate=44100:duration=30 -ac 2 -b:a 128k " +
                       Quote(folder / "other.mp3"))
                  .exitCode,
              0);
    const Path mix = folder / "mix.aiff";
    const ProcessResult run =
        RunCairn("mix " + Quote(folder / "tone.wav") + " " + Quote(folder / "other.mp3") + " --output " + Quote(mix));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    EXPECT_EQ(FFprobe("-show_entries stream=sample_rate,channels", mix), (std::vector<std::string>{"48000,2"}));
    // The samples are interleaved: 2,880,000 of them make 1,440,000 stereo frames, or 30 s at
    // 48000 Hz.
    const double seconds = double(Samples(mix).size()) / 2 / 48000;
    EXPECT_NEAR(seconds, 30.0, 0.1);
}

TEST(MixCommand, RefusesAnOutputThatIsAnInputAndAFileItCannotRead) {
    const TempDir folder;
    Synth(folder / "a.wav", "synth 1 sine 440");
    EXPECT_EQ(RunCairn("mix " + Quote(folder / "a.wav") + " --output " + Quote(folder / "a.wav")).exitCode, 1);
    WriteFile(folder / "noise.wav", MakeBytes({1, 2, 3, 4}));
    const ProcessResult run = RunCairn("mix " + Quote(folder / "a.wav") + " " + Quote(folder / "noise.wav") +
                                       " --output " + Quote(folder / "out.wav"));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("noise.wav"), std::string::npos) << run.err;
    // The input is one that sox made, so the output's extension alone accounts for the different
    // status.
    EXPECT_EQ(RunCairn("mix " + Quote(folder / "a.wav") + " --output " + Quote(folder / "out.mov")).exitCode, 2);
}

}  // namespace
}  // namespace Cairn::Testing
