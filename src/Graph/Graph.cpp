#include "Graph/Graph.h"

#include <algorithm>
#include <limits>
#include <list>

namespace Cairn {
namespace {

// Milliseconds. Units that work on threads of their own ask to be pulled, or give a retry hint, so this is only the
// last resort of one that does neither.
constexpr UInt32 kOfflinePollInterval = 5;
constexpr UInt32 kRealTimePollInterval = 10;

// A unit may ask to be pulled again without giving a buffer, as the end of a stream passes through it. One that goes on
// asking is waiting for a thread of its own, and gets its pulls at the poll interval.
constexpr UInt32 kImmediateRetries = 8;

// An offline graph has failed when it stands still for this long, over at least these many rounds. Host time does not
// pass while the machine sleeps.
constexpr UInt64 kStallTimeout = 10 * kNanosecondsPerSecond;
constexpr UInt32 kFewestStallRounds = 3;

// A queue limit of none: no duration and no count.
constexpr CairnUnitQueueLimit kNoQueueLimit{};

// Sets a property that not every unit of a family has.
template <typename T>
void SetIfKnown(CairnUnit& unit, const PropertyAddress& address, const T& value) {
    const Status status = CatchStatus([&] { unit.SetProperty(address, value); });
    if (status != kCairnErr_InvalidProperty) Check(status);
}

}  // namespace

struct Graph::InputFeed {
    static Status Render(void* refCon, UInt32, UInt32, UInt32* ioFlags, OrbSampleBuffer** buffer) {
        InputFeed& feed = *static_cast<InputFeed*>(refCon);
        try {
            RenderResult result = feed.source();
            if (result.buffer) feed.graph.mRound.progressed = true;
            *ioFlags = result.flags;
            *buffer = result.buffer.Detach();
            return kNoErr;
        } catch (...) {
            if (!feed.graph.mHostFailure) feed.graph.mHostFailure = std::current_exception();
            return CurrentExceptionStatus();
        }
    }

    Graph& graph;
    std::function<RenderResult()> source;
};

struct Graph::Node {
    struct Observer {
        UInt32 bus;
        std::function<void(OrbSampleBuffer*, UInt32)> call;
    };

    static Status OnRender(void* refCon, UInt32 bus, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer** buffer) {
        if (!(flags & kRenderFlag_PostRender)) return kNoErr;

        Node& node = *static_cast<Node*>(refCon);
        if (*buffer) node.graph.mRound.progressed = true;
        try {
            for (const Observer& observer : node.observers) {
                if (observer.bus == bus) observer.call(*buffer, *ioFlags);
            }
        } catch (...) {
            if (!node.graph.mHostFailure) node.graph.mHostFailure = std::current_exception();
        }
        return kNoErr;
    }

    // A failure is announced upstream first, so the first unit to announce one is where it began.
    static void OnRenderError(void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        Node* node = static_cast<Node*>(refCon);
        Node* none = nullptr;
        node->graph.mFailedNode.compare_exchange_strong(none, node);
    }

    static void OnRequest(void* refCon, CairnUnit*, UInt32, Scope, UInt32) { static_cast<Node*>(refCon)->graph.Wake(); }

    // Sends a request, and names this unit in its failure.
    void Send(void (CairnUnit::*request)()) const {
        const Status status = CatchStatus([&] { (*unit.*request)(); });
        if (status != kNoErr) throw GraphError(status, unit.Get());
    }

