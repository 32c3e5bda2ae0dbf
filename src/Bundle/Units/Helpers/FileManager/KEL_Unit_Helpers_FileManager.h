#pragma once

#include <memory>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/Value.h"
#include "Platform/Files/DataHandler.h"
#include "Platform/Files/Volumes.h"

namespace KEL::Unit::Helpers {

// A handle on the process's one manager of temporary files. While a real-time handle exists, a thread keeps two empty
// files open in the private temporary folder of every listed volume (Volume::List), so that a recording can begin a
// file without waiting for the file system. The first handle makes the manager and the last one ends it, with every
// file that it made ahead.
//
// Handles are made and destroyed on any thread; the manager's own work runs on its thread, at a low priority.
class KELFileManager : Pinned {
public:
    // No files are made ahead on the volumes of `excludedVolumes`, an array of paths. The first list given holds.
    KELFileManager(bool isRealTime, const Array* excludedVolumes);
    ~KELFileManager();

    // An empty file, open for writing, that is to end up at `path`; missing directories are made. Its own path
    // (DataHandler::GetPath) differs from `path` when it was made ahead or the name is long: the caller then moves it
    // there when it is finished. A file already at `path` is emptied only when the file is made there. An empty path
    // asks for a file made ahead, on the volume with the most room. Null when there is no file.
    Ref<DataHandler> CreateWriteDataHandler(const Path& path, bool usePreCreatedFile);

    // File operations, for any thread.
    static void CreateParentDirectory(const Path& path);
    static void DeleteFile(const Path& path);
    // The file gets the permissions that the new directory gives to new files. Refuses a name that is taken.
    static void RenameFile(const Path& fromPath, const Path& to);
    // In one step: when it fails, both files are as they were.
    static void ReplaceFilePreservingOriginalACL(const Path& existingFile, const Path& replacement);

    // A name that no file in the folder has yet, made from the clock ("%.12f.mov"); the file is created with it, open
    // for writing.
    static Ref<DataHandler> CreateFileWithClockName(const Path& folder);

private:
    class KELFileManagerSingleton;
    static KELFileManagerSingleton* mSingleton;  // while a handle exists

    const bool mIsRealTime;
    KELFileManagerSingleton* mFileManagerSingleton;
};

// kNoVolume when there is nothing at the path.
VolumeRefNum fsVolumeRefNumForPath(const Path& path);

}  // namespace KEL::Unit::Helpers
