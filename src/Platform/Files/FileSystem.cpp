#include "Platform/Files/FileSystem.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>
#include <vector>

namespace Cairn {
namespace {

constexpr const char* kAccessControlList = "system.posix_acl_access";

// A name that leads nowhere is a failure, never a success.
Status StatusOfFailedCall() {
    switch (errno) {
    case EISDIR: return kFileErr_NotAFile;
    case ENOTDIR:
    case EINVAL:
    case ENAMETOOLONG: return kFileErr_BadName;
    default: return StatusFromErrno(errno);
    }
}

void CheckCall(long result) {
    if (result < 0) Throw(StatusOfFailedCall());
}

struct stat RequireRegularFile(const Path& path) {
    struct stat info;
    CheckCall(stat(path.c_str(), &info));
    Require(S_ISREG(info.st_mode), kFileErr_NotAFile);
    return info;
}

void CopyAccessControlList(const Path& from, const Path& to) {
    std::vector<char> list(XATTR_SIZE_MAX);
    const ssize_t size = getxattr(from.c_str(), kAccessControlList, list.data(), list.size());
    if (size >= 0) {
        CheckCall(setxattr(to.c_str(), kAccessControlList, list.data(), size, 0));
    } else if (errno == ENODATA) {
        removexattr(to.c_str(), kAccessControlList);
    }
}

// Makes a new name outlast a power failure, where the file system can.
void SyncDirectoryOf(const Path& path) {
    const int directory = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    fsync(directory);
    close(directory);
}

}  // namespace

FileKind GetFileKind(const Path& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return FileKind::Missing;
    if (S_ISREG(info.st_mode)) return FileKind::Regular;
    return S_ISDIR(info.st_mode) ? FileKind::Directory : FileKind::Special;
}

bool IsWritable(const Path& path) {
    return access(path.c_str(), W_OK) == 0;
}

void CreateDirectory(const Path& path) {
    if (mkdir(path.c_str(), ACCESSPERMS) == 0) return;
    const Status status = StatusOfFailedCall();
    Require(GetFileKind(path) == FileKind::Directory, status);
}

void CreateEmptyFile(const Path& path) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, DEFFILEMODE);
    CheckCall(file);
    CheckCall(close(file));
}

void DeleteObject(const Path& path) {
    RequireRegularFile(path);
    CheckCall(unlink(path.c_str()));
}

void MoveObject(const Path& from, const Path& to) {
    RequireRegularFile(from);
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) Throw(StatusOfFailedCall());
        // Some file systems cannot refuse and rename in one step. There the name is claimed first.
        CreateEmptyFile(to);
        CheckCall(rename(from.c_str(), to.c_str()));
    }
    SyncDirectoryOf(to);
}

void ReplaceObject(const Path& existing, const Path& replacement) {
    const struct stat old = RequireRegularFile(existing);
    Require(RequireRegularFile(replacement).st_dev == old.st_dev, kFileErr_DifferentVolume);

    // Not every file system has groups and modes, and a user may not give every group.
    std::ignore = chown(replacement.c_str(), static_cast<uid_t>(-1), old.st_gid);
    chmod(replacement.c_str(), old.st_mode & ACCESSPERMS);
    CopyAccessControlList(existing, replacement);

    CheckCall(rename(replacement.c_str(), existing.c_str()));
    SyncDirectoryOf(existing);
}

}  // namespace Cairn
