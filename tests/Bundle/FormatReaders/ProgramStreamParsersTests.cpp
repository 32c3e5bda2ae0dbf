/*
 * Tests the stages beneath the reader: the frame-size rules of the audio parsers, the byte queue,
 * the parser that splits a program stream into PES packets, the parsers that take those packets,
 * and the processor that runs the whole path and queues timed samples. Parsers hand their results
 * to registered procs, so a proc is registered before the first Feed. Streams are cut, damaged or
 * built by hand here, to show what comes out at the edges: broken input, a missing stamp, the end
 * of the data.
 */
#include "Bundle/FormatReaders/MPEG2Processor.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace KEL::FormatReaders {
namespace {

using namespace Cairn::Testing;

TEST(ProgramStreamParsers, AudioFrameSizesFollowTheirHeaders) {
    // For layers II and III the size is 144 x bit rate / sample rate, cut to a whole number, plus
    // one byte when padded: 144 x 128000 / 44100 gives 417, and the padding makes 418. The first
    // row is 144 x 256000 / 48000 = 768.
    const struct {
        UInt32 header;
        std::optional<UInt32> size;
    } mpeg[] = {
        {0xFFFDC400, 768},           // 48 kHz, layer II, 256 kbit/s
        {0xFFFB9200, 418},           // 44.1 kHz, layer III, 128 kbit/s, padded
        {0xFFFF1400, 32},            // 48 kHz, layer I, 32 kbit/s: 8 slots of 4 bytes
        {0xFFFDF400, std::nullopt},  // bit-rate index 15
        {0xFFFD0400, std::nullopt},  // free format
        {0xFFF5C400, std::nullopt},  // MPEG-2 low rates: the ID bit is 0
    };
    for (const auto& c : mpeg) {
        EXPECT_EQ(AudioPESParser::GetFrameSize(c.header), c.size) << std::hex << c.header;
    }

    const struct {
        UInt8 code;
        std::optional<UInt32> bytes;
    } ac3[] = {{0x1C, 1536},       {0x5B, 1394},         {0x5A, 1392},
               {0x80 | 0x10, 768}, {0xC0, std::nullopt}, {0x26, std::nullopt}};
    // 0x5B and 0x5A differ in the lowest bit alone and by two bytes in size, so a lookup that
    // dropped that bit would fail here.
    for (const auto& c : ac3) {
        const std::optional<AC3PESParser::FrameSize> size = AC3PESParser::GetFrameSize(c.code);
        EXPECT_EQ(size ? std::optional(size->bytes) : std::nullopt, c.bytes) << int{c.code};
    }
}

TEST(ProgramStreamParsers, EachBlockBufferOfAByteQueueSaysWhatMadeIt) {
    const auto madeBy = [](const SBuffer& queue) {
        return queue.Data().GetAttachment(Key("SBuffer")).AsString().value_or("(none)");
    };
    SBuffer queue;
    EXPECT_EQ(madeBy(queue), "Constructor");
    const Ref<OrbBlockBuffer> bytes = OrbBlockBuffer::CreateWithCopy(MakeBytes({1, 2, 3, 4}));
    queue.Append(*bytes, 0, 4);
    queue.RemoveHead(1);
    EXPECT_EQ(madeBy(queue), "RemoveHead created subset");
    EXPECT_EQ(queue.Length(), 3u);
    // Removing exactly what is left makes a new empty buffer, not a subset of length 0. The queue
    // can still be appended to afterwards.
    queue.RemoveHead(3);
    EXPECT_EQ(madeBy(queue), "RemoveHead created empty");
    queue.Append(*bytes, 0, 4);
    queue.Clear();
    EXPECT_EQ(madeBy(queue), "Clear created empty");
    EXPECT_EQ(queue.Length(), 0u);
}

// A program stream cut at every length, and every PES packet in it cut short, leaves the parsers with what they can
// use; AddressSanitizer sees that no byte past a packet is read.
TEST(ProgramStreamParsers, StreamsAndPacketsCutAtAnyLengthAreDroppedCleanly) {
    const Path vob = Fixture("tiny.vob",
                             "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine -t 0.2 -c:v "
                             "mpeg2video -c:a mp2 -f vob");
    const Bytes bytes = ReadFile(vob);
    // Steps of 7 give the lengths 1, 8, 15 and so on, so the cuts fall at varied places in the
    // headers. Nothing is asserted about the samples: the pass has to end without an exception.
    for (std::size_t length = 1; length < std::min<std::size_t>(bytes.size(), 6000); length += 7) {
        const Ref<OrbBufferQueue> audio = OrbBufferQueue::Create();
        const Ref<OrbBufferQueue> video = OrbBufferQueue::Create();
        MPEG2Processor processor(audio, video);
        processor.ProcessSomeData(*OrbBlockBuffer::CreateWithCopy(std::span(bytes).first(length)), length);
        processor.EndOfStream();
    }
    // Each packet cut short on its own, as a bad length in the stream would hand it over.
    std::size_t packets = 0;
    PSParser programStream;
    VideoPESParser videoParser;
    AudioPESParser audioParser;
    videoParser.RegisterFrameProc([](const OrbBlockBuffer&, std::optional<TimeStamps>, const PictureInformation&) {});
    const auto cutEveryWay = [&](const OrbBlockBuffer& packet, auto&& feed) {
        ++packets;
        std::vector<std::byte> scratch;
        const ByteSpan whole = packet.AccessDataBytes(scratch);
        for (std::size_t cut = 0; cut < std::min<std::size_t>(whole.size(), 40); ++cut) {
            std::vector<std::byte> shortened(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_STATUS(kParserErr_Rejected, feed(*OrbBlockBuffer::CreateWithMemoryBlock(std::move(shortened))));
        }
        // The whole packet comes after its cut forms, so this also shows that a refused packet
        // leaves the parser able to take the next.
        EXPECT_STATUS(kNoErr, feed(packet));
    };
    programStream.RegisterPESStreamProc(PESKind::Video, [&](const OrbBlockBuffer& packet) {
        cutEveryWay(packet, [&](const OrbBlockBuffer& p) { videoParser.Feed(p); });
    });
    programStream.RegisterPESStreamProc(PESKind::Audio, [&](const OrbBlockBuffer& packet) {
        cutEveryWay(packet, [&](const OrbBlockBuffer& p) { audioParser.Feed(p); });
    });
    programStream.Feed(*OrbBlockBuffer::CreateWithCopy(bytes), bytes.size());
    programStream.Flush();
    EXPECT_GT(packets, 0u);
}

// What a program stream parser handed out and passed over as damage.
struct ParsedStream {
    std::vector<Bytes> packets;
    std::vector<std::pair<UInt64, UInt64>> damage;
    bool operator==(const ParsedStream&) const = default;
};

// GoogleTest finds this by its name and argument type and calls it when a comparison fails, which
// gives a line of counts and positions instead of a dump of the bytes.
void PrintTo(const ParsedStream& parsed, std::ostream* out) {
    *out << parsed.packets.size() << " packets, damage";
    for (const auto& [at, bytes] : parsed.damage) *out << " " << bytes << " at " << at;
}

// piece must be above 0, or the loop would not advance. One proc serves both kinds, so packets are
// kept in the order in which the parser hands them out.
ParsedStream ParseInPieces(const Bytes& stream, std::size_t piece) {
    ParsedStream parsed;
    PSParser parser;
    const auto keep = [&](const OrbBlockBuffer& packet) {
        std::vector<std::byte> scratch;
        const ByteSpan bytes = packet.AccessDataBytes(scratch);
        parsed.packets.emplace_back(bytes.begin(), bytes.end());
    };
    parser.RegisterPESStreamProc(PESKind::Video, keep);
    parser.RegisterPESStreamProc(PESKind::Audio, keep);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t length = std::min(piece, stream.size() - at);
        parser.Feed(*OrbBlockBuffer::CreateWithCopy(std::span(stream).subspan(at, length)), length);
    }
    parser.Flush();
    for (const DamagedStretch& stretch : parser.GetDamage()) parsed.damage.emplace_back(stretch.at, stretch.bytes);
    return parsed;
}

// A pack cut short and a pack blanked: the packets and the damage are the same however the reads fall, a read that
// ends just after a cut packet's stated length included.
TEST(ProgramStreamParsers, ADamagedStreamGivesTheSamePacketsAndDamageInReadsOfAnySize) {
    constexpr std::size_t kPack = 2048;
    const Path vob = Fixture("tiny.vob",
                             "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine -t 0.2 -c:v "
                             "mpeg2video -c:a mp2 -f vob");
    Bytes bytes = ReadFile(vob);
    ASSERT_GT(bytes.size(), 4 * kPack);
    // Blanks bytes 6144 to 8191 before the erase shifts them. The erase then removes bytes 2748 to
    // 4095, 1348 in all, so the blank pack ends up at 6144 - 1348 = 4796, the position expected
    // below.
    std::fill_n(bytes.begin() + 3 * kPack, kPack, std::byte{0});
    bytes.erase(bytes.begin() + kPack + 700, bytes.begin() + 2 * kPack);

    const ParsedStream whole = ParseInPieces(bytes, bytes.size());
    ASSERT_EQ(whole.damage.size(), 2u);
    EXPECT_EQ(whole.damage[0].first, kPack + 700) << "where the pack that the cut packet runs into begins";
    EXPECT_EQ(whole.damage[1], (std::pair<UInt64, UInt64>(3 * kPack - 1348, kPack)));
    ASSERT_FALSE(whole.packets.empty());
    // Sizes 1 to 64 are tried one by one, which puts read boundaries inside start codes and
    // headers; larger ones go in steps of 61, so 125, 186 and so on below 4096.
    for (std::size_t piece = 1; piece < 2 * kPack; piece += piece < 64 ? 1 : 61) {
        EXPECT_EQ(ParseInPieces(bytes, piece), whole) << "reads of " << piece << " bytes";
    }
    // A read ending 1 to 3 bytes past where the cut packet says it ends, before the start code that would show it.
    for (std::size_t piece = 2 * kPack + 1; piece < 2 * kPack + 4; ++piece) {
        EXPECT_EQ(ParseInPieces(bytes, piece), whole) << "reads of " << piece << " bytes";
    }
}

TEST(ProgramStreamParsers, APictureUnitHoldsTheHeadersBeforeItAndTheLastNeedsTheFlush) {
    const Path m2v = Fixture("four.m2v",
                             "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 4 -c:v mpeg2video -g 12 "
                             "-bf 0 -f mpeg2video");
    const Bytes bytes = ReadFile(m2v);
    // One PES packet for the whole stream, with a stamp.
    Bytes packet = MakeBytes({0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1});
    Append(packet, bytes);
    std::vector<Bytes> units;
    std::vector<std::optional<TimeStamps>> times;
    std::vector<PictureInformation> pictures;
    VideoPESParser parser;
    parser.RegisterFrameProc(
        [&](const OrbBlockBuffer& unit, std::optional<TimeStamps> time, const PictureInformation& picture) {
            std::vector<std::byte> scratch;
            const ByteSpan data = unit.AccessDataBytes(scratch);
            units.emplace_back(data.begin(), data.end());
            times.push_back(time);
            pictures.push_back(picture);
        });
    parser.Feed(*OrbBlockBuffer::CreateWithCopy(packet));
    EXPECT_EQ(units.size(), 3u) << "the last picture waits for what follows it";
    parser.EOFFlush();
    ASSERT_EQ(units.size(), 4u);
    Bytes joined;
    for (const Bytes& unit : units) Append(joined, unit);
    EXPECT_TRUE(SameBytes(joined, bytes));
    EXPECT_EQ(ToUInt8(units[0][3]), 0xB3) << "the first unit begins with the sequence header";
    EXPECT_TRUE(pictures[0].gop_header_seen);
    EXPECT_EQ(pictures[0].picture_coding_type, kPictureType_I);
    EXPECT_EQ(pictures[1].picture_coding_type, kPictureType_P);
    ASSERT_TRUE(times[0].has_value());
    // The five stamp bytes hold nothing but the prefix and marker bits, so the PTS is 0, and
    // has_value is what tells a stamp of 0 from none. The stamp goes to the first picture; the
    // second gets none.
    EXPECT_EQ(times[0]->pts, 0u);
    EXPECT_FALSE(times[1].has_value());
}

TEST(MPEG2Processor, PicturesWithoutStampsAreCountedOnAndIAndPWaitForTheNextAnchor) {
    // An I picture, two B pictures and a P picture, none stamped, at 29.97 from the start of 10000.
    const Bytes sequence = MakeBytes({0, 0, 1, 0xB3, 0x02, 0x80, 0x1E, 0x14, 0xFF, 0xFF, 0xE0, 0x00});
    const auto picture = [](int type) {
        return MakeBytes({0, 0, 1, 0x00, 0x00, type << 3, 0xFF, 0xF8, 0x11, 0x22, 0x33, 0x44});
    };
    Bytes stream = sequence;
    for (const int type : {1, 3, 3, 2}) Append(stream, picture(type));
    Append(stream, MakeBytes({0, 0, 1, 0xB7}));
    // The length counts what follows its own two bytes: 3 header bytes and the stream, here 12 + 4
    // x 12 + 4 = 64, so 67. The zero flags mean that there is no stamp.
    Bytes ps = MakeBytes({0, 0, 1, 0xE0, static_cast<int>((stream.size() + 3) >> 8),
                          static_cast<int>((stream.size() + 3) & 0xFF), 0x80, 0x00, 0x00});
    Append(ps, stream);

    const Ref<OrbBufferQueue> audio = OrbBufferQueue::Create();
    const Ref<OrbBufferQueue> video = OrbBufferQueue::Create();
    MPEG2Processor processor(audio, video);
    processor.ProcessSomeData(*OrbBlockBuffer::CreateWithCopy(ps), ps.size());
    processor.EndOfStream();
    std::vector<std::pair<SInt64, SInt64>> times;  // decode, presentation
    while (const Ref<OrbSampleBuffer> buffer = video->Dequeue()) {
        times.emplace_back(buffer->GetDecodeTimeStamp().value, buffer->GetPresentationTimeStamp().value);
    }
    const std::vector<std::pair<SInt64, SInt64>> expected = {
        {13003, 22012}, {16006, 16006}, {19009, 19009}, {22012, 25015}};
    EXPECT_EQ(times, expected);
}

// A video PES packet around the payload, with a PTS when one is given.
Bytes VideoPacket(ByteSpan payload, std::optional<UInt64> pts) {
    Bytes packet = MakeBytes({0, 0, 1, 0xE0, 0, 0, 0x80, pts ? 0x80 : 0x00, pts ? 5 : 0});
    if (pts) {
        // The 33 bits are split 3, 15 and 15, with a 1 as the lowest bit of the first, third and
        // fifth bytes. 3003 is 23 x 128 + 59, so its last two bytes are 0x17 and 0x77.
        Append(packet, MakeBytes({static_cast<int>(0x21 | ((*pts >> 29) & 0x0E)), static_cast<int>((*pts >> 22) & 0xFF),
                                  static_cast<int>(((*pts >> 14) & 0xFE) | 1), static_cast<int>((*pts >> 7) & 0xFF),
                                  static_cast<int>(((*pts << 1) & 0xFE) | 1)}));
    }
    Append(packet, payload);
    // Filled in last, when the payload's size is known. The first six bytes do not count towards
    // it, and the rest must fit in 16 bits.
    const std::size_t length = packet.size() - 6;
    packet[4] = std::byte(length >> 8);
    packet[5] = std::byte(length & 0xFF);
    return packet;
}

TEST(MPEG2Processor, InALowDelaySequenceAPictureIsShownAtItsOwnDecodeTime) {
    Bytes first = MakeBytes({0, 0, 1, 0xB3, 0x02, 0x80, 0x1E, 0x14, 0xFF, 0xFF, 0xE0, 0x00});
    Append(first, MakeBytes({0, 0, 1, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x80}));  // low_delay
    const auto picture = [](int type) {
        return MakeBytes({0, 0, 1, 0x00, 0x00, type << 3, 0xFF, 0xF8, 0x11, 0x22, 0x33, 0x44});
    };
    Append(first, picture(1));
    Bytes last = picture(2);
    Append(last, MakeBytes({0, 0, 1, 0xB7}));
    Bytes stream = VideoPacket(first, 3003);
    Append(stream, VideoPacket(picture(2), std::nullopt));  // counted on, and held back
    Append(stream, VideoPacket(last, 9009));                // on the cadence again

    const Ref<OrbBufferQueue> audio = OrbBufferQueue::Create();
    const Ref<OrbBufferQueue> video = OrbBufferQueue::Create();
    MPEG2Processor processor(audio, video);
    processor.ProcessSomeData(*OrbBlockBuffer::CreateWithCopy(stream), stream.size());
    processor.EndOfStream();
    std::vector<std::pair<SInt64, SInt64>> times;  // decode, presentation
    while (const Ref<OrbSampleBuffer> buffer = video->Dequeue()) {
        times.emplace_back(buffer->GetDecodeTimeStamp().value, buffer->GetPresentationTimeStamp().value);
    }
    const std::vector<std::pair<SInt64, SInt64>> expected = {{3003, 3003}, {6006, 6006}, {9009, 9009}};
    EXPECT_EQ(times, expected);
}

}  // namespace
}  // namespace KEL::FormatReaders
