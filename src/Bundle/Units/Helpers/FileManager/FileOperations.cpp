#include "Bundle/Units/Helpers/FileManager/KEL_Unit_Helpers_FileManager.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/ScopeExit.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"KEL_FileManager.Debug"};

bool VolumeSupportsExtendedSecurity(const Path& directory) {
    bool supported = false;
    if (const Status status = CatchStatus([&] { supported = Volume(directory).SupportsExtendedSecurity(); })) {
        KEL_LOG(sLog, 1, "VolumeSupportsExtendedSecurity returned error %d, ACL not being migrated", status);
    } else {
        KEL_LOG(sLog, 1, "extended security supported = %c", supported ? 'T' : 'F');
    }
    return supported;
}

void MoveAsItIs(const Path& fromPath, const Path& toPath) {
    KEL_LOG(sLog, 1, "using FSMoveObject");
    const Status status = CatchStatus([&] { MoveObject(fromPath, toPath); });
    if (status) KEL_LOG(sLog, 1, "FSMoveObject failed with err %d", status);
    Check(status);
}

// A file inherits from its directory only when it is made, so an empty one is made to be replaced.
void MoveWithInheritedPermissions(const Path& fromPath, const Path& toPath) {
    const Path directory = toPath.parent_path();
    if (const Status status = CatchStatus([&] { CreateEmptyFile(toPath); })) {
        KEL_LOG(sLog, 1, "FSCreateFileUnicode failed in directory \"%s\" with error %d", directory.c_str(), status);
        Throw(status);
    }
    if (const Status status =
            CatchStatus([&] { KELFileManager::ReplaceFilePreservingOriginalACL(toPath, fromPath); })) {
        KEL_LOG(sLog, 1, "ReplaceFilePreservingOriginalACL failed in directory \"%s\" with error %d", directory.c_str(),
                status);
        CatchStatus([&] { DeleteObject(toPath); });
        Throw(status);
    }
}

}  // namespace

VolumeRefNum fsVolumeRefNumForPath(const Path& path) {
    VolumeRefNum volume = kNoVolume;
    CatchStatus([&] { volume = Volume(path).GetRefNum(); });
    return volume;
}

// A relative path begins at the working directory.
void KELFileManager::CreateParentDirectory(const Path& path) {
    Require(!path.empty(), kErr_Param);
    Path directory;
    for (const Path& component : std::filesystem::absolute(path).parent_path()) {
        directory /= component;
        const FileKind kind = GetFileKind(directory);
        if (kind == FileKind::Missing) CreateDirectory(directory);
        Require(kind == FileKind::Missing || kind == FileKind::Directory, kErr_Param);
    }
}

void KELFileManager::DeleteFile(const Path& path) {
    if (GetFileKind(path) == FileKind::Missing) {
        KEL_LOG(sLog, 1, "FSPathMakeRef() failed with error %d", kFileErr_NotFound);
        Throw(kFileErr_NotFound);
    }
    if (const Status status = CatchStatus([&] { DeleteObject(path); })) {
        KEL_LOG(sLog, 1, "FSDeleteObject of \"%s\" failed with err %d", path.c_str(), status);
        Throw(status);
    }
    KEL_LOG(sLog, 1, "\"%s\" has been * DELETED *", path.c_str());
}

// A relative path begins at the working directory.
void KELFileManager::RenameFile(const Path& fromPath, const Path& to) {
    const Path toPath = std::filesystem::absolute(to);
    if (std::filesystem::absolute(fromPath) == toPath) return;
    ScopeExit failure([&] { KEL_LOG(sLog, 1, "could not move \"%s\"!!!", fromPath.c_str()); });

    if (GetFileKind(fromPath) == FileKind::Missing) {
        KEL_LOG(sLog, 1, "FSPathMakeRef from %s failed with err %d", fromPath.c_str(), kFileErr_NotFound);
        Throw(kFileErr_NotFound);
    }
    const Path directory = toPath.parent_path();
    if (GetFileKind(directory) == FileKind::Missing) {
        KEL_LOG(sLog, 1, "FSPathMakeRef from directory \"%s\" failed with err %d", directory.c_str(),
                kFileErr_NotFound);
        Throw(kFileErr_NotFound);
    }

    if (VolumeSupportsExtendedSecurity(directory)) {
        MoveWithInheritedPermissions(fromPath, toPath);
    } else {
        MoveAsItIs(fromPath, toPath);
    }
    failure.Dismiss();
}

void KELFileManager::ReplaceFilePreservingOriginalACL(const Path& existingFile, const Path& replacement) {
    KEL_LOG(sLog, 1, "using FSReplaceObjectFP to migrate ACL");
    const Status status = CatchStatus([&] { ReplaceObject(existingFile, replacement); });
    if (status) KEL_LOG(sLog, 1, "FSReplaceObject failed in directory with error %d", status);
    Check(status);
}

}  // namespace KEL::Unit::Helpers
