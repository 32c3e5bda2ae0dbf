#include <gtest/gtest.h>

#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// The luma of every picture in display order, from a '.uyvy' file or as ffmpeg decodes the source.
Bytes LumaOfFrames(const Bytes& uyvy) {
    Bytes luma;
    for (std::size_t i = 1; i < uyvy.size(); i += 2) luma.push_back(uyvy[i]);
    return luma;
}

// In the decoder's own 4:2:0 or 4:1:1 planes, whose first is the luma.
Bytes LumaByFFmpeg(const Path& input, const char* pixelFormat, std::size_t pixels) {
    const Bytes planes =
        FFmpeg("-i " + Quote(input) + " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt " + pixelFormat);
    Bytes luma;
    for (std::size_t offset = 0; offset + pixels * 3 / 2 <= planes.size(); offset += pixels * 3 / 2)
        luma.insert(luma.end(), planes.begin() + offset, planes.begin() + offset + pixels);
    return luma;
}

TEST(ConvertToFrames, DecodesDVAndHDVToEveryPictureInDisplayOrder) {
    const struct {
        const char* name;
        Path input;
        const char* pixelFormat;
        std::size_t pixels;
    } cases[] = {{"DV", DVFixture(kDVNTSC, {.frames = 10}), "yuv411p", 720 * 480},
                 {"HDV", HDVFixture("frames.m2t"), "yuv420p", 1440 * 1080}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir folder;
        const Path output = folder / "frames.uyvy";
        const ProcessResult run = RunCairn("convert " + Quote(c.input) + " " + Quote(output));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, output.string() + "\n");
        const Bytes frames = ReadFile(output);
        ASSERT_EQ(frames.size() % (c.pixels * 2), 0u);
        // The luma is exactly the decoder's; the chroma went through a conversion of its own.
        const Bytes expected = LumaByFFmpeg(c.input, c.pixelFormat, c.pixels);
        EXPECT_EQ(frames.size() / 2, expected.size());
        EXPECT_TRUE(LumaOfFrames(frames) == expected);
    }
}

TEST(ConvertToFrames, ScalesToTheAskedSize) {
    const TempDir folder;
    const Path output = folder / "small.uyvy";
    const ProcessResult run =
        RunCairn("convert " + Quote(DVFixture(kDVPAL, {.frames = 4})) + " " + Quote(output) + " --size 360x288");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(output).size(), 4u * 360 * 288 * 2);
}

}  // namespace
}  // namespace Cairn::Testing
