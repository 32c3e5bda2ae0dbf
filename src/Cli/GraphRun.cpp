/*
 * Runs a graph for a command and turns the outcome into an exit status. While it runs, the
 * keepGoing lambda shows progress and answers an interruption; afterwards the run's report may
 * still turn success into failure, and the summary is told only if nothing failed.
 */
#include "Cli/GraphRun.h"

#include <memory>

#include "Cli/Command.h"
#include "Cli/Interruption.h"
#include "Platform/Core/HostTime.h"

namespace Cairn::Cli {
namespace {

double SecondsSince(UInt64 start) {
    return static_cast<double>(GetHostTime() - start) / kNanosecondsPerSecond;
}

}  // namespace

int RunGraph(Graph& graph, const GraphRun& run) {
    Console& console = Console::Get();
    const InterruptionWaker waker(graph);
    const UInt64 start = GetHostTime();
    bool endedStreams = false;

    const auto keepGoing = [&] {
        if (run.progress) console.ShowProgress(run.progress(), SecondsSince(start));
        // Asked before the interruption is looked at, so a run that is done stops without ending
        // its streams.
        if (run.keepGoing && !run.keepGoing()) return false;
        if (GetInterruption() == 0 || endedStreams) return true;
        if (!run.endsByInterruption) console.Note("interrupted: finishing the files");
        if (!run.endStreams) return false;
        // Keeps endStreams to one call; later rounds go on until the graph ends by itself.
        endedStreams = true;
        run.endStreams();
        return true;
    };

    // Where the run ended, before the units are uninitialized, which may rewind a source.
    const auto ended = std::make_shared<std::optional<ProgressState>>();
    if (run.progress) graph.AddFinishingStep([ended, progress = run.progress] { *ended = progress(); });

    bool failed = false;
    try {
        graph.Run(keepGoing);
    } catch (const std::exception& error) {
        console.EndProgress();
        console.Failure(run.subject, error);
        failed = true;
    }
    console.EndProgress();
    const int signal = run.endsByInterruption ? 0 : GetInterruption();
    // Called after an exception too, with false, so that what was written is still reported.
    if (run.report && run.report(!failed && signal == 0)) failed = true;
    if (failed) return kExitFailure;

    console.Note(FormatSummary(*ended, SecondsSince(start), run.summary ? run.summary() : ""));
    return signal != 0 ? ExitStatusForInterruption(signal) : kExitSuccess;
}

}  // namespace Cairn::Cli
