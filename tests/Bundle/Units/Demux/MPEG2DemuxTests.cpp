/*
 * Runs transport streams made by ffmpeg through the MPEG-2 demultiplexer unit in a small graph and
 * holds what comes out against ffmpeg's stream copy and ffprobe's times for the same file.
 * Demultiplex and DemultiplexBuffers build the graph from a list producer, the unit and two
 * collectors; the first cuts the chunks itself, the second takes buffers that a test has already
 * marked. Later tests cut the stream, drop a packet or insert timecode packets before the unit
 * sees it. Expected pictures are kept in decode order, so display order is worked out from
 * presentation times where a test needs it.
 */
#include <cmath>

#include "Bundle/Mpeg2Mux/FrameRateConverter.h"
#include "Platform/AVC/TransportPacket.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/PacketAttachments.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr std::size_t kPacket = kTransportPacketSize;

// Both functions that fill this collect video and audio alone and return an empty list for muxed.
struct Demultiplexed {
    Buffers muxed, video, audio;
};

// Through the unit in a graph, in buffers of `packets` transport packets.
Demultiplexed Demultiplex(ByteSpan stream, std::size_t packets = 7, bool oneSamplePerPacket = false) {
    Buffers chunks;
    // The last chunk takes what is left: 20 packets in chunks of 7 give 7, 7 and 6.
    for (std::size_t at = 0; at < stream.size(); at += packets * kPacket) {
        const ByteSpan chunk = stream.subspan(at, std::min(packets * kPacket, stream.size() - at));
        // One size entry stands for all samples of a buffer. A chunk of 174 packets is either one
        // sample of the whole chunk or 174 samples of one packet each, and numSamples below
        // follows from this size.
        const std::size_t size = oneSamplePerPacket ? kPacket : chunk.size();
        chunks.push_back(OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(chunk),
                                                  .numSamples = chunk.size() / size,
                                                  .sizes = One(size),
                                                  .sequenceNumber = chunks.size()}));
    }
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::MPEG2Demux);
    graph.Connect(graph.Make<ListProducer>(std::move(chunks)).GetOutput(), demux);
    // The collectors are read after the run, and the return copies their lists, because the graph
    // is local and ends with this function.
    const auto& video = graph.Make<Collector>(Port{demux, kDemuxBus_Video});
    const auto& audio = graph.Make<Collector>(Port{demux, kDemuxBus_Audio});
    EXPECT_TRUE(graph.Run());
    return {{}, video.buffers, audio.buffers};
}

// ffmpeg's packets of one stream, cut from its stream copy.
struct Expected {
    // The two lists run in parallel: times[i] belongs to frames[i], so whatever cuts one must cut
    // the other at the same places.
    std::vector<Bytes> frames;
    std::vector<PacketTimes> times;

    // The stream as it should be when it starts at index first. An index equal to the size gives
    // an empty stream; a greater one is out of range.
    Expected From(std::size_t first) const {
        return {{frames.begin() + static_cast<std::ptrdiff_t>(first), frames.end()},
                {times.begin() + static_cast<std::ptrdiff_t>(first), times.end()}};
    }
    // Leaves out the half-open range from first up to but not including last: Without(40, 45)
    // drops 40 to 44, and old index 45 becomes 40. It needs first <= last <= size.
    Expected Without(std::size_t first, std::size_t last) const {
        Expected kept = *this;
        kept.frames.erase(kept.frames.begin() + static_cast<std::ptrdiff_t>(first),
                          kept.frames.begin() + static_cast<std::ptrdiff_t>(last));
        kept.times.erase(kept.times.begin() + static_cast<std::ptrdiff_t>(first),
                         kept.times.begin() + static_cast<std::ptrdiff_t>(last));
        return kept;
    }
};

// The stream copy is one run of bytes without packet borders, so it is cut by the packet sizes
// that ffprobe tells, in the same order.
Expected ExpectedStream(const Path& file, const char* stream) {
    Expected expected{.times = HDVTimesByFFprobe(file, stream)};
    // A name other than "v" is taken as audio.
    const Bytes copy = std::string_view(stream) == "v" ? HDVVideoByFFmpeg(file) : HDVAudioByFFmpeg(file);
    std::size_t at = 0;
    for (const PacketTimes& packet : expected.times) {
        expected.frames.emplace_back(copy.begin() + static_cast<std::ptrdiff_t>(at),
                                     copy.begin() + static_cast<std::ptrdiff_t>(at + packet.size));
        at += packet.size;
    }
    // The sizes must use up the copy to its last byte; a remainder would mean that the two tools
    // saw different packets and that the cuts above are off.
    EXPECT_EQ(at, copy.size());
    return expected;
}

