/*
 * Runs the cairn program on sound and video inputs and judges it from outside: by its exit code,
 * its printed text, and what ffmpeg and ffprobe find in the files it leaves. The helpers at the
 * top build the command line, produce inputs through ffmpeg, and reduce a file to a stream line
 * and a length, so that input and output can be compared even when codec, rate and channels
 * differ. The first three tests cover conversions that must succeed, checking format and length,
 * exact samples, and the size limit in turn. The last covers requests that must be refused without
 * leaving a file.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Support/AudioFixtures.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// The options are appended straight after the quoted output path, so a non-empty string must begin
// with a space, as " --rate 48000" does.
ProcessResult Convert(const Path& input, const Path& output, const std::string& options = "") {
    return RunCairn("convert " + Quote(input) + " " + Quote(output) + options);
}

// The first sound of a file as ffmpeg decodes it: "codec,rate,channels" and its seconds. An MP3 file's encoder delay
// and padding are left out, as cairn leaves them out.
struct Sound {
    std::string stream;
    double seconds = 0;
};

// The length comes from decoded samples and not from the duration the container states. Everything
// is mixed to one channel of 16-bit samples, so bytes / 2 / rate gives seconds whatever the
// channel count: 176400 bytes at 44100 Hz are 88200 samples, or 2 s.
Sound SoundOf(const Path& file) {
    const std::vector<std::string> stream =
        FFprobe("-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels", file);
    // A file without sound yields an empty stream line and 0 s, which then fails the caller's
    // comparison instead of indexing an empty vector here.
    if (stream.empty()) return {};
    // Drops the codec, so "pcm_s16le,44100,2" becomes "44100,2"; the second find below cuts that
    // at its comma to leave "44100".
    const std::string rate = stream[0].substr(stream[0].find(',') + 1);
    const Bytes samples = FFmpeg("-i " + Quote(file) + " -map 0:a:0 -ac 1 -f s16le");
    return {stream[0], double(samples.size()) / 2 / std::stod(rate.substr(0, rate.find(',')))};
}

Path Mp3() {
    return Fixture("music.mp3", "-f lavfi -i sine=f=300:sample_rate=44100 -t 2 -ac 2 -b:a 128k");
}

Path MonoWave() {
    return Fixture("voice.wav", "-f lavfi -i sine=f=330:sample_rate=44100 -t 2 -ac 1 -c:a pcm_s16le");
}

// MPEG audio, which the program-stream reader that its name points to finds no track in.
Path NamedLikeAProgramStream() {
    return Fixture("tone.mp2", "-f lavfi -i sine=f=440:sample_rate=48000 -t 2 -ac 2 -c:a mp2 -b:a 192k -f mp2");
}

// Holds pictures beside the sound, so a conversion to a sound file has to pick the audio out and
// leave the video.
Path ProgramStreamWithAC3() {
    return Fixture("ac3.vob",
                   "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 -t 2 "
                   "-c:v mpeg2video -g 12 -bf 2 -c:a ac3 -ac 2 -b:a 192k -f vob");
}

// Each file has the rate and the channels asked, and the source's length give or take one packet of either.
TEST(ConvertSound, TheSoundOfEveryInputBecomesTheFileThatItsNameAsksFor) {
    // An AC-3 packet is 1536 samples, which at 48000 Hz last 0.032 s; the tolerance sits just
    // above that.
    constexpr double kOnePacket = 0.033;  // of AC-3, the longest here
    const Path dv = DVFixture(kDVPAL, {.frames = 25});
    const Path hdv = HDVFixture("hdv.m2t");
    // Declared outside the loop because the AMR input made in it has to last through every case.
    const TempDir made;
    const Path amr = AMRFile(made.Get(), 7, 150);
    const struct {
        Path input;
        const char* output;
        const char* options;
        const char* stream;  // as ffprobe tells it
        // Rows that expect no particular message keep the empty string, which find() locates at
        // position 0 in any text, so the check on it passes.
        const char* said = "";
    } cases[] = {
        {Mp3(), "music.wav", "", "pcm_s16le,44100,2"},
        {Mp3(), "music.aiff", " --rate 48000 --channels 1", "pcm_s16be,48000,1"},
        {MonoWave(), "voice.caf", " --audio-codec alac --rate 48000", "alac,48000,1"},
        {MonoWave(), "voice.mp2", "", "mp2,44100,1"},
        {NamedLikeAProgramStream(), "tone.caf", "", "mp2,48000,2"},
        {NamedLikeAProgramStream(), "tone.wav", " --rate 32000", "pcm_s16le,32000,2"},
        {ProgramStreamWithAC3(), "sound.wav", "", "pcm_s16le,48000,2"},
        {ProgramStreamWithAC3(), "sound.caf", "", "ac3,48000,2"},
        {dv, "sound.caf", "", "pcm_s16be,48000,2"},
        {dv, "sound.wav", " --rate 44100 --channels 1", "pcm_s16le,44100,1"},
        {dv, "sound.mp2", "", "mp2,48000,2"},
        {hdv, "sound.wav", "", "pcm_s16le,48000,2"},
        {hdv, "sound.aiff", " --rate 44100 --channels 1", "pcm_s16be,44100,1"},
        {hdv, "sound.caf", "", "mp2,48000,2"},
        {hdv, "sound.mp2", " --rate 32000", "mp2,32000,2"},
        {amr, "speech.caf", "", "amr_nb,8000,1"},
        {amr, "speech.mp2", "", "mp2,16000,1", "the sound was resampled from 8000 Hz to 16000 Hz"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, since several rows write the same name, such as sound.wav,
        // and must not meet an earlier row's file.
        const TempDir folder;
        const Path output = folder / c.output;
        const std::string name = c.input.filename().string() + " to " + c.output + c.options;
        const ProcessResult run = Convert(c.input, output, c.options);
        ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
        EXPECT_EQ(run.out, output.string() + "\n") << name;
        // Hides the folder of the same name outside the loop, which still exists and holds the AMR
        // input.
        const Sound made = SoundOf(output);
        EXPECT_EQ(made.stream, c.stream) << name;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << name << "\n" << run.err;
        // Each side is measured at its own rate, so a resampled file still compares in seconds.
        EXPECT_NEAR(made.seconds, SoundOf(c.input).seconds, kOnePacket) << name;
    }
}

// The encoder's tag in an MP3 file's first frame tells its delay and padding (1105 and 227 frames here): the decode
// leaves them out and matches ffmpeg's sample for sample. A file without the tag is decoded whole.
TEST(ConvertSound, AnMP3DecodesSampleExactWithoutItsEncoderDelayAndPadding) {
    const std::string tone = "-f lavfi -i sine=f=440:sample_rate=44100 -t 3 -ac 2 -c:a libmp3lame -b:a 128k";
    const Path tagged = Fixture("tagged.mp3", tone);
    const Path untagged = Fixture("untagged.mp3", tone + " -write_xing 0");
    const auto decoded = [](const Path& file) { return FFmpeg("-i " + Quote(file) + " -f s16le -ac 2"); };
    // Pins down ffmpeg's own result before cairn is held to it. A stereo 16-bit sample frame is 4
    // bytes. The tagged file gives 3 s * 44100 = 132300 frames; the untagged one also keeps the
    // 1105 of delay and 227 of padding, 133632 in all, which is 116 whole MP3 frames of 1152.
    ASSERT_EQ(decoded(tagged).size(), std::size_t{132300} * 4);
    ASSERT_EQ(decoded(untagged).size(), std::size_t{133632} * 4);
    const struct {
        const char* output;
        const char* command;  // before the input: the output follows it
    } roads[] = {{"music.wav", "convert"},
                 {"music.aiff", "convert"},
                 {"music.caf", "convert --audio-codec pcm"},
                 {"mix.wav", "mix"}};
    for (const Path& input : {tagged, untagged}) {
        for (const auto& road : roads) {
            const TempDir folder;
            const Path made = folder / road.output;
            const std::string name = input.filename().string() + " to " + road.output;
            // Compares the text and not the pointers. The mix command takes its output after
            // --output, while convert takes it as a second plain argument.
            const bool mix = std::string_view(road.command) == "mix";
            const ProcessResult run =
                RunCairn(std::string(road.command) + " " + Quote(input) + (mix ? " --output " : " ") + Quote(made));
            ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
            // Both sides are decoded to little-endian stereo, so the big-endian samples of the
            // .aiff file compare equal too.
            EXPECT_TRUE(SameBytes(decoded(made), decoded(input))) << name;
        }
    }
}

// Finishing a sound file adds little to it: a limit ends the file close under it, and the file plays whole. Sound of
// fixed-size packets takes no table of packets, so only a header and a buffer or two stand between it and the limit.
TEST(ConvertSound, ASizeLimitEndsTheFileCloseUnderIt) {
    constexpr std::uintmax_t kLimit = 1000000;
    // 300 frames at 25 a second are 12 s; at 48000 Hz, two channels and 2 bytes a sample that is
    // 2304000 bytes of PCM, over twice the limit, so the limit is what ends the file.
    const Path dv = DVFixture(kDVPAL, {.frames = 300});
    for (const char* name : {"sound.wav", "sound.aiff", "sound.caf"}) {
        const TempDir folder;
        const Path output = folder / name;
        const ProcessResult run = Convert(dv, output, " --max-size " + std::to_string(kLimit));
        ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
        EXPECT_LE(std::filesystem::file_size(output), kLimit) << name;
        // The lower bound of 900000 bytes catches a file that stops far too early, which the upper
        // bound alone would let through.
        EXPECT_GT(std::filesystem::file_size(output), kLimit * 9 / 10) << name;
        // At this log level ffmpeg prints errors only, and 2>&1 puts them in the captured text, so
        // an empty result means the whole file decoded without complaint.
        EXPECT_EQ(OutputOf("ffmpeg -v error -i " + Quote(output) + " -f null - 2>&1"), "") << name;
    }
}

// What stays impossible is one line that says why, before anything is written.
TEST(ConvertSound, ARoadThatStaysImpossibleIsRefusedInOneLineThatSaysWhy) {
    // Shared by all the cases, many of which name the same output: a file left by one refusal
    // would also fail the later cases that use its name.
    const TempDir folder;
    const Path dv = DVFixture(kDVPAL);
    const Path movie = folder / "clip.mov";
    // Cairn writes this movie itself, so the cases that read it back test the refusal of its own
    // output as well.
    ASSERT_EQ(Convert(dv, movie).exitCode, 0);
    const Path fifty = Fixture("fifty.vob", "-f lavfi -i testsrc=size=320x240:rate=50 -t 1 -c:v mpeg2video -f vob");
    const Path quad = Fixture("quad.wav", "-f lavfi -i sine=f=440:sample_rate=48000 -t 1 -ac 4 -c:a pcm_s16le");
    const Path sixChannels =
        Fixture("six.vob",
                "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
                "-t 1 -c:v mpeg2video -c:a ac3 -ac 6 -f vob");
    const Path fifteen =
        Fixture("fifteen-pictures.vob", "-f lavfi -i testsrc=size=320x240:rate=15 -t 1 -c:v mpeg2video -f vob");
    const Path notes = folder / "notes.txt";
    WriteFile(notes, Bytes(100, std::byte{'x'}));
    const struct {
        std::string command;
        const char* output;  // in the folder, which must stay missing
        // Asking for 3 channels of layer II is wrong usage and gives 2, whereas a source that
        // turns out to have 4 gives 1.
        int exitCode;
        const char* said;
    } cases[] = {
        {"convert " + Quote(MonoWave()), "x.caf --audio-codec aac", 2, "cairn writes no AAC into a .caf file"},
        {"convert " + Quote(MonoWave()), "x.wav --audio-codec mp2", 2, "a .wav file holds PCM sound"},
        {"convert " + Quote(MonoWave()), "x.wav --size 720x576", 2, "holds sound alone"},
        {"convert " + Quote(MonoWave()), "x.mov", 1, "holds sound alone, and a movie needs pictures"},
        {"convert " + Quote(MonoWave()), "x.ac3", 1, "cairn encodes none"},
        {"convert " + Quote(quad), "x.mp2", 1, "its sound has 4 channels, and MPEG-1 layer II holds 1 or 2"},
        {"convert " + Quote(quad), "x.caf --audio-codec mp2", 1, "--channels 2, or a .wav"},
        {"convert " + Quote(MonoWave()), "x.mp2 --channels 3", 2, "layer II sound has 1 or 2 channels, not 3"},
        {"convert " + Quote(MonoWave()), "x.mp2 --rate 8000", 2,
         "layer II sound is at 16000, 22050, 24000, 32000, 44100 or 48000 Hz, not 8000"},
        {"convert " + Quote(dv), "x.mov --audio-codec mp2 --rate 11025", 2, "48000 Hz, not 11025"},
        {"convert " + Quote(dv), "x.uyvy --rate 48000", 2, "a .uyvy file holds decoded frames only: --size alone"},
        {"convert " + Quote(sixChannels), "x.mov --audio-codec mp2", 1, "its sound has 6 channels"},
        {"convert " + Quote(ProgramStreamWithAC3()), "x.dv --video-codec h264", 2, "a .dv file holds DV pictures"},
        {"convert " + Quote(fifty), "x.dv", 1, "come 50 a second, and DV holds 25 or 29.97"},
        {"convert " + Quote(fifteen), "x.dv", 1, "come 15 a second, and DV holds 25 or 29.97: a .mov file keeps them"},
        {"convert " + Quote(dv), "x.mp4", 2, "DV becomes a .mov"},
        {"convert " + Quote(notes), "x.wav", 2, "cairn reads DV (.dv, .dif)"},
        {"convert " + Quote(movie), "x.dv", 1, "cairn reads no movie files, its own included"},
        {"send " + Quote(movie), "x.dv", 1, "cairn reads no movie files, its own included"},
        {"play " + Quote(movie), "", 1, "cairn reads no movie files, its own included"},
        {"mix " + Quote(movie) + " --output", "x.wav", 1, "cairn reads no movie files, its own included"},
        {"capture --stream " + Quote(movie), "x.mov", 1, "cairn reads no movie files, its own included"},
        {"capture --digitizer " + Quote(movie), "x.mov", 1, "cairn reads no movie files, its own included"},
    };
    for (const auto& c : cases) {
        const std::string output = c.output;
        // The output field may carry options after the name. "x.caf --audio-codec aac" splits into
        // the file "x.caf", which is quoted inside the folder, and the rest with its leading
        // space, which is appended as it stands. Without a space find() returns npos and the whole
        // text is the name.
        const std::string file = output.substr(0, output.find(' '));
        const ProcessResult run =
            RunCairn(c.command + (file.empty() ? "" : " " + Quote(folder / file) + output.substr(file.size())));
        EXPECT_EQ(run.exitCode, c.exitCode) << c.command << " " << c.output << "\n" << run.err;
        EXPECT_EQ(run.out, "");
        // Exactly one newline: a usage text or a second message after the reason would fail here.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // The play case has no output, and joining an empty name to the folder would give the
        // folder itself, which exists.
        if (!file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(folder / file)) << c.command << " " << c.output;
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
