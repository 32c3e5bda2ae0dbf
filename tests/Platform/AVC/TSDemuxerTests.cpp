/*
 * Feeds transport packets from files made by ffmpeg to a demuxer and compares the PES packets that
 * come out with what ffmpeg and ffprobe read from the same files. Demultiplex runs a list of
 * packets through and flushes, while Collected sorts the results by stream type and keeps the
 * faults apart. Later tests remove, damage, double or reorder packets, several of them with an
 * undamaged run as the measure. The last two parse HDV packs built by hand, byte by byte.
 */
#include "Platform/AVC/TSDemuxer.h"

#include "Support/Expect.h"
#include "Support/HDVFixtures.h"

namespace Cairn::Testing {
namespace {

using StreamType = VantaTSDemuxerStreamType;
using Message = VantaTSDemuxerMessage;

struct Collected final : VantaTSDemuxer::Client {
    void OnPESPacket(VantaTSDemuxerPESPacket packet) override {
        (packet.streamType == StreamType::Video   ? video
         : packet.streamType == StreamType::Audio ? audio
                                                  : other)
            .push_back(std::move(packet));
    }
    void OnFault(Message message) override { faults.push_back(message); }
    void OnHDV1PackData(const VantaTSDemuxerHDV1PackDataStruct& pack) override { hdv1.push_back(pack); }
    void OnHDV2VAUX(const VantaTSDemuxerHDV2VideoFramePackStruct& pack) override { vaux.push_back(pack); }

    std::vector<VantaTSDemuxerPESPacket> video, audio, other;
    std::vector<Message> faults;
    std::vector<VantaTSDemuxerHDV1PackDataStruct> hdv1;
    std::vector<VantaTSDemuxerHDV2VideoFramePackStruct> vaux;
};

// The flush belongs to the run: without it the last picture would stay in the demuxer. Each span
// must hold at least kTransportPacketSize bytes, as first requires.
Collected Demultiplex(const std::vector<ByteSpan>& packets) {
    Collected collected;
    VantaTSDemuxer demuxer(collected);
    for (const ByteSpan packet : packets) demuxer.NextTSPacket(packet.first<kTransportPacketSize>());
    demuxer.Flush();
    return collected;
}

// Joins the payloads in order and drops the boundaries between packets, so equal results say
// nothing of how the bytes were divided; that takes a look at counts or times as well.
Bytes Payloads(const std::vector<VantaTSDemuxerPESPacket>& packets) {
    Bytes bytes;
    for (const auto& packet : packets) {
        Bytes payload(packet.payload->GetDataLength());
        packet.payload->CopyDataBytes(0, payload);
        Append(bytes, payload);
    }
    return bytes;
}

std::vector<SInt64> PresentationTimes(const std::vector<VantaTSDemuxerPESPacket>& packets) {
    std::vector<SInt64> times;
    times.reserve(packets.size());
    for (const auto& packet : packets) times.push_back(packet.header.pts);
    return times;
}

std::vector<SInt64> PresentationTimes(const std::vector<PacketTimes>& packets) {
    std::vector<SInt64> times;
    times.reserve(packets.size());
    for (const auto& packet : packets) times.push_back(packet.pts);
    return times;
}

TEST(TSDemuxer, GivesFFmpegsPicturesAndAudioFramesWithTheirTimes) {
    // The second case moves the streams and the program map to other PIDs, so these must be
    // learned from the stream itself. The last has no sound, which is why the audio checks are
    // skipped for it.
    const struct {
        const char* name;
        const char* arguments;
    } cases[] = {
        {"hdv.m2t", ""},
        {"hdv-pids.m2t", "-mpegts_start_pid 0x345 -mpegts_pmt_start_pid 0x1234"},
        {"hdv-single-audio.m2t", "-pes_payload_size 0"},
        {"hdv-silent.m2t", "-an"},
    };
    for (const auto& c : cases) {
        const Path file = HDVFixture(c.name, c.arguments);
        const Bytes stream = ReadFile(file);
        const Collected collected = Demultiplex(TransportPackets(stream));

        EXPECT_TRUE(collected.faults.empty()) << c.name;
        EXPECT_TRUE(collected.other.empty()) << c.name;
        EXPECT_EQ(collected.video.size(), 90u) << c.name;
        EXPECT_TRUE(SameBytes(Payloads(collected.video), HDVVideoByFFmpeg(file))) << c.name;
        EXPECT_EQ(PresentationTimes(collected.video), PresentationTimes(HDVTimesByFFprobe(file, "v"))) << c.name;
        if (std::string_view(c.arguments) == "-an") continue;
        EXPECT_TRUE(SameBytes(Payloads(collected.audio), HDVAudioByFFmpeg(file))) << c.name;
        EXPECT_EQ(PresentationTimes(collected.audio), PresentationTimes(HDVTimesByFFprobe(file, "a"))) << c.name;
    }
}

TEST(TSDemuxer, EachAudioFrameBeginsAfterThePictureThatWasOpenWhenItCame) {
    const Collected collected = Demultiplex(TransportPackets(ReadFile(HDVFixture("hdv.m2t"))));
    ASSERT_FALSE(collected.video.empty());
    ASSERT_FALSE(collected.audio.empty());
    // The first frames arrive while the first picture is still being gathered; none may be lost to it.
    EXPECT_LT(collected.audio.front().header.pts, collected.video.front().header.pts + 2160);
}

constexpr UInt16 kFFmpegVideoPID = 0x100, kFFmpegAudioPID = 0x101;

// Which transport packets of a PID begin a PES packet, or carry its middle.
std::vector<std::size_t> PacketsOf(const std::vector<ByteSpan>& packets, UInt16 pid, bool starts) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const TransportPacket packet(packets[i].first<kTransportPacketSize>());
        // A packet without payload is passed over: the continuity counter does not move on with
        // it, so losing one would leave no gap to notice.
        if (packet.GetPID() == pid && packet.HasPayload() && packet.StartsPayloadUnit() == starts) found.push_back(i);
    }
    return found;
}

