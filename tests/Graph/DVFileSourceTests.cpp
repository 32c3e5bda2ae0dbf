#include "Graph/DVFileSource.h"

#include "Platform/Host/DemuxBuses.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// What is left after the last whole frame is counted from the last frame that begins: blocks lost earlier are a
// break, which the demultiplexer reports, and not a partial last frame.
TEST(DVFileSource, FeedsEveryFrameToTheMasterDemultiplexerAndReportsAPartialLastOne) {
    const struct {
        const DVKind& kind;
        std::size_t extra;  // bytes of a further frame's beginning
        std::size_t lost;   // bytes cut out of the second frame
        std::size_t pictures;
    } cases[] = {
        {kDVNTSC, 0, 0, 5},     {kDVNTSC, 80 * 100 + 7, 0, 5}, {kDVNTSC, 80 * 100 + 7, 40000, 4},
        {kDVNTSC, 0, 40000, 4}, {kDV720p60, 0, 0, 10},         {kDV720p60, kDV720p60.frameSize / 2, 0, 10},
    };
    for (const auto& c : cases) {
        const Bytes stream = ReadFile(DVFixture(c.kind));
        const std::size_t frame = c.kind.frameSize;
        const TempDir folder;
        Bytes file(stream.begin(), stream.begin() + std::ptrdiff_t(frame + frame / 4));
        Append(file, ByteSpan(stream).subspan(frame + frame / 4 + c.lost));
        Append(file, ByteSpan(stream).first(c.extra));
        WriteFile(folder / "tape.dv", file);

        Graph graph;
        DVFileSource& tape = graph.Make<DVFileSource>(folder / "tape.dv");
        CairnUnit& master = graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
        const auto& muxed = graph.Make<Collector>(Port{master, kDemuxBus_Muxed});
        const auto& video = graph.Make<Collector>(Port{master, kDemuxBus_Video});
        ASSERT_TRUE(graph.Run());
        if (c.lost == 0) {
            EXPECT_TRUE(SameBytes(BytesOf(muxed.buffers), stream)) << c.kind.name << " " << c.extra;
        }
        EXPECT_EQ(video.buffers.size(), c.pictures) << c.kind.name << " " << c.extra << " " << c.lost;
        EXPECT_EQ(tape.GetTrailingBytes(), c.extra) << c.kind.name << " " << c.lost;
    }
}

// A splice off the block grid, as a damaged dump has: bytes cut out of or put into the file at an odd offset. The
// frames it cuts are lost and counted; every other frame comes through whole, across the read chunks too.
TEST(DVFileSource, FindsTheGridAgainAfterASpliceAndTellsWhatItPassedOver) {
    constexpr std::size_t kNTSC = kDVNTSC.frameSize, kPAL = kDVPAL.frameSize;
    const struct {
        const char* name;
        const DVKind& kind;
        int frames;
        std::size_t at;                 // where the file is spliced
        std::size_t cut;                // bytes taken out there
        std::size_t junk;               // then bytes put in
        std::vector<std::size_t> kept;  // the frames that come through
        DVGridBreak passedOver;
    } cases[] = {
        {"37 bytes out of a frame", kDVNTSC, 5, 2 * kNTSC + 12345, 37, 0, {0, 1, 3, 4}, {2 * kNTSC, kNTSC - 37, 1}},
        {"7 bytes into a frame", kDVPAL, 5, 2 * kPAL + 50001, 0, 7, {0, 1, 3, 4}, {2 * kPAL, kPAL + 7, 1}},
        {"7 bytes between frames", kDVPAL, 5, 3 * kPAL, 0, 7, {0, 1, 2, 3, 4}, {3 * kPAL, 7, 0}},
        {"before the first frame", kDVPAL, 5, 0, 0, 13, {0, 1, 2, 3, 4}, {0, 13, 0}},
        // The rest of frame 1 and the start of frame 2: the second holds a part that the first had.
        {"two frames cut", kDVNTSC, 5, kNTSC + 30000, kNTSC - 20001, 0, {0, 3, 4}, {kNTSC, kNTSC + 20001, 2}},
        // The first read ends between the splice and the frame where the stream goes on.
        {"across two reads",
         kDVPAL,
         20,
         8 * kPAL - 5000,
         37,
         0,
         {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         {7 * kPAL, kPAL - 37, 1}},
    };
    for (const auto& c : cases) {
        const Bytes stream = ReadFile(DVFixture(c.kind, {.frames = c.frames}));
        const std::vector<Bytes> frames = ReadDVFrames(DVFixture(c.kind, {.frames = c.frames}), c.kind.frameSize);
        Bytes file(stream.begin(), stream.begin() + std::ptrdiff_t(c.at));
        Append(file, Bytes(c.junk, std::byte{0x55}));
        Append(file, ByteSpan(stream).subspan(c.at + c.cut));
        const TempDir folder;
        WriteFile(folder / "tape.dv", file);

        Graph graph;
        DVFileSource& tape = graph.Make<DVFileSource>(folder / "tape.dv");
        CairnUnit& master = graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
        const auto& muxed = graph.Make<Collector>(Port{master, kDemuxBus_Muxed});
        ASSERT_TRUE(graph.Run()) << c.name;

        Bytes expected;
        for (const std::size_t frame : c.kept) Append(expected, frames[frame]);
        EXPECT_TRUE(SameBytes(BytesOf(muxed.buffers), expected)) << c.name;
        ASSERT_EQ(tape.GetGridBreaks().size(), 1u) << c.name;
        const DVGridBreak& lost = tape.GetGridBreaks()[0];
        EXPECT_EQ(lost.at, c.passedOver.at) << c.name;
        EXPECT_EQ(lost.bytes, c.passedOver.bytes) << c.name;
        EXPECT_EQ(lost.framesCut, c.passedOver.framesCut) << c.name;
        EXPECT_EQ(tape.GetTrailingBytes(), 0u) << c.name;
    }
}

TEST(DVFileSource, AMissingFileIsItsStatus) {
    Graph graph;
    EXPECT_STATUS(kFileErr_NotFound, graph.Make<DVFileSource>("/nonexistent/tape.dv"));
}

}  // namespace
}  // namespace Cairn::Testing
