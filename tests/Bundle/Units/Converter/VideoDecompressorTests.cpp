#include <gtest/gtest.h>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/ImageDescription.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

struct Decoder {
    explicit Decoder(Ref<Dictionary> attributes = PixelFormatAttributes(kCVPixelFormatType_2vuy))
        : unit(OpenUnit(UnitKind::VideoDecompressor)), input(*unit) {
        if (attributes) unit->SetProperty(kCairnUnitProperty_PixelBufferAttributes, attributes.Get());
        unit->Initialize();
    }

    Buffers Run(const Buffers& buffers) {
        for (const auto& buffer : buffers) input.Push(buffer);
        input.End();
        return RenderUntilEnd(*unit);
    }

    Ref<CairnUnit> unit;
    ScriptedInput input;
};

// The luma of each frame as ffmpeg decodes the file, in the decoder's own planar format.
std::vector<Bytes> LumaByFFmpeg(const Path& file, int width, int height, const std::string& pixelFormat) {
    const Bytes all = FFmpeg("-i " + Quote(file) + " -f rawvideo -pix_fmt " + pixelFormat);
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    const std::size_t frame = pixelFormat == "yuv422p" ? 2 * luma : luma * 3 / 2;
    std::vector<Bytes> frames;
    for (std::size_t offset = 0; offset + frame <= all.size(); offset += frame)
        frames.emplace_back(all.begin() + offset, all.begin() + offset + luma);
    return frames;
}

void ExpectFramesInDisplayOrder(const Buffers& out, const std::vector<Bytes>& expected, int width, int height,
                                SInt64 firstDisplay) {
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const OrbSampleBuffer& frame = *out[i];
        EXPECT_EQ(frame.GetFormatDescription()->GetMediaSubType(), kCVPixelFormatType_2vuy);
        EXPECT_EQ(frame.GetPresentationTimeStamp(),
                  OrbTime::Make((firstDisplay + SInt64(i)) * kFrameTicks, kTimescale));
        EXPECT_EQ(frame.GetSequenceNumber(), i);
        const std::optional<SMPTETime> timecode = GetAttachedSMPTETime(frame);
        ASSERT_TRUE(timecode) << i;
        EXPECT_EQ(timecode->mCounter, UInt32(firstDisplay) + i) << "the timecode of its own picture";
        const Bytes luma = LumaOf(frame, width, height);
        std::size_t differing = 0, firstDifference = luma.size();
        for (std::size_t j = 0; j < luma.size() && j < expected[i].size(); ++j) {
            if (luma[j] != expected[i][j]) {
                ++differing;
                firstDifference = std::min(firstDifference, j);
            }
        }
        EXPECT_EQ(differing, 0u) << "frame " << i << ", first at " << firstDifference;
    }
}

TEST(VideoDecompressor, DecodesMPEG2WithBPicturesToEveryFrameInDisplayOrder) {
    const Path file = Fixture("ibbp.m2v",
                              "-f lavfi -i testsrc=size=720x480:rate=30000/1001 -frames:v 31 -c:v mpeg2video -bf 2 "
                              "-g 9 -q:v 4 -f mpeg2video");
    const std::vector<CodedPicture> pictures = SplitMPEG2Pictures(ReadFile(file));
    ASSERT_EQ(pictures.size(), 31u);
    ASSERT_EQ(pictures[1].type, 'P');
    ASSERT_EQ(pictures[2].type, 'B');

    Decoder decoder;
    const Buffers out = decoder.Run(MPEG2Buffers(pictures, OrbFormatDescription::CreateVideo("mp2v"_4cc, {720, 480})));
    ExpectFramesInDisplayOrder(out, LumaByFFmpeg(file, 720, 480, "yuv420p"), 720, 480, 2);
}

TEST(VideoDecompressor, DecodesDVToEveryFrameInDisplayOrder) {
    for (const DVKind& kind : {kDVNTSC, kDVPAL}) {
        SCOPED_TRACE(kind.name);
        const Path file = DVFixture(kind, {.frames = 12});
        Decoder decoder;
        const Buffers out =
            decoder.Run(IntraBuffers(ReadDVFrames(file, kind.frameSize),
                                     OrbFormatDescription::CreateVideo(kind.codecType, {kind.width, kind.height})));
        ExpectFramesInDisplayOrder(out, LumaByFFmpeg(file, kind.width, kind.height, kind.pixelFormat), kind.width,
                                   kind.height, 0);
    }
}

TEST(VideoDecompressor, PassesBuffersThroughWhenNothingIsAskedFor) {
    const Path file = DVFixture(kDVNTSC, {.frames = 3});
    const Buffers in = IntraBuffers(ReadDVFrames(file, kDVNTSC.frameSize),
                                    OrbFormatDescription::CreateVideo(kDVNTSC.codecType, {720, 480}));
    for (const Ref<Dictionary>& attributes :
         {Ref<Dictionary>(), PixelFormatAttributes(kDVNTSC.codecType, VideoDimensions{720, 480})}) {
        Decoder decoder(attributes);
        const Buffers out = decoder.Run(in);
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]);
    }
}

TEST(VideoDecompressor, DecodesAgainAfterTheEndAndAReset) {
    const Path file = DVFixture(kDVPAL, {.frames = 4});
    const Buffers in = IntraBuffers(ReadDVFrames(file, kDVPAL.frameSize),
                                    OrbFormatDescription::CreateVideo(kDVPAL.codecType, {720, 576}));
    Decoder decoder;
    ASSERT_EQ(decoder.Run(in).size(), 4u);
    decoder.unit->Reset();
    const Buffers again = decoder.Run(in);
    ASSERT_EQ(again.size(), 4u);
    for (const auto& frame : again)
        EXPECT_EQ(frame->GetFormatDescription()->GetMediaSubType(), kCVPixelFormatType_2vuy);
}

TEST(VideoDecompressor, ScalesToTheAskedSizeAndKeepsTheShape) {
    const Path file = DVFixture(kDVNTSC, {.frames = 2});
    Decoder decoder(PixelFormatAttributes(kCVPixelFormatType_2vuy, VideoDimensions{360, 240}));
    const Buffers out = decoder.Run(IntraBuffers(ReadDVFrames(file, kDVNTSC.frameSize),
                                                 OrbFormatDescription::CreateVideo(kDVNTSC.codecType, {720, 480})));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->GetFormatDescription()->GetDimensions(), (VideoDimensions{360, 240}));
}

TEST(VideoDecompressor, ABrokenFrameIsFlaggedAndTheStreamGoesOn) {
    const Path file = DVFixture(kDVNTSC, {.frames = 3});
    std::vector<Bytes> frames = ReadDVFrames(file, kDVNTSC.frameSize);
    frames[1] = Bytes(100, std::byte{0x55});
    Decoder decoder;
    const Buffers out =
        decoder.Run(IntraBuffers(frames, OrbFormatDescription::CreateVideo(kDVNTSC.codecType, {720, 480})));
    ASSERT_GE(out.size(), 2u);
    bool flagged = false;
    for (const auto& buffer : out) flagged |= (buffer->GetDiscontinuityFlags() & kDiscontinuity_Error) != 0;
    EXPECT_TRUE(flagged);
}

}  // namespace
}  // namespace Cairn::Testing
