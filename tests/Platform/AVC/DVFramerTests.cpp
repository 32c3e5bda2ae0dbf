/*
 * Feeds DV streams to a framer in runs of various lengths and checks that whole frames come out,
 * each with its DV mode and start time, and that missing blocks are reported. Frame cuts a stream
 * into packets and gathers the client's calls in Frames, while Split cuts the same bytes at the
 * known frame size to give what is expected. Other tests first blank, remove or alter parts of the
 * streams, or call FindDVFrameStart and IdentifyDVFrame directly.
 */
#include "Platform/AVC/DVFramer.h"

#include "Platform/MediaCore/DIF.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

struct Frames final : VantaDVFramer::Client {
    void OnFrame(const VantaDVFramerFrame& frame) override {
        Bytes bytes(frame.data->GetDataLength());
        frame.data->CopyDataBytes(0, bytes);
        frames.push_back(std::move(bytes));
        modes.push_back(frame.dvMode);
        hostTimes.push_back(frame.startTimeStamp);
    }
    void OnBlocksMissing() override { ++faults; }

    std::vector<Bytes> frames;
    std::vector<UInt8> modes;
    std::vector<UInt64> hostTimes;
    int faults = 0;
};

// chunkSize must be a whole number of DIF blocks, as the framer refuses other runs; the last
// packet may be shorter. Each packet's offset also serves as its host time, so startTimeStamp
// tells in which packet a frame began.
Frames Frame(ByteSpan stream, std::size_t chunkSize, UInt8 framerMode = kDVMode_625_50,
             std::optional<UInt8> packetMode = std::nullopt) {
    Frames frames;
    VantaDVFramer framer(frames, framerMode);
    const Ref<OrbBlockBuffer> data = OrbBlockBuffer::CreateWithCopy(stream);
    for (std::size_t at = 0; at < stream.size(); at += chunkSize) {
        framer.NextDVSourcePacket(*data, at, std::min(chunkSize, stream.size() - at), at, packetMode);
    }
    framer.Finish();
    return frames;
}

std::vector<Bytes> Split(ByteSpan stream, std::size_t frameSize) {
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at + frameSize <= stream.size(); at += frameSize) {
        const ByteSpan frame = stream.subspan(at, frameSize);
        frames.emplace_back(frame.begin(), frame.end());
    }
    return frames;
}

// The mode joins a system bit, set for 625/50, to a profile chosen by codec type. Types not listed
// here, such as the dvh5 and dvh6 used below, count as DVCPRO HD.
UInt8 ModeOf(const DVKind& kind) {
    const UInt8 system = kind.Is525_60() ? 0 : kDVMode_625_50;
    switch (kind.codecType) {
    case "dvcp"_4cc: return system | kDVMode_SD;
    case "dvc "_4cc:  // ffmpeg labels 4:1:1 at 525/60 as DVCPRO, which decks take alike
    case "dvpp"_4cc: return system | kDVMode_DVCPro25;
    case "dv5n"_4cc:
    case "dv5p"_4cc: return system | kDVMode_DVCPro50;
    default: return system | kDVMode_DVCProHD;
    }
}

class DVFramerOfEveryKind : public testing::TestWithParam<DVKind> {};

TEST_P(DVFramerOfEveryKind, GivesEachFrameWholeWhateverTheChunks) {
    const DVKind& kind = GetParam();
    const Bytes stream = ReadFile(DVFixture(kind));
    const std::vector<Bytes> expected = Split(stream, kind.frameSize);
    ASSERT_EQ(expected.size(), 5u);

    // One block, 37 blocks, a frame and the whole stream. A frame of 480000 bytes is 6000 blocks,
    // or 162 chunks of 37 and 6 blocks over, so frames also begin and end inside packets.
    for (const std::size_t chunk : {std::size_t{80}, std::size_t{80 * 37}, kind.frameSize, stream.size()}) {
        const Frames frames = Frame(stream, chunk);
        EXPECT_EQ(frames.faults, 0) << chunk;
        EXPECT_EQ(frames.frames, expected) << chunk;
        EXPECT_EQ(frames.modes, std::vector<UInt8>(5, ModeOf(kind))) << chunk;
        if (chunk == kind.frameSize) {
            EXPECT_EQ(frames.hostTimes[3], 3 * kind.frameSize);
        }
    }
}

// ffmpeg 5.1 writes no sound into DVCPRO HD 1080.
constexpr DVKind kSilent1080i60{"Silent1080i60", "dvh6"_4cc, 1280, 1080, "yuv422p", "30000/1001", 480000, 0};
constexpr DVKind kSilent1080i50{"Silent1080i50", "dvh5"_4cc, 1440, 1080, "yuv422p", "25", 576000, 0};

INSTANTIATE_TEST_SUITE_P(Kinds, DVFramerOfEveryKind,
                         testing::Values(kDVNTSC, kDVPAL, kDVCProPAL, kDV50NTSC, kDV50PAL, kDV720p60, kDV720p50,
                                         kSilent1080i60, kSilent1080i50));

