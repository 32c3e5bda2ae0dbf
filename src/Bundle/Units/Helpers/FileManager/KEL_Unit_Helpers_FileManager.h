#pragma once

#include <memory>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/Value.h"
#include "Platform/Files/DataHandler.h"
#include "Platform/Files/Volumes.h"

namespace KEL::Unit::Helpers {

// A handle on the process's one manager of temporary files. While a real-time handle exists, a thread keeps two empty
// files open on every listed volume, so that a recording can begin a file without waiting for the file system.
class KELFileManager : Pinned {
public:
    // No files are made ahead on the volumes of `excludedVolumes`, an array of paths. The first list given holds.
    KELFileManager(bool isRealTime, const Array* excludedVolumes);
    ~KELFileManager();

    // An empty file, open for writing, that is to end up at `path`; missing directories are made. Its own path differs
    // from `path` when it was made ahead or the name is long: the caller then moves it there when it is finished.
    // An empty path asks for a file made ahead, on the volume with the most room. Null when there is no file.
    Ref<DataHandler> CreateWriteDataHandler(const Path& path, bool usePreCreatedFile);

    // File operations, for any thread.
    static void CreateParentDirectory(const Path& path);
    static void DeleteFile(const Path& path);
    // The file gets the permissions that the new directory gives to new files. Refuses a name that is taken.
    static void RenameFile(const Path& fromPath, const Path& toPath);
    // In one step: when it fails, both files are as they were.
    static void ReplaceFilePreservingOriginalACL(const Path& existingFile, const Path& replacement);

private:
    class KELFileManagerSingleton;

    const bool mIsRealTime;
    std::shared_ptr<KELFileManagerSingleton> mFileManagerSingleton;
};

// kNoVolume when there is nothing at the path.
VolumeRefNum fsVolumeRefNumForPath(const Path& path);

}  // namespace KEL::Unit::Helpers