// Compares content, times, durations and numbering one by one. The ASSERT lines leave this
// function only, so the calling test goes on after a failure here.
void ExpectSame(const Buffers& buffers, const Expected& expected, bool isVideo) {
    ASSERT_EQ(buffers.size(), expected.frames.size());
    // Starts below zero so that a first picture at time 0 counts as a reference picture.
    SInt64 latestReference = -1;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const OrbSampleBuffer& buffer = *buffers[i];
        ASSERT_TRUE(SameBytes(BytesOf(buffer), expected.frames[i])) << i;
        EXPECT_EQ(buffer.GetPresentationTimeStamp(), OrbTime::Make(expected.times[i].pts, 90000)) << i;
        // A B picture is shown before the reference picture that precedes it, and has no decode time of its own.
        const bool isB = isVideo && expected.times[i].pts < latestReference;
        // Only reference pictures move the mark. With presentation times 2, 0, 1, 5 in decode
        // order, 2 and 5 are references, while 0 and 1 lie below the mark 2 and are B pictures.
        // Moving the mark on a B picture would make the next one look like a reference.
        if (isVideo && !isB) latestReference = expected.times[i].pts;
        const OrbTime dts = isVideo && !isB ? OrbTime::Make(expected.times[i].dts, 90000) : kOrbTimeInvalid;
        EXPECT_EQ(buffer.GetDecodeTimeStamp(), dts) << i;
        // 6006 / 180000 s is one picture at 30000 / 1001 a second, or 3003 ticks of 90 kHz; 1152
        // samples at 48 kHz last 24 ms.
        EXPECT_EQ(buffer.GetDuration(), isVideo ? OrbTime::Make(6006, 180000) : OrbTime::Make(1152, 48000)) << i;
        // Each output counts its own buffers from 0, also when the stream was cut and its first
        // pictures never came out.
        EXPECT_EQ(buffer.GetSequenceNumber(), i);
    }
}

// The cases vary what the unit must not depend on: the chunk size, down to a single packet; one
// sample for the chunk or one for each packet; the PIDs, which one fixture moves away from
// ffmpeg's defaults; how audio frames are packed into PES packets; and whether there is audio at
// all.
TEST(MPEG2Demux, GivesFFmpegsPicturesAndAudioFramesWithItsTimes) {
    const struct {
        const char* name;
        const char* arguments;
        std::size_t packets;
        bool oneSamplePerPacket;
    } cases[] = {
        {"hdv.m2t", "", 7, false},
        {"hdv.m2t", "", 174, true},
        {"hdv-pids.m2t", "-mpegts_start_pid 0x345 -mpegts_pmt_start_pid 0x1234", 1, false},
        {"hdv-single-audio.m2t", "-pes_payload_size 0", 50, false},
        {"hdv-silent.m2t", "-an", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Path file = HDVFixture(c.name, c.arguments);
        const Demultiplexed out = Demultiplex(ReadFile(file), c.packets, c.oneSamplePerPacket);
        ExpectSame(out.video, ExpectedStream(file, "v"), true);
        // The silent fixture has no audio stream to ask ffprobe for.
        if (std::string_view(c.arguments) != "-an") ExpectSame(out.audio, ExpectedStream(file, "a"), false);
        // An undamaged stream must not show a break, wherever the chunk borders fall.
        for (const auto& buffer : out.video) EXPECT_EQ(buffer->GetDiscontinuityFlags(), 0u);
        for (const auto& buffer : out.audio) EXPECT_EQ(buffer->GetDiscontinuityFlags(), 0u);
    }
}

// The first I picture at or after a position in decode order.
std::size_t NextIPicture(const Expected& video, std::size_t from) {
    while (from < video.times.size() && !video.times[from].isKey) ++from;
    return from;
}

// Gives the index of the first audio frame that does not begin before dts, which is also the
// number of frames before it, since decode times rise. It gives the size if there is none.
std::size_t FirstAudioFrom(const Expected& audio, SInt64 dts) {
    std::size_t i = 0;
    while (i < audio.times.size() && audio.times[i].dts < dts) ++i;
    return i;
}

TEST(MPEG2Demux, AStreamCutInAGroupStartsAtTheNextIPicture) {
    const Path file = HDVFixture("hdv.m2t");
    const Bytes stream = ReadFile(file);
    const Expected video = ExpectedStream(file, "v"), audio = ExpectedStream(file, "a");
    // Dividing and multiplying by the packet size rounds down to a packet border: a third of
    // 1,000,000 bytes is 333,333, and 1773 packets of 188 bytes make 333,324. Without it the
    // stream would begin inside a packet.
    const std::size_t cut = stream.size() / 3 / kPacket * kPacket;

    const Demultiplexed out = Demultiplex(ByteSpan(stream).subspan(cut));
    ASSERT_FALSE(out.video.empty());
    // The stream is cut at its front only, so the number of pictures missing is the index of the
    // first one that came out.
    const std::size_t first = video.frames.size() - out.video.size();
    EXPECT_EQ(first, NextIPicture(video, video.frames.size() / 3));
    ExpectSame(out.video, video.From(first), true);
    // Audio from before the first picture's decode time has no picture to go with and is left out
    // too.
    ExpectSame(out.audio, audio.From(FirstAudioFrom(audio, video.times[first].dts)), false);
}

// The packet is taken out of a complete stream, so the pictures and audio frames that should
// survive are known by index from the undamaged file.
TEST(MPEG2Demux, ALostVideoPacketCostsThePicturesAndAudioUpToTheNextIPicture) {
    const Path file = HDVFixture("hdv.m2t");
    Bytes stream = ReadFile(file);
    const Expected video = ExpectedStream(file, "v"), audio = ExpectedStream(file, "a");

    // A packet in the middle of the 40th picture.
    std::size_t pictures = 0, victim = 0;
    for (std::size_t at = 0; at < stream.size(); at += kPacket) {
        const TransportPacket packet(ByteSpan(stream).subspan(at).first<kPacket>());
        if (packet.GetPID() != 0x100 || !packet.HasPayload()) continue;
        if (packet.StartsPayloadUnit()) ++pictures;
        // The count goes up at a picture's first packet, so 41 means the picture with index 40,
        // and pictures 0 to 39 stay whole. The first packet itself is passed over so that the loss
        // falls inside the picture and not on its PES header.
        if (pictures == 41 && !packet.StartsPayloadUnit()) {
            victim = at;
            break;
        }
    }
    ASSERT_NE(victim, 0u);
    // A whole packet goes, so the rest stays aligned to packets, and the loss shows as a jump in
    // the continuity counter of the video PID.
    stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(victim),
                 stream.begin() + static_cast<std::ptrdiff_t>(victim + kPacket));
    const Demultiplexed out = Demultiplex(stream);

    const std::size_t resumed = NextIPicture(video, 40);
    Expected keptVideo = video.Without(40, resumed);
    ASSERT_EQ(out.video.size(), keptVideo.frames.size());
    for (std::size_t i = 0; i < out.video.size(); ++i) {
        EXPECT_TRUE(SameBytes(BytesOf(*out.video[i]), keptVideo.frames[i])) << i;
        EXPECT_EQ(out.video[i]->GetDiscontinuityFlags(), i == 40 ? UInt32{kDiscontinuity_StreamBreak} : 0u) << i;
    }

    // What is lost of the audio is one run that ends at the next I picture. The sound under the pictures before the
    // gap comes after it in the stream, and goes on.
    constexpr SInt64 kPictureTicks = 3003;
    SInt64 shownUntil = 0;
    // The maximum is needed because pictures are in decode order: the last of the 40 need not be
    // the last one shown.
    for (std::size_t i = 0; i < 40; ++i) shownUntil = std::max(shownUntil, video.times[i].pts + kPictureTicks);
    // The lost audio begins where the last shown picture ends, not where the packet was lost, and
    // ends at the decode time of the picture that resumes.
    const std::size_t lostAudio = FirstAudioFrom(audio, shownUntil);
    const std::size_t resumedAudio = FirstAudioFrom(audio, video.times[resumed].dts);
    ASSERT_EQ(out.audio.size(), lostAudio + audio.frames.size() - resumedAudio);
    const Expected keptAudio = audio.Without(lostAudio, resumedAudio);
    for (std::size_t i = 0; i < out.audio.size(); ++i) {
        EXPECT_TRUE(SameBytes(BytesOf(*out.audio[i]), keptAudio.frames[i])) << i;
        // The first frame after the gap carries the flag, and the frames before and after it carry
        // none, so one gap is told once.
        EXPECT_EQ(out.audio[i]->GetDiscontinuityFlags(), i == lostAudio ? UInt32{kDiscontinuity_StreamBreak} : 0u) << i;
    }
}