TEST(TSDemuxer, AMissingOrDamagedPacketIsAFaultAndCostsOnlyItsPicture) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    const std::vector<ByteSpan> packets = TransportPackets(stream);
    const Collected whole = Demultiplex(packets);
    // A packet from the middle of a picture, so the picture's beginning still arrives and the loss
    // has to be seen from the counter.
    const std::size_t victim = PacketsOf(packets, kFFmpegVideoPID, false).at(5000);

    std::vector<ByteSpan> missing = packets;
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(victim));
    const Collected gap = Demultiplex(missing);
    EXPECT_EQ(gap.faults, std::vector{Message::ContinuityGap});
    EXPECT_EQ(gap.video.size(), whole.video.size() - 1);
    EXPECT_EQ(gap.audio.size(), whole.audio.size());

    Bytes damaged = stream;
    // 0x80 in the second byte is the transport_error_indicator. The packet still holds its place
    // in the stream, and the one fault expected is the error, with no continuity gap reported
    // beside it.
    damaged[victim * kTransportPacketSize + 1] |= std::byte{0x80};
    const Collected error = Demultiplex(TransportPackets(damaged));
    EXPECT_EQ(error.faults, std::vector{Message::TransportError});
    EXPECT_EQ(error.video.size(), whole.video.size() - 1);
}

