#pragma once

#include <vector>

#include "Platform/Files/FileSystem.h"

namespace Cairn {

// Names a mount. Two mounts of one device differ, since a file cannot be renamed from one to the other.
using VolumeRefNum = UInt64;
inline constexpr VolumeRefNum kNoVolume = 0;

// A volume, reached through something that lies on it.
class Volume {
public:
    // Throws when there is nothing at the path.
    explicit Volume(Path path);

    // The volumes that may hold temporary items: that of the user's temporary directory, and those of the directories
    // in the preference "KEL_FileManager.Volumes".
    static std::vector<Volume> List();

    VolumeRefNum GetRefNum() const { return mRefNum; }
    const Path& GetPath() const { return mPath; }

    UInt64 GetFreeBytes() const;
    // The bytes that a recording leaves free: more on the system's own volume than on others.
    UInt64 GetFreeSpaceReserve() const;
    // Whether files can have access-control lists.
    bool SupportsExtendedSecurity() const;

    // The user's private folder below the path, made when it is missing. Refused when others could reach into it.
    Path FindTemporaryItemsFolder() const;

private:
    Path mPath;
    VolumeRefNum mRefNum;
};

}  // namespace Cairn
