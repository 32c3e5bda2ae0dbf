/*
 * Runs synthetic MPEG-2 video and layer II sound through the multiplexer unit and checks the
 * transport stream that comes out. Whole elementary streams are cut into one buffer a picture and
 * into fixed runs of audio frames, queued on the unit's two inputs, and then pulled through by
 * repeated renders on output 0. Most checks take the elementary streams back out, with ffmpeg or
 * the project's own demultiplexer, and compare bytes with what went in. The fixture streams are
 * shared between tests and stay constant, so a test that alters a picture works on buffers of its
 * own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "Graph/Bundle.h"
#include "Graph/Graph.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/DemuxBuses.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// The first failure that operation modes 0, 1 and 5 must give, as distinct from the bad-input
// status for pictures that do not fit.
constexpr Status kUnsupportedOperationMode = -9408;

Bytes HDVVideo(const std::string& name, const std::string& source, const std::string& coding) {
    return ReadFile(Fixture(name, "-f lavfi -i " + source +
                                      " -t 1.2 -c:v mpeg2video -pix_fmt yuv420p -aspect 16:9 -profile:v 4 -level:v 6 "
                                      "-bufsize 7340032 -bf 2 -sc_threshold 1000000000 " +
                                      coding + " -f mpeg2video"));
}

const Bytes& Video1080i() {
    static const Bytes video = HDVVideo("1080i2997.m2v", "testsrc2=s=1440x1080:r=30000/1001",
                                        "-b:v 25M -minrate 25M -maxrate 25M -g 15 -flags +ilme+ildct -top 1");
    return video;
}

const Bytes& Video720p() {
    static const Bytes video = HDVVideo("720p5994.m2v", "testsrc2=s=1280x720:r=60000/1001",
                                        "-b:v 18300k -minrate 18300k -maxrate 18300k -g 6");
    return video;
}

const Bytes& NoiseAudio() {
    // Four seconds of sound against 1.2 of video, so the sound does not run out before the
    // pictures do. The fixed seed makes the noise repeatable, and noise makes a misplaced or lost
    // frame show up in a byte comparison.
    static const Bytes audio = ReadFile(
        Fixture("noise.mp2", "-f lavfi -i anoisesrc=r=48000:a=0.3:seed=7 -t 4 -ac 2 -c:a mp2 -b:a 384k -f mp2"));
    return audio;
}

// One buffer a coded picture, each with the headers in front of it, numbered from 0.
Buffers Pictures(ByteSpan stream) {
    Buffers pictures;
    // Starting at 0 rather than at the first start code keeps leading bytes with the first
    // picture, so the buffers joined together give the stream back. The tests compare against the
    // whole stream and rely on this.
    std::size_t start = 0;
    bool inPicture = false;
    const auto finish = [&](std::size_t end) {
        // Every buffer gets the same format description and times, 720p ones included, so only the
        // bytes tell one kind of video from another.
        pictures.push_back(MakeBuffer(stream.subspan(start, end - start),
                                      OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080}), pictures.size(),
                                      {OrbTime::Make(1001, 30'000), OrbTime::Make(0, 30'000), kOrbTimeInvalid}));
    };
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
        // A start code is 00 00 01 and a code byte: shifting the big-endian word right by 8 drops
        // the code and leaves 1.
        if (LoadBigEndian<UInt32>(&stream[i]) >> 8 != 1) continue;
        const UInt8 code = ToUInt8(stream[i + 3]);
        // B3 is a sequence header, B8 a group header and 00 a picture header. They cut only once a
        // picture has been seen, so in B3 B8 00 slices 00 the first three stay together and the
        // cut falls at the second 00.
        if ((code == 0xB3 || code == 0xB8 || code == 0x00) && inPicture) {
            finish(i);
            inPicture = false;
            start = i;
        }
        // Set after the cut, because a picture header that ends one buffer also opens the picture
        // of the next.
        inPicture |= code == 0x00;
        i += 3;
    }
    // No start code follows the last picture to close it. Headers with no picture after them are
    // dropped, and a stream with no picture gives an empty list.
    if (inPicture) finish(stream.size());
    return pictures;
}

Buffers AudioBuffers(ByteSpan stream, std::size_t framesPerBuffer) {
    Buffers buffers;
    // At 384 kbit/s and 48 kHz a layer II frame of 1152 samples is also 1152 bytes: 48,000 bytes a
    // second for 24 ms. Five frames make a buffer of 5760 bytes, or 120 ms. A remainder too short
    // for a whole buffer is left out.
    const std::size_t size = 1152 * framesPerBuffer;
    for (std::size_t at = 0; at + size <= stream.size(); at += size) {
        buffers.push_back(MakeBuffer(stream.subspan(at, size),
                                     OrbFormatDescription::CreateAudio({.mSampleRate = 48000, .mFormatID = ".mp2"_4cc}),
                                     buffers.size()));
    }
    return buffers;
}

struct Mux {
    // The mode is set before Initialize. Both inputs take the unit by reference, so `unit` has to
    // stay declared ahead of them: members are built in order of declaration and destroyed in
    // reverse.
    explicit Mux(UInt32 mode) : unit(OpenUnit(UnitKind::MPEG2Mux)), video(*unit, 0), audio(*unit, 1) {
        unit->SetProperty<UInt32>({kCairnUnitProperty_MPEG2MuxOperationMode, Scope::Global}, mode);
        unit->Initialize();
    }

    // Renders until the end, or until a render fails; at most `limit` renders.
    Buffers RunToEnd(int limit = 10'000) {
        Buffers out;
        for (int i = 0; i < limit; ++i) {
            const RenderResult result = unit->Render(0);
            // A result without a buffer only means that nothing is ready yet, so the loop goes on.
            // The buffer is kept before the flag is tested, so one that arrives together with the
            // end of the stream is not lost.
            if (result.buffer) out.push_back(result.buffer);
            if (result.flags & kEndOfStream) break;
        }
        return out;
    }

    const Ref<CairnUnit> unit;
    ScriptedInput video;
    ScriptedInput audio;
};

// Queues everything and ends the input before the first render, so a unit that pulls ahead meets
// the end of the stream rather than a gap.
void Feed(ScriptedInput& input, const Buffers& buffers) {
    for (const auto& buffer : buffers) input.Push(buffer);
    input.End();
}

// picture_coding_type: 1 I, 2 P, 3 B.
int PictureType(const OrbSampleBuffer& picture) {
    const ByteSpan data = picture.GetDataBuffer()->GetDataPointer();
    for (std::size_t at = 0; at + 5 < data.size(); ++at) {
        if (LoadBigEndian<UInt32>(&data[at]) == 0x100) return ToUInt8(data[at + 5]) >> 3 & 7;
    }
    // No picture header, or one cut off before its type.
    return 0;
}

TEST(MPEG2Mux, MuxesEveryPictureAndTheAudioThatCoversThemUpToTheEnd) {
    const struct {
        const Bytes& video;
        UInt32 mode;
        std::size_t framesPerBuffer;
    } cases[] = {{Video1080i(), 4, 5}, {Video720p(), 3, 1}, {Video720p(), 7, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Mux mux(c.mode);
        const Buffers pictures = Pictures(c.video);
        Feed(mux.video, pictures);
        Feed(mux.audio, AudioBuffers(NoiseAudio(), c.framesPerBuffer));
        const Buffers out = mux.RunToEnd();
        ASSERT_FALSE(out.empty());

        SInt64 presentation = 0;
        int pictureCount = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const OrbSampleBuffer& buffer = *out[i];
            EXPECT_EQ(buffer.GetSequenceNumber(), i);
            EXPECT_EQ(buffer.GetDataBuffer()->GetDataLength() % 188, 0u);
            // Time is counted in packets of 188 bytes at 8000 to the second: a buffer of 1880
            // bytes lasts 10/8000.
            EXPECT_EQ(buffer.GetDuration(), OrbTime::Make(SInt64(buffer.GetDataBuffer()->GetDataLength() / 188), 8000));
            EXPECT_EQ(buffer.GetPresentationTimeStamp(), OrbTime::Make(presentation, 8000));
            // Each buffer must start exactly where the durations before it add up to, so a gap or
            // an overlap fails at the next buffer.
            presentation += buffer.GetDuration().value;
            // A buffer without the attachment counts as no pictures. The sum must still reach the
            // number fed, which catches pictures counted twice or not at all.
            pictureCount += int(buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInBuffer)
                                    .AsInteger()
                                    .value_or(0));
        }
        EXPECT_EQ(pictureCount, int(pictures.size()));

        TempDir dir;
        WriteFile(dir / "out.m2t", BytesOf(out));
        // Stream copy takes the video out without coding it again, so equal bytes mean the
        // multiplexer left headers and slices alone.
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:v:0 -c copy -f mpeg2video"), c.video));
        const Bytes audio = FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:a:0 -c copy -f mp2");
        // How much sound goes out is the multiplexer's choice, so only the part that came back is
        // compared, from the first frame on.
        EXPECT_TRUE(SameBytes(audio, ByteSpan(NoiseAudio()).first(audio.size())));
        const double pictureRate = c.mode == 4 ? 30'000.0 / 1001 : 60'000.0 / 1001;
        const std::size_t audioFrames = audio.size() / 1152;  // whole layer II frames
        // The sound must last at least as long as the pictures. At 29.97, 36 pictures take 1.2012
        // s, which needs 51 frames of 24 ms, since 50 cover only 1.2 s.
        EXPECT_GE(double(audioFrames) * 0.024, double(pictures.size()) / pictureRate);
    }
}

TEST(MPEG2Mux, ThePackDataOfMode3CarriesEachIPicturesTimecode) {
    Mux mux(3);
    Buffers pictures = Pictures(Video720p());
    std::vector<std::size_t> iPictures;
    // The timecode encodes the picture's index so that it can be read back below. Index 45 becomes
    // second 1, frame 2 * 15 + 1 = 31; the pack then holds frame 15, second 1 and field flag 1,
    // and 15 + 30 * 1 is 45 again.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // 60 fields a second: frames count fields.
        AttachSMPTETime(*pictures[i], {.mType = 7,
                                       .mFlags = 1,
                                       .mHours = 1,
                                       .mMinutes = 2,
                                       .mSeconds = SInt16(i / 30),
                                       .mFrames = SInt16(2 * (i % 30) + i % 2)});
        const ByteSpan data = pictures[i]->GetDataBuffer()->GetDataPointer();
        for (std::size_t at = 0; at + 5 < data.size(); ++at) {
            if (LoadBigEndian<UInt32>(&data[at]) == 0x100) {
                if ((ToUInt8(data[at + 5]) & 0x38) == 0x08) iPictures.push_back(i);
                break;
            }
        }
    }
    Feed(mux.video, pictures);
    Feed(mux.audio, AudioBuffers(NoiseAudio(), 4));
    const Bytes stream = BytesOf(mux.RunToEnd());

    std::vector<std::size_t> named;
    for (const ByteSpan packet : TransportPackets(stream)) {
        // The packet identifier is 13 bits: the low five of byte 1, then all of byte 2.
        if (((ToUInt8(packet[1]) & 0x1F) << 8 | ToUInt8(packet[2])) != 0xF02) continue;
        const ByteSpan pack = packet.subspan(7, 40);
        // Two decimal digits, one to a nibble. The mask first clears the flag bits that share the
        // byte, which would otherwise be read as part of the tens.
        const auto bcd = [&](std::size_t i, UInt8 mask) {
            const UInt8 v = ToUInt8(pack[i]) & mask;
            return std::size_t(v >> 4) * 10 + (v & 0x0F);
        };
        EXPECT_EQ(bcd(34, 0x3F), 1u);
        EXPECT_EQ(bcd(33, 0x7F), 2u);
        const std::size_t i = bcd(31, 0x3F) + 30 * bcd(32, 0x7F);
        EXPECT_EQ(ToUInt8(pack[32]) >> 7, i % 2) << i;  // the field flag, beside the seconds at 60 Hz
        named.push_back(i);
    }
    EXPECT_EQ(named, iPictures);
}

TEST(MPEG2Mux, RefusesWhatItCannotMux) {
    const Buffers pictures = Pictures(Video1080i());
    {
        SCOPED_TRACE("a first picture that is not an I picture, then the I picture");
        Mux mux(4);
        mux.video.Push(pictures[1]);
        mux.video.Push(pictures[0]);
        EXPECT_STATUS(kCairnErr_BadInputData, mux.unit->Render(0));
        EXPECT_FALSE(mux.unit->Render(0).buffer);  // collecting
    }
    for (const UInt32 mode : {0u, 1u, 5u}) {
        SCOPED_TRACE(testing::Message() << "operation mode " << mode);
        Mux mux(mode);
        Feed(mux.video, pictures);
        Feed(mux.audio, AudioBuffers(NoiseAudio(), 5));
        std::vector<Status> failures;
        // The failure need not come on the first render, so empty results ahead of it are allowed.
        // No render may hand out a buffer, and only the first failure's status is fixed.
        for (int i = 0; i < 20; ++i) {
            const Status status = CatchStatus([&] { EXPECT_FALSE(mux.unit->Render(0).buffer); });
            if (status != kNoErr) failures.push_back(status);
        }
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.front(), kUnsupportedOperationMode);
    }
    {
        SCOPED_TRACE("720p pictures after 1080i ones");
        Mux mux(4);
        std::size_t secondI = 1;
        while (PictureType(*pictures[secondI]) != 1) ++secondI;
        for (std::size_t i = 0; i < secondI; ++i) mux.video.Push(pictures[i]);
        Feed(mux.video, Pictures(Video720p()));
        Feed(mux.audio, AudioBuffers(NoiseAudio(), 5));
        std::size_t muxed = 0;
        Status failure = kNoErr;
        for (int i = 0; i < 100 && failure == kNoErr; ++i)
            failure = CatchStatus([&] { muxed += mux.unit->Render(0).buffer ? 1 : 0; });
        EXPECT_GT(muxed, 0u) << "the 1080i groups";
        EXPECT_EQ(failure, kCairnErr_BadInputData);
        // Nor do the 720p groups that carry no sequence header of their own go out under the 1080i times.
        for (int i = 0; i < 100; ++i) {
            // Renders after the failure may come back empty or fail the same way, but may not
            // yield a buffer.
            const Status status = CatchStatus([&] { EXPECT_FALSE(mux.unit->Render(0).buffer) << i; });
            EXPECT_TRUE(status == kNoErr || status == kCairnErr_BadInputData) << status;
        }
    }
    // bit_rate_value 0, and 3: 1200 bit/s, which would pad each picture out to minutes of stream.
    for (const UInt8 bitRateValue : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "bit_rate_value " << int(bitRateValue));
        Mux mux(4);
        Bytes first = BytesOf(*pictures[0]);
        // bit_rate_value is 18 bits, in units of 400 bit/s: bytes 8 and 9 of the sequence header
        // and the top two bits of byte 10. A value of 3 therefore goes in as 0xC0, and the mask
        // 0x3F keeps the other fields of that byte.
        first[8] = first[9] = std::byte{0};
        first[10] = (first[10] & std::byte{0x3F}) | std::byte(bitRateValue << 6);
        Feed(mux.video, {MakeBuffer(first), pictures[1]});
        Feed(mux.audio, AudioBuffers(NoiseAudio(), 5));
        EXPECT_FALSE(mux.unit->Render(0).buffer);                    // the I picture
        EXPECT_STATUS(kCairnErr_BadInputData, mux.unit->Render(0));  // and the next, which completes its group
    }
}

// A break goes on the multiplexer's time line after the group in hand, and costs nothing that came: the pictures after
// it, whatever their type, go out as they came, with the sound under them.
TEST(MPEG2Mux, GoesOnPastABreakWithEveryPictureThatCame) {
    const Buffers pictures = Pictures(Video1080i());
    std::vector<std::size_t> iPictures, pPictures, bPictures;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const int type = PictureType(*pictures[i]);
        (type == 1 ? iPictures : type == 2 ? pPictures : bPictures).push_back(i);
    }
    ASSERT_GE(iPictures.size(), 3u);
    // The first P picture of the second group of pictures, and the B picture after it.
    const std::size_t p = *std::ranges::find_if(pPictures, [&](std::size_t i) { return i > iPictures[1]; });
    const struct {
        const char* what;
        // An index equal to the number of pictures is past the end of the video, and that is what
        // selects the sound below.
        std::size_t picture;  // flagged; the sound's first buffer when none
        UInt32 flags;
    } cases[] = {
        {"a timecode jump on an I picture", iPictures[1], kDiscontinuity_TimecodeJump},
        {"a soft break on a B picture", p + 1, kDiscontinuity_Soft},
        {"a lost packet before an I picture", iPictures[1], kDiscontinuity_StreamBreak},
        {"a decode time jump before an I picture", iPictures[2], kDiscontinuity_DecodeTimeJump},
        {"trick play", iPictures[1], kDiscontinuity_TrickPlay},
        {"a lost packet before a P picture", p, kDiscontinuity_StreamBreak | kDiscontinuity_DataLost},
        {"a lost packet before a B picture", p + 1, kDiscontinuity_PacketError},
        {"a break in the sound", pictures.size(), kDiscontinuity_DecodeTimeJump},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mux mux(4);
        Buffers video;
        // Flags are set on the buffers themselves, and `pictures` serves every case. Without
        // copies, the breaks of earlier cases would still be there in later ones.
        for (const auto& picture : pictures) video.push_back(picture->CreateCopy());
        Buffers audio = AudioBuffers(NoiseAudio(), 5);
        (c.picture < video.size() ? video[c.picture] : audio[0])->SetDiscontinuityFlags(c.flags);
        Feed(mux.video, video);
        Feed(mux.audio, audio);
        const Buffers out = mux.RunToEnd();

        Bytes expected;
        for (const auto& picture : video) Append(expected, BytesOf(*picture));
        TempDir dir;
        WriteFile(dir / "out.m2t", BytesOf(out));
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:v:0 -c copy -f mpeg2video"), expected));
        const Bytes sound = FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:a:0 -c copy -f mp2");
        EXPECT_TRUE(SameBytes(sound, ByteSpan(NoiseAudio()).first(sound.size())));
        EXPECT_GE(double(sound.size() / 1152) * 0.024, double(video.size()) * 1001 / 30'000);
        // Byte comparison of the extracted streams would not show a jump in the packets'
        // continuity counters, so the report is searched for one. Standard error is joined in so
        // that a message there is seen too.
        const std::string report = OutputOf("tsreport -b " + Quote(dir / "out.m2t") + " 2>&1");
        EXPECT_EQ(report.find("CC error"), std::string::npos) << report;
    }
}

TEST(MPEG2Mux, EndsAtOnceWhenTheVideoEndsWithNothingInHand) {
    Mux mux(4);
    mux.video.End();
    EXPECT_EQ(mux.unit->Render(0).flags & kEndOfStream, kEndOfStream);
    // The end must be repeated on later renders, not reported once. With no video to cover, the
    // sound input is not pulled at all.
    EXPECT_EQ(mux.unit->Render(0).flags & kEndOfStream, kEndOfStream);
    EXPECT_EQ(mux.audio.GetPullCount(), 0);
}

TEST(MPEG2Mux, ChangingTheModeMakesTheNextGroupBuildANewMultiplexer) {
    Mux mux(4);
    const PropertyAddress mode{kCairnUnitProperty_MPEG2MuxOperationMode, Scope::Global};
    EXPECT_EQ(mux.unit->GetProperty<UInt32>(mode), 4u);
    // The property is refused outside the global scope, and also when the value has the wrong
    // type, even if the number itself is a usable mode.
    EXPECT_STATUS(kCairnErr_InvalidScope, mux.unit->SetProperty<UInt32>({mode.id, Scope::Input}, 3));
    EXPECT_STATUS(kCairnErr_InvalidValue, mux.unit->SetProperty<UInt16>(mode, 3));

    const Buffers pictures = Pictures(Video1080i());
    Feed(mux.video, pictures);
    Feed(mux.audio, AudioBuffers(NoiseAudio(), 5));
    // Renders until a buffer comes, or a failure.
    const auto next = [&] {
        // The limit turns a unit that never delivers into a test failure instead of an endless
        // loop. A failed render leaves the lambda at once, which lets the last check see its
        // status.
        for (int i = 0; i < 20; ++i)
            if (mux.unit->Render(0).buffer) return;
        ADD_FAILURE() << "no buffer";
    };
    next();
    mux.unit->SetProperty<UInt32>(mode, 4);  // the same: the multiplexer stays
    next();
    // Now a P picture starts the group, and a new multiplexer needs a sequence header.
    mux.unit->SetProperty<UInt32>(mode, 3);
    EXPECT_STATUS(kCairnErr_BadInputData, next());
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// The slices of each picture: what a change of rate and flags leaves alone.
std::vector<Bytes> Slices(ByteSpan stream) {
    std::vector<Bytes> slices;
    for (const Ref<OrbSampleBuffer>& picture : Pictures(stream)) {
        const Bytes bytes = BytesOf(*picture);
        for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
            // 0x101 is the first slice of a picture. Everything from there on is kept, and the
            // sequence, group and picture headers in front of it, where rates and repeat flags
            // live, are left out.
            if (LoadBigEndian<UInt32>(&bytes[i]) == 0x101) {
                slices.emplace_back(bytes.begin() + std::ptrdiff_t(i), bytes.end());
                break;
            }
        }
    }
    return slices;
}

TEST(MPEG2Mux, FilmAt1080LinesGoesOutWithPullDownFlagsAndUnchangedPictures) {
    const Bytes film =
        HDVVideo("1080p23976.m2v", "testsrc2=s=1440x1080:r=24000/1001", "-b:v 25M -minrate 25M -maxrate 25M -g 12");
    Mux mux(4);
    // Four film frames spread over ten fields make five frames, so 24000/1001 becomes 30000/1001
    // without coding a picture again.
    mux.unit->SetProperty<UInt32>({kCairnUnitProperty_MPEG2MuxTargetFrameRate, Scope::Global}, 30);
    Feed(mux.video, Pictures(film));
    Feed(mux.audio, AudioBuffers(NoiseAudio(), 5));
    TempDir dir;
    WriteFile(dir / "out.m2t", BytesOf(mux.RunToEnd()));

    // The pictures are coded at 29.97 with flags that repeat fields; mediainfo sees the film behind them.
    EXPECT_EQ(OutputOf("mediainfo --Inform='Video;%ScanOrder/String%|%FrameRate%' " + Quote(dir / "out.m2t")),
              "2:3 Pulldown|23.976\n");
    const Bytes back = FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:v:0 -c copy -f mpeg2video");
    // Whole streams would differ in their headers, so only slices are compared. The lists must
    // match in length as well, so a dropped or repeated picture fails here.
    EXPECT_EQ(Slices(back), Slices(film));
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(MPEG2Mux, OurDemultiplexerReadsTheStreamBackWhole) {
    for (const UInt32 mode : {4u, 3u}) {
        SCOPED_TRACE(mode);
        const Bytes& video = mode == 4 ? Video1080i() : Video720p();
        const Buffers pictures = Pictures(video);
        Mux mux(mode);
        Feed(mux.video, pictures);
        Feed(mux.audio, AudioBuffers(NoiseAudio(), 5));
        const Buffers stream = mux.RunToEnd();

        // The multiplexer has finished by now, so the graph reads a complete list of buffers and
        // tests the demultiplexer's side alone.
        Graph graph;
        CairnUnit& demux = graph.Add(UnitKind::MPEG2Demux);
        graph.Connect(graph.Make<ListProducer>(stream).GetOutput(), demux);
        const auto& videoBack = graph.Make<Collector>(Port{demux, kDemuxBus_Video});
        const auto& audioBack = graph.Make<Collector>(Port{demux, kDemuxBus_Audio});
        ASSERT_TRUE(graph.Run());

        ASSERT_EQ(videoBack.buffers.size(), pictures.size());
        EXPECT_TRUE(SameBytes(BytesOf(videoBack.buffers), video));
        const Bytes audio = BytesOf(audioBack.buffers);
        EXPECT_TRUE(SameBytes(audio, ByteSpan(NoiseAudio()).first(audio.size())));
        // A flag here would mean the demultiplexer took a seam between groups or buffers for a
        // break, though none was fed in.
        for (const auto& buffer : videoBack.buffers) EXPECT_EQ(buffer->GetDiscontinuityFlags(), 0u);
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(MPEG2Mux, PicturesOfAnyBytesFailOrMuxWithinThemselves) {
    for (const UInt32 mode : {3u, 4u}) {
        Mux mux(mode);
        Buffers pictures;
        for (UInt32 i = 0; i < 12; ++i) {
            // A sequence header and a picture start code somewhere in noise.
            Bytes bytes = RandomBytes(200 + 50 * i, i + 1);
            const Bytes header = MakeBytes({0, 0, 1, 0xB3, 0x5A, 0x04, 0x38, 0x34, 0xFF, 0xFF, 0xE0, 0x18});
            std::copy(header.begin(), header.end(), bytes.begin());
            const Bytes picture = MakeBytes({0, 0, 1, 0, 0, i % 3 == 0 ? 0x08 : 0x18, 0xFF});
            std::copy(picture.begin(), picture.end(), bytes.begin() + 100 + i);
            pictures.push_back(MakeBuffer(bytes, nullptr, i));
        }
        Feed(mux.video, pictures);
        Feed(mux.audio, AudioBuffers(NoiseAudio(), 2));
        // Either a buffer or a failure will do, so the status is dropped. What is tested is that
        // each of the forty renders returns.
        for (int i = 0; i < 40; ++i) static_cast<void>(CatchStatus([&] { mux.unit->Render(0); }));
    }
}

}  // namespace
}  // namespace Cairn::Testing
