#include "Cli/Interruption.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include "Graph/Graph.h"

namespace Cairn::Cli {
namespace {

std::atomic<int> sSignal = 0;
std::atomic<Graph*> sGraph = nullptr;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Graph*>::is_always_lock_free);

std::atomic<bool> sGraphBegan = false;
static_assert(std::atomic<bool>::is_always_lock_free);

// Only what is safe in a signal handler: lock-free atomics, a futex wake and _exit. Before a graph has begun, no file
// is open and a wait, as for a pipe's writer, may never end: the program ends at once.
extern "C" void OnInterruption(int signal) {
    int none = 0;
    if (!sSignal.compare_exchange_strong(none, signal) || !sGraphBegan.load()) _exit(ExitStatusForInterruption(signal));
    if (Graph* graph = sGraph.load()) graph->Wake();
}

}  // namespace

void InstallInterruptionHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

int GetInterruption() {
    return sSignal.load();
}

int ExitStatusForInterruption(int signal) {
    return 128 + signal;
}

InterruptionWaker::InterruptionWaker(Graph& graph) {
    sGraph = &graph;
    sGraphBegan = true;
    if (sSignal.load() != 0) graph.Wake();
}

InterruptionWaker::~InterruptionWaker() {
    sGraph = nullptr;
}

void ForgetInterruption() {
    sSignal = 0;
}

}  // namespace Cairn::Cli