// Every byte of real frames is passed over but the next one's first; and one is found wherever it lies. Each picture
// of a 720p pair begins as a frame does.
TEST_P(DVFramerOfEveryKind, FindsTheNextFrameStartAtAnyByteAndNowhereElse) {
    const DVKind& kind = GetParam();
    const Bytes stream = ReadFile(DVFixture(kind));
    const std::size_t picture = kind.frameSize / kind.PicturesPerFrame();
    const ByteSpan bytes(stream);
    EXPECT_EQ(FindDVFrameStart(bytes), 0u);
    EXPECT_EQ(FindDVFrameStart(bytes.subspan(1)), picture - 1);
    // 12345 is 154 blocks and 25 bytes, so the search starts inside a block and must still give
    // the distance to the next picture.
    EXPECT_EQ(FindDVFrameStart(bytes.subspan(kind.frameSize + 12345)), picture - 12345);
    // What is left is the last picture without its first byte, and no start follows it.
    EXPECT_EQ(FindDVFrameStart(bytes.subspan(stream.size() - picture + 1)), std::nullopt);
    // Its first blocks must lie whole in the bytes.
    EXPECT_EQ(FindDVFrameStart(bytes.first(picture + kDVFrameStartSize - 1).subspan(1)), std::nullopt);
    // One byte more than above: picture + kDVFrameStartSize bytes just hold the next start whole,
    // and it lies at picture - 1 once the first byte is cut off.
    EXPECT_EQ(FindDVFrameStart(bytes.first(picture + kDVFrameStartSize).subspan(1)), picture - 1);
}

// Where the VAUX and AAUX packs are blank, DVCPRO's bit rate is read from the segments' header blocks when the run
// holds them, and else from the last frame, the packet's DV mode or the framer's, in that order.
TEST(DVFramer, FramesWhosePacksAreBlankKeepTheirSize) {
    // The cases differ in where the size can come from. Frames before firstBlank keep their packs,
    // so with 1 the first frame can teach it. The second case gives all five frames in one run, so
    // the header blocks are in reach. With blank packs from frame 0 and short runs of 37 blocks,
    // the framer's or the packet's mode has to supply it.
    const struct {
        const char* name;
        DVKind kind;
        std::size_t firstBlank;  // every frame from this one on
        std::size_t chunk;
        UInt8 framerMode;
        std::optional<UInt8> packetMode;
    } cases[] = {
        {"after a whole frame", kDV50PAL, 1, 80 * 37, kDVMode_625_50, std::nullopt},
        {"from the headers", kDV50NTSC, 0, 5 * kDV50NTSC.frameSize, kDVMode_625_50, std::nullopt},
        {"by the framer's mode", kDV50NTSC, 0, 80 * 37, kDVMode_DVCPro50, std::nullopt},
        {"by the packet's mode", kSilent1080i50, 0, 80 * 37, kDVMode_625_50, kDVMode_625_50 | kDVMode_DVCProHD},
        {"720p after a whole frame", kDV720p60, 1, 80 * 37, kDVMode_625_50, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes stream = ReadFile(DVFixture(c.kind));
        for (std::size_t at = c.firstBlank * c.kind.frameSize; at < stream.size(); at += c.kind.frameSize) {
            BlankDVPacks(std::span(stream).subspan(at, c.kind.frameSize), kDVEveryPack);
        }
        const Frames frames = Frame(stream, c.chunk, c.framerMode, c.packetMode);
        EXPECT_EQ(frames.faults, 0) << c.name;
        EXPECT_TRUE(frames.frames == Split(stream, c.kind.frameSize)) << c.name;
        EXPECT_EQ(frames.modes, std::vector<UInt8>(5, c.packetMode.value_or(ModeOf(c.kind)))) << c.name;
    }
    // A probe that holds the first segment and the next block sees that the frame goes on.
    Bytes frame = Split(ReadFile(DVFixture(kDV50PAL)), kDV50PAL.frameSize).front();
    BlankDVPacks(frame, kDVEveryPack);
    const auto layout = IdentifyDVFrame(ByteSpan(frame).first(DIF::SegmentSize(false) + DIF::kBlockSize));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->size, kDV50PAL.frameSize);
}

TEST(DVFramer, MissingBlocksCostTheirFrameAndAreReportedOnce) {
    const Bytes stream = ReadFile(DVFixture(kDVNTSC));
    const std::vector<Bytes> whole = Split(stream, kDVNTSC.frameSize);
    // The header block that opens the frame, the block after it, and the last of its 1500. Block
    // 1499 of frame 2 lies at 2 * 120000 + 1499 * 80 = 359920.
    for (const std::size_t lost : {std::size_t{0}, std::size_t{1}, std::size_t{1499}}) {
        Bytes damaged = stream;
        const auto at = static_cast<std::ptrdiff_t>(2 * kDVNTSC.frameSize + lost * DIF::kBlockSize);
        damaged.erase(damaged.begin() + at, damaged.begin() + at + DIF::kBlockSize);

        // The stream is still whole blocks, but all that follows the gap lies 80 bytes earlier, so
        // frame 3 now begins inside a packet and must be found there.
        const Frames frames = Frame(damaged, 80 * 25);
        EXPECT_EQ(frames.faults, 1) << lost;
        EXPECT_EQ(frames.frames, (std::vector{whole[0], whole[1], whole[3], whole[4]})) << lost;
    }
}