TEST(MPEG2Demux, RefusesInputThatIsNotWholePackets) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    // 376 bytes are two whole packets and pass as one sample or as two. 200 bytes are no multiple
    // of 188. Two samples of 376 bytes claim 752 bytes of a buffer that holds 376.
    const struct {
        std::size_t size;
        std::size_t samples;
        std::size_t sampleSize;
        Status status;
    } cases[] = {
        {376, 1, 376, kNoErr},
        {200, 1, 200, kCairnErr_BadInputData},
        {376, 2, 188, kNoErr},
        {376, 2, 376, kCairnErr_BadInputData},
    };
    for (const auto& c : cases) {
        Graph graph;
        CairnUnit& demux = graph.Add(UnitKind::MPEG2Demux);
        Buffers input{OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(ByteSpan(stream).first(c.size)),
                                               .numSamples = c.samples,
                                               .sizes = One(c.sampleSize)})};
        graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), demux);
        // One connected output is enough here: the error stops the run and comes back from it.
        graph.Make<Collector>(Port{demux, kDemuxBus_Muxed});
        EXPECT_STATUS(c.status, graph.Run()) << c.size << " " << c.samples;
    }
}

// The unit does not take a suggested limit as it stands for each bus: 2 s and 10 buffers stay so
// on bus 0, but become 2.4 s and 19 buffers on bus 1, and 2.4 s and 24 on bus 2.
TEST(MPEG2Demux, QueueLimitsOfVideoAndAudioLeaveRoomForAGroup) {
    const Ref<CairnUnit> demux = OpenUnit(UnitKind::MPEG2Demux);
    const CairnUnitQueueLimit suggested{OrbTime::Make(2, 1), 10};
    const struct {
        UInt32 bus;
        double seconds;
        UInt32 count;
    } cases[] = {{0, 2.0, 10}, {1, 2.4, 19}, {2, 2.4, 24}};
    for (const auto& c : cases) {
        demux->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, c.bus}, suggested);
        const auto limit =
            demux->GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, c.bus});
        EXPECT_DOUBLE_EQ(limit.maximumDuration.GetSeconds(), c.seconds) << c.bus;
        EXPECT_EQ(limit.maximumCount, c.count) << c.bus;
    }
    // The property refuses a two-byte value with one error and a one-byte value on the input scope
    // with another.
    EXPECT_STATUS(kCairnErr_InvalidValue, demux->SetProperty<UInt16>(kCairnUnitProperty_UseDropFrameTimecode, 1));
    EXPECT_STATUS(kCairnErr_InvalidScope,
                  demux->SetProperty<UInt8>({kCairnUnitProperty_UseDropFrameTimecode, Scope::Input}, 1));
    // This unit was opened without a graph, so the test closes it itself.
    demux->Close();
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// The pictures of an elementary stream in groups, each with the offsets that the frame-rate converter takes.
struct Group {
    // A picture's bytes begin with the sequence and group headers in front of it, if there are
    // any, so joining the pictures in order gives the stream back.
    std::vector<Bytes> pictures;
    // Counted from the start of the picture's bytes to just after its picture start code, so there
    // is one more offset than there are pictures.
    std::vector<std::size_t> headerOffsets;  // and one for the next group's first picture
};

