// How fast the graph moves buffers: empty buffers from a client edge, through a chain of fan-outs, to a client edge.
//
//     bench-graph [BUFFERS [FAN_OUTS]]     (1000000 and 4 without arguments)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Graph/Clients.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace {

using namespace Cairn;

// Hands out mCount buffers that hold a sequence number and no media, then null to end the stream,
// so the run measures the passing of buffers and not work on their content.
class EmptyBuffers final : public StreamProducer {
public:
    EmptyBuffers(Graph& graph, UInt64 count) : StreamProducer(graph), mCount(count) {}

private:
    Ref<OrbSampleBuffer> ReadNext() override {
        // With a count of 0 the first call already ends the stream.
        if (mMade == mCount) return nullptr;
        return OrbSampleBuffer::Create({.sequenceNumber = mMade++});
    }
    // Without this reset, a source that had run to its end would give nothing on a second pass.
    void Rewind() override { mMade = 0; }

    const UInt64 mCount;
    UInt64 mMade = 0;
};

class Counter final : public Consumer {
public:
    using Consumer::Consumer;

    void ProcessBuffer(OrbSampleBuffer& /*buffer*/, UInt32 /*input*/, UInt32 /*flags*/, UInt32& /*ioFlags*/) override {
        ++mCount;
    }
    UInt64 GetCount() const { return mCount; }

private:
    UInt64 mCount = 0;
};

// Text that does not start with a number parses as 0, not as the fallback: the fallback stands in
// only for an argument that is absent.
UInt64 Argument(int argc, char** argv, int index, UInt64 fallback) {
    return argc > index ? std::strtoull(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const UInt64 buffers = Argument(argc, argv, 1, 1000000);
    const UInt64 fanOuts = Argument(argc, argv, 2, 4);
    try {
        Graph graph;
        Port port = graph.Make<EmptyBuffers>(buffers).GetOutput();
        // Appending to the port that the last pass gave makes a chain and not a row of branches;
        // with 0 fan-outs the producer feeds the counter directly.
        for (UInt64 i = 0; i < fanOuts; ++i) port = graph.Append(port, UnitKind::FanOut);
        const Counter& counter = graph.Make<Counter>(port);

        // The clock starts once the graph is built, so making and connecting the units does not
        // count.
        const auto start = std::chrono::steady_clock::now();
        graph.Run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // A rate is printed only if the count matches, since lost buffers would make the graph
        // look faster than it is.
        if (counter.GetCount() != buffers) {
            std::fprintf(stderr, "bench-graph: %llu of %llu buffers arrived\n",
                         static_cast<unsigned long long>(counter.GetCount()), static_cast<unsigned long long>(buffers));
            return 1;
        }
        std::printf("%llu buffers through %llu fan-outs in %.3f s: %.0f buffers/s\n",
                    static_cast<unsigned long long>(buffers), static_cast<unsigned long long>(fanOuts), elapsed.count(),
                    double(buffers) / elapsed.count());
        return 0;
    } catch (const StatusError& error) {
        std::fprintf(stderr, "bench-graph: failed (%d)\n", static_cast<int>(error.GetStatus()));
        return 1;
    }
}
