/*
 * Runs the cairn program on small media files that ffmpeg generates and holds the results against
 * what ffmpeg and ffprobe read from the same input. A test usually makes its input, takes a
 * temporary folder, runs the conversion and checks the exit code before it opens an output, since
 * the later checks need that file. Copied tracks are compared byte for byte, while encoded ones
 * are compared by codec, picture count and seconds of decoded sound. Two tests cut or blank bytes
 * of a stream first, and others check that a refused input names its reason. The last one runs an
 * example program that stands beside cairn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "Support/AudioFixtures.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

Path ProgramStream(const std::string& audio) {
    return Fixture(audio + ".vob",
                   "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 "
                   "-t 3 -c:v mpeg2video -g 12 -bf 2 -c:a " +
                       audio + " -b:a 192k -f vob");
}

TEST(ConvertThroughReaders, EachTrackOfAProgramStreamEqualsFFmpegsStreamCopy) {
    const struct {
        const char* audio;
        const char* output;
        // These options make ffmpeg take out the same track without decoding it, which is why the
        // bytes can be expected to be equal.
        const char* copy;
    } cases[] = {{"mp2", "pictures.m2v", "-map 0:v -c copy -f mpeg2video"},
                 {"mp2", "sound.mp2", "-map 0:a -c copy -f mp2"},
                 {"ac3", "sound.ac3", "-map 0:a -c copy -f ac3"}};
    for (const auto& c : cases) {
        const TempDir folder;
        const Path input = ProgramStream(c.audio);
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / c.output));
        // A failed ASSERT leaves the whole test, so neither the checks below nor the remaining
        // cases run on a missing file.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The output must be this one path and nothing else: a second file would add a line and
        // fail here.
        EXPECT_EQ(run.out, (folder / c.output).string() + "\n");
        EXPECT_TRUE(SameBytes(ReadFile(folder / c.output), FFmpeg("-i " + Quote(input) + " " + c.copy))) << c.output;
    }
}

// Seconds of the first sound of a file, as ffmpeg decodes it.
double SoundSeconds(const Path& file) {
    const std::vector<std::string> rate = FFprobe("-select_streams a:0 -show_entries stream=sample_rate", file);
    // A file without sound lasts 0 seconds; the return also keeps rate[0] from being read when
    // there is none.
    if (rate.empty()) return 0;
    // Measures the sound that really decodes, not a duration that the container states. Mixing to
    // one channel of 16 bits makes a sample two bytes whatever the source's channels: 288000 bytes
    // / 2 / 48000 is 3 seconds.
    return double(FFmpeg("-i " + Quote(file) + " -map 0:a:0 -ac 1 -f s16le").size()) / 2 / std::stod(rate[0]);
}

TEST(ConvertThroughReaders, AProgramStreamBecomesAMovieOrDVThatPlaysWhole) {
    // An AC-3 frame is 1536 samples, 0.032 s at 48 kHz, so the bound lies just above one frame; a
    // layer II frame of 1152 samples is 0.024 s.
    constexpr double kOnePacket = 0.033;  // of AC-3, the longest here
    const struct {
        const char* audio;
        const char* output;
        // Appended straight after the quoted output path, so a value that is not empty has to
        // begin with a space.
        const char* options;
        const char* pictures;  // and their count, as ffprobe decodes them
        const char* sound;
    } cases[] = {
        {"mp2", "film.mov", "", "mpeg2video,75", "mp2"},
        {"ac3", "film.mov", "", "mpeg2video,75", "ac3"},
        {"mp2", "small.mov", " --video-codec h264 --audio-codec aac", "h264,75", "aac"},
        {"ac3", "film.mov", " --rate 44100 --channels 1", "mpeg2video,75", "pcm_s16be"},  // cairn encodes no AC-3
        {"ac3", "film.dv", "", "dvvideo,75", "pcm_s16le"},
    };
    for (const auto& c : cases) {
        // Several cases write the same file name, so none may find the output of the one before.
        const TempDir folder;
        const Path input = ProgramStream(c.audio);
        const Path output = folder / c.output;
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(output) + c.options);
        ASSERT_EQ(run.exitCode, 0) << c.output << c.options << "\n" << run.err;
        EXPECT_EQ(run.out, output.string() + "\n");
        const std::vector<std::string> pictures =
            FFprobe("-count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames", output);
        // One line is one video stream, and pictures[0] below relies on it.
        ASSERT_EQ(pictures.size(), 1u) << c.output << c.options;
        // ffprobe may put side data after the count. The comma added to both sides lets that
        // follow, yet keeps "mpeg2video,75" from matching a count of 750.
        EXPECT_TRUE((pictures[0] + ",").starts_with(std::string(c.pictures) + ",")) << pictures[0];
        // Comparing the whole list also fails on a missing or a second sound track.
        EXPECT_EQ(FFprobe("-select_streams a -show_entries stream=codec_name", output),
                  std::vector<std::string>{c.sound})
            << c.output << c.options;
        // Seconds, not samples, are compared, because one case changes the sample rate to 44100.
        EXPECT_NEAR(SoundSeconds(output), SoundSeconds(input), kOnePacket) << c.output << c.options;
        // Only the first two cases come in here. The others have options or write DV, whose
        // pictures are encoded anew and cannot equal the source's bytes.
        if (*c.options == '\0' && output.extension() == ".mov") {
            EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(output) + " -map 0:v -c copy -f mpeg2video"),
                                  FFmpeg("-i " + Quote(input) + " -map 0:v -c copy -f mpeg2video")))
                << "the pictures are copied as they are";
        }
    }
}

// The sum of each packet of a file's first stream of a kind ('v' or 'a'), as ffmpeg reads it.
std::vector<std::string> PacketSums(const Path& file, char kind) {
    std::vector<std::string> sums;
    // With -c copy the sums are of the coded packets as stored, so a packet that was decoded and
    // encoded again would not match.
    std::istringstream lines(
        OutputOf("ffmpeg -v error -i " + Quote(file) + " -map 0:" + kind + ":0 -c copy -f framemd5 -"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash, and the side data that some packets have
        std::istringstream fields(line);
        std::string field;
        // Each pass overwrites the field, so the sixth, the hash, is what remains; std::ws drops
        // the padding after the commas. Times are left out on purpose: a packet still matches when
        // the movie gives it another time stamp.
        for (int i = 0; i < 6; ++i) std::getline(fields >> std::ws, field, ',');
        sums.push_back(field);
    }
    return sums;
}

// The pictures of a file's first video stream, as ffmpeg decodes them.
std::string PictureCount(const Path& file) {
    const std::vector<std::string> count =
        FFprobe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames", file);
    // Keeps what stands before the first comma. Without a comma, find gives npos and substr
    // returns the whole text. No video stream gives an empty string.
    return count.empty() ? "" : count[0].substr(0, count[0].find(','));
}

// A pack blanked and a pack cut short, as a damaged disc gives them: each packet of the clean stream that ffmpeg still
// finds in the damaged one is in the movie, and each loss is one warning that says where it was.
TEST(ConvertThroughReaders, ADamagedProgramStreamKeepsEveryPacketThatTheDamageLeftAndTellsEachLoss) {
    constexpr std::size_t kPack = 2048;
    const Path clean = ProgramStream("mp2");
    Bytes bytes = ReadFile(clean);
    // Makes sure that packs 12 and 25, damaged below, lie well inside the stream.
    ASSERT_GT(bytes.size(), 40 * kPack);
    // Blanks pack 12 without moving anything: it begins at 12 * 2048 = 24576, the place that the
    // first warning must name.
    std::fill_n(bytes.begin() + 12 * kPack, kPack, std::byte{0});
    // Keeps the first 700 bytes of pack 25 and removes the other 2048 - 700 = 1348, the number in
    // the second warning. What follows moves forward, but pack 12 lies before the cut and keeps
    // its place.
    bytes.erase(bytes.begin() + 25 * kPack + 700, bytes.begin() + 26 * kPack);
    const TempDir folder;
    const Path damaged = folder / "damaged.vob";
    WriteFile(damaged, bytes);

    for (const char* name : {"film.mov", "film.dv"}) {
        const Path output = folder / name;
        // --quiet leaves out the closing summary, so the lines of standard error can be counted as
        // warnings.
        const ProcessResult run = RunCairn("convert " + Quote(damaged) + " " + Quote(output) + " --quiet");
        ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
        EXPECT_EQ(run.out, output.string() + "\n");
        std::vector<std::string> warnings;
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 2u) << run.err;
        EXPECT_NE(warnings[0].find("at byte 24576 of the program stream, 2048 bytes were damaged or missing"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(warnings[1].find("1348 bytes were damaged or missing"), std::string::npos) << run.err;
    }
    const Path movie = folder / "film.mov";
    for (const char kind : {'v', 'a'}) {
        const std::vector<std::string> kept = PacketSums(movie, kind);
        const std::vector<std::string> left = PacketSums(damaged, kind);
        std::size_t lost = 0;
        // Starting from the clean stream's sums passes over packets that the damage changed:
        // ffmpeg may still list one in the damaged file, but its sum is not among these. What
        // counts as lost is a packet that is intact in the damaged file and absent from the movie.
        for (const std::string& packet : PacketSums(clean, kind)) {
            const bool leftByDamage = std::ranges::find(left, packet) != left.end();
            if (leftByDamage && std::ranges::find(kept, packet) == kept.end()) ++lost;
        }
        EXPECT_EQ(lost, 0u) << kind;
    }
    // DV pictures are encoded anew, so their packets have no sums to compare and only the count
    // can be.
    EXPECT_EQ(PictureCount(folder / "film.dv"), PictureCount(movie)) << "DV holds every picture that the movie does";

    // A run that fails on the damaged stream tells it in its one line, with nothing after it.
    const ProcessResult refused =
        RunCairn("mux " + Quote(damaged) + " " + Quote(damaged) + " " + Quote(folder / "muxed.dv") + " --quiet");
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_EQ(std::ranges::count(refused.err, '\n'), 1) << refused.err;
    EXPECT_NE(refused.err.find("its pictures are not DV"), std::string::npos) << refused.err;
}

// A cut that leaves a picture the decoder cannot make: that picture is lost, and DV goes on with every other one, in
// one file that plays whole.
TEST(ConvertThroughReaders, APictureThatCannotBeDecodedIsLostAndDVGoesOn) {
    const Path clean = Fixture("pal-2s.vob",
                               "-f lavfi -i testsrc=s=720x576:r=25:d=2 -f lavfi -i sine=r=48000:d=2 -c:v mpeg2video "
                               "-g 12 -c:a mp2 -f vob");
    Bytes bytes = ReadFile(clean);
    ASSERT_GT(bytes.size(), 60000u);
    // Removes 3000 bytes, more than a pack of 2048: the cut runs from inside pack 25, across pack
    // 26, into pack 27. The size check above keeps its end within the file.
    bytes.erase(bytes.begin() + 52500, bytes.begin() + 55500);
    const TempDir folder;
    const Path damaged = folder / "damaged.vob";
    WriteFile(damaged, bytes);
    const Path output = folder / "tape.dv";

    const ProcessResult run = RunCairn("convert " + Quote(damaged) + " " + Quote(output) + " --quiet");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, output.string() + "\n") << "one file";
    EXPECT_NE(run.err.find("a frame could not be decoded"), std::string::npos) << run.err;
    // A PAL DV frame is 144000 bytes. The division drops an incomplete last frame, which ffprobe's
    // count is then compared with.
    const std::size_t frames = std::filesystem::file_size(output) / 144000;
    // The source has 2 * 25 = 50 pictures, so at most five may go with the cut.
    EXPECT_GE(frames, 45u) << run.err;
    EXPECT_EQ(PictureCount(output), std::to_string(frames)) << "ffmpeg reads every frame";
    const ProcessResult decoded =
        RunShell("ffmpeg -v error -i " + Quote(output) + " -f null - 2>&1 | grep -v timecode");
    // The output is checked and not the exit code, which is grep's: it is 1 when no line is left,
    // the very result wanted here.
    EXPECT_EQ(decoded.out, "") << "ffmpeg decodes every frame";
}

// 15 pictures a second, which a sequence header names as 25 scaled by its extension's 3 / 5: the movie shows every
// picture a fifteenth of a second after the last, and keeps all the sound.
TEST(ConvertThroughReaders, AMovieKeepsThePictureRateThatASequenceExtensionScales) {
    std::vector<Path> inputs{Fixture("fifteen.vob",
                                     "-f lavfi -i testsrc=size=320x240:rate=15 -f lavfi -i sine=sample_rate=48000 "
                                     "-t 3 -c:v mpeg2video -g 12 -bf 2 -c:a ac3 -f vob")};
    // The recorded sample is an extra input; without it the test runs on the generated one alone.
    if (const std::optional<Path> sample = Sample("ac3_straddle.mpg")) inputs.push_back(*sample);
    constexpr double kOnePacket = 0.033;
    for (const Path& input : inputs) {
        const TempDir folder;
        const Path movie = folder / "film.mov";
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(movie));
        ASSERT_EQ(run.exitCode, 0) << input << "\n" << run.err;
        EXPECT_EQ(run.err.find("were read but not written"), std::string::npos) << run.err;
        const auto pictures = [](const Path& file) {
            return FFprobe("-select_streams v -show_entries packet=pts_time", file);
        };
        std::vector<double> shown;
        for (const std::string& time : pictures(movie)) shown.push_back(std::stod(time));
        // The source's times are only counted, not parsed, as a program stream need not stamp each
        // picture.
        EXPECT_EQ(shown.size(), pictures(input).size()) << input;
        // Packets are listed in stored order, where a P picture precedes the B pictures shown
        // before it: 0, 0.200, 0.067, 0.133 becomes an even run once sorted.
        std::ranges::sort(shown);
        // At an unscaled 25 a second the step would be 0.04 instead of 0.0667, far outside the
        // tolerance, which leaves room for the rounding of printed times.
        for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_NEAR(shown[i] - shown[i - 1], 1.0 / 15, 1e-4) << i;
        EXPECT_NEAR(SoundSeconds(movie), SoundSeconds(input), kOnePacket) << input;
    }
}

// For 55 of the 60 seconds the stream carries pictures and no sound, and that long silence must
// not be taken for a break that begins another file.
TEST(ConvertThroughReaders, ShortAudioBesideLongVideoMakesOneWholeFile) {
    const Path input =
        Fixture("long-video-short-audio.vob",
                "-f lavfi -i testsrc=size=64x48:rate=25:duration=60 -f lavfi -i "
                "sine=sample_rate=44100:duration=5 -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 128k -f vob");
    const TempDir folder;
    const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / "short.mp2"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "short.mp2").string() + "\n") << "one file, no follow-on";
    EXPECT_TRUE(SameBytes(ReadFile(folder / "short.mp2"), FFmpeg("-i " + Quote(input) + " -map 0:a -c copy -f mp2")));
}

TEST(ConvertThroughReaders, AudioFilesKeepTheirSamples) {
    const Path wav = Fixture("voice.wav", "-f lavfi -i sine=f=330:sample_rate=44100 -t 2 -ac 2 -c:a pcm_s16le");
    for (const char* output : {"copy.wav", "copy.aiff", "copy.caf"}) {
        const TempDir folder;
        const ProcessResult run = RunCairn("convert " + Quote(wav) + " " + Quote(folder / output));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Both sides are decoded to the same little-endian samples, because the containers may
        // store them in another byte order, as AIFF does.
        EXPECT_TRUE(
            SameBytes(FFmpeg("-i " + Quote(folder / output) + " -f s16le"), FFmpeg("-i " + Quote(wav) + " -f s16le")))
            << output;
    }
}

TEST(ConvertThroughReaders, AnAudioFileWhosePacketsVaryInLengthKeepsEveryPacketAndItsSound) {
    const TempDir folder;
    const Path input = VariableFramesFile(folder.Get());
    const Path output = folder / "copy.caf";
    const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(output));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Equal lists mean the same number of packets, with the same sizes in the same order.
    EXPECT_EQ(FFprobe("-show_entries packet=size", output), FFprobe("-show_entries packet=size", input));
    // The copy states each packet's frames too, and so lasts as long as its sound.
    const std::string timing = "-show_entries packet=pts,duration:stream=duration_ts";
    EXPECT_EQ(FFprobe(timing, output), FFprobe(timing, input));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(output) + " -f s16le"), FFmpeg("-i " + Quote(input) + " -f s16le")));
}

// Two different refusals: a container that is not converted at all, and a readable file that lacks
// the kind of track the output needs.
TEST(ConvertThroughReaders, AStreamWithoutTracksFailsAndSaysWhy) {
    const Path mpeg1 = Fixture("system.mpg",
                               "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 1 "
                               "-c:v mpeg1video -c:a mp2 -f mpeg");
    const TempDir folder;
    const ProcessResult run = RunCairn("convert " + Quote(mpeg1) + " " + Quote(folder / "out.m2v"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("MPEG-1 system stream"), std::string::npos) << run.err;
    // The refusal must not leave an empty or partial file behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "out.m2v"));

    const Path wav = Fixture("voice.wav", "-f lavfi -i sine=f=330:sample_rate=44100 -t 2 -ac 2 -c:a pcm_s16le");
    const ProcessResult noVideo = RunCairn("convert " + Quote(wav) + " " + Quote(folder / "out.m2v"));
    EXPECT_EQ(noVideo.exitCode, 1);
    EXPECT_NE(noVideo.err.find("has no video"), std::string::npos) << noVideo.err;
}

// The example embeds the bundle as a client would.
TEST(ConvertThroughReaders, ThePlugInExampleWritesItsClientsMediaAndGetsEveryBlockBack) {
    const std::string cairn = CairnProgram();
    // CairnProgram gives the path quoted for the shell. Dropping the first and last character
    // leaves the plain path, whose folder also holds the example: '/build/cairn' leads to
    // /build/plugin-to-files.
    const Path example = Path(cairn.substr(1, cairn.size() - 2)).parent_path() / "plugin-to-files";
    const TempDir folder;
    const ProcessResult run = RunShell(Quote(example) + " " + Quote(folder.Get()) + " 3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("150 of 150 blocks came back"), std::string::npos) << run.err;
    // UYVY takes two bytes a pixel, so 75 pictures of 320x240 make 11520000 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder / "video.uyvy"), 75u * 320 * 240 * 2);
    // The sound must last the same three seconds as 75 pictures at 25 a second.
    EXPECT_EQ(FFprobe("-show_entries stream=sample_rate,channels,duration", folder / "audio.wav"),
              std::vector<std::string>{"48000,2,3.000000"});
}

}  // namespace
}  // namespace Cairn::Testing
