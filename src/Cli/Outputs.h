#pragma once

// The files a command reads and writes, checked before anything is opened.

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>

namespace Cairn::Cli {

using Path = std::filesystem::path;

// Standard input or output, as an argument.
inline bool IsStandardStream(const Path& path) {
    return path == "-";
}

// A path's extension with its dot, in lower case: ".mov".
std::string LowerExtension(const Path& path);

// Whether a path's extension, in any case, is one of `extensions` (lower case, with their dots).
bool HasExtension(const Path& path, std::initializer_list<const char*> extensions);

// The names of a DV stream's file and of a transport stream's.
bool IsDVStreamFile(const Path& path);
bool IsTransportStreamFile(const Path& path);

// Where a recording goes on after its `number`th break: "clip.mov", "clip 2.mov", "clip 3.mov". Number 1 is the path.
Path FollowOnPath(const Path& path, unsigned number);

// Refuses, with a CommandError that names the output:
// - an output that is one of the inputs, or whose follow-ons would overwrite one, however either is spelled
//   (kCairnErr_BadFilePath);
// - unless `force`, an output that exists, or any of its follow-ons (kFileErr_AlreadyExists);
// - an output whose folder does not exist (kFileErr_NotFound).
void CheckOutputs(std::span<const Path> inputs, std::span<const Path> outputs, bool force);

}  // namespace Cairn::Cli
