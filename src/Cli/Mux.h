#pragma once

// `cairn mux` for the other commands: the pictures of one file and the sound of another (or the same) muxed into DV
// frames or an HDV transport stream.

#include "Cli/Options.h"
#include "Cli/Outputs.h"

namespace Cairn::Cli {

struct MuxedFiles {
    Path video;
    Path audio;
    Path output;  // .dv, .m2t or .ts
};

// Runs as `cairn mux` does, and answers its exit status.
int RunMux(const MuxedFiles& files, const CodecOptions& codec, const FileOptions& file);

}  // namespace Cairn::Cli
