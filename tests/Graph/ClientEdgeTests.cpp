#include <gtest/gtest.h>

#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

Bytes Counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i * 7 + i / 251);
    return bytes;
}

// Client edge in, a fan-out, and a client edge on each of its outputs.
TEST(ClientEdges, BytesInOddChunksArriveWholeAtBothEndsOfAFanOut) {
    const Bytes bytes = Counting(10007);
    for (const std::size_t chunk : {1ul, 13ul, 188ul, 4096ul, 20000ul}) {
        Graph graph;
        Port source = graph.Make<ListProducer>(MakeChunks(bytes, chunk)).GetOutput();
        CairnUnit& fanOut = graph.Append(source, UnitKind::FanOut);
        const Collector& first = graph.Make<Collector>(Port{fanOut, 0});
        const Collector& second = graph.Make<Collector>(Port{fanOut, 1});
        ASSERT_TRUE(graph.Run()) << "chunk " << chunk;
        EXPECT_EQ(BytesOf(first.buffers), bytes) << "chunk " << chunk;
        EXPECT_EQ(BytesOf(second.buffers), bytes) << "chunk " << chunk;
    }
}

// Gives the end together with the last buffer, and then on every call after it.
class EndWithLastProducer : public Producer {
public:
    EndWithLastProducer(Graph& graph, Buffers buffers) : Producer(graph), mBuffers(std::move(buffers)) {}
    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32& ioFlags) override {
        if (mNext + 1 >= mBuffers.size()) ioFlags = kEndOfStream;
        return mNext < mBuffers.size() ? mBuffers[mNext++] : nullptr;
    }

private:
    Buffers mBuffers;
    std::size_t mNext = 0;
};

TEST(ClientEdges, TheLastBufferMayCarryTheEnd) {
    const Bytes bytes = Counting(5000);
    for (const std::size_t chunk : {7ul, 1000ul, 5000ul}) {
        Graph graph;
        Port source = graph.Make<EndWithLastProducer>(MakeChunks(bytes, chunk)).GetOutput();
        CairnUnit& fanOut = graph.Append(source, UnitKind::FanOut);
        const Collector& first = graph.Make<Collector>(Port{fanOut, 0});
        const Collector& second = graph.Make<Collector>(Port{fanOut, 1});
        ASSERT_TRUE(graph.Run()) << "chunk " << chunk;
        EXPECT_EQ(BytesOf(first.buffers), bytes) << "chunk " << chunk;
        EXPECT_EQ(BytesOf(second.buffers), bytes) << "chunk " << chunk;
    }
}

TEST(ClientEdges, AnEmptyStreamEndsBothOutputs) {
    Graph graph;
    Port source = graph.Make<ListProducer>(Buffers{}).GetOutput();
    CairnUnit& fanOut = graph.Append(source, UnitKind::FanOut);
    const Collector& first = graph.Make<Collector>(Port{fanOut, 0});
    const Collector& second = graph.Make<Collector>(Port{fanOut, 1});
    ASSERT_TRUE(graph.Run());
    EXPECT_TRUE(first.buffers.empty());
    EXPECT_TRUE(second.buffers.empty());
}

}  // namespace
}  // namespace Cairn::Testing