// Sound that is lost or damaged is no fault: every picture goes on, and the frames it took come as silence, in their
// place and with their times, so that the sound keeps its length.
TEST(TSDemuxer, LostSoundBecomesSilenceAndCostsNoPicture) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    const std::vector<ByteSpan> packets = TransportPackets(stream);
    const Collected whole = Demultiplex(packets);
    const std::size_t middle = PacketsOf(packets, kFFmpegAudioPID, false).at(100);
    const std::size_t start = PacketsOf(packets, kFFmpegAudioPID, true).at(20);
    const struct {
        const char* name;
        std::size_t victim;
        bool damage;  // rather than lose
    } cases[] = {{"the middle of a PES packet", middle, false},
                 {"the start of a PES packet", start, false},
                 {"a damaged packet", middle, true}};
    for (const auto& c : cases) {
        Bytes cut;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (i == c.victim && !c.damage) continue;
            Append(cut, packets[i]);
            // The victim has just been appended, so it is the last packet in cut, and its second
            // byte lies at cut.size() - 188 + 1.
            if (i == c.victim) cut[cut.size() - kTransportPacketSize + 1] |= std::byte{0x80};
        }
        const Collected collected = Demultiplex(TransportPackets(cut));
        EXPECT_TRUE(collected.faults.empty()) << c.name;
        EXPECT_TRUE(SameBytes(Payloads(collected.video), Payloads(whole.video))) << c.name;
        EXPECT_EQ(PresentationTimes(collected.audio), PresentationTimes(whole.audio)) << c.name;
        ASSERT_EQ(collected.audio.size(), whole.audio.size()) << c.name;
        std::size_t silenced = 0;
        for (std::size_t i = 0; i < whole.audio.size(); ++i) {
            const Bytes frame = Payloads({collected.audio[i]});
            if (!collected.audio[i].isSilence) {
                EXPECT_TRUE(SameBytes(frame, Payloads({whole.audio[i]}))) << c.name << " frame " << i;
                continue;
            }
            ++silenced;
            // The four bytes of the MPEG audio header come first and are left out of the count.
            EXPECT_EQ(std::count(frame.begin() + 4, frame.end(), std::byte{0}), 1148) << c.name;
        }
        EXPECT_GE(silenced, 1u) << c.name;
        EXPECT_LE(silenced, 2u) << c.name;  // a packet may hold the end of one frame and the start of the next
    }
}

// Where two recordings were joined the counters jump, or by chance do not, at packets that begin PES packets.
TEST(TSDemuxer, AJoinOfTwoRecordingsLosesNothingAndIsAtMostOneFault) {
    const auto twice = [](const Bytes& bytes) {
        Bytes both = bytes;
        Append(both, bytes);
        return both;
    };
    // The continuity counter runs modulo 16, so the end of a recording may happen to fit its own
    // beginning; a second length gives another join to try.
    for (const Path& file : {HDVFixture("hdv.m2t"), HDVFixture("hdv-4s.m2t", "-t 4.2")}) {
        const Bytes stream = twice(ReadFile(file));
        const Collected joined = Demultiplex(TransportPackets(stream));

        EXPECT_LE(joined.faults.size(), 1u) << file;
        EXPECT_TRUE(SameBytes(Payloads(joined.video), twice(HDVVideoByFFmpeg(file)))) << file;
        EXPECT_TRUE(SameBytes(Payloads(joined.audio), twice(HDVAudioByFFmpeg(file)))) << file;
    }
}

