#pragma once

// Runs a command's graph with the program's manners: a progress bar, interruptions that finish the open files, a
// failure told as one line, and a closing summary.
//
//     Graph graph;
//     auto& tape = graph.Make<DVFileProducer>(input);
//     ... wire and configure the graph ...
//     return RunGraph(graph, {.subject = input.string(),
//                             .endStreams = [&] { tape.EndNow(); },
//                             .progress = [&] { return ProgressState{tape.GetPosition(), tape.GetLength()}; }});

#include <functional>
#include <string>

#include "Cli/Console.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

struct GraphRun {
    // The file that a failure names: the input, most often.
    std::string subject;
    // Ends the streams at once, as at their natural end, so that everything downstream is flushed. Without it, an
    // interrupted graph is stopped, which also finishes the files.
    std::function<void()> endStreams;
    // Where the run stands, for the progress bar and the closing summary; on the graph's thread.
    std::function<ProgressState()> progress;
    // What the command finds once the graph has finished, told as failures and warnings; true when it found a failure.
    // `completed` says whether the run came to its end, neither failed nor cut short by an interruption.
    std::function<bool(bool completed)> report;
    // What the closing summary adds, in a few words: "1 file, 1200 buffers".
    std::function<std::string()> summary;
    // An interruption is the normal end, as for capture and play: the exit status is then 0.
    bool endsByInterruption = false;
    // Asked before each round, on the graph's thread: false ends the run there, as after a failure that the command
    // reports itself.
    std::function<bool()> keepGoing;
};

// Runs and finishes the graph, and answers the exit status: 0 when it ended, 1 after a failure, which it reports, and
// 130 or 143 after an interruption. A run that did not fail closes with a summary, after the command's report.
int RunGraph(Graph& graph, const GraphRun& run);

}  // namespace Cairn::Cli
