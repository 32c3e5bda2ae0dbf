#pragma once

// One file output as the graph's only sink, run with the program's manners: it writes the output, and what follows a
// break in numbered files, and tells every finished file, failure and break once the run is over.
//
//     CairnUnit& output = graph.Append(port, UnitKind::NativeFileOutput);
//     FileOutputRun run(graph, output, {input, outputPath, fileOptions}, true);
//     return run.Run(endStreams, progress);

#include <functional>
#include <optional>

#include "Cli/Console.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Graph/Graph.h"

namespace Cairn {
class FileCompletions;
class FileWritingHistory;
}  // namespace Cairn

namespace Cairn::Cli {

struct FileOutputArguments {
    Path input;  // what a failure of the run names
    Path output;
    FileOptions file;
};

class FileOutputRun : Pinned {
public:
    // Sets the output's writing options. Without `timesAreReal`, the stream's times say nothing of where it is, and no
    // warning gives them; the audio file type is otherwise the output's name's.
    FileOutputRun(Graph& graph, CairnUnit& output, FileOutputArguments arguments, bool timesAreReal,
                  std::optional<FourCC> audioFileType = std::nullopt);
    ~FileOutputRun();

    int Run(std::function<void()> endStreams = {}, std::function<ProgressState()> progress = {});

private:
    bool Report(bool completed);
    std::string DescribeWritten() const;
    bool StartFailed();
    void WaitForFiles();

    Graph& mGraph;
    CairnUnit& mOutput;
    const FileOutputArguments mArguments;
    const bool mTimesAreReal;
    FileCompletions* mFiles = nullptr;
    Ref<FileWritingHistory> mHistory;
};

}  // namespace Cairn::Cli
