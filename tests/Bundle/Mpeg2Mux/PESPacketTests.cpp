/*
 * Builds PES packets from individual fields, compares their headers and sizes byte by byte, and
 * reads packets back with parse. Fields and payload are set first, then generateContent writes the
 * header and copies payload up to the given count, and GetContent shows the result. The tests go
 * to the edges of this: payloads too long for the length field, time stamps of all zeros and all
 * ones, requests beyond the payload, and input cut at each length.
 */
#include <gtest/gtest.h>

#include "Bundle/Mpeg2Mux/MpegPacket.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/MpegVideo.h"

namespace KEL {
namespace {

using Cairn::Testing::Bytes;

// A header has 9 bytes plus 5 for each time stamp, hence 14 or 19; stream 0xBF has only the first
// 6. The length field counts what follows it: 1000 + 19 - 6 = 1013. It holds at most 65,535, so
// the 65,600-byte payload is written as 0.
TEST(PESPacket, BuildsHeadersForEachKindOfPacket) {
    const Bytes payload = Cairn::Testing::RandomBytes(70'000);
    const struct {
        int mode;
        UInt8 streamID;
        SInt8 flags;
        std::size_t payloadSize, headerSize;
        UInt16 lengthField;
        UInt8 alignment;
    } cases[] = {
        {2, 0xE0, 3, 1000, 19, 1000 + 13, 1},                                  // an anchor picture
        {2, 0xE0, 2, 1000, 14, 1000 + 8, 1},                                   // a B picture
        {2, 0xC0, 2, 768, 14, 768 + 8, 1},                                     // audio
        {4, 0xE0, 3, 1000, 19, 0, 0},                                          // mode 4 video has no length
        {4, 0xC0, 2, 768, 14, 768 + 8, 0},    {2, 0xE0, 3, 65'600, 19, 0, 1},  // too long for the field
        {2, 0xBF, 0, 300, 6, 300, 1},
    };
    for (const auto& c : cases) {
        PacketizedElementaryStreamPacket packet;
        packet.mOperationMode = c.mode;
        packet.mPayloadType = c.streamID == 0xC0 ? MpegPacket::PAYLOAD_TYPE_AUDIO : MpegPacket::PAYLOAD_TYPE_VIDEO;
        packet.stream_id = c.streamID;
        packet.PTS_DTS_flags = c.flags;
        // Needs the 33rd bit, so a time stamp cut to 32 bits anywhere on the way would show.
        packet.PTS = 0x1'2345'6789;
        packet.DTS = 0x0'8765'4321;
        packet.SetPayload(ByteSpan(payload).first(c.payloadSize));
        // Copies only the first 184 payload bytes, while the sizes and the length field still
        // describe the whole payload.
        packet.generateContent(184);

        const ByteSpan content = packet.GetContent();
        SCOPED_TRACE(testing::Message() << "stream " << int(c.streamID) << " mode " << c.mode);
        EXPECT_EQ(packet.mHeaderSize, c.headerSize);
        EXPECT_EQ(packet.mTotalPacketSize, c.headerSize + c.payloadSize);
        ASSERT_EQ(content.size(), c.headerSize + 184);
        EXPECT_EQ(LoadBigEndian<UInt16>(&content[4]), c.lengthField);
        EXPECT_TRUE(Cairn::Testing::SameBytes(content.subspan(c.headerSize), ByteSpan(payload).first(184)));
        // The short header ends before the byte that holds the alignment flag.
        if (c.headerSize > 6) {
            EXPECT_EQ(ToUInt8(content[6]) >> 2 & 1, c.alignment);
            EXPECT_EQ(packet.getHeaderSizeExcludingStuffing(c.flags), c.headerSize);
        }

        PacketizedElementaryStreamPacket parsed;
        // The content holds just part of the payload, so the full packet is put together here from
        // the generated header and the original bytes.
        Bytes whole(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(c.headerSize));
        whole.insert(whole.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.payloadSize));
        EXPECT_EQ(parsed.parse(whole), c.headerSize + c.payloadSize);
        EXPECT_EQ(parsed.stream_id, c.streamID);
        EXPECT_EQ(parsed.mPayloadSize, c.payloadSize);
        if (c.flags >= 2) {
            EXPECT_EQ(parsed.PTS, 0x1'2345'6789u);
            // Without a DTS in the header, parse reports the PTS in its place.
            EXPECT_EQ(parsed.DTS, c.flags == 3 ? 0x0'8765'4321u : parsed.PTS);
        }
    }
}

// The extremes make the fixed bits visible. A zero PTS leaves only the prefix 3 and the three
// marker bits, 0x31 0 1 0 1; a DTS of 33 ones fills all but its prefix, 0x1F and four times 0xFF.
TEST(PESPacket, WritesTimeStampsWithTheirMarkerBits) {
    PacketizedElementaryStreamPacket packet;
    packet.mPayloadType = MpegPacket::PAYLOAD_TYPE_VIDEO;
    packet.stream_id = 0xE0;
    packet.PTS_DTS_flags = 3;
    packet.PTS = 0;
    packet.DTS = (UInt64{1} << 33) - 1;
    packet.generateContent(0);
    EXPECT_TRUE(Cairn::Testing::SameBytes(
        packet.GetContent(), Cairn::Testing::MakeBytes({0, 0, 1, 0xE0, 0, 13, 0x84, 0xC0, 10, 0x31, 0, 1, 0, 1, 0x1F,
                                                        0xFF, 0xFF, 0xFF, 0xFF})));
}

TEST(PESPacket, CopiesNoMoreThanThePayloadHolds) {
    const Bytes payload = Cairn::Testing::RandomBytes(100);
    PacketizedElementaryStreamPacket packet;
    packet.mPayloadType = MpegPacket::PAYLOAD_TYPE_AUDIO;
    packet.stream_id = 0xC0;
    packet.PTS_DTS_flags = 2;
    packet.SetPayload(payload);
    // Asks for 187 bytes where 100 exist, so the content ends after the 14-byte header and those
    // 100.
    packet.generateContent(187);
    EXPECT_EQ(packet.GetContent().size(), 14u + 100);

    // Afterwards the packet no longer points at the caller's buffer, yet GetPayload must still
    // return the same bytes.
    packet.consolidate();
    EXPECT_EQ(packet.mPayloadPointer, nullptr);
    EXPECT_TRUE(Cairn::Testing::SameBytes(packet.GetPayload(), payload));
}

TEST(PESPacket, ParsesHeadersCutAtAnyLengthSafely) {
    PacketizedElementaryStreamPacket built;
    const Bytes payload = Cairn::Testing::RandomBytes(50);
    built.mPayloadType = MpegPacket::PAYLOAD_TYPE_VIDEO;
    built.stream_id = 0xE0;
    built.PTS_DTS_flags = 3;
    built.SetPayload(payload);
    built.generateContent(payload.size());
    const ByteSpan whole = built.GetContent();
    // Below the 19 header bytes parse returns 0. From there on it returns the bytes at hand,
    // although the length field announces more: a cut at 30 gives 30.
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        PacketizedElementaryStreamPacket packet;
        const std::size_t size = packet.parse(cut);
        EXPECT_EQ(size, length < 19 ? 0 : length) << length;
        EXPECT_LE(packet.GetPayload().size(), length);
    }
}

TEST(PESPacket, FindsTheVbvDelayOfTheFirstPicture) {
    Bytes payload = Cairn::Testing::SequenceHeader({});
    const Bytes picture = Cairn::Testing::Picture({.vbvDelay = 0xABCD, .sliceBytes = 0});
    payload.insert(payload.end(), picture.begin(), picture.end());

    PacketizedElementaryStreamPacket packet;
    packet.SetPayload(payload);
    EXPECT_EQ(packet.getVbvDelay(), 0xABCD);
    // The delay's last bits in the fourth byte after the start code must be there.
    const std::size_t end = payload.size() - picture.size() + 8;
    // The 16-bit delay follows 13 bits of other fields, so its last 5 bits are in the fourth byte
    // after the start code. One byte less must give -1 instead of a partial value.
    for (std::size_t length : {end - 1, end}) {
        const Bytes cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
        packet.SetPayload(cut);
        EXPECT_EQ(packet.getVbvDelay(), length == end ? 0xABCD : -1) << length;
    }
}

}  // namespace
}  // namespace KEL
