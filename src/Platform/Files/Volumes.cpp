#include "Platform/Files/Volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Core/Preferences.h"

namespace Cairn {
namespace {

constexpr UInt64 kMebibyte = 1 << 20;
constexpr UInt64 kSystemReservePercent = 5;
constexpr UInt64 kLargestSystemReserve = 320 * kMebibyte;
constexpr UInt64 kOtherReserve = 32 * kMebibyte;
constexpr UInt64 kFinishingAllowance = 5 * kMebibyte;  // what a file may still take after it was told to stop

VolumeRefNum RefNumOf(const Path& path) {
    struct statx info;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0) Throw(StatusFromErrno(errno));
    // Kernels before 5.8 tell only the device.
    const UInt64 id = info.stx_mask & STATX_MNT_ID ? info.stx_mnt_id : makedev(info.stx_dev_major, info.stx_dev_minor);
    return id + 1;
}

struct statvfs SizesOf(const Path& path) {
    struct statvfs sizes;
    if (statvfs(path.c_str(), &sizes) != 0) Throw(StatusFromErrno(errno));
    Require(sizes.f_blocks != 0, kFileErr_NotSupported);  // some file systems keep no count
    return sizes;
}

}  // namespace

Volume::Volume(Path path) : mPath(std::move(path)), mRefNum(RefNumOf(mPath)) {}

std::vector<Volume> Volume::List() {
    std::vector<Volume> volumes;
    const auto add = [&](const Path& directory) {
        CatchStatus([&] {
            const Volume volume(std::filesystem::absolute(directory));
            if (std::ranges::count(volumes, volume.mRefNum, &Volume::mRefNum) == 0) volumes.push_back(volume);
        });
    };

    std::error_code unusable;
    add(std::filesystem::temp_directory_path(unusable));
    const Value named = GetPreference("KEL_FileManager.Volumes");
    if (const Array* directories = named.As<Array>()) {
        for (const Value& directory : *directories) add(directory.AsString().value_or(""));
    }
    return volumes;
}

UInt64 Volume::GetFreeBytes() const {
    const struct statvfs sizes = SizesOf(mPath);
    return UInt64{sizes.f_bavail} * sizes.f_frsize;
}

UInt64 Volume::GetFreeSpaceReserve() const {
    UInt64 reserve = kOtherReserve;
    if (mRefNum == RefNumOf("/")) {
        const struct statvfs sizes = SizesOf(mPath);
        const UInt64 capacity = UInt64{sizes.f_blocks} * sizes.f_frsize;
        reserve = std::min(capacity * kSystemReservePercent / 100, kLargestSystemReserve);
    }
    return reserve - std::min(reserve, kFinishingAllowance);
}

bool Volume::SupportsExtendedSecurity() const {
    if (getxattr(mPath.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno == ENODATA) return true;
    if (errno != EOPNOTSUPP) Throw(StatusFromErrno(errno));
    return false;
}

Path Volume::FindTemporaryItemsFolder() const {
    Path folder = mPath / (".cairn-" + std::to_string(geteuid()));
    if (mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) Throw(StatusFromErrno(errno));

    struct stat info;
    if (lstat(folder.c_str(), &info) != 0) Throw(StatusFromErrno(errno));
    const bool isPrivate = S_ISDIR(info.st_mode) && info.st_uid == geteuid() && !(info.st_mode & (S_IRWXG | S_IRWXO));
    Require(isPrivate, kFileErr_AccessDenied);
    return folder;
}

}  // namespace Cairn
