#pragma once

// A graph of units, and the one thread that drives it.
//
//     Graph graph;
//     Port tape = graph.Make<DVFileSource>("tape.dv").GetOutput();
//     CairnUnit& demux = graph.Append(tape, UnitKind::MasterDemux);
//     graph.Append({demux, kDemuxBus_Video}, ...);
//     graph.Run();
//
// Call order: Add each unit with its bus counts, then set its other properties; Connect, Feed or Tap only the outputs
// that will be pulled; Run, which starts, pulls until every sink has ended, and finishes. Every call but Wake comes
// from the graph's thread.
//
// How it pulls: one thread serves all sinks in turn, and asks each whether it can take data before it pulls it. A pull
// that gives nothing is normal, and no sink is ever waited for, since an output of a one-to-many unit ends only when
// all its queues are drained. A buffer that leaves any unit is progress, and the next round follows at once; after a
// round without progress the thread sleeps until a unit asks to be pulled, Wake is called, or a retry hint or the poll
// interval passes. An offline graph that makes no progress for the stall timeout fails. A sink that has ended is left
// alone.

#include <functional>
#include <memory>
#include <optional>

#include "Graph/Bundle.h"
#include "Platform/Core/HostTime.h"

namespace Cairn {

// An output bus.
struct Port {
    Port(CairnUnit& unit, UInt32 bus = 0) : unit(&unit), bus(bus) {}

    CairnUnit* unit;
    UInt32 bus;
};

// A failure, with the unit in which it began; none when the graph as a whole is stuck.
class GraphError : public StatusError {
public:
    GraphError(Status status, CairnUnit* unit) : StatusError(status), mUnit(Retain(unit)) {}
    CairnUnit* GetUnit() const { return mUnit.Get(); }

private:
    Ref<CairnUnit> mUnit;
};

// The number of input and output buses of a unit whose counts can be set; none keeps the unit's own.
struct BusCounts {
    std::optional<UInt32> inputs;
    std::optional<UInt32> outputs;
};

class Graph : Pinned {
public:
    enum class Pace {
        // As fast as it goes. No unit drops anything or gives up on an input, and standing still is a failure.
        Offline,
        RealTime,  // the sources set the pace
    };

    enum class Round { Progressed, Idle, Ended };

    explicit Graph(Pace pace = Pace::Offline);
    // Finishes what is still running, uninitializes and closes the units, sinks first, and only then destroys what
    // Make made. Failures are not reported here: call Finish for them.
    ~Graph();

    Pace GetPace() const { return mPace; }

    // Opens a unit and sets its bus counts, which come before any other property.
    CairnUnit& Add(UnitKind kind, const BusCounts& counts = {});
    // A unit that was opened some other way: its component type gives its role.
    CairnUnit& Add(Ref<CairnUnit> unit, const BusCounts& counts = {});
    void Connect(Port from, CairnUnit& to, UInt32 input = 0);
    // Adds a unit and connects its first input.
    CairnUnit& Append(Port from, UnitKind kind);
    // Feeds an input from a function instead of a connection. What it throws fails the run.
    void Feed(CairnUnit& unit, UInt32 input, std::function<RenderResult()> source);
    // Declares an output that the host renders itself, from a Feed or a producer.
    void Tap(Port port);
    // Shows the observer what each render of that output gives, on the graph's thread. What it throws fails the run.
    void Observe(Port port, std::function<void(OrbSampleBuffer* buffer, UInt32 pullFlags)> observer);

    // Makes a T(graph, arguments...) that outlives the units: a client, or whatever else they call back into.
    template <typename T, typename... Arguments>
    T& Make(Arguments&&... arguments) {
        const auto object = std::make_shared<T>(*this, std::forward<Arguments>(arguments)...);
        mOwned.push_back(object);
        return *object;
    }

    // Sets what the pace asks of every unit, then initializes: sources, then sinks, whose clocks exist only then, and
    // last the units between them.
    void Initialize();
    // Sinks first and sources last. Initializes what is not yet.
    void Start();
    // One turn for each sink that has not ended and can take data. Any unit's render error is thrown as a GraphError.
    Round PullRound();
    // After an idle round: sleeps until a unit asks to be pulled, Wake is called or it is time to try again.
    void WaitForWork();
    // Sources first. Every unit is stopped; the first failure is thrown.
    void Stop();
    // Runs after Stop and before Uninitialize, in the order added: waits for files to be finished, say.
    void AddFinishingStep(std::function<void()> step);
    // Stops, runs the finishing steps and uninitializes every unit, sinks first. Every step runs; the first failure is
    // thrown. Later calls do nothing until the graph starts again.
    void Finish();
    // Resets every unit, so that an ended graph can run again.
    void Reset();

    // Starts, pulls until every sink has ended or `keepGoing`, asked before each round, says no, and finishes; a
    // failure finishes the graph too, so that open files are closed, and is thrown after. True when the streams ended.
    bool Run(const std::function<bool()>& keepGoing = {});

    // Ends a WaitForWork. Any thread, a signal handler included.
    void Wake() { mWakeUp.Signal(); }
    // The longest that WaitForWork sleeps.
    void SetPollInterval(UInt32 milliseconds) { mPollInterval = milliseconds; }
    // How long an offline graph may go without progress before it fails with kCairnErr_TooManyEmptyPulls.
    void SetStallTimeout(UInt64 nanoseconds) { mStallTimeout = nanoseconds; }
    // For a presentation: the run goes on after every sink has ended, since its outputs still present what they hold;
    // the host's keepGoing decides when it is over, and rounds meanwhile are idle.
    void SetRunsPastTheEnd(bool runsPastTheEnd) { mRunsPastTheEnd = runsPastTheEnd; }
    bool HasEnded(const CairnUnit& sink) const;

private:
    enum class Role { Source, Filter, Sink };
    struct Node;
    struct InputFeed;

    Node& NodeOf(const CairnUnit& unit) const;
    void Listen(Node& node);
    void ForEach(std::initializer_list<Role> roles, const std::function<void(Node&)>& action);
    void PrepareOffline(CairnUnit& unit);
    void UninitializeAll(std::exception_ptr& firstFailure);
    void PullSink(Node& sink);
    void ThrowRenderError();
    void NoteRetryHint(UInt32 milliseconds);
    void WatchForStall(Round round);

    const Pace mPace;
    std::vector<std::shared_ptr<void>> mOwned;
    std::vector<std::unique_ptr<Node>> mNodes;
    std::vector<std::function<void()>> mFinishingSteps;
    bool mRunning = false;  // started and not yet finished
    HostEvent mWakeUp;
    UInt32 mPollInterval;
    UInt64 mStallTimeout;
    bool mRunsPastTheEnd = false;
    std::atomic<Node*> mFailedNode = nullptr;
    std::exception_ptr mHostFailure;  // thrown by a feed or an observer

    // Of the last round.
    struct {
        bool progressed = false;
        bool sinkWasBusy = false;
        bool askedAgain = false;
        UInt32 retryHint = 0;
    } mRound;

    // Since the last progress.
    struct {
        UInt32 rounds = 0;
        UInt64 since = 0;
    } mIdle;
};

}  // namespace Cairn