// Walks over the start codes and closes a unit when the next header shows that its picture has
// ended. Headers before a picture belong to that picture, and those of a sequence or group also
// make it open a new group.
std::vector<Group> SplitIntoGroups(ByteSpan stream) {
    std::vector<Group> groups;
    std::size_t unitStart = 0;
    bool inPicture = false, startsGroup = false;
    const auto close = [&](std::size_t end) {
        // Headers without a picture yet are not a unit. They stay in front of the first picture,
        // and an empty stream gives no groups.
        if (!inPicture) return;
        Bytes picture(stream.begin() + static_cast<std::ptrdiff_t>(unitStart),
                      stream.begin() + static_cast<std::ptrdiff_t>(end));
        // The first picture opens a group even if no header came before it, so that back() below
        // has something to return.
        if (startsGroup || groups.empty()) groups.emplace_back();
        std::size_t offset = 0;
        // Looks for the bytes 00 00 01 00, the picture start code. If they stand at 22, the offset
        // is 26.
        for (std::size_t i = 0; i + 4 <= picture.size(); ++i) {
            if (LoadBigEndian<UInt32>(&picture[i]) == 0x100) {
                offset = i + 4;
                break;
            }
        }
        groups.back().headerOffsets.push_back(offset);
        groups.back().pictures.push_back(std::move(picture));
        unitStart = end;
        inPicture = startsGroup = false;
    };
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
        // The upper three of the four bytes must be 00 00 01, the prefix of a start code; the
        // fourth is its code.
        if (LoadBigEndian<UInt32>(&stream[i]) >> 8 != 1) continue;
        const UInt8 code = ToUInt8(stream[i + 3]);
        if (code == 0xB3 || code == 0xB8 || code == 0x00) {
            // The unit must be closed before the flags are set: close reads startsGroup for the
            // picture that ends here and then clears both flags, which would wipe out what the new
            // header says. Between a sequence header and its group header no picture is open, so
            // nothing is closed.
            if (inPicture) close(i);
            if (code != 0x00) startsGroup = true;
            if (code == 0x00) inPicture = true;
        }
    }
    // No header follows the last picture, so the end of the stream closes it.
    close(stream.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The last group has no successor and gets 0 in that place.
        groups[g].headerOffsets.push_back(g + 1 < groups.size() ? groups[g + 1].headerOffsets[0] : 0);
    }
    return groups;
}

// 24p recorded as 60i with 2:3 pull-down flags, as HDV cameras make it.
Path PullDownTransportStream(const TempDir& folder) {
    const Path film = Fixture("film-1080.m2v",
                              "-f lavfi -i testsrc2=size=1440x1080:rate=24000/1001 -frames:v 48 -c:v mpeg2video "
                              "-g 12 -bf 2 -b:v 8M -f mpeg2video");
    KEL::FrameRateConverter converter(30, false);
    Bytes converted;
    for (Group& group : SplitIntoGroups(ReadFile(film))) {
        // The spans point into the group's own bytes. The converter changes them in place, which
        // is why group.pictures can be joined below as the converted stream, with the sizes
        // unchanged.
        std::vector<MutableByteSpan> pictures(group.pictures.begin(), group.pictures.end());
        EXPECT_EQ(converter.processOneGroup(pictures, group.headerOffsets), KEL::FrameRateConverter::kConverted);
        for (const Bytes& picture : group.pictures) Append(converted, picture);
    }
    WriteFile(folder / "pulldown.m2v", converted);
    // The video is copied, not encoded again, so the changed flags survive. The sine source has no
    // end, so -t 2 sets one; 48 pictures at 24000/1001 a second last 2.002 s and the last begins
    // at 1.96 s, so none is cut off.
    OutputOf("ffmpeg -nostdin -v error -fflags +genpts -f mpegvideo -i " + Quote(folder / "pulldown.m2v") +
             " -f lavfi -i sine=r=48000 -t 2 -c:v copy -c:a mp2 -b:a 384k -ac 2 -f mpegts " +
             Quote(folder / "pulldown.m2t"));
    return folder / "pulldown.m2t";
}