// A recorder sends the sound among the packets of a picture. A jump in the sound's time that the next packet of sound
// does not go on from is damage, not a new recording: the picture in hand goes on, and comes whole.
TEST(TSDemuxer, OneDamagedTimeOfSoundEndsNoPicture) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    const std::vector<ByteSpan> packets = TransportPackets(stream);
    const std::vector<std::size_t> audioStarts = PacketsOf(packets, kFFmpegAudioPID, true);
    const std::vector<std::size_t> videoStarts = PacketsOf(packets, kFFmpegVideoPID, true);
    // A PES packet of sound, moved into the middle of the picture after it.
    const std::size_t first = audioStarts.at(20), end = audioStarts.at(21);
    // The first picture to begin after the sound packet; the sound goes to the packet halfway
    // between it and the next picture. With starts at packets 1000 and 1200, into is 1100.
    const auto picture = std::ranges::upper_bound(videoStarts, first);
    ASSERT_LT(picture + 1, videoStarts.end());
    const std::size_t into = (*picture + *(picture + 1)) / 2;
    // While this holds, the sound that moves belongs to one PES packet, and it does not overtake
    // the next one.
    ASSERT_LT(into, end);
    std::vector<ByteSpan> sound, interleaved;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Sound from first up to into is held back and put in just before packet into. The order
        // among the sound packets stays as it was, so their counters still run on without a gap.
        const bool moved = i >= first && i < into &&
                           TransportPacket(packets[i].first<kTransportPacketSize>()).GetPID() == kFFmpegAudioPID;
        if (i == into) interleaved.insert(interleaved.end(), sound.begin(), sound.end());
        (moved ? sound : interleaved).push_back(packets[i]);
    }
    const Collected whole = Demultiplex(interleaved);

    constexpr std::size_t kSecondTimeStampByte = 10;  // of the PES header: bits 29 to 22 of its PTS
    Bytes damaged;
    for (const ByteSpan packet : interleaved) Append(damaged, packet);
    // Found by address: the spans in both lists view the same stream, so equal data pointers mean
    // the same packet, wherever it was moved.
    const auto at = std::ranges::find(interleaved, packets[first].data(), &ByteSpan::data);
    const ByteSpan payload = TransportPacket(packets[first].first<kTransportPacketSize>()).GetPayload();
    // The byte lies after the whole packets before this one, then the transport header with any
    // adaptation field, then 10 bytes of PES header. Its bit 4 is bit 26 of the PTS, so the flip
    // moves the time by 2^26 ticks, about 746 seconds at 90 kHz.
    damaged[static_cast<std::size_t>(at - interleaved.begin()) * kTransportPacketSize +
            static_cast<std::size_t>(payload.data() - packets[first].data()) + kSecondTimeStampByte] ^= std::byte{0x10};
    const Collected collected = Demultiplex(TransportPackets(damaged));
    EXPECT_TRUE(collected.faults.empty());
    EXPECT_TRUE(SameBytes(Payloads(collected.video), Payloads(whole.video)));
    EXPECT_TRUE(SameBytes(Payloads(collected.audio), Payloads(whole.audio)));
}

TEST(TSDemuxer, TheLastPictureComesAtTheFlush) {
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    const std::vector<ByteSpan> packets = TransportPackets(stream);
    Collected collected;
    VantaTSDemuxer demuxer(collected);
    for (const ByteSpan packet : packets) demuxer.NextTSPacket(packet.first<kTransportPacketSize>());
    // The 90th picture has all its bytes by now, but no packet has come after it to show that it
    // ended.
    EXPECT_EQ(collected.video.size(), 89u);
    demuxer.Flush();
    EXPECT_EQ(collected.video.size(), 90u);
}

TEST(TSDemuxer, SoundOfAnotherKindIsLeftToItsOwnStreamType) {
    const Path file = HDVFixture("hdv-256k.m2t", "-b:a 256k");
    // The bit rate option is all that this fixture adds, and it is enough to send the sound to
    // other instead of audio, at no cost to the pictures.
    const Collected collected = Demultiplex(TransportPackets(ReadFile(file)));
    EXPECT_TRUE(collected.audio.empty());
    EXPECT_FALSE(collected.other.empty());
    EXPECT_TRUE(SameBytes(Payloads(collected.video), HDVVideoByFFmpeg(file)));
}