// A frame whose header block names the other system keeps its size, in the middle of the stream or as its last frame,
// in chunks that end where it ends or inside it, or whole.
TEST(DVFramer, AFrameWhoseHeaderNamesTheOtherSystemKeepsItsSize) {
    for (const DVKind& kind : {kDVNTSC, kDVPAL, kDVCProPAL, kDV50PAL, kDV1080i50}) {
        for (const std::size_t damaged : {std::size_t{2}, std::size_t{4}}) {
            Bytes stream = ReadFile(DVFixture(kind));
            // The bit is flipped, not set, so a 525/60 header claims 625/50 and the other way
            // round. Frame 4 is the last of the five, with no frame after it to show where it
            // ends.
            stream[damaged * kind.frameSize + DIF::kDSFOffset] ^= std::byte{DIF::kDSF625_50};
            for (const std::size_t chunk : {std::size_t{80 * 25}, kind.frameSize, stream.size()}) {
                const Frames frames = Frame(stream, chunk);
                EXPECT_EQ(frames.faults, 0) << kind.name << " " << damaged << " " << chunk;
                EXPECT_TRUE(frames.frames == Split(stream, kind.frameSize))
                    << kind.name << " " << damaged << " " << chunk;
                EXPECT_EQ(frames.modes, std::vector<UInt8>(5, ModeOf(kind)))
                    << kind.name << " " << damaged << " " << chunk;
            }
        }
    }
}

TEST(DVFramer, TakesTheSecondPictureOf720pNumberedLikeTheFirst) {
    Bytes stream = ReadFile(DVFixture(kDV720p60));
    const std::size_t half = kDV720p60.frameSize / 2;
    for (std::size_t frame = 0; frame + kDV720p60.frameSize <= stream.size(); frame += kDV720p60.frameSize) {
        for (std::size_t block = frame + half; block < frame + kDV720p60.frameSize; block += DIF::kBlockSize) {
            // Segments are counted from the start of the frame, so the second picture's go on from
            // the first's. The remainder by 2 below gives segment 3 the channel code of segment 1.
            const std::size_t segment = (block - frame) / DIF::SegmentSize(true);
            auto& id = stream[block + 1];
            // Only the low four bits are replaced by the channel code; the upper four keep what
            // they held.
            id = (id & std::byte{0xF0}) | static_cast<std::byte>(DIF::kChannelCodes[segment % 2]);
        }
    }
    const Frames frames = Frame(stream, 80 * 100);
    EXPECT_EQ(frames.faults, 0);
    EXPECT_EQ(frames.frames, Split(stream, kDV720p60.frameSize));
}

TEST(DVFramer, RefusesARunThatIsNotWholeBlocks) {
    Frames frames;
    VantaDVFramer framer(frames);
    const Ref<OrbBlockBuffer> data = OrbBlockBuffer::CreateWithCopy(Bytes(200));
    // 120 bytes are a block and a half.
    EXPECT_STATUS(kCairnErr_BadInputData, framer.NextDVSourcePacket(*data, 0, 120));
    // A whole block, but from 160 it would end at 240, beyond the 200 bytes there are.
    EXPECT_STATUS(kCairnErr_BadInputData, framer.NextDVSourcePacket(*data, 160, 80));
}

TEST(DVFramer, LentFramesOutliveTheFramer) {
    const Bytes stream = ReadFile(DVFixture(kDVPAL));
    std::vector<Ref<OrbBlockBuffer>> kept;
    // Keeps the reference it is handed and makes no copy, so the test is about how long the buffer
    // itself lives.
    struct Keeper final : VantaDVFramer::Client {
        explicit Keeper(std::vector<Ref<OrbBlockBuffer>>& kept) : kept(kept) {}
        void OnFrame(const VantaDVFramerFrame& frame) override { kept.push_back(frame.data); }
        void OnBlocksMissing() override {}
        std::vector<Ref<OrbBlockBuffer>>& kept;
    } keeper(kept);
    {
        VantaDVFramer framer(keeper);
        const Ref<OrbBlockBuffer> data = OrbBlockBuffer::CreateWithCopy(stream);
        for (std::size_t at = 0; at < stream.size(); at += 4000) {
            framer.NextDVSourcePacket(*data, at, std::min<std::size_t>(4000, stream.size() - at));
        }
        // Finish is not called here, yet five frames are expected below, so the fifth must come
        // without it.
        framer.Reset();
    }
    ASSERT_EQ(kept.size(), 5u);
    // The framer is gone, and so is the test's own reference to the source buffer. The kept frame
    // must still be there and take a write.
    kept.back()->GetDataPointer()[100] = std::byte{7};
    EXPECT_EQ(kept.back()->GetDataPointer()[100], std::byte{7});
}

}  // namespace
}  // namespace Cairn::Testing