    Graph& graph;
    Ref<CairnUnit> unit;
    Role role;
    bool initialized = false;
    bool started = false;
    bool ended = false;
    std::vector<Observer> observers;
    std::list<InputFeed> feeds;
};

Graph::Graph(Pace pace)
    : mPace(pace),
      mPollInterval(pace == Pace::Offline ? kOfflinePollInterval : kRealTimePollInterval),
      mStallTimeout(kStallTimeout) {}

Graph::~Graph() {
    if (mRunning) CatchStatus([&] { Finish(); });
    std::exception_ptr ignored;
    UninitializeAll(ignored);
    ForEach({Role::Sink, Role::Filter, Role::Source}, [](Node& node) { node.unit->Close(); });
    while (!mOwned.empty()) mOwned.pop_back();
}

CairnUnit& Graph::Add(UnitKind kind, const BusCounts& counts) {
    return Add(OpenUnit(kind), counts);
}

CairnUnit& Graph::Add(Ref<CairnUnit> unit, const BusCounts& counts) {
    const FourCC type = unit->GetDescription().componentType;
    const Role role = type == kCairnUnitType_Input    ? Role::Source
                      : type == kCairnUnitType_Output ? Role::Sink
                                                      : Role::Filter;
    Node& node = *mNodes.emplace_back(new Node{*this, std::move(unit), role});

    if (counts.inputs) node.unit->SetProperty({kCairnUnitProperty_ElementCount, Scope::Input}, *counts.inputs);
    if (counts.outputs) node.unit->SetProperty({kCairnUnitProperty_ElementCount, Scope::Output}, *counts.outputs);
    Listen(node);
    return *node.unit;
}

// Every unit's render error is watched, because a one-to-one unit does not pass on its input's.
void Graph::Listen(Node& node) {
    node.unit->AddRenderNotification({Node::OnRender, &node});
    node.unit->AddPropertyListener(kCairnUnitProperty_LastRenderError, Node::OnRenderError, &node);
    node.unit->AddPropertyListener(kCairnUnitProperty_RenderRequested, Node::OnRequest, &node);
    node.unit->AddPropertyListener(kCairnUnitProperty_PullRequested, Node::OnRequest, &node);
}

void Graph::Connect(Port from, CairnUnit& to, UInt32 input) {
    to.SetProperty({kCairnUnitProperty_MakeConnection, Scope::Input, input},
                   CairnUnitConnection{from.unit, from.bus, input});
    Tap(from);
}

CairnUnit& Graph::Append(Port from, UnitKind kind) {
    CairnUnit& unit = Add(kind);
    Connect(from, unit);
    return unit;
}

void Graph::Feed(CairnUnit& unit, UInt32 input, std::function<RenderResult()> source) {
    InputFeed& feed = NodeOf(unit).feeds.emplace_back(InputFeed{*this, std::move(source)});
    unit.SetProperty({kCairnUnitProperty_InputCallback, Scope::Input, input},
                     CairnRenderCallback{InputFeed::Render, &feed});
}

void Graph::Tap(Port port) {
    port.unit->SetOutputConnectionState(port.bus, true);
}

void Graph::Observe(Port port, std::function<void(OrbSampleBuffer*, UInt32)> observer) {
    NodeOf(*port.unit).observers.push_back({port.bus, std::move(observer)});
}

Graph::Node& Graph::NodeOf(const CairnUnit& unit) const {
    const auto found = std::ranges::find_if(mNodes, [&](const auto& node) { return node->unit.Get() == &unit; });
    Require(found != mNodes.end(), kErr_Param);
    return **found;
}

bool Graph::HasEnded(const CairnUnit& sink) const {
    return NodeOf(sink).ended;
}

void Graph::ForEach(std::initializer_list<Role> roles, const std::function<void(Node&)>& action) {
    for (const Role role : roles) {
        for (const auto& node : mNodes) {
            if (node->role == role) action(*node);
        }
    }
}

void Graph::Initialize() {
    ForEach({Role::Source, Role::Sink, Role::Filter}, [&](Node& node) {
        if (node.initialized) return;
        if (mPace == Pace::Offline) {
            const Status status = CatchStatus([&] { PrepareOffline(*node.unit); });
            if (status != kNoErr) throw GraphError(status, node.unit.Get());
        }
        node.Send(&CairnUnit::Initialize);
        node.initialized = true;
    });
}

// Offline, whatever is dropped is lost: a full queue drops rather than pushing back, and a many-to-one unit gives up on
// an input that stays empty past its retry limit.
void Graph::PrepareOffline(CairnUnit& unit) {
    SetIfKnown<UInt8>(unit, kCairnUnitProperty_FrameDroppingAllowed, 0);

    const FourCC type = unit.GetDescription().componentType;
    if (type == kCairnUnitType_Demux) {
        const auto outputs = unit.GetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Output});
        for (UInt32 output = 0; output < outputs; ++output) {
            SetIfKnown(unit, {kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, output}, kNoQueueLimit);
        }
    }
    if (type == kCairnUnitType_Mux) {
        const auto inputs = unit.GetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Input});
        for (UInt32 input = 0; input < inputs; ++input) {
            unit.SetProperty({kCairnUnitProperty_InputRetryLimit, Scope::Input, input},
                             std::numeric_limits<UInt32>::max());
        }
    }
}

void Graph::Start() {
    mRunning = true;
    Initialize();
    mIdle = {};
    ForEach({Role::Sink, Role::Filter, Role::Source}, [](Node& node) {
        if (node.started) return;
        node.Send(&CairnUnit::Start);
        node.started = true;
    });
}

