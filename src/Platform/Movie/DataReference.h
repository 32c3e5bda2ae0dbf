#pragma once

// Where a media's samples are: an alias of a file. A movie stores one that names its own file as a reference to
// itself, and any other as an alias record whose path a player can follow.

#include <vector>

#include "Platform/Core/Ref.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Movie/MovieTypes.h"

namespace Cairn {

class DataReference final : public Object {
public:
    // The path is made absolute and normal; the file need not exist yet.
    static Ref<DataReference> Create(const Path& path);

    const Path& GetPath() const { return mPath; }
    bool Equals(const Object& other) const override;

private:
    explicit DataReference(Path path) : mPath(std::move(path)) {}

    const Path mPath;
};

// The path style is always POSIX here.
inline Ref<DataReference> QTNewDataReferenceFromFullPathCFString(const Path& path) {
    return DataReference::Create(path);
}

// An alias record of a file, seen from a movie at `moviePath`: the file's name, its directory's name, the number of
// levels up from the movie to the folder that holds both and down again to the file, and its absolute path.
std::vector<std::byte> MakeAliasRecord(const Path& target, const Path& moviePath);
// The file that an alias record names, seen from a movie at `moviePath`: the relative way when it leads to an
// existing file, else the absolute path. kMovieErr_DataReferenceNotFound for a record without a path.
Path ResolveAliasRecord(ByteSpan record, const Path& moviePath);

}  // namespace Cairn
