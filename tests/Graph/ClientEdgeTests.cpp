#include <gtest/gtest.h>

#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

Bytes Counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i * 7 + i / 251);
    return bytes;
}

// Client edge in, a fan-out, and a client edge on each of its outputs: nothing is lost however the stream is cut, and
// whether it ends with an empty call or on its last buffer.
TEST(ClientEdges, BytesInOddChunksArriveWholeAtBothEndsOfAFanOut) {
    for (const std::size_t size : {0ul, 1ul, 10007ul}) {
        const Bytes bytes = Counting(size);
        for (const std::size_t chunk : {1ul, 13ul, 188ul, 4096ul, 20000ul}) {
            for (const bool endOnLast : {false, true}) {
                const Buffers chunks = MakeChunks(bytes, chunk);
                Graph graph;
                Port source = endOnLast ? graph.Make<EndOnLastProducer>(chunks).GetOutput()
                                        : graph.Make<ListProducer>(chunks).GetOutput();
                CairnUnit& fanOut = graph.Append(source, UnitKind::FanOut);
                const Collector& first = graph.Make<Collector>(Port{fanOut, 0});
                const Collector& second = graph.Make<Collector>(Port{fanOut, 1});

                const std::string where = "size " + std::to_string(size) + ", chunk " + std::to_string(chunk) +
                                          (endOnLast ? ", ending on the last" : ", ending empty");
                ASSERT_TRUE(graph.Run()) << where;
                EXPECT_TRUE(SameBytes(BytesOf(first.buffers), bytes)) << where;
                EXPECT_TRUE(SameBytes(BytesOf(second.buffers), bytes)) << where;
                EXPECT_EQ(first.buffers.size(), chunks.size()) << where;
                EXPECT_EQ(second.buffers, first.buffers) << where << ": the same buffers";
            }
        }
    }
}

// The failure is the run's, with its status and the unit where it began; what came before it arrived.
TEST(ClientEdges, AProducerThatFailsEndsTheRunAfterWhatItGave) {
    for (const bool fannedOut : {false, true}) {
        Graph graph;
        const auto& producer = graph.Make<FailingProducer>(100, [] { Throw(kCairnErr_BadInputData); });
        Port from = producer.GetOutput();
        if (fannedOut) from = graph.Append(from, UnitKind::FanOut);
        const Collector& collector = graph.Make<Collector>(from);

        try {
            graph.Run();
            ADD_FAILURE() << "the run ended as if nothing had happened";
        } catch (const GraphError& error) {
            EXPECT_EQ(error.GetStatus(), kCairnErr_BadInputData);
            EXPECT_EQ(error.GetUnit(), producer.GetOutput().unit);
        }
        EXPECT_EQ(collector.buffers.size(), 100u) << (fannedOut ? "through a fan-out" : "straight");
    }
}

}  // namespace
}  // namespace Cairn::Testing
