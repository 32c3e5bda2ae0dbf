#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "MuxDriver.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"

namespace KEL::Testing {
namespace {

using Cairn::Testing::Fixture;
using Cairn::Testing::OutputOf;
using Cairn::Testing::Path;
using Cairn::Testing::Quote;
using Cairn::Testing::ReadFile;
using Cairn::Testing::TempDir;
using Cairn::Testing::WriteFile;

constexpr const char* kHDVVideo =
    "-c:v mpeg2video -pix_fmt yuv420p -aspect 16:9 -profile:v 4 -level:v 6 -bufsize 7340032 -bf 2 "
    "-sc_threshold 1000000000 ";

struct VideoKind {
    const char* name;
    const char* source;  // lavfi size and rate
    const char* coding;
    int mode;
    const char* commercialName;
};

const VideoKind kKinds[] = {
    {"1080i2997.m2v", "testsrc2=s=1440x1080:r=30000/1001",
     "-b:v 25M -minrate 25M -maxrate 25M -g 15 -flags +ilme+ildct -top 1", 4, "HDV 1080i"},
    {"1080i25.m2v", "testsrc2=s=1440x1080:r=25", "-b:v 25M -minrate 25M -maxrate 25M -g 12 -flags +ilme+ildct -top 1",
     4, "HDV 1080i"},
    {"720p5994.m2v", "testsrc2=s=1280x720:r=60000/1001", "-b:v 18300k -minrate 18300k -maxrate 18300k -g 6", 3,
     "HDV 720p"},
    {"720p5994.m2v", "testsrc2=s=1280x720:r=60000/1001", "-b:v 18300k -minrate 18300k -maxrate 18300k -g 6", 7,
     "HDV 720p"},
};

Path VideoFixture(const VideoKind& kind, double seconds = 1.2) {
    std::ostringstream arguments;
    arguments << "-f lavfi -i " << kind.source << " -t " << seconds << " " << kHDVVideo << kind.coding
              << " -f mpeg2video";
    return Fixture(kind.name, arguments.str());
}

// Noise, so that a frame out of place cannot match.
Path AudioFixture() {
    return Fixture("noise.mp2", "-f lavfi -i anoisesrc=r=48000:a=0.3:seed=7 -t 4 -ac 2 -c:a mp2 -b:a 384k -f mp2");
}

TEST(TransportStreamMultiplexer, WritesWhatFFmpegReadsBackWhole) {
    const Bytes audio = ReadFile(AudioFixture());
    for (const VideoKind& kind : kKinds) {
        SCOPED_TRACE(std::string(kind.name) + " mode " + std::to_string(kind.mode));
        const Bytes video = ReadFile(VideoFixture(kind));
        const MuxResult result = Multiplex(video, audio, {.mode = kind.mode});
        TempDir dir;
        const Path file = dir / "out.m2t";
        WriteFile(file, result.stream);
        if (const char* keep = std::getenv("KEEP_MUX"))
            WriteFile(Path(keep) / (std::to_string(kind.mode) + kind.name + ".m2t"), result.stream);

        EXPECT_EQ(result.stream.size() % 188, 0u);
        const Bytes videoBack = Cairn::Testing::FFmpeg("-i " + Quote(file) + " -map 0:v:0 -c copy -f mpeg2video");
        EXPECT_TRUE(Cairn::Testing::SameBytes(videoBack, video));
        const Bytes audioBack = Cairn::Testing::FFmpeg("-i " + Quote(file) + " -map 0:a:0 -c copy -f mp2");
        EXPECT_EQ(audioBack.size(), result.audioFramesUsed * 1152);
        EXPECT_TRUE(
            Cairn::Testing::SameBytes(audioBack, ByteSpan(audio).first(std::min(audio.size(), audioBack.size()))));
    }
}

}  // namespace
}  // namespace KEL::Testing
