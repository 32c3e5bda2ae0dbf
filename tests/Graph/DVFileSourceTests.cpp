#include "Graph/DVFileSource.h"

#include "Platform/Host/DemuxBuses.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

TEST(DVFileSource, FeedsEveryFrameToTheMasterDemultiplexerAndReportsAPartialLastOne) {
    const Bytes stream = ReadFile(DVFixture(kDVNTSC));
    for (const std::size_t extra : {std::size_t{0}, std::size_t{80 * 100 + 7}}) {
        const TempDir folder;
        Bytes file = stream;
        Append(file, ByteSpan(stream).first(extra));
        WriteFile(folder / "tape.dv", file);

        Graph graph;
        DVFileSource& tape = graph.Make<DVFileSource>(folder / "tape.dv");
        CairnUnit& master = graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
        const auto& muxed = graph.Make<Collector>(Port{master, kDemuxBus_Muxed});
        const auto& video = graph.Make<Collector>(Port{master, kDemuxBus_Video});
        ASSERT_TRUE(graph.Run());
        EXPECT_TRUE(SameBytes(BytesOf(muxed.buffers), stream)) << extra;
        EXPECT_EQ(video.buffers.size(), 5u) << extra;
        EXPECT_EQ(tape.GetTrailingBytes(), extra);
    }
}

TEST(DVFileSource, AMissingFileIsItsStatus) {
    Graph graph;
    EXPECT_STATUS(kFileErr_NotFound, graph.Make<DVFileSource>("/nonexistent/tape.dv"));
}

}  // namespace
}  // namespace Cairn::Testing
