#pragma once

// A DV or HDV byte stream recorded as it arrives, read once: a device, a pipe or standard input. The stream is
// recognised by its bytes, and recorded to a movie or to a file of the stream as it is.
//
//     return RecordStream({.stream = "-", .output = "tape.mov"}, Graph::Pace::Offline);

#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

struct StreamRecording {
    Path stream;  // "-" for standard input
    Path output;
    FileOptions file;
    CodecOptions codec;
    bool preview = false;
    // An interruption is the normal end, as it is of a capture, and the exit status is then 0.
    bool endsByInterruption = true;
};

// Whether a path can only be read once, as it arrives: standard input, a pipe, a device or a socket.
bool IsReadOnce(const Path& input);

// A live graph keeps the pace of a device, and its decoder drops pictures that an encoder cannot keep up with. An
// offline graph takes the stream as fast as it comes and drops nothing. Answers the exit status.
int RecordStream(StreamRecording recording, Graph::Pace pace);

}  // namespace Cairn::Cli
