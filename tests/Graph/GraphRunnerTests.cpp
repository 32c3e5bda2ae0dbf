/*
 * Runs whole graphs of small producers and collectors and checks how a run ends: at the end of the
 * stream, where Run gives true, by the host's function returning false, where Run gives false too,
 * or by an exception. Producers are pulled for buffers and flags, a fan-out passes the buffers on,
 * and a Collector keeps what arrived for comparison. Poll interval and stall timeout are set so
 * that an idle graph either comes round quickly or has to be woken.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// Gives numbered buffers, and fails at one of them.
class FailingProducer : public StreamProducer {
public:
    FailingProducer(Graph& graph, std::size_t failAt, Status status)
        : StreamProducer(graph), mFailAt(failAt), mStatus(status) {}

protected:
    Ref<OrbSampleBuffer> ReadNext() override {
        // The check comes before the number goes up, so failAt is also the count of good buffers:
        // 100 gives buffers 0 to 99 and fails at the next read.
        if (mNext == mFailAt) Throw(mStatus);
        const std::byte bytes[] = {std::byte(mNext)};
        return MakeBuffer(bytes, nullptr, mNext++);
    }
    void Rewind() override { mNext = 0; }

private:
    const std::size_t mFailAt;
    const Status mStatus;
    std::size_t mNext = 0;
};

// Keeps what arrives, and notes when its unit stops and is uninitialized.
class RecordingCollector : public Collector {
public:
    RecordingCollector(Graph& graph, Port from, std::vector<std::string>& events)
        : Collector(graph, from), mEvents(events) {}
    void Stop() override { mEvents.push_back("stop"); }
    void Cleanup() override { mEvents.push_back("uninitialize"); }

private:
    std::vector<std::string>& mEvents;
};

TEST(GraphRunner, AProducerThatFailsAtBuffer100GivesTheFirst100AndAFailedRunThatNamesTheStatus) {
    for (const bool throughFanOut : {false, true}) {
        std::vector<std::string> events;
        Graph graph;
        const auto& producer = graph.Make<FailingProducer>(100, kCairnErr_BadInputData);
        Port from = producer.GetOutput();
        // Output 1 of the fan-out, so the failure has to pass through another unit and must still
        // name the producer.
        if (throughFanOut) from = {graph.Append(from, UnitKind::FanOut), 1};
        const auto& collector = graph.Make<RecordingCollector>(from, events);
        graph.AddFinishingStep([&] { events.push_back("finishing step"); });

        try {
            graph.Run();
            ADD_FAILURE() << "the run succeeded";
        } catch (const GraphError& error) {
            EXPECT_EQ(error.GetStatus(), kCairnErr_BadInputData);
            EXPECT_EQ(error.GetUnit(), producer.GetOutput().unit) << "the failure is where it began";
        }
        ASSERT_EQ(collector.buffers.size(), 100u) << (throughFanOut ? "through a fan-out" : "straight");
        EXPECT_EQ(collector.buffers.back()->GetSequenceNumber(), 99u);
        // More events may follow; the order is checked on the first three.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(std::vector(events.begin(), events.begin() + 3),
                  (std::vector<std::string>{"stop", "finishing step", "uninitialize"}))
            << "a failed run still finishes, so that open files are closed";
    }
}

TEST(GraphRunner, TheFirstFailureOfAFinishingStepFailsTheRunAfterEveryStepRan) {
    Graph graph;
    // 10 bytes in chunks of 3 make buffers of 3, 3, 3 and 1 bytes, the 4 expected below: the steps
    // fail after the stream has been delivered whole.
    const auto& collector = graph.Make<Collector>(graph.Make<ListProducer>(MakeChunks(RandomBytes(10), 3)).GetOutput());
    int steps = 0;
    graph.AddFinishingStep([&] {
        ++steps;
        Throw(kFileErr_DiskFull);
    });
    graph.AddFinishingStep([&] {
        ++steps;
        Throw(kFileErr_IO);
    });
    EXPECT_STATUS(kFileErr_DiskFull, graph.Run());
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(collector.buffers.size(), 4u);
}

TEST(GraphRunner, FeedsAnInputFromAFunctionAndShowsAnObserverEachRender) {
    const Buffers chunks = MakeChunks(RandomBytes(900, 5), 100);
    Graph graph;
    CairnUnit& fanOut = graph.Add(UnitKind::FanOut);
    std::size_t next = 0;
    graph.Feed(fanOut, 0, [&] {
        return next < chunks.size() ? RenderResult{chunks[next++]} : RenderResult{nullptr, kEndOfStream};
    });
    const auto& collector = graph.Make<Collector>(Port{fanOut, 0});
    std::size_t observed = 0;
    UInt32 lastFlags = 0;
    graph.Observe({fanOut, 0}, [&](OrbSampleBuffer* buffer, UInt32 flags) {
        // 900 bytes in chunks of 100 are 9 buffers. The observer may be called more often than
        // that, so a render without a buffer is not counted, though its flags are kept.
        observed += buffer != nullptr;
        lastFlags = flags;
    });
    ASSERT_TRUE(graph.Run());
    EXPECT_EQ(collector.buffers, chunks);
    EXPECT_EQ(observed, chunks.size());
    EXPECT_EQ(lastFlags & kEndOfStream, kEndOfStream);
}

// A presentation's outputs still present what they hold once every stream has ended: the host decides when it is over.
TEST(GraphRunner, APresentationRunsPastTheEndUntilTheHostStopsIt) {
    const Buffers chunks = MakeChunks(RandomBytes(300, 7), 100);
    for (const bool runsPastTheEnd : {false, true}) {
        Graph graph(Graph::Pace::RealTime);
        graph.SetPollInterval(1);
        graph.SetRunsPastTheEnd(runsPastTheEnd);
        CairnUnit& fanOut = graph.Add(UnitKind::FanOut);
        std::size_t next = 0;
        graph.Feed(fanOut, 0, [&] {
            return next < chunks.size() ? RenderResult{chunks[next++]} : RenderResult{nullptr, kEndOfStream};
        });
        const auto& collector = graph.Make<Collector>(Port{fanOut, 0});
        int rounds = 0;
        // The host's function ends the run with its 30th answer, which makes Run return false.
        // Where the end of the three chunks ends the run instead, Run returns true before 30
        // rounds are up.
        const bool ended = graph.Run([&] { return ++rounds < 30; });

        EXPECT_EQ(collector.buffers, chunks);
        EXPECT_EQ(ended, !runsPastTheEnd);
        EXPECT_EQ(rounds == 30, runsPastTheEnd) << rounds;
    }
}

TEST(GraphRunner, WhatAFeedOrAnObserverThrowsFailsTheRunAsItIs) {
    for (const bool inObserver : {false, true}) {
        Graph graph;
        CairnUnit& fanOut = graph.Add(UnitKind::FanOut);
        int calls = 0;
        graph.Feed(fanOut, 0, [&] {
            // Both cases share calls: with inObserver set, the short circuit leaves the counting
            // to the observer, and the feed goes on without end. Either way it is the third call
            // that throws.
            if (!inObserver && ++calls == 3) throw std::runtime_error("the tape is blank");
            return RenderResult{MakeBuffer(RandomBytes(10))};
        });
        graph.Make<Collector>(Port{fanOut, 0});
        if (inObserver) {
            graph.Observe({fanOut, 0}, [&](OrbSampleBuffer*, UInt32) {
                if (++calls == 3) throw std::runtime_error("the tape is blank");
            });
        }
        EXPECT_THROW(
            {
                try {
                    graph.Run();
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "the tape is blank");
                    // Thrown on, so that EXPECT_THROW still sees the type after the message has
                    // been compared.
                    throw;
                }
            },
            std::runtime_error);
    }
}

// Buffers that another thread hands over while the graph runs.
class ThreadedProducer : public Producer {
public:
    using Producer::Producer;

    // Runs in the graph's render while Give may run on another thread, hence the lock. Waiting
    // buffers go out first, one a pull, and the end flag is raised when none is left, so the end
    // cannot overtake a buffer. The first empty pull tells WhenIdle's future that the graph has
    // run dry.
    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32& ioFlags) override {
        const std::lock_guard lock(mMutex);
        if (!mWaiting.empty()) {
            Ref<OrbSampleBuffer> buffer = std::move(mWaiting.front());
            mWaiting.pop_front();
            return buffer;
        }
        if (mEnded) ioFlags = kEndOfStream;
        // A promise takes its value once and throws at a second set_value, so later empty pulls
        // must skip it.
        if (!std::exchange(mToldIdle, true)) mIdle.set_value();
        return nullptr;
    }

    // Any thread.
    void Give(Buffers buffers) {
        {
            const std::lock_guard lock(mMutex);
            for (auto& buffer : buffers) mWaiting.push_back(std::move(buffer));
            // One call gives all there is: the end is marked under the same lock as the buffers,
            // so no pull sees one without the other.
            mEnded = true;
        }
        // Asked for after the lock is released, so that a pull set off by it need not wait for
        // this thread.
        RequestRender();
    }

    // May be called once, as a promise hands out a single future.
    std::future<void> WhenIdle() { return mIdle.get_future(); }

private:
    std::mutex mMutex;
    std::deque<Ref<OrbSampleBuffer>> mWaiting;
    bool mEnded = false;
    bool mToldIdle = false;
    std::promise<void> mIdle;
};

TEST(GraphRunner, AProducerOnItsOwnThreadWakesAnIdleHost) {
    for (const Graph::Pace pace : {Graph::Pace::Offline, Graph::Pace::RealTime}) {
        Graph graph(pace);
        graph.SetPollInterval(24 * 3600 * 1000);  // only a wake-up can move it on
        auto& producer = graph.Make<ThreadedProducer>();
        const auto& collector = graph.Make<Collector>(Port{graph.Append(producer.GetOutput(), UnitKind::FanOut), 0});
        const Bytes bytes = RandomBytes(1000);

        // The future is taken on this thread, when the capture is made, before the graph runs. The
        // source then waits for the first empty pull, so its buffers come to a graph that has
        // already found nothing.
        std::thread source([&, idle = producer.WhenIdle()] {
            idle.wait();
            producer.Give(MakeChunks(bytes, 97));
        });
        EXPECT_TRUE(graph.Run());
        source.join();
        EXPECT_EQ(BytesOf(collector.buffers), bytes);
    }
}

// Answers every pull with nothing, and never ends.
class SilentProducer : public Producer {
public:
    using Producer::Producer;
    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32&) override { return nullptr; }
};

TEST(GraphRunner, AnOfflineGraphWithoutProgressFailsAndARealTimeOneWaits) {
    Graph graph;
    graph.SetPollInterval(1);
    graph.SetStallTimeout(0);
    graph.Make<Collector>(graph.Make<SilentProducer>().GetOutput());
    try {
        graph.Run();
        ADD_FAILURE() << "the run succeeded";
    } catch (const GraphError& error) {
        EXPECT_EQ(error.GetStatus(), kCairnErr_TooManyEmptyPulls);
        EXPECT_EQ(error.GetUnit(), nullptr);
    }

    Graph live(Graph::Pace::RealTime);
    live.SetPollInterval(1);
    live.SetStallTimeout(0);
    live.Make<Collector>(live.Make<SilentProducer>().GetOutput());
    int rounds = 0;
    // The same silence and the same timeout, but in real time the host's 20th answer ends the run,
    // so it returns false instead of throwing.
    EXPECT_FALSE(live.Run([&] { return ++rounds < 20; }));
}

TEST(GraphRunner, SetsBusCountsFirstAndOfflineLetsNoUnitDrop) {
    const Bytes bytes = RandomBytes(5000, 3);
    for (const Graph::Pace pace : {Graph::Pace::Offline, Graph::Pace::RealTime}) {
        Graph graph(pace);
        Port source = graph.Make<ListProducer>(MakeChunks(bytes, 500)).GetOutput();
        CairnUnit& fanOut = graph.Add(UnitKind::FanOut, {.outputs = 3});
        graph.Connect(source, fanOut);
        // Room for one buffer, with no valid time as a limit. It is set on outputs 0 to 2 before
        // Initialize, so all three must exist by then.
        const CairnUnitQueueLimit oneBuffer{kOrbTimeInvalid, 1};
        for (UInt32 bus = 0; bus < 3; ++bus)
            fanOut.SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, bus}, oneBuffer);
        std::vector<const Collector*> collectors;
        for (UInt32 bus = 0; bus < 3; ++bus) collectors.push_back(&graph.Make<Collector>(Port{fanOut, bus}));

        graph.Initialize();
        const auto limit = fanOut.GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, 2});
        if (pace == Graph::Pace::Offline) {
            EXPECT_EQ(fanOut.GetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed), 0);
            // Offline the suggestion is overruled: the limit reads as the default one, and all 10
            // buffers of 500 bytes must reach each collector.
            EXPECT_EQ(limit, CairnUnitQueueLimit{}) << "a full queue would drop";
            ASSERT_TRUE(graph.Run());
            for (const Collector* collector : collectors) EXPECT_EQ(BytesOf(collector->buffers), bytes);
        } else {
            EXPECT_EQ(limit, oneBuffer);
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