// The stream's first I picture is a group of its own, with no decode time before it to show a repeat: its own flags
// put it on the grid with the rest, so that the stream has one rate from its start and no break after its first
// picture; the duration of a picture at 23.976 begins with the next I picture. (Without sound, the lists let out every
// 30 pictures even the group that is still open, whose last B pictures then stay off the grid.)
TEST(MPEG2Demux, FilmInSixtyFieldsComesOutOnItsOwnGridFromItsFirstPicture) {
    const TempDir folder;
    const Demultiplexed out = Demultiplex(ReadFile(PullDownTransportStream(folder)));
    ASSERT_EQ(out.video.size(), 48u);

    // The grid is counted from the first picture's decode time.
    const SInt64 start = out.video[0]->GetDecodeTimeStamp().value;
    std::vector<SInt64> frames;
    for (std::size_t i = 0; i < out.video.size(); ++i) {
        // One step of the grid is 90000 / 23.976 ticks. The time is turned into the nearest whole
        // step here and back into ticks below, so a picture must sit exactly on its rounded step:
        // step 2 is 7507.51 and must read 7508, step 3 is 11261.26 and must read 11261.
        const double frame =
            static_cast<double>(out.video[i]->GetPresentationTimeStamp().value - start) / 3753.7537537537537;
        const auto number = static_cast<SInt64>(std::llround(frame));
        EXPECT_EQ(out.video[i]->GetPresentationTimeStamp().value - start,
                  static_cast<SInt64>(std::llround(static_cast<double>(number) * 3753.7537537537537)))
            << i;
        frames.push_back(number);
    }
    // Pictures come in decode order. Sorting puts equal steps side by side, so adjacent_find finds
    // two pictures that share one step.
    std::ranges::sort(frames);
    EXPECT_EQ(std::ranges::adjacent_find(frames), frames.end());

    for (std::size_t i = 0; i < out.video.size(); ++i) {
        EXPECT_EQ(out.video[i]->GetDiscontinuityFlags(), 0u) << i;
    }
    // 180000 / 23.976 is 7507.51, rounded to 7508. It is checked on the last picture because the
    // early ones still have another duration.
    EXPECT_EQ(out.video.back()->GetDuration(), OrbTime::Make(7508, 180000));
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// The first two are the PIDs that ffmpeg gives by default. The third must not be one that the
// fixture already uses.
constexpr UInt16 kVideoPID = 0x100, kMapPID = 0x1000, kAuxiliaryPID = 0x200;

// The CRC-32 of MPEG-2 sections: highest bit first, begun with all ones and not inverted at the
// end, so it differs from the one that zlib computes. The shift binds tighter than the exclusive
// or, so the polynomial goes into the shifted value.
UInt32 SectionCRC(ByteSpan bytes) {
    UInt32 crc = ~UInt32{0};
    for (const std::byte byte : bytes) {
        crc ^= UInt32{ToUInt8(byte)} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc << 1 ^ (crc >> 31 ? 0x04C11DB7u : 0u);
    }
    return crc;
}

// Adds the video auxiliary stream to the program map in a packet of ffmpeg's, which holds one whole section.
void AddAuxiliaryStreamToMap(MutableByteSpan packet) {
    const std::size_t section = 5;  // after the header and pointer_field
    // The length has 12 bits and counts the bytes after itself, with the four of the CRC.
    const std::size_t length = (ToUInt8(packet[section + 1]) & 0x0F) << 8 | ToUInt8(packet[section + 2]);
    // With a length of 23 the CRC stands at 5 + 3 + 23 - 4 = 27. The new entry takes bytes 27 to
    // 31, the new CRC goes to 32, and the length becomes 28.
    const std::size_t crcAt = section + 3 + length - 4;
    // Stream type, then the 13-bit PID under three set reserved bits, here E2 00, then a
    // descriptor length of 0 under four set reserved bits.
    const Bytes entry = MakeBytes({0xA1, 0xE0 | kAuxiliaryPID >> 8, kAuxiliaryPID & 0xFF, 0xF0, 0x00});
    // This overwrites the old CRC and the first of the stuffing after it, so the packet needs five
    // free bytes behind the section.
    std::ranges::copy(entry, packet.begin() + static_cast<std::ptrdiff_t>(crcAt));
    const std::size_t newLength = length + entry.size();
    packet[section + 1] = static_cast<std::byte>((ToUInt8(packet[section + 1]) & 0xF0) | newLength >> 8);
    packet[section + 2] = static_cast<std::byte>(newLength & 0xFF);
    // Comes last, because the CRC covers the new length as well as the new entry.
    StoreBigEndian<UInt32>(&packet[crcAt + entry.size()],
                           SectionCRC(ByteSpan(packet).subspan(section, crcAt + entry.size() - section)));
}

// Puts the tens into the upper half of the byte and the units into the lower, with the flags on
// top: 29 with 0x80 gives 0xA9. The value must be from 0 to 99, and the flags must not share bits
// with its tens.
std::byte BCD(int value, int flags) {
    return static_cast<std::byte>(flags | (value / 10) << 4 | value % 10);
}

// A transport packet of the auxiliary stream with the pack of one reference picture: its DTS and the timecode of the
// first picture of its group in display order.
Bytes VideoAuxiliaryPacket(UInt8 counter, SInt64 dts, UInt32 frame) {
    Bytes packet(188, std::byte{0xFF});
    // The four bytes of the packet header are followed by the start of a PES packet of private
    // stream 2, whose data begins right after the length. Ten bytes of header and 178 of data fill
    // the 188. The counter is masked to four bits, so the caller can let it run on past 15.
    const Bytes header = MakeBytes(
        {0x47, 0x40 | kAuxiliaryPID >> 8, kAuxiliaryPID & 0xFF, 0x10 | (counter & 0x0F), 0, 0, 1, 0xBF, 0, 178});
    std::ranges::copy(header, packet.begin());
    const auto pack = packet.begin() + static_cast<std::ptrdiff_t>(header.size());
    pack[0] = std::byte{0x44};
    pack[1] = std::byte{57};
    // The decode time has 33 bits and is stored lowest byte first, with the top bit in a byte of
    // its own: 90000, or 0x15F90, becomes 90 5F 01 00 and 00.
    for (int i = 0; i < 4; ++i) pack[10 + i] = static_cast<std::byte>(dts >> (8 * i));
    pack[14] = static_cast<std::byte>(dts >> 32 & 1);
    pack[30] = std::byte{0x01};
    // Frames, seconds and minutes are counted at 30 numbers a second without dropping any, from
    // hour 1: frame 95 is 01:00:03:05.
    pack[31] = BCD(static_cast<int>(frame % 30), 0);
    pack[32] = BCD(static_cast<int>(frame / 30 % 60), 0x80);
    pack[33] = BCD(static_cast<int>(frame / 1800 % 60), 0x80);
    pack[34] = BCD(1, 0xC0);
    return packet;
}

// The display number of each picture, in decode order.
std::vector<UInt32> DisplayNumbers(const std::vector<PacketTimes>& times) {
    std::vector<SInt64> shown;
    shown.reserve(times.size());
    for (const PacketTimes& time : times) shown.push_back(time.pts);
    std::vector<SInt64> sorted = shown;
    std::ranges::sort(sorted);
    std::vector<UInt32> numbers;
    numbers.reserve(shown.size());
    for (const SInt64 pts : shown) {
        // The place in the sorted list is the display number. Times 9009, 3003 and 6006 in decode
        // order give 2, 0 and 1.
        numbers.push_back(static_cast<UInt32>(std::ranges::lower_bound(sorted, pts) - sorted.begin()));
    }
    return numbers;
}

// Puts a timecode pack in front of each reference picture and expects the unit to spread it over
// the pictures of that group, B pictures included.
TEST(MPEG2Demux, TimecodeFromVideoAuxiliaryPacksRunsOnByOneInDisplayOrder) {
    const Path file = HDVFixture("hdv.m2t");
    const Bytes stream = ReadFile(file);
    const std::vector<PacketTimes> times = HDVTimesByFFprobe(file, "v");
    const std::vector<UInt32> display = DisplayNumbers(times);

    Bytes withPacks;
    std::size_t picture = 0;
    UInt8 counter = 0;
    SInt64 latestShown = -1;
    for (std::size_t at = 0; at + kPacket <= stream.size(); at += kPacket) {
        // A copy, because the packets of the program map are changed before they go on.
        Bytes packet(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + kPacket));
        const TransportPacket view(ByteSpan(packet).first<kPacket>());
        // The map can come many times in the stream, and each time it must name the new stream.
        if (view.GetPID() == kMapPID && view.StartsPayloadUnit()) AddAuxiliaryStreamToMap(packet);
        if (view.GetPID() == kVideoPID && view.StartsPayloadUnit()) {
            // The picture count goes up with the packets that start a PES packet of video; at()
            // throws if there are more of them than ffprobe listed.
            const PacketTimes& time = times.at(picture);
            if (time.pts > latestShown) {  // a reference picture; its group lasts until the next one
                latestShown = time.pts;
                std::size_t next = picture + 1;
                while (next < times.size() && times[next].pts < time.pts) ++next;
                // The B pictures that follow are shown before this one, so the group starts that
                // many numbers earlier. A reference shown as number 5 with two B pictures after it
                // starts its group at 3.
                const UInt32 groupStart = display[picture] - static_cast<UInt32>(next - picture - 1);
                // Goes in before the picture's own first packet, which is added further down.
                Append(withPacks, VideoAuxiliaryPacket(counter++, time.dts, groupStart));
            }
            ++picture;
        }
        Append(withPacks, packet);
    }

    const Demultiplexed out = Demultiplex(withPacks);
    ASSERT_EQ(out.video.size(), times.size());
    std::size_t stamped = 0;
    for (std::size_t i = 0; i < out.video.size(); ++i) {
        const auto time = GetAttachedSMPTETime(*out.video[i]);
        if (!time) {
            EXPECT_LT(i, 15u) << "only the first group may go without";
            continue;
        }
        ++stamped;
        // Until an I picture has a pack, drop-frame counting is assumed; 01:00:00 labels the same either way.
        if (i >= 15) {
            EXPECT_EQ(time->mType, kSMPTETimeType2997) << i;
        }
        // The minute is always 0 because the fixture is much shorter than the 1800 pictures of a
        // minute.
        EXPECT_EQ(
            (std::array{time->mHours, time->mMinutes, time->mSeconds, time->mFrames}),
            (std::array<SInt16, 4>{1, 0, static_cast<SInt16>(display[i] / 30), static_cast<SInt16>(display[i] % 30)}))
            << i;
    }
    // Pictures from the 15th index on make up size - 15, so more than that means that some of the
    // first fifteen have a timecode too.
    EXPECT_GT(stamped, times.size() - 15);
    // The pack is passed on with the picture as well as being read for its timecode.
    EXPECT_TRUE(out.video[20]->GetAttachment(kCairnSampleBufferAttachmentKey_HDV2_VAUX).As<Data>());
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// A packet of only an adaptation field whose private data is a "DVPK" block with the timecode of a display number.
Bytes PackDataPacket(UInt32 frame) {
    Bytes block = MakeBytes({'D', 'V', 'P', 'K', 0x1F});
    // Each entry of the block is an id and four bytes. These five hold nothing but FF; the
    // timecode follows under 0x13.
    for (int id : {0x90, 0x91, 0x92, 0x93, 0x95}) Append(block, MakeBytes({id, 0xFF, 0xFF, 0xFF, 0xFF}));
    Append(block, MakeBytes({0x13}));
    Append(block, Bytes{BCD(static_cast<int>(frame % 30), 0x80), BCD(static_cast<int>(frame / 30 % 60), 0),
                        BCD(static_cast<int>(frame / 1800 % 60), 0x80), BCD(2, 0xC0)});
    Append(block, MakeBytes({0x14, 0, 0, 0, 0}));

    Bytes packet(188, std::byte{0xFF});
    // The control bits 0x20 say that there is an adaptation field and no payload, so the
    // continuity counter need not advance. The field's length is 183, which with the five bytes up
    // to and including it fills 188. Flag 0x02 announces private data, whose length here is 40,
    // and the FF bytes after the block are stuffing.
    const Bytes header = MakeBytes({0x47, 0x1F, 0xFE, 0x20, 183, 0x02, static_cast<int>(block.size())});
    std::ranges::copy(header, packet.begin());
    std::ranges::copy(block, packet.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return packet;
}

TEST(MPEG2Demux, TimecodeFromHDV1PackDataRunsOnByOneInDisplayOrder) {
    const Path file = HDVFixture("hdv-g12.m2t", "", 12);
    const Bytes stream = ReadFile(file);
    const std::vector<PacketTimes> times = HDVTimesByFFprobe(file, "v");
    const std::vector<UInt32> display = DisplayNumbers(times);

    Bytes withPacks;
    std::size_t picture = 0;
    for (std::size_t at = 0; at + kPacket <= stream.size(); at += kPacket) {
        const ByteSpan packet = ByteSpan(stream).subspan(at, kPacket);
        const TransportPacket view(packet.first<kPacket>());
        if (view.GetPID() == kVideoPID && view.StartsPayloadUnit()) {
            if (times.at(picture).isKey) {  // the pack of an I picture names the first picture of its group
                std::size_t next = picture + 1;
                while (next < times.size() && times[next].pts < times[picture].pts) ++next;
                Append(withPacks, PackDataPacket(display[picture] - static_cast<UInt32>(next - picture - 1)));
            }
            ++picture;
        }
        Append(withPacks, packet);
    }

    const Demultiplexed out = Demultiplex(withPacks);
    ASSERT_EQ(out.video.size(), times.size());
    for (std::size_t i = 0; i < out.video.size(); ++i) {
        const auto time = GetAttachedSMPTETime(*out.video[i]);
        // The first pack precedes the first picture, so here no picture may go without a timecode.
        ASSERT_TRUE(time) << i;
        EXPECT_EQ(
            (std::array{time->mHours, time->mMinutes, time->mSeconds, time->mFrames}),
            (std::array<SInt16, 4>{2, 0, static_cast<SInt16>(display[i] / 30), static_cast<SInt16>(display[i] % 30)}))
            << i;
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// Takes the buffers as they are, so that a test can put flags, attachments or markers on them
// first.
Demultiplexed DemultiplexBuffers(Buffers input) {
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::MPEG2Demux);
    graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), demux);
    const auto& video = graph.Make<Collector>(Port{demux, kDemuxBus_Video});
    const auto& audio = graph.Make<Collector>(Port{demux, kDemuxBus_Audio});
    EXPECT_TRUE(graph.Run());
    return {{}, video.buffers, audio.buffers};
}

// Leaves out buffers without flags, so comparing with a list of one value proves that exactly one
// buffer was flagged, though not which one.
std::vector<UInt32> FlagsOf(const Buffers& buffers) {
    std::vector<UInt32> flags;
    for (const auto& buffer : buffers) {
        if (buffer->GetDiscontinuityFlags() != 0) flags.push_back(buffer->GetDiscontinuityFlags());
    }
    return flags;
}

// A flagged buffer is fed first; then the lists are flushed, or given back unseen for a forced client sync.
TEST(MPEG2Demux, AFlaggedInputRestartsAtTheNextIPictureAndPassesItsFlagsOn) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    const Demultiplexed whole = Demultiplex(stream);
    std::size_t delivered[2] = {};
    const UInt32 cases[] = {kDiscontinuity_DataLost, kDiscontinuity_ForcedClientSync};
    for (std::size_t c = 0; c < 2; ++c) {
        Buffers input = MakeChunks(stream, 7 * kPacket);
        // A chunk in the middle, so that there is output before the restart and after it.
        input[input.size() / 2]->SetDiscontinuityFlags(cases[c]);
        const Demultiplexed out = DemultiplexBuffers(std::move(input));
        // Lost data goes out with the flag it came in with; a forced sync goes out with the
        // resynchronized flag added.
        const UInt32 expected = c == 0 ? cases[c] : cases[c] | kDiscontinuity_Resynchronized;
        EXPECT_EQ(FlagsOf(out.video), std::vector{expected}) << c;
        EXPECT_EQ(FlagsOf(out.audio), std::vector{expected}) << c;
        EXPECT_LT(out.video.size(), whole.video.size());
        delivered[c] = out.video.size();
    }
    EXPECT_LT(delivered[1], delivered[0]);  // what was waiting on the lists is gone too
}

