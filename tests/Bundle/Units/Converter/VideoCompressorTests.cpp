/*
 * Pushes scripted frames through the video compressor unit and judges what it renders, in part by
 * having ffmpeg and ffprobe read the encoded stream back. In the rendering tests the codec and
 * other properties are set before Initialize, and the whole input is pushed and ended before the
 * first render, so that the render loop has an end to reach. The codec tests at full size turn the
 * output into a file and compare its decoded pictures with the source. The others use small frames
 * and look straight at the sequence numbers, flags, durations and timecodes of the buffers, and
 * one counts property announcements.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Video/CompressionSessionOptions.h"
#include "Platform/Video/ImageDescription.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

// The fixture's name and the ffmpeg command lines below spell out the same 720x480 and 90, so
// these numbers have to change together.
constexpr int kWidth = 720, kHeight = 480, kFrames = 90;

// A moving picture, as soft as a camera's: the sharp colour edges of a synthetic one are lost to DV's 4:1:1 chroma
// (34.5 dB as ffmpeg encodes it) before any compression.
Path SourcePictures() {
    // Raw video has no header and no frame marks, so each reader must know the layout:
    // SourceFrames cuts by size, and PSNRs passes size and pixel format to ffmpeg.
    return Fixture("testsrc-90.uyvy",
                   "-f lavfi -i testsrc=size=720x480:rate=30000/1001,gblur=sigma=1 -frames:v 90 -pix_fmt uyvy422 "
                   "-f rawvideo");
}

std::vector<Bytes> SourceFrames() {
    const Bytes all = ReadFile(SourcePictures());
    // 4:2:2 takes two bytes a pixel, so a frame is 720 * 480 * 2 = 691200 bytes.
    const std::size_t size = std::size_t(kWidth) * kHeight * 2;
    std::vector<Bytes> frames;
    // Only whole frames are taken: a shorter rest at the end of the file is left out, and an empty
    // file gives no frames.
    for (std::size_t offset = 0; offset + size <= all.size(); offset += size)
        frames.emplace_back(all.begin() + offset, all.begin() + offset + size);
    return frames;
}

struct Encoded {
    Buffers buffers;
    // Includes the render that brought the first buffer: 1 means that the very first render gave
    // output. If nothing comes out, it counts every render made.
    int rendersBeforeFirst = 0;
};

Encoded Encode(FourCC codec, bool threaded) {
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::VideoCompressor);
    ScriptedInput input(*unit);
    unit->SetProperty<FourCC>(kCairnUnitProperty_CodecType, codec);
    if (threaded) {
        unit->SetProperty<UInt32>(kCairnUnitProperty_CoprocessingQueueSize, 4);
        // Dropping is on unless it is set, and with a queue of 4 it could take frames away; the
        // caller counts on all 90.
        unit->SetProperty<UInt8>(kCairnUnitProperty_CoprocessingAllowedToDropFrames, 0);
    }
    unit->Initialize();
    unit->Start();
    for (const auto& buffer :
         IntraBuffers(SourceFrames(), OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {kWidth, kHeight})))
        input.Push(buffer);
    input.End();
    Encoded encoded;
    // The bound keeps a unit that never reports its end from hanging the test; what has been
    // gathered by then is returned.
    for (int calls = 0; calls < 100000; ++calls) {
        RenderResult result = unit->Render(0);
        if (encoded.buffers.empty()) ++encoded.rendersBeforeFirst;
        // A render without a buffer is no end: the encoder may still be holding frames back, or
        // the worker may not have one ready.
        if (result.buffer) encoded.buffers.push_back(std::move(result.buffer));
        // The end counts only when no further pull is asked for. With both flags set there is more
        // to fetch, and leaving then would lose the last frames.
        if ((result.flags & kEndOfStream) && !(result.flags & kPullAgain)) break;
    }
    unit->Stop();
    unit->Uninitialize();
    return encoded;
}

// The stream as a file that ffmpeg reads: H.264 gets its parameter sets back and start codes.
Path WriteStream(const Buffers& buffers, FourCC codec, const TempDir& folder) {
    Bytes stream;
    const auto startCode = [&](ByteSpan unit) {
        Append(stream, MakeBytes({0, 0, 0, 1}));
        Append(stream, unit);
    };
    if (codec == kCodecType_H264) {
        // The parameter sets are not in the frames but in the format description, so H.264 needs
        // at least one buffer here. They go out first, because a decoder can do nothing with a
        // picture before it has them.
        const ImageDescription description =
            KEL::Unit::Helpers::ICMUtilities::CreateImageDescriptionHandle(buffers.front()->GetFormatDescription());
        const auto avcC = description.GetExtension(kImageDescriptionExtension_AVCConfiguration);
        EXPECT_TRUE(avcC) << "an avcC from the first frame";
        // A fatal gtest assertion works only in a function that returns nothing, so the failure is
        // recorded above and the function is left by hand with an empty path.
        if (!avcC) return {};
        // Five bytes come first in an avcC: version, profile, compatibility, level and the length
        // size. The count of sequence parameter sets follows them.
        std::size_t at = 5;
        // The first pass copies the sequence parameter sets and the second the picture parameter
        // sets; both lists have the same form, a count and then sized entries.
        for (int list = 0; list < 2; ++list) {
            // The upper three bits of the first count are reserved and set, so 0xE1 means one
            // entry.
            const std::size_t count = ToUInt8((*avcC)[at++]) & 0x1F;
            for (std::size_t i = 0; i < count; ++i) {
                // Each entry is a two-byte size and its bytes. With one sequence set of 25 bytes,
                // the size is at 6, the set at 8, and the position moves to 33, where the next
                // count is.
                const std::size_t size = LoadBigEndian<UInt16>(&(*avcC)[at]);
                startCode(avcC->subspan(at + 2, size));
                at += 2 + size;
            }
        }
    }
    for (const auto& buffer : buffers) {
        const Bytes bytes = BytesOf(*buffer);
        // MPEG-2 and DV frames make a readable stream when simply put one after another.
        if (codec != kCodecType_H264) {
            Append(stream, bytes);
            continue;
        }
        // A frame may hold several units, each behind a length taken to be four bytes wide,
        // big-endian. Each length gives way to a start code that is also four bytes, so only the
        // framing changes and not the size of the frame.
        for (std::size_t at = 0; at + 4 <= bytes.size();) {
            const std::size_t size = LoadBigEndian<UInt32>(&bytes[at]);
            startCode(ByteSpan(bytes).subspan(at + 4, size));
            at += 4 + size;
        }
    }
    Path path = folder / (codec == kCodecType_H264         ? "out.h264"
                          : codec == kCodecType_MPEG2Video ? "out.m2v"
                                                           : "out.dv");
    WriteFile(path, stream);
    return path;
}

std::vector<double> PSNRs(const Path& encoded, const TempDir& folder) {
    const Path stats = folder / "psnr.log";
    // Both inputs get the same time base and their frames are renumbered from 0, so that psnr
    // pairs picture n with picture n whatever times the two files carry. The raw source has to be
    // described by format and size before its own -i, as options apply to the input that follows
    // them.
    OutputOf("ffmpeg -nostdin -v error -i " + Quote(encoded) + " -f rawvideo -pix_fmt uyvy422 -s 720x480 -i " +
             Quote(SourcePictures()) +
             " -lavfi \"[0:v]format=uyvy422,settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]psnr=stats_file=" +
             stats.string() + "\" -f null -");
    std::ifstream lines(stats);
    std::vector<double> values;
    const std::regex average("psnr_avg:([0-9.]+|inf)");
    // The log has one line for each compared pair. A line without the average is skipped and a
    // missing log gives an empty list, which the caller's check of the size catches.
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // ffmpeg prints inf for identical pictures, as their error is zero; it is kept as 99 dB,
        // well above the bound that the caller asks for.
        if (std::regex_search(line, match, average)) values.push_back(match[1] == "inf" ? 99.0 : std::stod(match[1]));
    }
    return values;
}

TEST(VideoCompressor, Encodes90FramesAtTheSourceRateWellEnoughToWatch) {
    for (const FourCC codec : {kCodecType_H264, kCodecType_MPEG2Video, kCodecType_DVNTSC}) {
        for (const bool threaded : {false, true}) {
            SCOPED_TRACE(FourCCString(codec) + (threaded ? " threaded" : " on the render thread"));
            const Encoded encoded = Encode(codec, threaded);
            // Has to be fatal: the code below reads the second buffer and takes the parameter sets
            // from the first.
            ASSERT_EQ(encoded.buffers.size(), std::size_t(kFrames));
            EXPECT_LT(encoded.rendersBeforeFirst, 30);
            for (std::size_t i = 0; i < encoded.buffers.size(); ++i) {
                EXPECT_EQ(encoded.buffers[i]->GetSequenceNumber(), i);
                EXPECT_EQ(encoded.buffers[i]->GetDiscontinuityFlags() & kDiscontinuity_Error, 0u);
            }
            // DV codes each frame by itself, so it has no P frames to look for.
            if (codec != kCodecType_DVNTSC) {
                // The 'I' hint that every decoded frame carries does not make every frame an I frame.
                const UInt32 second =
                    KEL::Unit::Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*encoded.buffers[1]);
                // Masking and then comparing with both flags fails when either is missing; a test
                // for nonzero would be content with one.
                EXPECT_EQ(second & (mediaSampleNotSync | mediaSampleEarlierDisplayTimesAllowed),
                          UInt32{mediaSampleNotSync | mediaSampleEarlierDisplayTimesAllowed})
                    << "a P frame second";
            }
            const TempDir folder;
            const Path file = WriteStream(encoded.buffers, codec, folder);
            const std::vector<std::string> probe =
                FFprobe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames,r_frame_rate", file);
            ASSERT_EQ(probe.size(), 1u);
            // ffprobe prints fields in its own order, so the rate comes before the count although
            // the command names the count first. The count is of frames really decoded, not of
            // packets.
            EXPECT_TRUE(probe[0].starts_with("30000/1001,90")) << probe[0];
            const std::vector<double> psnr = PSNRs(file, folder);
            ASSERT_EQ(psnr.size(), std::size_t(kFrames));
            // The bound is for each frame and not for the mean, so that one bad picture cannot
            // hide among 89 good ones.
            for (std::size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 35.0) << "frame " << i;
        }
    }
}

TEST(VideoCompressor, WritesTheTimecodeIntoDVFrames) {
    const Encoded encoded = Encode(kCodecType_DVNTSC, false);
    ASSERT_EQ(encoded.buffers.size(), std::size_t(kFrames));
    const TempDir folder;
    const Path file = WriteStream(encoded.buffers, kCodecType_DVNTSC, folder);
    // ffprobe reports a single timecode for the file, that of its start. The count up to the last
    // frame is therefore checked on the attachment of the last buffer, which has to be 89 when the
    // first is 0.
    const std::vector<std::string> probe = FFprobe("-show_entries format_tags=timecode", file);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0], "00:00:00:00");
    const std::optional<SMPTETime> last = GetAttachedSMPTETime(*encoded.buffers.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->mCounter, UInt32(kFrames - 1));
}

TEST(VideoCompressor, PassesFramesThroughWhenTheCodecIsTheInputs) {
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::VideoCompressor);
    ScriptedInput input(*unit);
    // Asking for the pixel format that the input already has leaves nothing to encode.
    unit->SetProperty<FourCC>(kCairnUnitProperty_CodecType, kCVPixelFormatType_2vuy);
    unit->Initialize();
    std::vector<Bytes> frames(3, Bytes(64 * 2 * 2, std::byte{0x80}));
    Buffers in = IntraBuffers(frames, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {64, 2}));
    in[2]->SetSequenceNumber(7);  // a gap
    for (const auto& buffer : in) input.Push(buffer);
    input.End();
    const Buffers out = RenderUntilEnd(*unit);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1]->GetSequenceNumber(), 1u);
    EXPECT_EQ(out[2]->GetSequenceNumber(), 7u) << "after a gap the output keeps the input's number";
    // The numbers go 0, 1, 7, so 2 to 6 are missing. The test sets only the number, so the flag
    // has to come from the unit noticing the jump.
    EXPECT_NE(out[2]->GetDiscontinuityFlags() & kDiscontinuity_DataLost, 0u);
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// The size gives the number of bytes and the format describes them, so the caller must pass the
// same dimensions in both.
Buffers SmallFrames(int count, VideoDimensions size, const Ref<OrbFormatDescription>& format, SInt64 firstDisplay = 0) {
    std::vector<Bytes> frames;
    frames.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) frames.push_back(RandomBytes(std::size_t(size.width) * size.height * 2, UInt32(i)));
    Buffers buffers = IntraBuffers(frames, format);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // Relies on IntraBuffers having attached a timecode to each buffer; this is a copy of it
        // and has to be attached again after the change.
        SMPTETime time = *GetAttachedSMPTETime(*buffers[i]);
        time.mCounter = UInt32(firstDisplay + SInt64(i));
        // Only the counter and the frame field follow firstDisplay: a counter of 1003 gives frame
        // 1003 % 30 = 13. The other fields stay as they were attached.
        time.mFrames = SInt16(time.mCounter % 30);
        AttachSMPTETime(*buffers[i], time);
    }
    return buffers;
}

// Leaves the unit uninitialized, so that a test can set more properties before it calls Initialize
// itself. Run neither starts nor stops the unit; the tests with a queue do that around it.
struct Compressor {
    explicit Compressor(FourCC codec) : unit(OpenUnit(UnitKind::VideoCompressor)), input(*unit) {
        unit->SetProperty<FourCC>(kCairnUnitProperty_CodecType, codec);
    }
    Buffers Run(const Buffers& buffers) {
        for (const auto& buffer : buffers) input.Push(buffer);
        input.End();
        return RenderUntilEnd(*unit);
    }
    // Must stay above input: members are built in the order of declaration, and input is built
    // from *unit.
    Ref<CairnUnit> unit;
    ScriptedInput input;
};

TEST(VideoCompressor, EncodesAgainAfterTheEndAndAReset) {
    Compressor compressor(kCodecType_JPEG);
    compressor.unit->Initialize();
    const Buffers frames =
        SmallFrames(3, {64, 48}, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {64, 48}));
    ASSERT_EQ(compressor.Run(frames).size(), 3u);
    // The unit is not initialized again, so Reset alone has to bring it out of the ended state,
    // with the codec setting kept.
    compressor.unit->Reset();
    const Buffers again = compressor.Run(frames);
    ASSERT_EQ(again.size(), 3u);
    for (const auto& frame : again) EXPECT_EQ(frame->GetFormatDescription()->GetMediaSubType(), kCodecType_JPEG);
}

TEST(VideoCompressor, FramesLeftInTheEncoderAtAFormatChangeKeepTheirOwnTimecode) {
    Compressor compressor(kCodecType_H264);
    compressor.unit->Initialize();
    Buffers frames =
        SmallFrames(12, {160, 120}, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {160, 120}));
    const Buffers larger =
        SmallFrames(6, {176, 144}, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {176, 144}), 1000);
    for (std::size_t i = 0; i < larger.size(); ++i) {
        frames.push_back(larger[i]);
        // The numbers go on with 12 to 17, so that the change of format is not a gap in the
        // sequence as well.
        frames.back()->SetSequenceNumber(12 + i);
    }
    // Their times go on from the first part, and their timecode jumps.
    Buffers timed;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The duration comes first, then two equal times, as the input is not reordered.
        const OrbSampleTimingInfo timing{OrbTime::Make(kFrameTicks, kTimescale),
                                         OrbTime::Make(SInt64(i) * kFrameTicks, kTimescale),
                                         OrbTime::Make(SInt64(i) * kFrameTicks, kTimescale)};
        timed.push_back(frames[i]->CreateCopyWithNewTiming(std::span(&timing, 1)));
    }
    const Buffers out = compressor.Run(timed);
    // 12 + 6: the change of format must not cost any frame still held in the encoder.
    ASSERT_EQ(out.size(), 18u);
    for (const auto& frame : out) {
        const std::optional<SMPTETime> timecode = GetAttachedSMPTETime(*frame);
        ASSERT_TRUE(timecode);
        // An encoder may hand frames out in another order than they are shown, so the input is
        // found by time and not by position in the output. Time 13 belongs to the second picture
        // of the larger part, whose counter is 1000 + 13 - 12 = 1001.
        const SInt64 index = frame->GetPresentationTimeStamp().value / kFrameTicks;
        EXPECT_EQ(SInt64(timecode->mCounter), index < 12 ? index : 1000 + index - 12) << index;
    }
}

TEST(VideoCompressor, AScaledPictureShowsInTheSourcesShape) {
    ImageDescription source(kCVPixelFormatType_2vuy, {720, 480});
    ImageTags tags;
    tags.pixelAspectRatio = PixelAspectRatio{10, 11};
    tags.cleanAperture = CleanAperture{{704, 1}, {480, 1}, {0, 1}, {0, 1}};
    source.SetTags(tags);
    Compressor compressor(kCodecType_JPEG);
    compressor.unit->SetProperty(kCairnUnitProperty_Dimensions, VideoDimensions{640, 360});
    compressor.unit->Initialize();
    const Buffers out = compressor.Run(SmallFrames(2, {720, 480}, source.CreateFormatDescription()));
    ASSERT_EQ(out.size(), 2u);
    const ImageTags scaled = ImageTags::FromDictionary(out[0]->GetFormatDescription()->GetExtensions());
    ASSERT_TRUE(scaled.pixelAspectRatio);
    const auto shape = [](double width, double height, PixelAspectRatio pasp) {
        return width * pasp.horizontalSpacing / pasp.verticalSpacing / height;
    };
    // The source shows at 720 * 10 / 11 / 480 = 1.3636. For 640x360 to show the same, its pixels
    // need a ratio near 0.767, which is 135:176; the tolerance leaves room for a rounded ratio.
    EXPECT_NEAR(shape(640, 360, *scaled.pixelAspectRatio), shape(720, 480, *tags.pixelAspectRatio), 0.005);
    ASSERT_TRUE(scaled.cleanAperture);
    // The source's 704 would be wider than the whole scaled picture of 640. Only a different width
    // is asked for, not a certain one.
    EXPECT_NE(scaled.cleanAperture->width, tags.cleanAperture->width) << "the aperture of the scaled picture";
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// The test sets neither a rate nor a group length, so both are the unit's own choice.
TEST(VideoCompressor, EncodesMPEG2AtAnHDVSizeAtHDVsRateAndGroup) {
    Compressor compressor(kCodecType_MPEG2Video);
    compressor.unit->Initialize();
    const Buffers out = compressor.Run(
        SmallFrames(16, {1440, 1080}, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {1440, 1080})));
    ASSERT_EQ(out.size(), 16u);
    const TempDir folder;
    const Path file = WriteStream(out, kCodecType_MPEG2Video, folder);
    const std::vector<std::string> probe = FFprobe("-show_entries stream=width,height,bit_rate", file);
    ASSERT_FALSE(probe.empty());
    EXPECT_TRUE(probe[0].starts_with("1440,1080,25000000")) << probe[0];
    // One group of 15 pictures: the sixteenth is the next I picture, whatever the pictures show.
    const std::vector<std::string> types = FFprobe("-show_entries frame=pict_type", file);
    ASSERT_EQ(types.size(), 16u);
    EXPECT_EQ(std::ranges::count_if(types, [](const std::string& type) { return type.starts_with("I"); }), 2);
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(VideoCompressor, AFullQueueDropsIntraFramesIntoTheDurationOfTheLastQueued) {
    // A worker that takes a tenth of a second a frame, behind a queue of 4 that the render fills at once.
    if (const auto run = RerunWithPreferences("KEL_Unit_Convertor_VideoCompressor.USleep_Between_Pulls = 100000")) {
        EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
        return;
    }
    Compressor compressor(0);  // passing through, so that every duration is seen
    compressor.unit->SetProperty<UInt32>(kCairnUnitProperty_CoprocessingQueueSize, 4);
    compressor.unit->Initialize();
    compressor.unit->Start();
    Ref<Dictionary> extensions = Dictionary::Create({{kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true}});
    const Buffers in =
        SmallFrames(12, {16, 2}, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {16, 2}, extensions.Get()));
    const Buffers out = compressor.Run(in);
    compressor.unit->Stop();

    // Dropping is not set here because it is on by default. Without a drop the sum below would be
    // right by itself and would show nothing.
    ASSERT_LT(out.size(), in.size()) << "some were dropped";
    OrbTime total = OrbTime::Make(0, kTimescale);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->GetDiscontinuityFlags() & kDiscontinuity_DataLost, 0u) << "no gap is left " << i;
        // If, say, 0 to 4 got through and 5 to 11 were dropped, frame 4 would last 8 frames and
        // the sum would still be 4 + 8 = 12.
        total = total + out[i]->GetDuration();
    }
    EXPECT_EQ(total, OrbTime::Make(12 * kFrameTicks, kTimescale)) << "the dropped time is in the frames before them";
}

// A loss that an input dropped just before the end carried is told by an output: a frame still inside the encoder at
// the end, or a marker of the end's own.
TEST(VideoCompressor, ALossOnAnInputDroppedJustBeforeTheEndIsTold) {
    if (const auto run = RerunWithPreferences("KEL_Unit_Convertor_VideoCompressor.USleep_Between_Pulls = 100000")) {
        EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
        return;
    }
    // Passing through, an encoder that hands out each frame as it comes and one that holds frames back.
    for (const FourCC codec : {FourCC(0), kCodecType_JPEG, kCodecType_H264}) {
        SCOPED_TRACE(FourCCString(codec));
        Compressor compressor(codec);
        compressor.unit->SetProperty<UInt32>(kCairnUnitProperty_CoprocessingQueueSize, 4);
        compressor.unit->Initialize();
        compressor.unit->Start();
        // The worker takes a tenth of a second a frame, so the render has filled the queue long before the last input.
        const Buffers in =
            SmallFrames(12, {64, 48}, OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {64, 48}));
        // The last input but one: it arrives when the queue is full, and only one more input
        // follows that could carry its flag on.
        in[10]->SetDiscontinuityFlags(kDiscontinuity_DataLost);
        const Buffers out = compressor.Run(in);
        compressor.unit->Stop();

        std::size_t frames = 0;
        UInt32 told = 0;
        for (const auto& buffer : out) {
            // A marker has no data and is not counted as a frame, but its flags count below.
            if (buffer->GetDataBuffer()) ++frames;
            told |= buffer->GetDiscontinuityFlags();
        }
        // At most 10 of the 12 may come out. Had the flagged input got through, its flag would
        // simply have travelled with it.
        ASSERT_LT(frames, 11u) << "the input with the loss was dropped";
        EXPECT_NE(told & kDiscontinuity_DataLost, 0u);
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// Frames that stand for dropped ones come out of the encoder as long as they went in, the last one too, so that a
// movie of them lasts as long as its source.
TEST(VideoCompressor, EncodedFramesKeepTheDurationsOfTheFramesTheyAreMadeOf) {
    // Uneven lengths show up an encoder that gives each frame the same duration. The last is long
    // because no later frame follows from whose start its length could be worked out.
    constexpr SInt64 kLengthsInFrames[] = {1, 1, 3, 1, 2, 1, 1, 4};
    for (const FourCC codec : {kCodecType_JPEG, kCodecType_H264}) {
        SCOPED_TRACE(FourCCString(codec));
        Compressor compressor(codec);
        compressor.unit->Initialize();
        const Buffers frames = SmallFrames(std::ssize(kLengthsInFrames), {160, 120},
                                           OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {160, 120}));
        Buffers timed;
        std::map<SInt64, SInt64> lengthAt;
        SInt64 at = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const SInt64 length = kLengthsInFrames[i] * kFrameTicks;
            const OrbSampleTimingInfo timing{OrbTime::Make(length, kTimescale), OrbTime::Make(at, kTimescale),
                                             OrbTime::Make(at, kTimescale)};
            timed.push_back(frames[i]->CreateCopyWithNewTiming(std::span(&timing, 1)));
            // Keyed by start time, since H.264 output need not come in display order. In frames,
            // the starts are 0, 1, 2, 5, 6, 8, 9 and 10.
            lengthAt[at] = length;
            at += length;
        }
        const Buffers out = compressor.Run(timed);
        ASSERT_EQ(out.size(), frames.size());
        for (const auto& frame : out) {
            // The encoder may count in a time scale of its own; ticks can be compared only after
            // both are in kTimescale.
            const OrbTime pts = frame->GetPresentationTimeStamp().ConvertScale(kTimescale);
            // Has to be fatal, as operator[] below would add an unknown time to the map with a
            // length of 0.
            ASSERT_TRUE(lengthAt.contains(pts.value)) << pts.value;
            EXPECT_EQ(frame->GetDuration().ConvertScale(kTimescale).value, lengthAt[pts.value]) << pts.value;
        }
    }
}

// A change is heard twice, from the unit and from the dispatcher; a set that changes nothing is not heard at all.
TEST(VideoCompressor, ASetThatChangesNothingIsNotAnnounced) {
    // The rows below hold only a bare pointer to these options, so this reference has to live
    // until they have all run.
    const Ref<ICMCompressionSessionOptions> options = ICMCompressionSessionOptions::Create();
    const auto byte = [](UInt32 id, UInt8 value) { return SetTo<UInt8>({id}, value); };
    const auto word = [](UInt32 id, UInt32 value) { return SetTo<UInt32>({id}, value); };
    const auto optionsOf = [](ICMCompressionSessionOptions* o) {
        return SetTo({kCairnUnitProperty_ICMCompressionOptions}, o);
    };
    const auto size = [](SInt32 width) { return SetTo({kCairnUnitProperty_Dimensions}, VideoDimensions{width, 480}); };
    const auto latency = [](SInt64 ms) {
        return SetTo({kCairnUnitProperty_MaximumLatencyBeforeDropping}, OrbTime::Make(ms, 1000));
    };
    constexpr UInt32 kAspect = kCairnUnitProperty_MaintainSourcePixelAspectRatio,
                     kDropping = kCairnUnitProperty_CoprocessingAllowedToDropFrames,
                     kQueue = kCairnUnitProperty_CoprocessingQueueSize, kCodec = kCairnUnitProperty_CodecType;
    // Each row gives a label, the property listened to, a setting made beforehand that is not
    // counted, the setting under test and the number of announcements it should cause. Rows with
    // kNoSetting start from the unit's initial value: no options held, and dropping on.
    ExpectAnnouncements(
        UnitKind::VideoCompressor,
        {
            {"aspect: the stored value", kAspect, byte(kAspect, 1), byte(kAspect, 1), 0},
            {"aspect: another", kAspect, byte(kAspect, 1), byte(kAspect, 0), 2},
            {"codec: the stored one", kCodec, word(kCodec, kCodecType_JPEG), word(kCodec, kCodecType_JPEG), 0},
            {"codec: another", kCodec, word(kCodec, kCodecType_JPEG), word(kCodec, kCodecType_MPEG2Video), 2},
            {"options: none while none are held", kCairnUnitProperty_ICMCompressionOptions, kNoSetting,
             optionsOf(nullptr), 0},
            {"options: some", kCairnUnitProperty_ICMCompressionOptions, kNoSetting, optionsOf(options.Get()), 2},
            {"dimensions: the stored ones", kCairnUnitProperty_Dimensions, size(720), size(720), 0},
            {"dimensions: other ones", kCairnUnitProperty_Dimensions, size(720), size(1440), 2},
            {"latency: the stored one", kCairnUnitProperty_MaximumLatencyBeforeDropping, latency(500), latency(500), 0},
            {"latency: another", kCairnUnitProperty_MaximumLatencyBeforeDropping, latency(500), latency(250), 2},
            {"dropping: the stored true", kDropping, kNoSetting, byte(kDropping, 1), 0},
            {"dropping: false", kDropping, kNoSetting, byte(kDropping, 0), 2},
            {"queue: the stored size", kQueue, word(kQueue, 4), word(kQueue, 4), 0},
            {"queue: another", kQueue, word(kQueue, 4), word(kQueue, 0), 2},
        });
}

}  // namespace
}  // namespace Cairn::Testing
