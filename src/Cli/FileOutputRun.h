#pragma once

// One file output as the graph's only sink: it writes the output, and what follows a break in numbered files; the
// run reports every file, failure and break once it is over.
//
//     FileOutputRun run(graph, output, {input.string(), output, fileOptions, true});
//     return run.Run({.endStreams = ..., .progress = ...});

#include "Cli/GraphRun.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"

namespace Cairn::Cli {

class FileOutputRun : Pinned {
public:
    struct Settings {
        std::string input;  // what a failure of the run names
        Path output;
        FileOptions file;
        // Without it, the stream's times say nothing of where it is, and no warning gives them.
        bool timesAreReal = true;
        // The container of an audio file; by default, the one that the output's name says.
        std::optional<FourCC> audioFileType;
        // What the closing summary tells besides what was written, as that the pictures are uncompressed.
        std::string aside;
    };

    // Sets the output's file-writing options.
    FileOutputRun(Graph& graph, CairnUnit& output, Settings settings);
    ~FileOutputRun();

    // Runs the graph with the run's manners; its subject, report and summary are this one's, and its keepGoing is
    // asked after this one's own.
    int Run(GraphRun run);
    // Whether the recording has stopped for good: at its limit of size or duration, or for a full disk.
    bool HasStoppedRecording();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace Cairn::Cli