// Markers take the same way as the pictures and audio frames, so both their number and their place
// in the output are checked.
TEST(MPEG2Demux, NoDataMarkersPassOnceThereHasBeenData) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    const auto marker = [](SInt32 reason) { return CairnSampleBufferCreateNoDataMarker(reason, nullptr, 0, 0); };
    const auto markersIn = [](const Buffers& buffers) {
        return std::ranges::count_if(buffers, [](const auto& buffer) { return GetNoDataReason(*buffer).has_value(); });
    };

    // Two markers with no data before them give one marker on each output.
    const Demultiplexed early = DemultiplexBuffers({marker(1), marker(2)});
    EXPECT_EQ(markersIn(early.video), 1);
    EXPECT_EQ(markersIn(early.audio), 1);

    Buffers input = MakeChunks(stream, 50 * kPacket);
    input.push_back(marker(1));
    const Demultiplexed late = DemultiplexBuffers(std::move(input));
    // ASSERT, because the lines below need a last buffer to look at.
    ASSERT_EQ(markersIn(late.video), 1);
    EXPECT_TRUE(GetNoDataReason(*late.video.back()));
    // The marker comes after the pictures that were still waiting and takes the next number of the
    // same count.
    EXPECT_EQ(late.video.back()->GetSequenceNumber(), late.video.size() - 1);
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(MPEG2Demux, IPicturesInARowAreTrickPlayAndLeaveAtOnce) {
    const Path file = HDVFixture("hdv-intra.m2t", "-t 1", 1);
    const Demultiplexed out = Demultiplex(ReadFile(file));
    // The joined bytes are compared, which shows that no picture was lost or given twice.
    EXPECT_TRUE(SameBytes(BytesOf(out.video), HDVVideoByFFmpeg(file)));
    ASSERT_GT(out.video.size(), 3u);
    EXPECT_EQ(out.video[0]->GetDiscontinuityFlags(), 0u);
    for (std::size_t i = 1; i < out.video.size(); ++i) {
        EXPECT_EQ(out.video[i]->GetDiscontinuityFlags(), UInt32{kDiscontinuity_TrickPlay}) << i;
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// A device stamps each chunk with the timecode it reads; within the tolerance the count that the groups give wins.
TEST(MPEG2Demux, TimecodeFromTheDevicesChunkStampsRunsOnByOneInDisplayOrder) {
    const Path file = HDVFixture("hdv.m2t");
    const std::vector<UInt32> display = DisplayNumbers(HDVTimesByFFprobe(file, "v"));
    Buffers input = MakeChunks(ReadFile(file), 20 * kPacket);
    // The same stamp goes on all chunks and does not advance. If it were taken afresh for each
    // chunk the numbers would stand still; the wide tolerance lets the unit's own count run on
    // from 1000.
    const CairnAsyncSMPTETimeStamp stamp{.frameCount = 1000, .tolerance = 1'000'000};
    for (const auto& chunk : input) {
        chunk->SetAttachment(kCairnSampleBufferAttachmentKey_CairnAsyncSMPTETimeStamp, Value::FromRecord(stamp));
    }
    const Demultiplexed out = DemultiplexBuffers(std::move(input));
    ASSERT_EQ(out.video.size(), display.size());
    for (std::size_t i = 0; i < out.video.size(); ++i) {
        const auto time = GetAttachedSMPTETime(*out.video[i]);
        ASSERT_TRUE(time) << i;
        EXPECT_EQ(time->mType, kSMPTETimeType2997) << i;
        // The first picture in decode order takes the stamp, and the others are counted from it in
        // display order: if its display number is 2, pictures 0 and 1 get 998 and 999.
        EXPECT_EQ(time->mCounter, 1000 + display[i] - display[0]) << i;
    }
}

TEST(MPEG2Demux, AChunkStampOfAnotherSizeFailsTheRender) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    Buffers input = MakeChunks(ByteSpan(stream).first(20 * kPacket), 20 * kPacket);
    // An attachment of 16 bytes under the stamp's key is not ignored as if there were none: the
    // run ends with an error.
    input[0]->SetAttachment(kCairnSampleBufferAttachmentKey_CairnAsyncSMPTETimeStamp, Data::Create(Bytes(16)));
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::MPEG2Demux);
    graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), demux);
    graph.Make<Collector>(Port{demux, kDemuxBus_Muxed});
    EXPECT_STATUS(kCairnErr_BadSize, graph.Run());
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// Pictures take the host time of their first packet's arrival, by way of the audio that arrived beside them.
TEST(MPEG2Demux, PicturesGetHostTimesOnlyFromRecordsThatAreValid) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    // The two values differ in the lowest bit alone, and with that bit clear no picture gets a
    // host time.
    for (const UInt8 flags : {UInt8{0x03}, UInt8{0x02}}) {
        Buffers input = MakeChunks(stream, 20 * kPacket);
        UInt64 packet = 0;
        for (const auto& chunk : input) {
            // One record for each transport packet of the chunk. The flags are set on the first
            // record only and stay 0 on the others.
            std::vector<SkeinlinkPacketInformation> records(chunk->GetDataBuffer()->GetDataLength() / kPacket);
            records[0].flags = flags;
            // The packet count runs on across chunks, so arrival times rise by 10,000 a packet
            // through the whole stream and do not start again.
            for (auto& record : records) record.hostTime = 5'000'000'000 + 10'000 * packet++;
            chunk->SetAttachment(kCairnSampleBufferAttachmentKey_SkeinlinkPacketInformation,
                                 Data::Create(std::as_bytes(std::span(records))));
        }
        const Demultiplexed out = DemultiplexBuffers(std::move(input));
        ASSERT_EQ(out.video.size(), 90u);
        for (std::size_t i = 0; i < out.video.size(); ++i) {
            const std::optional<UInt64> hostTime = GetAttachedHostTime(*out.video[i]);
            EXPECT_EQ(hostTime.has_value(), flags == 0x03) << i;
            // A picture without a host time passes here by the default value. The bound lies below
            // the first record's time, so a picture may be placed somewhat before the first
            // arrival, but not near zero.
            EXPECT_GE(hostTime.value_or(5'000'000'000), 4'000'000'000u) << i;
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