TEST(TSDemuxer, LentPayloadsAreWritableAndOutliveTheDemuxer) {
    std::vector<VantaTSDemuxerPESPacket> kept;
    {
        Collected collected = Demultiplex(TransportPackets(ReadFile(HDVFixture("hdv.m2t"))));
        kept = std::move(collected.video);
    }
    // The demuxer ended with Demultiplex and collected with the block above, so the payloads now
    // live by the kept references.
    const MutableByteSpan picture = kept.back().payload->GetDataPointer();
    picture[0] = std::byte{0x12};
    EXPECT_EQ(kept.back().payload->GetDataPointer()[0], std::byte{0x12});
    kept.clear();
}

// The packs as the multiplexer writes them: little-endian numbers, and BCD timecode.
TEST(HDVPacks, ReadTheVideoAuxiliaryPack) {
    Bytes pack(59, std::byte{0});
    pack[0] = std::byte{0x44};
    pack[1] = std::byte{57};
    const UInt64 dts = 0x1'2345'6789;
    // The time has 33 bits: bytes 10 to 13 take the low 32 from the lowest up, 89 67 45 23, and
    // bit 32 goes alone into byte 14.
    for (int i = 0; i < 4; ++i) pack[10 + i] = static_cast<std::byte>(dts >> (8 * i));
    pack[14] = std::byte{1};
    pack[30] = std::byte{0x01};
    // In the order frames, seconds, minutes, hours. The upper bits are flags and must be masked
    // off the BCD digits: 0x40 | 0x29 is frame 29 with the drop-frame flag, and 0xC0 | 0x23 is
    // hour 23.
    const Bytes timecode = MakeBytes({0x40 | 0x29, 0x80 | 0x59, 0x80 | 0x09, 0xC0 | 0x23});
    std::ranges::copy(timecode, pack.begin() + 31);

    const auto read = ParseHDV2VideoFramePack(pack);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->keyword, 0x44);
    EXPECT_EQ(read->dts, dts);
    EXPECT_TRUE(read->timecodeValid);
    EXPECT_TRUE(read->dropFrame);
    EXPECT_EQ((std::array{read->timecode.hours, read->timecode.minutes, read->timecode.seconds, read->timecode.frames}),
              (std::array<UInt8, 4>{23, 9, 59, 29}));

    pack[30] = std::byte{0};
    EXPECT_FALSE(ParseHDV2VideoFramePack(pack)->timecodeValid);
    // The timecode takes bytes 31 to 34, so 33 bytes end in the middle of it, and no pack is given
    // at all.
    EXPECT_FALSE(ParseHDV2VideoFramePack(ByteSpan(pack).first(33)));
}

TEST(HDVPacks, ReadTheTimecodeOfAPackDataBlock) {
    Bytes block = MakeBytes({'D', 'V', 'P', 'K', 0x1F});
    // A pack is five bytes, an id and four of data. After the five opening bytes and these five
    // packs, the timecode pack 0x13 begins at byte 30.
    for (int id : {0x90, 0x91, 0x92, 0x93, 0x95}) Append(block, MakeBytes({id, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Reads as frame 12, second 30, minute 0 and hour 10 once the flags are masked off. The frames
    // byte lacks 0x40, so drop-frame is off, and the seconds byte is the one whose top bit is
    // clear.
    Append(block, MakeBytes({0x13, 0x80 | 0x12, 0x00 | 0x30, 0x80 | 0x00, 0x80 | 0x40 | 0x10}));
    Append(block, MakeBytes({0x14, 0, 0, 0, 0}));

    const auto read = ParseHDV1PackData(block);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->timecodeValid);
    EXPECT_FALSE(read->dropFrame);
    EXPECT_TRUE(read->isSecondOfPairAt50);
    EXPECT_FALSE(read->isSecondOfPairAt60);
    EXPECT_EQ((std::array{read->timecode.hours, read->timecode.minutes, read->timecode.seconds, read->timecode.frames}),
              (std::array<UInt8, 4>{10, 0, 30, 12}));
    EXPECT_FALSE(ParseHDV1PackData(MakeBytes({'D', 'V', 'P', 'X', 0})));
}

}  // namespace
}  // namespace Cairn::Testing
