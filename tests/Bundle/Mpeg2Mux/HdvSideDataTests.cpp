/*
 * Checks what the multiplexer puts beside HDV video and audio in modes 3 and 4, and the bytes of
 * one pack by itself. Two tests run generated streams through Multiplex and walk the output in
 * 188-byte steps, picking packets by PID. In mode 3 the timecode handed in for a picture encodes
 * its index, so a pack found in the output leads back to the picture whose record it took. In mode
 * 4 a reader collects the video packs and pairs audio packs with the audio frames that follow. The
 * last test drives the pack class directly, without a stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "Bundle/Mpeg2Mux/HdvPacks.h"
#include "MuxDriver.h"
#include "Platform/Core/Bytes.h"
#include "Support/Files.h"

namespace KEL::Testing {
namespace {

// The mask drops flag bits that share the byte with the digits: 0xD6 with mask 0x7F leaves 0x56,
// which gives 5 * 10 + 6 = 56.
UInt8 FromBCD(std::byte value, UInt8 mask) {
    const UInt8 v = ToUInt8(value) & mask;
    return UInt8((v >> 4) * 10 + (v & 0x0F));
}

// Picture i of the stream carries a timecode that names it, 100 pictures on.
void NumberedTimecode(std::size_t i, PictureCodingExtensionInformation& record) {
    // Picture 0 becomes n = 100, that is 3 seconds and 10 frames. PictureNamedBy must undo the
    // same 30-frame arithmetic and the same offset, so change both together. The hour is constant
    // and is not read back.
    const std::size_t n = i + 100;
    record.frames = SInt8(n % 30);
    record.seconds = SInt8(n / 30 % 60);
    record.minutes = SInt8(n / 1800);
    record.hours = 1;
}

// Inverse of NumberedTimecode: 10 frames and 3 seconds give 10 + 90 - 100 = 0. A timecode below
// 100 frames wraps to a huge index, which then matches no expected picture.
std::size_t PictureNamedBy(ByteSpan pack) {
    return FromBCD(pack[31], 0x3F) + 30 * FromBCD(pack[32], 0x7F) + 1800 * FromBCD(pack[33], 0x7F) - 100;
}

// The payload of a packet behind its adaptation field.
ByteSpan Payload(ByteSpan packet) {
    // Bit 0 says that a payload is present, bit 1 that an adaptation field comes first. That
    // field's length byte does not count itself, so with a length of 7 the payload starts at 5 + 7
    // = 12.
    const UInt8 control = ToUInt8(packet[3]) >> 4 & 3;
    if (!(control & 1)) return {};
    const std::size_t start = control & 2 ? 5 + ToUInt8(packet[4]) : 4;
    return packet.subspan(start);
}

bool StartsUnit(ByteSpan packet) {
    return (ToUInt8(packet[1]) & 0x40) != 0;
}

// Joins the 33 bits of the time stamp, split 3, 8, 7, 8 and 7 over five bytes, and leaves out the
// marker bits between them. The caller must pass a PES header that carries a PTS, as nothing here
// checks the flags.
UInt64 PTSOf(ByteSpan pes) {
    const auto b = [&](std::size_t i) { return UInt64{ToUInt8(pes[i])}; };
    return (b(9) >> 1 & 7) << 30 | b(10) << 22 | (b(11) >> 1) << 15 | b(12) << 7 | b(13) >> 1;
}

TEST(HdvPackData, EachIPictureCarriesTheTimecodeOfTheRecordItNames) {
    const Bytes video = HDVVideo(k720p);
    const std::vector<CodedPicture> pictures = SplitPictures(video);
    for (const Grouping grouping : {Grouping::AnchorWithBs, Grouping::WholeGOP}) {
        const MuxResult result =
            Multiplex(video, NoiseAudio(), {.mode = 3, .grouping = grouping, .timecode = NumberedTimecode});

        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            if (pictures[i].type != kPictureType_I) continue;
            // With the whole GOP queued, an I picture followed by a P picture takes the P picture's record. One
            // queued alone takes its own.
            const bool nextIsP = i + 1 < pictures.size() && pictures[i + 1].type == kPictureType_P;
            expected.push_back(grouping == Grouping::WholeGOP && nextIsP ? i + 1 : i);
        }

        std::vector<std::size_t> named;
        std::size_t packet = 0, lastIPacket = 0;
        bool first = true;
        for (std::size_t at = 0; at + 188 <= result.stream.size(); at += 188, ++packet) {
            const ByteSpan p = ByteSpan(result.stream).subspan(at, 188);
            // Remembers the latest video packet whose adaptation field has the random access flag
            // set, the reference for the distance checked below.
            if (PIDOf(p) == 0x1000 && (ToUInt8(p[3]) & 0x20) && (ToUInt8(p[5]) & 0x40)) lastIPacket = packet;
            if (PIDOf(p) != 0xF02) continue;
            ASSERT_EQ(ToUInt8(p[3]) & 0x0F, 0);  // adaptation field only: the counter stays
            ASSERT_EQ(ToUInt8(p[5]) & 0x02, 0x02);
            ASSERT_EQ(ToUInt8(p[6]), 40);
            // The private data follows its length byte directly, so the pack covers bytes 7 to 46
            // of the packet.
            const ByteSpan pack = p.subspan(7, 40);
            EXPECT_EQ(LoadBigEndian<UInt32>(pack.data()), "DVPK"_4cc);
            EXPECT_EQ(ToUInt8(pack[12]), first ? 0x4C : 0xCC);
            EXPECT_EQ(ToUInt8(pack[8]) & 0x20, 0);  // 59.94 Hz
            EXPECT_EQ(ToUInt8(pack[8]) & 0x1F, 4);  // above 12.5 Mb/s
            EXPECT_GE((packet - lastIPacket) * std::size_t(result.packetPeriod), 27'000u);
            named.push_back(PictureNamedBy(pack));
            first = false;
        }
        // Comparing whole vectors also catches a missing, extra or reordered pack.
        EXPECT_EQ(named, expected) << (grouping == Grouping::WholeGOP ? "by GOP" : "by anchor");
    }
}

struct AuxiliaryStreams {
    std::vector<ByteSpan> videoPacks;
    std::size_t audioPacks = 0;
    std::size_t audioPacksBeforeTheirFrame = 0;
};

// The video packs returned are views into the stream, so the stream must outlive them. A pack is
// read from the one packet that starts it and has to fit there.
AuxiliaryStreams ReadAuxiliaryStreams(ByteSpan stream) {
    AuxiliaryStreams streams;
    // Time stamp announced by the latest audio pack, until the next audio frame start consumes it.
    // A second pack before a frame overwrites the first, which then goes uncounted, so equal
    // counts mean that packs and frames pair up one to one.
    std::optional<UInt64> pending;
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
        const ByteSpan p = stream.subspan(at, 188);
        const ByteSpan payload = Payload(p);
        if (PIDOf(p) == 0x811 && StartsUnit(p)) {
            const std::size_t length = LoadBigEndian<UInt16>(&payload[4]);
            streams.videoPacks.push_back(payload.subspan(6, length));
        } else if (PIDOf(p) == 0x815 && StartsUnit(p)) {
            ++streams.audioPacks;
            const ByteSpan pack = payload.subspan(6);
            // The pack stores the 33-bit time stamp with its lowest byte first, unlike the PES
            // header, so it is assembled by hand.
            pending = UInt64{ToUInt8(pack[6])} | UInt64{ToUInt8(pack[7])} << 8 | UInt64{ToUInt8(pack[8])} << 16 |
                      UInt64{ToUInt8(pack[9])} << 24 | UInt64(ToUInt8(pack[10]) & 1) << 32;
        } else if (PIDOf(p) == 0x814 && StartsUnit(p) && pending) {
            if (PTSOf(payload) == *pending) ++streams.audioPacksBeforeTheirFrame;
            pending.reset();
        }
    }
    return streams;
}

TEST(HdvAuxiliaryStreams, EachAnchorPictureHasAVideoPackAndEachAudioPackGoesRightBeforeItsFrame) {
    const Bytes video = HDVVideo(k1080i2997);
    const std::vector<CodedPicture> pictures = SplitPictures(video);
    std::vector<UInt8> anchorCodes;
    for (const CodedPicture& picture : pictures)
        if (picture.type != kPictureType_B) anchorCodes.push_back(picture.type == kPictureType_I ? 1 : 3);

    for (const ImagingFrameRate imaging : {kImagingFrameRateNotSet, 4}) {
        SCOPED_TRACE(imaging);
        const MuxResult result = Multiplex(video, NoiseAudio(), {.mode = 4, .imagingFrameRate = imaging});
        const AuxiliaryStreams streams = ReadAuxiliaryStreams(result.stream);

        // Has to stop the test on a mismatch, because the loop indexes anchorCodes by pack number.
        ASSERT_EQ(streams.videoPacks.size(), anchorCodes.size());
        for (std::size_t i = 0; i < streams.videoPacks.size(); ++i) {
            const ByteSpan pack = streams.videoPacks[i];
            // With an imaging frame rate set, the pack grows by 12 bytes, from offset 59 on.
            ASSERT_EQ(pack.size(), imaging == kImagingFrameRateNotSet ? 59u : 71u);
            EXPECT_EQ(ToUInt8(pack[0]), 0x44);
            EXPECT_EQ(ToUInt8(pack[6]), anchorCodes[i]);
            EXPECT_EQ(ToUInt8(pack[43]), i == 0 ? 0x00 : 0x20);
            // Sizes are stored low byte first: 1440 is 0xA0, 0x05, or 160 + 5 * 256.
            EXPECT_EQ(ToUInt8(pack[17]) | (ToUInt8(pack[18]) << 8), 1440);
            EXPECT_EQ(ToUInt8(pack[19]) | (ToUInt8(pack[20]) << 8), 1080);
            EXPECT_EQ(ToUInt8(pack[21]), 0x34);  // 16:9, 29.97 Hz
            const Bytes unset =
                Cairn::Testing::MakeBytes({0x00, 0x80, 0x80, 0xC0, 0x00, 0xC0, 0x00, 0x00, 0xC0, 0x80, 0x80, 0xC0});
            EXPECT_TRUE(std::equal(unset.begin(), unset.end(), pack.begin() + 31));
            if (imaging != kImagingFrameRateNotSet) {
                EXPECT_EQ(ToUInt8(pack[59]), 0x48);
                EXPECT_EQ(ToUInt8(pack[67]), 4);  // the camera pack's frame-rate byte
            }
        }
        // Without this check, a stream with no audio packs would pass the next comparison as 0 ==
        // 0.
        EXPECT_GT(streams.audioPacks, 0u);
        EXPECT_EQ(streams.audioPacksBeforeTheirFrame, streams.audioPacks);
    }
}

// The four bytes hold frames, seconds, minutes and hours in BCD, with flags in the upper bits.
// Between the two cases only the top bits of the seconds and hours bytes change: 0xD6 becomes 0x56
// and 0x52 becomes 0xD2.
TEST(HdvPacks, TimecodePackPutsTheFieldFlagWhereTheSystemHasIt) {
    const struct {
        UInt8 fiftyHertz;
        UInt8 bytes[4];
    } cases[] = {{0, {0xE9, 0xD6, 0xB4, 0x52}}, {1, {0xE9, 0x56, 0xB4, 0xD2}}};
    for (const auto& c : cases) {
        EmbeddedPackData pack;
        pack.fiftyHertzFlag = c.fiftyHertz;
        pack.month = 12;
        pack.setTimeCode(1, 12, 34, 56, 29, 1);
        pack.generateContent();
        const ByteSpan bytes = pack.GetBytes();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ToUInt8(bytes[31 + i]), c.bytes[i]) << i;
        EXPECT_EQ(ToUInt8(bytes[18]) & 0x1F, 0x12);  // month 12 in BCD
    }
}

}  // namespace
}  // namespace KEL::Testing
