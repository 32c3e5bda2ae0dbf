#pragma once

// The graph that records a DV or HDV file to a movie: the file, the master demultiplexer, the movie file output.
// Only the tracks that the source has are connected, since the output chooses its road by what is connected.

#include <functional>

#include "Cli/Console.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

struct MovieGraph {
    CairnUnit* output = nullptr;
    // Ends the stream at once, as at its natural end.
    std::function<void()> endStreams;
    std::function<ProgressState()> progress;
    bool hasSound = false;
};

// Raw DV (.dv, .dif) or a transport stream. Throws a CommandError for a file that cannot be read.
MovieGraph WireMovieGraph(Graph& graph, const std::filesystem::path& input, bool transportStream);

// Whether a stream that begins with these bytes has sound.
bool StreamHasSound(ByteSpan start, bool transportStream);
// The movie file output, fed by the master demultiplexer's video and, with sound, its audio.
CairnUnit& WireMovieOutput(Graph& graph, CairnUnit& master, bool hasSound);

}  // namespace Cairn::Cli
