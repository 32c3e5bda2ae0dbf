/*
 * Runs small graphs through RunGraph and checks the exit status, what reaches the sink and whether
 * the finishing steps run. SignallingProducer raises a real signal in the middle of reading, which
 * the installed handlers record and RunGraph acts on. Interruption state outlives a graph, so it
 * has to be forgotten between runs. The last test covers failures, a command's report and progress
 * without any signal.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "Cli/GraphRun.h"
#include "Cli/Interruption.h"
#include "Support/Units.h"

namespace Cairn::Cli {
namespace {

using namespace Testing;

// Numbered buffers without end, and a signal to this process as buffer `raiseAt` is read.
class SignallingProducer : public StreamProducer {
public:
    SignallingProducer(Graph& graph, std::size_t raiseAt, int signal)
        : StreamProducer(graph), mRaiseAt(raiseAt), mSignal(signal) {}

protected:
    Ref<OrbSampleBuffer> ReadNext() override {
        // The handler has run by the time raise returns, and this buffer is still delivered.
        // Rewinding to 0 would make the signal come again.
        if (mNext == mRaiseAt) std::raise(mSignal);
        const std::byte bytes[] = {std::byte(mNext)};
        return MakeBuffer(bytes, nullptr, mNext++);
    }
    void Rewind() override { mNext = 0; }

private:
    const std::size_t mRaiseAt;
    const int mSignal;
    std::size_t mNext = 0;
};

class InterruptedRun : public testing::Test {
protected:
    // The handlers must be in place before a producer raises, or the signal's default action would
    // end the test process.
    void SetUp() override { InstallInterruptionHandlers(); }
    void TearDown() override { ForgetInterruption(); }
};

TEST_F(InterruptedRun, EndsTheStreamsSoThatEverythingDownstreamFinishesAndExitsWith130Or143) {
    for (const int signal : {SIGINT, SIGTERM}) {
        Graph graph;
        auto& producer = graph.Make<SignallingProducer>(50, signal);
        // The fan-out between producer and collector makes the end of the stream pass through
        // another unit on its way to the sink.
        const auto& collector = graph.Make<Collector>(Port{graph.Append(producer.GetOutput(), UnitKind::FanOut), 1});
        bool ended = false;
        graph.AddFinishingStep([&] { ended = graph.HasEnded(collector.GetUnit()); });

        // Starts empty so that a report that is never called differs from one told false.
        std::optional<bool> completed;
        const auto report = [&](bool runCompleted) {
            completed = runCompleted;
            return false;  // found no failure
        };
        // The status is 128 plus the signal's number: 130 for SIGINT (2) and 143 for SIGTERM (15).
        EXPECT_EQ(RunGraph(graph, {.subject = "tape.dv", .endStreams = [&] { producer.EndNow(); }, .report = report}),
                  128 + signal);
        EXPECT_EQ(completed, false) << "a command's report knows that the run was cut short";
        EXPECT_TRUE(ended) << "the sink saw the end of the stream";
        // Buffers 0 to 50 make 51; one more may be read before the end takes effect.
        EXPECT_GE(collector.buffers.size(), 51u) << "what was read before the signal is delivered";
        EXPECT_LE(collector.buffers.size(), 52u);
        // SetUp and TearDown run once for the whole test, so the second signal needs this reset
        // within the loop.
        ForgetInterruption();
    }
}

TEST_F(InterruptedRun, IsTheNormalEndOfALiveCommandAndStopsAGraphThatCannotEndItsStreams) {
    {
        Graph graph;
        auto& producer = graph.Make<SignallingProducer>(5, SIGINT);
        graph.Make<Collector>(producer.GetOutput());
        // With endsByInterruption the same signal counts as success and gives 0 instead of 130.
        EXPECT_EQ(RunGraph(graph, {.endStreams = [&] { producer.EndNow(); }, .endsByInterruption = true}), 0);
    }
    ForgetInterruption();
    {
        Graph graph;
        auto& producer = graph.Make<SignallingProducer>(5, SIGINT);
        const auto& collector = graph.Make<Collector>(producer.GetOutput());
        int finishingSteps = 0;
        graph.AddFinishingStep([&] { ++finishingSteps; });
        // Without endStreams the graph can't drain, so it is stopped; the finishing step must
        // still run exactly once.
        EXPECT_EQ(RunGraph(graph, {}), 130);
        EXPECT_EQ(finishingSteps, 1) << "stopped, and still finished";
        EXPECT_LE(collector.buffers.size(), 7u);
    }
}

TEST(GraphRun, AFailedRunExitsWithOne) {
    Graph graph;
    auto& producer = graph.Make<ListProducer>(MakeChunks(RandomBytes(100), 10));
    graph.Make<Collector>(producer.GetOutput());
    graph.AddFinishingStep([] { Throw(kFileErr_DiskFull); });
    EXPECT_EQ(RunGraph(graph, {.subject = "tape.dv"}), 1);

    // A failure that only the command's report finds fails the run too.
    for (const bool found : {false, true}) {
        Graph reported;
        reported.Make<Collector>(reported.Make<ListProducer>(MakeChunks(RandomBytes(100), 10)).GetOutput());
        std::optional<bool> completed;
        const auto report = [&](bool runCompleted) {
            completed = runCompleted;
            return found;
        };
        // The run itself completes in both passes, so the report's answer alone decides between 1
        // and 0.
        EXPECT_EQ(RunGraph(reported, {.report = report}), found ? 1 : 0);
        EXPECT_EQ(completed, true);
    }

    Graph fine;
    const auto& collector = fine.Make<Collector>(fine.Make<ListProducer>(MakeChunks(RandomBytes(100), 10)).GetOutput());
    int progressCalls = 0;
    EXPECT_EQ(RunGraph(fine, {.progress = [&] { return ProgressState{double(++progressCalls)}; }}), 0);
    EXPECT_EQ(collector.buffers.size(), 10u);
    EXPECT_GT(progressCalls, 0);
}

}  // namespace
}  // namespace Cairn::Cli
