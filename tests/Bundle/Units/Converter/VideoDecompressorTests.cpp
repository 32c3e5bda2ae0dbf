/*
 * Feeds coded or raw pictures to the video decompressor unit and checks the pictures, times,
 * sequence numbers and flags that come back. For MPEG-2 and DV the luma is compared byte for byte
 * with ffmpeg's decoding of the same file. The tests share a helper that opens and initializes the
 * unit, then pushes all input, ends it and renders to the end. Without pixel buffer attributes the
 * unit passes buffers through, and the dropping tests use this to follow single frames; they
 * initialize the unit a second time, after naming a dependent unit whose load they then announce.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/ImageDescription.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

// Initializes the unit in its constructor, so a test that has other properties to set must call
// Uninitialize first and Initialize again afterwards.
struct Decoder {
    explicit Decoder(const Ref<Dictionary>& attributes = PixelFormatAttributes(kCVPixelFormatType_2vuy))
        : unit(OpenUnit(UnitKind::VideoDecompressor)), input(*unit) {
        // A null reference leaves the property unset, which is how a test asks for buffers to be
        // passed through.
        if (attributes) unit->SetProperty(kCairnUnitProperty_PixelBufferAttributes, attributes.Get());
        unit->Initialize();
    }

    Buffers Run(const Buffers& buffers) {
        for (const auto& buffer : buffers) input.Push(buffer);
        input.End();
        return RenderUntilEnd(*unit);
    }

    // Must stay above input, which is built from *unit.
    Ref<CairnUnit> unit;
    ScriptedInput input;
};

// The luma of each frame as ffmpeg decodes the file, in the decoder's own planar format.
std::vector<Bytes> LumaByFFmpeg(const Path& file, int width, int height, const std::string& pixelFormat) {
    const Bytes all = FFmpeg("-i " + Quote(file) + " -f rawvideo -pix_fmt " + pixelFormat);
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    // 4:2:2 has as much chroma as luma; 4:2:0 and 4:1:1 have half as much. At 720x480 the luma is
    // 345600 bytes and a frame 691200 or 518400.
    const std::size_t frame = pixelFormat == "yuv422p" ? 2 * luma : luma * 3 / 2;
    std::vector<Bytes> frames;
    // Steps by whole frames but keeps only the start of each, because a planar frame begins with
    // all of its luma.
    for (std::size_t offset = 0; offset + frame <= all.size(); offset += frame)
        frames.emplace_back(all.begin() + offset, all.begin() + offset + luma);
    return frames;
}

// firstDisplay moves the expected times and timecodes but not the sequence numbers: with 2, the
// first output has time 2 * kFrameTicks, counter 2 and number 0.
void ExpectFramesInDisplayOrder(const Buffers& out, const std::vector<Bytes>& expected, int width, int height,
                                SInt64 firstDisplay) {
    // Fatal, because expected is read at the same index below. It leaves only this helper, not the
    // test that called it.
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
        // Differences are counted and reported once a frame; an assertion for each byte could
        // print hundreds of thousands of failures for one bad picture.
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
    // Makes sure that the fixture really is reordered: the P picture is coded before the B
    // pictures that are shown ahead of it. Without them, coded and display order would be the same
    // and the test would prove little.
    ASSERT_EQ(pictures[1].type, 'P');
    ASSERT_EQ(pictures[2].type, 'B');

    Decoder decoder;
    const Buffers out = decoder.Run(MPEG2Buffers(pictures, OrbFormatDescription::CreateVideo("mp2v"_4cc, {720, 480})));
    ExpectFramesInDisplayOrder(out, LumaByFFmpeg(file, 720, 480, "yuv420p"), 720, 480, 2);
}

TEST(VideoDecompressor, DecodesDVToEveryFrameInDisplayOrder) {
    // The two kinds differ in size and chroma layout, so the dimensions and ffmpeg's pixel format
    // are both taken from the kind.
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
    // Nothing is asked for in two ways: with no attributes at all, and with attributes that name
    // the codec and size the input already has.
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
    // Run has ended the stream; after Reset the same unit has to take the same buffers again
    // without being initialized anew.
    decoder.unit->Reset();
    const Buffers again = decoder.Run(in);
    ASSERT_EQ(again.size(), 4u);
    for (const auto& frame : again)
        EXPECT_EQ(frame->GetFormatDescription()->GetMediaSubType(), kCVPixelFormatType_2vuy);
}

TEST(VideoDecompressor, ScalesToTheAskedSizeAndKeepsTheShape) {
    const Path file = DVFixture(kDVNTSC, {.frames = 2});
    // Half of 720x480 in both directions, so the picture keeps its shape without any change to the
    // shape of its pixels.
    Decoder decoder(PixelFormatAttributes(kCVPixelFormatType_2vuy, VideoDimensions{360, 240}));
    const Buffers out = decoder.Run(IntraBuffers(ReadDVFrames(file, kDVNTSC.frameSize),
                                                 OrbFormatDescription::CreateVideo(kDVNTSC.codecType, {720, 480})));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->GetFormatDescription()->GetDimensions(), (VideoDimensions{360, 240}));
}

TEST(VideoDecompressor, ABrokenFrameIsFlaggedAndTheStreamGoesOn) {
    const Path file = DVFixture(kDVNTSC, {.frames = 3});
    std::vector<Bytes> frames = ReadDVFrames(file, kDVNTSC.frameSize);
    // Far too short for a DV frame, and filled with one repeated byte, so there is no picture in
    // it to decode.
    frames[1] = Bytes(100, std::byte{0x55});
    Decoder decoder;
    const Buffers out =
        decoder.Run(IntraBuffers(frames, OrbFormatDescription::CreateVideo(kDVNTSC.codecType, {720, 480})));
    // The two good frames have to come out. Whether the broken one gives a buffer too is left
    // open, so the flag is looked for on all of them.
    ASSERT_GE(out.size(), 2u);
    bool flagged = false;
    for (const auto& buffer : out) flagged |= (buffer->GetDiscontinuityFlags() & kDiscontinuity_Error) != 0;
    EXPECT_TRUE(flagged);
}

}  // namespace
}  // namespace Cairn::Testing

#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor.h"
#include "Platform/Host/GraphNotifications.h"

namespace Cairn::Testing {
namespace {

// The frames all have the same bytes, so it is the time stamp that tells which input an output was
// made from.
Buffers RawFrames(int count, VideoDimensions size) {
    std::vector<Bytes> frames(std::size_t(count), Bytes(std::size_t(size.width) * size.height * 2, std::byte{0x80}));
    return IntraBuffers(frames, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, size));
}

TEST(VideoDecompressor, DropsFramesForALoadedUnitAndKeepsTheirTime) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "dropping allowed" : "dropping not allowed");
        const Ref<CairnUnit> dependent = OpenUnit(UnitKind::FanOut);
        Decoder decoder(nullptr);
        decoder.unit->Uninitialize();
        decoder.unit->SetProperty(kCairnUnitProperty_DependentUnits, Array::Create({Value(dependent)}).Get());
        decoder.unit->SetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed, allowed ? 1 : 0);
        decoder.unit->Initialize();
        // Posted in the name of the dependent unit, because that is the one the decoder was told
        // about. It comes after Initialize and before any input, so the load is known from the
        // first frame on.
        CairnGraphGetNotificationCenter().PostNotification(kCairnUnitNotification_ProcessingBandwithWatermarkReached,
                                                           dependent.Get(), Value(1));
        const Buffers in = RawFrames(9, {16, 2});
        const Buffers out = decoder.Run(in);
        if (!allowed) {
            EXPECT_EQ(out.size(), in.size());
            continue;
        }
        // The first sets the unit up; then of each three, one goes on with the three durations. At the end the one
        // held goes on with the time of the one dropped after it, so nothing is lost in time.
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], in[0]);
        // Gives the input that goes on and how many frames of time it carries: 1 for 1 to 3, 4 for
        // 4 to 6, and 7 for 7 and 8. With the first frame that is 1 + 3 + 3 + 2 = 9.
        const struct {
            std::size_t input;
            SInt64 frames;
        } expected[] = {{1, 3}, {4, 3}, {7, 2}};
        // Starts at 1 because output 0 is the first input itself; the table is therefore read at i
        // - 1.
        for (std::size_t i = 1; i < out.size(); ++i) {
            // The outputs are numbered without gaps, though inputs were dropped between them.
            EXPECT_EQ(out[i]->GetSequenceNumber(), i);
            EXPECT_EQ(out[i]->GetDuration(), OrbTime::Make(expected[i - 1].frames * kFrameTicks, kTimescale));
            EXPECT_EQ(out[i]->GetPresentationTimeStamp(), in[expected[i - 1].input]->GetPresentationTimeStamp());
            EXPECT_NE(out[i]->GetDiscontinuityFlags() & kDiscontinuity_Soft, 0u);
            EXPECT_EQ(BytesOf(*out[i]), BytesOf(*in[expected[i - 1].input]));
        }
    }
}

// A break in the middle of a drop cycle sends the held frame on, with the time dropped after it, before the frame
// that breaks: every frame's time is in the output.
TEST(VideoDecompressor, AHeldFrameGoesOnBeforeABreak) {
    const Ref<CairnUnit> dependent = OpenUnit(UnitKind::FanOut);
    Decoder decoder(nullptr);
    decoder.unit->Uninitialize();
    decoder.unit->SetProperty(kCairnUnitProperty_DependentUnits, Array::Create({Value(dependent)}).Get());
    // Dropping is not set here, and the drops expected below show that it is allowed by default.
    decoder.unit->Initialize();
    CairnGraphGetNotificationCenter().PostNotification(kCairnUnitNotification_ProcessingBandwithWatermarkReached,
                                                       dependent.Get(), Value(1));
    Buffers in = RawFrames(9, {16, 2});
    in[6] = in[6]->CreateCopy();
    // Input 6 would have been the third of the cycle 4, 5, 6 and dropped; the break cuts that
    // cycle short.
    in[6]->SetDiscontinuityFlags(kDiscontinuity_StreamBreak);
    const Buffers out = decoder.Run(in);

    // 0 sets the unit up, 1 stands for 1 to 3, 4 for 4 and 5, the break goes on as it is, 7 for 7 and 8.
    const std::size_t expected[] = {0, 1, 4, 6, 7};
    ASSERT_EQ(out.size(), std::size(expected));
    OrbTime total = OrbTime::Make(0, kTimescale);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->GetPresentationTimeStamp(), in[expected[i]]->GetPresentationTimeStamp()) << i;
        total = total + out[i]->GetDuration();
    }
    // The outputs last 1, 3, 2, 1 and 2 frames, which makes 9. Had the held frame been thrown away
    // at the break, 2 would be missing.
    EXPECT_EQ(total, OrbTime::Make(9 * kFrameTicks, kTimescale));
}

TEST(VideoDecompressor, HandsOutHDPicturesAt960x540OnlyIn2vuy) {
    for (const FourCC format : {kCVPixelFormatType_2vuy, kCVPixelFormatType_yuvs}) {
        Ref<Dictionary> attributes = PixelFormatAttributes(format);
        // The request goes in beside the pixel format, under a key whose value is its own name.
        attributes->Set(Key("ClipperQuarterFrameHack"), "ClipperQuarterFrameHack");
        Decoder decoder(attributes);
        const Buffers out = decoder.Run(RawFrames(2, {1280, 720}));
        ASSERT_EQ(out.size(), 2u);
        // The input is 2vuy in both rounds. Asked for yuvs, the unit has to leave the size alone
        // even though the key is set.
        const VideoDimensions expected =
            format == kCVPixelFormatType_2vuy ? VideoDimensions{960, 540} : VideoDimensions{1280, 720};
        EXPECT_EQ(out[0]->GetFormatDescription()->GetDimensions(), expected);
        // Checks the data as well as the description: 960 * 540 * 2 = 1036800 bytes when scaled,
        // and 1280 * 720 * 2 = 1843200 when not.
        EXPECT_EQ(BytesOf(*out[1]).size(), std::size_t(expected.width) * expected.height * 2);
    }
}

}  // namespace
}  // namespace Cairn::Testing
