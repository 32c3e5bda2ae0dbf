#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Types.h"

namespace Cairn::Testing {

using Bytes = std::vector<std::byte>;
using Path = std::filesystem::path;

// A new directory that goes, with all in it, when the test ends.
class TempDir : Pinned {
public:
    TempDir();
    ~TempDir();

    const Path& Get() const { return mPath; }
    Path operator/(const Path& name) const { return mPath / name; }

private:
    Path mPath;
};

Bytes ReadFile(const Path& path);
void WriteFile(const Path& path, ByteSpan bytes);

Bytes MakeBytes(std::initializer_list<int> values);
// The same bytes for the same seed.
Bytes RandomBytes(std::size_t count, UInt32 seed = 1);
void Append(Bytes& bytes, ByteSpan more);

// The file that `ffmpeg <arguments> <file>` makes. It is made once for the build tree, under a name that holds a hash
// of the arguments and ends like `name`, and is shared by all tests: never change it.
Path Fixture(const std::string& name, const std::string& ffmpegArguments);

// A real recording from the folder that CAIRN_SAMPLES names; empty when that is not set, and the test skips.
std::optional<Path> Sample(const std::string& name);

}  // namespace Cairn::Testing
