#pragma once

// The files a command reads and writes, checked before anything is opened.

#include <filesystem>
#include <span>

namespace Cairn::Cli {

using Path = std::filesystem::path;

// Standard input or output, as an argument.
inline bool IsStandardStream(const Path& path) {
    return path == "-";
}

// Where a recording goes on after its `number`th break: "clip.mov", "clip 2.mov", "clip 3.mov". Number 1 is the path.
Path FollowOnPath(const Path& path, unsigned number);

// Refuses, with a CommandError that names the output:
// - an output that is one of the inputs, or whose follow-ons would overwrite one, however either is spelled
//   (kCairnErr_BadFilePath);
// - unless `force`, an output that exists, or any of its follow-ons (kFileErr_AlreadyExists);
// - an output whose folder does not exist (kFileErr_NotFound).
void CheckOutputs(std::span<const Path> inputs, std::span<const Path> outputs, bool force);

}  // namespace Cairn::Cli
