#include <gtest/gtest.h>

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
        const char* copy;
    } cases[] = {{"mp2", "pictures.m2v", "-map 0:v -c copy -f mpeg2video"},
                 {"mp2", "sound.mp2", "-map 0:a -c copy -f mp2"},
                 {"ac3", "sound.ac3", "-map 0:a -c copy -f ac3"}};
    for (const auto& c : cases) {
        const TempDir folder;
        const Path input = ProgramStream(c.audio);
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / c.output));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, (folder / c.output).string() + "\n");
        EXPECT_TRUE(SameBytes(ReadFile(folder / c.output), FFmpeg("-i " + Quote(input) + " " + c.copy))) << c.output;
    }
}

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
    EXPECT_EQ(FFprobe("-show_entries packet=size", output), FFprobe("-show_entries packet=size", input));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(output) + " -f s16le"), FFmpeg("-i " + Quote(input) + " -f s16le")));
}

TEST(ConvertThroughReaders, AStreamWithoutTracksFailsAndSaysWhy) {
    const Path mpeg1 = Fixture("system.mpg",
                               "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 1 "
                               "-c:v mpeg1video -c:a mp2 -f mpeg");
    const TempDir folder;
    const ProcessResult run = RunCairn("convert " + Quote(mpeg1) + " " + Quote(folder / "out.m2v"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("MPEG-1 system stream"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "out.m2v"));

    const Path wav = Fixture("voice.wav", "-f lavfi -i sine=f=330:sample_rate=44100 -t 2 -ac 2 -c:a pcm_s16le");
    const ProcessResult noVideo = RunCairn("convert " + Quote(wav) + " " + Quote(folder / "out.m2v"));
    EXPECT_EQ(noVideo.exitCode, 1);
    EXPECT_NE(noVideo.err.find("has no video"), std::string::npos) << noVideo.err;
}

// The example embeds the bundle as a client would.
TEST(ConvertThroughReaders, ThePlugInExampleWritesItsClientsMediaAndGetsEveryBlockBack) {
    const std::string cairn = CairnProgram();
    const Path example = Path(cairn.substr(1, cairn.size() - 2)).parent_path() / "plugin-to-files";
    const TempDir folder;
    const ProcessResult run = RunShell(Quote(example) + " " + Quote(folder.Get()) + " 3");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("150 of 150 blocks came back"), std::string::npos) << run.err;
    EXPECT_EQ(std::filesystem::file_size(folder / "video.uyvy"), 75u * 320 * 240 * 2);
    EXPECT_EQ(FFprobe("-show_entries stream=sample_rate,channels,duration", folder / "audio.wav"),
              std::vector<std::string>{"48000,2,3.000000"});
}

}  // namespace
}  // namespace Cairn::Testing
