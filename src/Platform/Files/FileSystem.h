#pragma once

// Making, moving and deleting files. Nothing here ever deletes, moves or replaces anything but a regular file.

#include <filesystem>

#include "Platform/Core/Status.h"

namespace Cairn {

using Path = std::filesystem::path;

enum : Status {
    kFileErr_Read = -19,
};

enum class FileKind { Missing, Regular, Directory, Special };  // special: a device node, a FIFO or a socket

// Follows symbolic links. What cannot be reached is missing.
FileKind GetFileKind(const Path& path);
bool IsWritable(const Path& path);

// Succeeds when the directory is there already.
void CreateDirectory(const Path& path);
// With the permissions that its directory gives to new files. kFileErr_AlreadyExists when the name is taken.
void CreateEmptyFile(const Path& path);
void DeleteObject(const Path& path);
// Within one volume. kFileErr_AlreadyExists when the name is taken.
void MoveObject(const Path& from, const Path& to);
// In one step, the replacement takes the place, the mode and the access-control list of the existing file. Both must
// be on one device (else kFileErr_DifferentVolume), which is checked before either is touched.
void ReplaceObject(const Path& existing, const Path& replacement);

// Asks the desktop search to keep off the disk for a while. Linux has no such service, so this does nothing.
inline void MDSuspendIndexing() {}

}  // namespace Cairn