void Graph::Stop() {
    std::exception_ptr firstFailure;
    ForEach({Role::Source, Role::Filter, Role::Sink}, [&](Node& node) {
        try {
            if (std::exchange(node.started, false)) node.Send(&CairnUnit::Stop);
        } catch (const GraphError&) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    });
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void Graph::AddFinishingStep(std::function<void()> step) {
    mFinishingSteps.push_back(std::move(step));
}

void Graph::Finish() {
    if (!std::exchange(mRunning, false)) return;
    std::exception_ptr firstFailure;
    const auto keepFirst = [&](const std::function<void()>& step) {
        try {
            step();
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    };
    keepFirst([&] { Stop(); });
    for (const auto& step : mFinishingSteps) keepFirst(step);
    UninitializeAll(firstFailure);
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void Graph::UninitializeAll(std::exception_ptr& firstFailure) {
    ForEach({Role::Sink, Role::Filter, Role::Source}, [&](Node& node) {
        if (!std::exchange(node.initialized, false)) return;
        const Status status = CatchStatus([&] { node.unit->Uninitialize(); });
        if (status != kNoErr && !firstFailure)
            firstFailure = std::make_exception_ptr(GraphError(status, node.unit.Get()));
    });
}

void Graph::Reset() {
    ForEach({Role::Source, Role::Filter, Role::Sink}, [](Node& node) {
        node.unit->Reset();
        node.ended = false;
    });
}

bool Graph::Run(const std::function<bool()>& keepGoing) {
    Round round = Round::Progressed;
    try {
        Start();
        while (round != Round::Ended && (!keepGoing || keepGoing())) {
            round = PullRound();
            if (round == Round::Idle) WaitForWork();
        }
    } catch (...) {
        CatchStatus([&] { Finish(); });
        throw;
    }
    Finish();
    return round == Round::Ended;
}

// No sink is ever waited for: an output of a one-to-many unit ends only when all its outputs have been drained.
Graph::Round Graph::PullRound() {
    mRound = {};
    bool allEnded = true;
    for (const auto& node : mNodes) {
        if (node->role != Role::Sink || node->ended) continue;
        PullSink(*node);
        allEnded &= node->ended;
    }
    if (allEnded) {
        if (!mRunsPastTheEnd) return Round::Ended;
        WatchForStall(Round::Idle);
        return Round::Idle;
    }

    const Round round = mRound.progressed ? Round::Progressed : Round::Idle;
    WatchForStall(round);
    return round;
}

void Graph::PullSink(Node& sink) {
    const Status status = CatchStatus([&] {
        const Readiness readiness = sink.unit->SinkCanRenderNow();
        if (!readiness.canRender) {
            mRound.sinkWasBusy = true;
            return NoteRetryHint(readiness.retryHint);
        }
        const UInt32 flags = sink.unit->Pull();
        sink.ended = flags & kEndOfStream;
        mRound.progressed |= sink.ended;
        mRound.askedAgain |= (flags & kPullAgain) != 0;
    });

    ThrowRenderError();
    if (status != kNoErr) throw GraphError(status, sink.unit.Get());
}

void Graph::ThrowRenderError() {
    if (!mFailedNode.load(std::memory_order_relaxed) && !mHostFailure) return;

    Node* const failed = mFailedNode.exchange(nullptr);
    Status status = kErr_Unknown;
    // Reading a unit's last render error clears it. Every unit's is read, so that a graph that runs again starts clean.
    for (const auto& node : mNodes) {
        const auto error = node->unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError);
        if (node.get() == failed && error != kNoErr) status = error;
    }
    if (mHostFailure) std::rethrow_exception(std::exchange(mHostFailure, nullptr));
    throw GraphError(status, failed->unit.Get());
}

// A sink that is busy is still at work, however long it takes.
void Graph::WatchForStall(Round round) {
    if (round == Round::Progressed || mRound.sinkWasBusy) {
        mIdle = {};
        return;
    }
    if (mIdle.rounds++ == 0) mIdle.since = GetHostTime();
    if (mPace == Pace::Offline && mIdle.rounds >= kFewestStallRounds && GetHostTime() - mIdle.since >= mStallTimeout) {
        throw GraphError(kCairnErr_TooManyEmptyPulls, nullptr);
    }
}

void Graph::NoteRetryHint(UInt32 milliseconds) {
    if (milliseconds > 0 && (mRound.retryHint == 0 || milliseconds < mRound.retryHint)) mRound.retryHint = milliseconds;
}

void Graph::WaitForWork() {
    if (mRound.askedAgain && mIdle.rounds > 0 && mIdle.rounds <= kImmediateRetries) return;

    if (mPace == Pace::RealTime) {
        ForEach({Role::Source}, [&](Node& source) {
            CatchStatus([&] { NoteRetryHint(source.unit->SourceCanRenderNow().retryHint); });
        });
    }
    NoteRetryHint(mPollInterval);
    mWakeUp.WaitFor(mRound.retryHint * kNanosecondsPerMillisecond);
}

}  // namespace Cairn
