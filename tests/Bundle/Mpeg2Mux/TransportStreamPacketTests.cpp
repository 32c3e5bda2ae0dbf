/*
 * Tests the multiplexer from its smallest parts upwards: the CRC, the table sections, single
 * packets, clock arithmetic, and then whole groups. Sections and packets follow the same pattern,
 * in which fields are set first and generateContent then turns them into bytes. The multiplexer
 * needs its mode, durations, rates and buffer sizes before initialize, after which muxOneGroup
 * fills a block with packets. Bytes that found no room wait inside it, and calls with an empty
 * group fetch them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "Bundle/Mpeg2Mux/Mpeg2TsMultiplexer.h"
#include "Bundle/Mpeg2Mux/TransportStreamPacket.h"
#include "MuxDriver.h"
#include "Platform/Core/Bytes.h"
#include "Support/Files.h"
#include "Support/HDVFixtures.h"

namespace KEL::Testing {
namespace {

TEST(CyclicRedundancyCode, IsTheCRC32OfTransportStreams) {
    const std::string text = "123456789";
    // This is the well-known check value of CRC-32/MPEG-2, which starts with all ones, reflects no
    // bits and does not invert the result. The CRC-32 of zip files gives another value for the
    // same text.
    EXPECT_EQ(CyclicRedundancyCode::getCRC(std::as_bytes(std::span(text))), 0x0376E6E7u);
}

// The CRC of a section with its own CRC behind it is 0.
testing::AssertionResult IsWholeSection(ByteSpan section) {
    // The length has 12 bits and counts the bytes behind the first three, CRC included. Bytes 0xB0
    // 0x0D mean 13, so the CRC check covers 16 bytes and stuffing starts at index 16.
    const std::size_t length = (ToUInt8(section[1]) & 0x0F) << 8 | ToUInt8(section[2]);
    // A packet of 188 bytes keeps 183 for the section after its 4 header bytes and the pointer
    // field.
    if (section.size() != 183) return testing::AssertionFailure() << "size " << section.size();
    if (CyclicRedundancyCode::getCRC(section.first(3 + length)) != 0) return testing::AssertionFailure() << "bad CRC";
    for (std::size_t i = 3 + length; i < section.size(); ++i)
        if (section[i] != std::byte{0xFF}) return testing::AssertionFailure() << "byte " << i << " is not stuffing";
    return testing::AssertionSuccess();
}

struct Tables {
    ProgramAssociationSection pat;
    ProgramMapSection pmt;
    SelectionInformationTable sit;
};

Tables BuildTables(int mode) {
    Tables t;
    // The mode decides which descriptors the sections get, so it is set ahead of each
    // generateContent.
    t.pat.operationMode = t.pmt.operationMode = t.sit.operationMode = mode;
    t.pat.program_number = t.pmt.program_number = 1;
    t.pat.program_map_PID = 0x6E;
    t.pat.network_PID = 0x1F;
    t.pat.generateContent();
    // The number of streams is set before their types are filled in. Type 3 is MPEG-1 audio and
    // type 2 is MPEG-2 video; in mode 4 the types of the other two streams are left as they are.
    t.pmt.setNumElementaryStreams(mode == 4 ? 4 : 2);
    t.pmt.stream_type[0] = 3;
    t.pmt.stream_type[1] = 2;
    // Code 3 is 25 Hz in MPEG-2. The test of the descriptors looks for it in mode 4.
    t.pmt.frame_rate_code = 3;
    t.pmt.maximumBitrate = 49'400;
    t.pmt.generateContent();
    t.sit.service_id = 1;
    t.sit.generateContent();
    return t;
}

TEST(PSISections, AreWholeWithTheDescriptorsOfEachMode) {
    const struct {
        int mode;
        int registrationLength;
        UInt32 format;
        UInt8 afterFormat;
    } cases[] = {{1, 0, 0, 0},
                 {2, 10, "MTRM"_4cc, 0xFF},
                 {3, 10, "MTRM"_4cc, 0x09},
                 {7, 10, "MTRM"_4cc, 0x09},
                 {4, 11, "TSHV"_4cc, 0xFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Tables t = BuildTables(c.mode);
        EXPECT_TRUE(IsWholeSection(t.pat.GetSection()));
        EXPECT_TRUE(IsWholeSection(t.pmt.GetSection()));
        if (c.mode != 1) {  // mode 1 has none
            EXPECT_TRUE(IsWholeSection(t.sit.GetSection()));
        }
        const ByteSpan pmt = t.pmt.GetSection();
        // The descriptors of the program start at byte 12, behind the fixed fields of the section.
        // Tag 0x05 is a registration descriptor: its length is at 13, the format identifier at 14
        // to 17 and additional bytes from 18. A length of 0 in the table means that the mode has
        // no such descriptor, so tag 0x0E comes first.
        if (c.registrationLength == 0) {
            EXPECT_EQ(ToUInt8(pmt[12]), 0x0E);  // maximum bitrate only
            continue;
        }
        EXPECT_EQ(ToUInt8(pmt[12]), 0x05);
        EXPECT_EQ(ToUInt8(pmt[13]), c.registrationLength);
        EXPECT_EQ(LoadBigEndian<UInt32>(&pmt[14]), c.format);
        EXPECT_EQ(ToUInt8(pmt[18]), c.afterFormat);
        if (c.mode == 4) {
            EXPECT_EQ(ToUInt8(pmt[20]), 0x80);  // 25 Hz
        }
    }
}

TEST(PSISections, BuiltOnTwoThreadsAtOnceComeOutTheSame) {
    const Tables alone = BuildTables(3);
    // Sized before the thread starts, so no element moves. One thread writes the even indices and
    // the other the odd ones, so they share nothing here; state shared inside the section classes
    // would show as a differing CRC.
    std::vector<Tables> results(2000);
    std::thread other([&] {
        for (std::size_t i = 0; i < results.size(); i += 2) results[i] = BuildTables(3);
    });
    for (std::size_t i = 1; i < results.size(); i += 2) results[i] = BuildTables(3);
    // The results may be read only after the join.
    other.join();
    for (const Tables& t : results) {
        ASSERT_EQ(t.pat.CRC, alone.pat.CRC);
        ASSERT_EQ(t.pmt.CRC, alone.pmt.CRC);
        ASSERT_EQ(t.sit.CRC, alone.sit.CRC);
    }
}

TEST(TransportStreamPacket, LaysOutEachKind) {
    const Bytes payload = Cairn::Testing::RandomBytes(300);
    using K = TransportStreamPacket;
    // Header and payload add up to 188 in each case. Control 1 is payload only, 2 is adaptation
    // field only and 3 is both. An offer of 183 leaves one byte over, which the length byte of an
    // empty adaptation field takes up: a header of 5. An offer of 10 needs 174 bytes of adaptation
    // field, so the header grows to 178.
    const struct {
        K::Kind kind;
        int offered;
        int payloadLength, headerLength, adaptationControl;
    } cases[] = {
        {K::MPEG2_VIDEO, 300, 184, 4, 1}, {K::MPEG2_VIDEO, 184, 184, 4, 1}, {K::MPEG1_AUDIO, 183, 183, 5, 3},
        {K::MPEG1_AUDIO, 10, 10, 178, 3}, {K::PCR_INFO, 0, 0, 188, 2},      {K::NULL_PACKET, 0, 184, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " offered " << c.offered);
        TransportStreamPacket packet(c.kind);
        packet.PID = c.kind == K::NULL_PACKET ? 0x1FFF : 0x810;
        packet.PCR_flag = c.kind == K::PCR_INFO;
        // The base needs its 33rd bit, and 299, the highest extension, needs its ninth. A field
        // written too narrow would therefore fail.
        packet.program_clock_reference_base = 0x1'2345'6789;
        packet.program_clock_reference_extension = 299;
        packet.payloadOffered = c.offered;
        packet.payloadSource = payload.data();
        const int taken = packet.generateContent();
        EXPECT_EQ(packet.payloadLength, c.payloadLength);
        EXPECT_EQ(packet.headerLength, c.headerLength);
        // The return value counts only bytes taken from the offered payload. A null packet reports
        // 184 bytes of payload but fills them itself, so it returns 0.
        EXPECT_EQ(taken, c.kind == K::MPEG2_VIDEO || c.kind == K::MPEG1_AUDIO ? c.payloadLength : 0);

        Bytes out(188);
        packet.writeToOutputBuffer(out.data());
        EXPECT_EQ(ToUInt8(out[0]), 0x47);
        EXPECT_EQ(PIDOf(out), packet.PID);
        EXPECT_EQ(ToUInt8(out[3]) >> 4 & 3, c.adaptationControl);
        const ByteSpan body = ByteSpan(out).subspan(std::size_t(c.headerLength));
        if (c.kind == K::NULL_PACKET) {
            EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](std::byte b) { return b == std::byte{0}; }));
        } else if (c.kind == K::PCR_INFO) {
            // The field fills the packet: 188 less 4 header bytes and the length byte itself.
            EXPECT_EQ(ToUInt8(out[4]), 183);
            // Bytes 6 to 9 hold the upper 32 bits of the base and the top bit of byte 10 the last
            // one. Here they are 0x91A2B3C4 and 1, which make 0x123456789. The extension follows
            // six reserved bits: 299 is 1 in the low bit of byte 10 and 43 in byte 11.
            const UInt64 base = UInt64{LoadBigEndian<UInt32>(&out[6])} << 1 | ToUInt8(out[10]) >> 7;
            EXPECT_EQ(base, 0x1'2345'6789u);
            EXPECT_EQ((ToUInt8(out[10]) & 1) << 8 | ToUInt8(out[11]), 299);
        } else {
            EXPECT_TRUE(std::equal(body.begin(), body.end(), payload.begin()));
        }
    }
}

TEST(MultiplexerClock, WrapsAt33BitsAndMeasuresAcrossTheWrap) {
    // The last instant before the wrap. There are 98 sub-counts to a 27 MHz tick and 300 such
    // ticks to a 90 kHz base tick, so one step at 2646 MHz carries through all three fields.
    Program_Clock_Reference last{.base = kClockBaseWrap - 1, .extension = 299, .subCount = 97};
    Program_Clock_Reference next = last;
    Multiplexer::addTimeStampIn2646MHz(next, 1);
    EXPECT_EQ(next.base, 0);
    EXPECT_EQ(next.extension, 0);
    EXPECT_EQ(next.subCount, 0);
    Program_Clock_Reference before{.base = kClockBaseWrap - 1};
    Multiplexer::addTimeStampIn2646MHz(before, 0);
    Program_Clock_Reference after = before;
    // These 1,801,800 ticks at 54 MHz are 900,900 at 27 MHz or 3003 of the base. Starting one
    // below the wrap, the base ends at 3002. The difference is signed and taken the short way
    // round, so either order of arguments works.
    Multiplexer::addTimeStampIn54MHz(after, 2 * 900'900);  // one 29.97 Hz frame
    EXPECT_EQ(after.base, 3002);
    EXPECT_EQ(Multiplexer::timeStampDifference(after, before), 900'900);
    EXPECT_EQ(Multiplexer::timeStampDifference(before, after), -900'900);
}

TEST(MultiplexerClock, AGroupNeedsTheAudioFramesThatReachItsEnd) {
    Mpeg2TsMultiplexer mux;
    mux.setOperationMode(4);
    mux.videoFrameDuration = 900'900;
    // Audio time runs at 49 × 27 MHz, where 24 ms is a whole number of ticks; hence the factor 49
    // below. The video duration stays in 27 MHz ticks.
    mux.audioFrameDuration = 31'752'000;
    // ceil(16 × 900,900 × 49 / 31,752,000), intake times equal
    EXPECT_EQ(mux.getNumAudioAccessUnits(15, {}, -1), 23);
}

TEST(Mpeg2TsMultiplexer, Mode3StartsWithItsTablesAndSendsNoAudioBeforeTheFirstPCR) {
    const MuxResult result = Multiplex(HDVVideo(k720p), NoiseAudio(), {.mode = 3});
    // A packet lasts 2056 ticks of 27 MHz, about 19.75 Mbit/s. Half the PCR interval is 337,184
    // ticks, exactly 164 packets.
    EXPECT_EQ(result.packetPeriod, 2056);
    const std::vector<ByteSpan> packets = Cairn::Testing::TransportPackets(result.stream);
    ASSERT_GT(packets.size(), 200u);
    EXPECT_EQ(PIDOf(packets[0]), 0);
    EXPECT_EQ(PIDOf(packets[1]), 0x6E);
    // The first PCR comes at half the PCR interval of 674,368 ticks, 164 packets in.
    for (std::size_t i = 0; i < 164; ++i) {
        EXPECT_NE(PIDOf(packets[i]), 0xFFF) << i;
        EXPECT_NE(PIDOf(packets[i]), 0x1002) << i;
    }
    EXPECT_EQ(PIDOf(packets[164]), 0xFFF);

    std::map<UInt16, int> counters;
    std::size_t pcrs = 0, tables = 0;
    for (const ByteSpan packet : packets) {
        const UInt16 pid = PIDOf(packet);
        ASSERT_THAT(pid, testing::AnyOf(0, 0x6E, 0x1F, 0xFFF, 0x1000, 0x1002, 0xF02, 0x1FFF));
        const int counter = ToUInt8(packet[3]) & 0x0F;
        const bool payload = ToUInt8(packet[3]) & 0x10;
        // A packet without payload does not advance the counter, so PCR packets stay at 0. Null
        // packets are left out because their counter has no meaning.
        if (!payload) {
            EXPECT_EQ(counter, 0) << pid;
        } else if (pid != 0x1FFF) {
            // The first packet of a PID only sets the reference. After that the counter goes up by
            // one and from 15 back to 0.
            if (counters.contains(pid)) {
                EXPECT_EQ(counter, (counters[pid] + 1) % 16) << pid;
            }
            counters[pid] = counter;
        }
        pcrs += pid == 0xFFF;
        tables += pid == 0;
    }
    // 25 ms between PCRs, 50 ms between tables.
    const double seconds = double(packets.size()) * 2056 / 27e6;
    // The tolerance of 2 allows for the first PCR at half an interval and for the cut at the end
    // of the stream.
    EXPECT_NEAR(double(pcrs), seconds / (674'368 / 27e6), 2);
    EXPECT_NEAR(double(tables), seconds / (1'348'736 / 27e6), 2);
}

TEST(Mpeg2TsMultiplexer, AVideoBitRateOf0DividesByNothing) {
    const Bytes video = HDVVideo(k1080i2997);
    const std::vector<CodedPicture> pictures = SplitPictures(video);
    for (const int mode : {3, 4, 1}) {
        SCOPED_TRACE(mode);
        Mpeg2TsMultiplexer mux;
        mux.setOperationMode(mode);
        mux.videoFrameDuration = 900'900;
        mux.audioFrameDuration = 31'752'000;
        mux.audioBitRate = 384'000;
        mux.setVideoBitRate(0);
        // The result must be above 0 even in mode 1, where both the video rate and the maximum
        // given are 0.
        EXPECT_GT(mux.setMaximumBitrate(mode == 1 ? 0 : 65'350), 0);
        mux.videoElementaryBuffer.size = 999'424;
        mux.audioMainBuffer.size = 3'584;
        mux.audioTransportBuffer.leakRate = 2'000'000;
        mux.initialize(nullptr);
        // Without a video rate no size can be derived, and 0 is the answer.
        EXPECT_EQ(mux.getSuggestedMuxedBufferSize(100'000), 0);

        const VideoElementaryStream::Picture first{pictures[0].bytes, pictures[0].headerOffset};
        const SInt8 types[] = {kPictureType_I, kPictureType_P};
        const std::vector<ByteSpan> frames = SplitAudioFrames(ByteSpan(NoiseAudio()).first(1152 * 3));
        Bytes block(188 * 2000);
        const std::size_t written =
            mux.muxOneGroup(block, {.audioFrames = frames, .pictures = One(first), .pictureTypes = types});
        EXPECT_GT(written, 0u);
    }
}

}  // namespace
}  // namespace KEL::Testing

namespace KEL::Testing {
namespace {

// Whatever the bytes, the multiplexer reads and writes inside them.
TEST(Mpeg2TsMultiplexer, TakesPicturesOfAnyBytesAndOffsetsWithoutStrayAccess) {
    // The fixed seed brings the same numbers in every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (const int mode : {1, 2, 3, 4, 7}) {
        SCOPED_TRACE(mode);
        Mpeg2TsMultiplexer mux;
        mux.setOperationMode(mode);
        // Code 4 is 29.97 Hz, which agrees with the picture duration of 900,900 ticks.
        mux.setImagingFrameRate(mode == 4 ? 4 : kImagingFrameRateNotSet);
        mux.videoFrameDuration = 900'900;
        mux.audioFrameDuration = 31'752'000;
        mux.audioBitRate = 384'000;
        mux.setVideoBitRate(25'000'000);
        mux.setMaximumBitrate(mode == 4 ? 65'350 : 0);
        mux.videoElementaryBuffer.size = 999'424;
        mux.audioMainBuffer.size = 3'584;
        mux.audioTransportBuffer.leakRate = 2'000'000;
        mux.initialize(nullptr);

        for (int group = 0; group < 20; ++group) {
            const std::size_t count = 1 + random() % 4;
            std::vector<Bytes> bytes;
            std::vector<VideoElementaryStream::Picture> pictures;
            std::vector<SInt8> types;
            std::vector<PictureCodingExtensionInformation> records(count);
            for (std::size_t i = 0; i < count; ++i) {
                // Sizes run from 0 to 2999 and the header offsets below to 3999, so some pictures
                // are empty and some offsets lie behind the end of their picture.
                bytes.push_back(Cairn::Testing::RandomBytes(random() % 3000, UInt32(random())));
                // The first picture is of type 1 or 2, never a B picture; the later ones can be
                // any of the three.
                types.push_back(SInt8(i == 0 ? 1 + random() % 2 : 1 + random() % 3));
                // Gives -1, 0 or 1. The cast to int comes before the subtraction, which would wrap
                // in unsigned arithmetic.
                records[i].top_field_first = SInt8(int(random() % 3) - 1);
            }
            // A loop of its own, run after the last push_back to bytes, so that anything a picture
            // points to there stays in place.
            for (std::size_t i = 0; i < count; ++i) pictures.push_back({bytes[i], std::size_t(random() % 4000)});
            types.push_back(SInt8(1 + random() % 3));
            const Bytes audio = Cairn::Testing::RandomBytes(1152 * (random() % 5), UInt32(random()));
            const std::vector<ByteSpan> frames = SplitAudioFrames(audio);
            // Anything from 1 to 3000 packets, so that some groups do not fit and leave bytes
            // waiting for the next call.
            Bytes block(188 * (1 + random() % 3000));
            // Records go in with every second group, so both paths run. The content is random, so
            // only whole packets can be expected of the result.
            const std::size_t written = mux.muxOneGroup(
                block, {.audioFrames = frames,
                        .pictures = pictures,
                        .pictureTypes = types,
                        .records = group % 2 ? std::span(records) : std::span<PictureCodingExtensionInformation>()});
            EXPECT_EQ(written % 188, 0u);
        }
        // Empty groups drain what still waits. The limit of 200 calls turns a multiplexer that
        // makes no progress into a failed check instead of an endless loop.
        for (int call = 0; call < 200 && mux.GetWaitingBytes() > 0; ++call) {
            Bytes block(188 * 1000);
            mux.muxOneGroup(block, {});
        }
        EXPECT_EQ(mux.GetWaitingBytes(), 0u);
    }
}

}  // namespace
}  // namespace KEL::Testing
