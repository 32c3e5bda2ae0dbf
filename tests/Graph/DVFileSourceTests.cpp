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

TEST(DVFileSource, AMissingFileIsItsStatus) {
    Graph graph;
    EXPECT_STATUS(kFileErr_NotFound, graph.Make<DVFileSource>("/nonexistent/tape.dv"));
}

}  // namespace
}  // namespace Cairn::Testing
