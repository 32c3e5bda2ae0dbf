#include "Bundle/Units/Helpers/FileManager/KEL_Unit_Helpers_FileManager.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/KELThread.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Files/FileSystem.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"KEL_FileManager.Debug"};

constexpr SInt32 kWorkThreadPriority = -1;
constexpr std::size_t kFilesPerVolume = 2;
// A name of this many bytes or more is made under a clock name, and takes its own when the file is finished.
constexpr std::size_t kLongestDirectName = 31;
constexpr int kClockNameAttempts = 1000;

enum FileManagerToDo : SInt32 {
    kFileManagerToDoGenerateFiles = 1,
    kFileManagerToDoDeleteAllFiles = 2,
    kFileManagerToDoDeleteExcludedVolumeFiles = 4,
};

// Seconds since the first instant of 2001, as the clock names count them.
double CurrentAbsoluteTime() {
    constexpr double kSecondsFrom1970To2001 = 978307200;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kSecondsFrom1970To2001;
}

// "%.12f.mov", whatever locale the host has set.
std::string ClockName(double seconds) {
    char name[64];
    const auto [end, error] = std::to_chars(name, name + sizeof(name) - 4, seconds, std::chars_format::fixed, 12);
    return std::string(name, error == std::errc() ? end : name) + ".mov";
}

// Guards the one manager and its handle counts.
std::mutex sSingletonMutex;

}  // namespace

class KELFileManager::KELFileManagerSingleton : Pinned {
public:
    KELFileManagerSingleton(bool forRealTimeGraph, const Array* excludedVolumes);
    ~KELFileManagerSingleton();

    void AddClient(bool isRealTime, const Array* excludedVolumes);
    // True when that was the last client.
    bool RemoveClient(bool isRealTime);

    Ref<DataHandler> CreateWriteDataHandler(const Path& path, bool usePreCreatedFile);

private:
    // A file made ahead. It owns the file until its handler is taken.
    struct FileManagerRecord : Pinned {
        ~FileManagerRecord();

        Ref<DataHandler> dataHandler;
        Path path;
        VolumeRefNum volume = kNoVolume;
        UInt64 freeSpaceReserve = 0;
    };

    void RunWorkThread(KELThread::Worker& worker);
    void GenerateFiles();
    void DeleteUnusedFiles(bool excludedOnly);
    std::vector<VolumeRefNum> GetExcludedVolumeRefNums();
    void SetExcludedVolumes(const Array* paths);
    Ref<DataHandler> Take(std::size_t index);

    CAMutex mFMRecsMutex{"KELFileManager_mFMRecsMutex"};
    std::vector<std::unique_ptr<FileManagerRecord>> mFMRecs;
    CAMutex mExcludedVolumesMutex{"KELFileManager_mExcludedVolumesMutex"};
    Ref<Array> mExcludedVolumePaths;
    std::atomic<SInt32> mNumRealTimeClients = 0;  // changed under sSingletonMutex
    std::atomic<SInt32> mNumNonRealTimeClients = 0;
    KELThread mWorkThread;  // last, so that it ends before the rest goes
};

KELFileManager::KELFileManagerSingleton* KELFileManager::mSingleton = nullptr;

// The handle ----------------------------------------------------------------------------------------------------------

KELFileManager::KELFileManager(bool isRealTime, const Array* excludedVolumes) : mIsRealTime(isRealTime) {
    KEL_LOG(sLog, 1, "Creating new KELFileManager instance (%p - isRealTime=%hhd)", static_cast<void*>(this),
            isRealTime);
    const std::lock_guard lock(sSingletonMutex);
    if (mSingleton) {
        mSingleton->AddClient(isRealTime, excludedVolumes);
    } else {
        mSingleton = new KELFileManagerSingleton(isRealTime, excludedVolumes);
    }
    mFileManagerSingleton = mSingleton;
}

KELFileManager::~KELFileManager() {
    KEL_LOG(sLog, 1, "Disposing KELFileManager instance (%p - isRealTime=%hhd)", static_cast<void*>(this), mIsRealTime);
    {
        const std::lock_guard lock(sSingletonMutex);
        if (!mFileManagerSingleton->RemoveClient(mIsRealTime)) return;
        mSingleton = nullptr;
    }
    // Its work thread may be waiting for the lock, so the manager goes without it.
    delete mFileManagerSingleton;
}

Ref<DataHandler> KELFileManager::CreateWriteDataHandler(const Path& path, bool usePreCreatedFile) {
    return mFileManagerSingleton->CreateWriteDataHandler(path, usePreCreatedFile);
}

// Two clocks can show the same time, and so can two processes: the name is taken only by the one that creates it.
Ref<DataHandler> KELFileManager::CreateFileWithClockName(const Path& folder) {
    double seconds = CurrentAbsoluteTime();
    for (int attempt = 0;; ++attempt) {
        const Path path = folder / ClockName(seconds);
        Ref<DataHandler> handler;
        const Status status =
            CatchStatus([&] { handler = DataHandler::CreateFile(path, DataHandler::Existing::Refuse); });
        if (status == kNoErr) return handler;
        if (status != kFileErr_AlreadyExists || attempt == kClockNameAttempts) Throw(status);
        seconds = std::max(CurrentAbsoluteTime(), seconds + 1e-9);
    }
}

// The manager ---------------------------------------------------------------------------------------------------------

KELFileManager::KELFileManagerSingleton::KELFileManagerSingleton(bool forRealTimeGraph, const Array* excludedVolumes) {
    KEL_LOG(sLog, 1, "Creating KELFileManagerSingleton (%p - forRealTimeGraph=%hhd)", static_cast<void*>(this),
            forRealTimeGraph);
    if (excludedVolumes) mExcludedVolumePaths = excludedVolumes->Copy();
    mFMRecs.reserve(10);
    ++(forRealTimeGraph ? mNumRealTimeClients : mNumNonRealTimeClients);
    const Status status = CatchStatus([&] {
        mWorkThread =
            KELThread::Create([this](KELThread::Worker& worker) { RunWorkThread(worker); }, kWorkThreadPriority);
    });
    if (status) std::fprintf(stderr, "Failed to create KELThread with err %d\n", status);
    if (forRealTimeGraph) mWorkThread.AddToDo(kFileManagerToDoGenerateFiles);
}

KELFileManager::KELFileManagerSingleton::~KELFileManagerSingleton() {
    KEL_LOG(sLog, 1, "Disposing KELFileManagerSingletonInstance (%p)", static_cast<void*>(this));
    mWorkThread.KillAndWait();  // the last handle may go on a thread that did not make it
    DeleteUnusedFiles(false);
}

void KELFileManager::KELFileManagerSingleton::AddClient(bool isRealTime, const Array* excludedVolumes) {
    if (excludedVolumes && !mExcludedVolumePaths) SetExcludedVolumes(excludedVolumes);
    if (!isRealTime) {
        ++mNumNonRealTimeClients;
    } else if (mNumRealTimeClients++ == 0) {
        mWorkThread.AddToDo(kFileManagerToDoGenerateFiles);
    }
}

bool KELFileManager::KELFileManagerSingleton::RemoveClient(bool isRealTime) {
    if (!isRealTime) {
        --mNumNonRealTimeClients;
    } else if (--mNumRealTimeClients == 0) {
        mWorkThread.AddToDo(kFileManagerToDoDeleteAllFiles);
    }
    return mNumRealTimeClients == 0 && mNumNonRealTimeClients == 0;
}

void KELFileManager::KELFileManagerSingleton::SetExcludedVolumes(const Array* paths) {
    {
        const CAMutex::Locker lock(mExcludedVolumesMutex);
        mExcludedVolumePaths = paths && paths->GetCount() > 0 ? paths->Copy() : nullptr;
    }
    mWorkThread.AddToDo(kFileManagerToDoDeleteExcludedVolumeFiles | kFileManagerToDoGenerateFiles);
}

std::vector<VolumeRefNum> KELFileManager::KELFileManagerSingleton::GetExcludedVolumeRefNums() {
    const CAMutex::Locker lock(mExcludedVolumesMutex);
    std::vector<VolumeRefNum> volumes;
    if (!mExcludedVolumePaths) return volumes;
    for (const Value& path : *mExcludedVolumePaths)
        volumes.push_back(fsVolumeRefNumForPath(path.AsString().value_or("")));
    return volumes;
}

void KELFileManager::KELFileManagerSingleton::RunWorkThread(KELThread::Worker& worker) {
    while (!worker.WasKilled() && worker.WaitSignal() != KELThread::WaitResult::Killed) {
        for (SInt32 toDo = worker.SetToDo(0); toDo != 0 && !worker.WasKilled(); toDo = worker.SetToDo(0)) {
            if (toDo & kFileManagerToDoDeleteAllFiles) {
                KEL_LOG(sLog, 1, "Deleting all temp files on all volumes");
                DeleteUnusedFiles(false);
            } else if (toDo & kFileManagerToDoDeleteExcludedVolumeFiles) {
                KEL_LOG(sLog, 1, "Deleting temp files on excluded volumes only");
                DeleteUnusedFiles(true);
            }
            if ((toDo & kFileManagerToDoGenerateFiles) && mNumRealTimeClients != 0) {
                KEL_LOG(sLog, 1, "Generating temp files on all non-excluded volumes");
                GenerateFiles();
            }
        }
    }
}

void KELFileManager::KELFileManagerSingleton::GenerateFiles() {
    const std::vector<VolumeRefNum> excluded = GetExcludedVolumeRefNums();
    for (const Volume& volume : Volume::List()) {
        if (std::ranges::count(excluded, volume.GetRefNum()) > 0) continue;
        Path folder;
        UInt64 reserve = 0;
        const Status status = CatchStatus([&] {
            folder = volume.FindTemporaryItemsFolder();
            reserve = volume.GetFreeSpaceReserve();
        });
        if (status != kNoErr || !IsWritable(folder)) continue;

        const CAMutex::Locker lock(mFMRecsMutex);
        std::size_t present = std::ranges::count(mFMRecs, volume.GetRefNum(), [](const auto& r) { return r->volume; });
        for (; present < kFilesPerVolume; ++present) {
            auto record = std::make_unique<FileManagerRecord>();
            const Status made = CatchStatus([&] { record->dataHandler = CreateFileWithClockName(folder); });
            if (made != kNoErr) {
                std::fprintf(stderr, "###unsuccessful creation of FileManagerRecord - err %d\n", made);
                break;
            }
            record->path = record->dataHandler->GetPath();
            record->volume = volume.GetRefNum();
            record->freeSpaceReserve = reserve;
            mFMRecs.push_back(std::move(record));
        }
    }
}

void KELFileManager::KELFileManagerSingleton::DeleteUnusedFiles(bool excludedOnly) {
    std::vector<VolumeRefNum> excluded;
    if (excludedOnly) {
        excluded = GetExcludedVolumeRefNums();
        if (excluded.empty()) return;
    }
    const CAMutex::Locker lock(mFMRecsMutex);
    std::erase_if(
        mFMRecs, [&](const auto& record) { return !excludedOnly || std::ranges::count(excluded, record->volume) > 0; });
}

KELFileManager::KELFileManagerSingleton::FileManagerRecord::~FileManagerRecord() {
    if (!dataHandler) return;
    CatchStatus([&] { dataHandler->CloseForWrite(); });
    if (const Status status = CatchStatus([&] { DeleteObject(path); })) {
        std::fprintf(stderr, "FileManagerRecord::~FileManagerRecord(): ### FSDeleteObject \"%s\" returned %d\n",
                     path.c_str(), status);
    }
}

Ref<DataHandler> KELFileManager::KELFileManagerSingleton::Take(std::size_t index) {
    Ref<DataHandler> handler = std::move(mFMRecs[index]->dataHandler);
    mFMRecs.erase(mFMRecs.begin() + static_cast<std::ptrdiff_t>(index));
    mWorkThread.AddToDo(kFileManagerToDoGenerateFiles);
    return handler;
}

Ref<DataHandler> KELFileManager::KELFileManagerSingleton::CreateWriteDataHandler(const Path& requested,
                                                                                 bool usePreCreatedFile) {
    const CAMutex::Locker lock(mFMRecsMutex);
    if (requested.empty()) {
        std::optional<std::size_t> best;
        SInt64 bestHeadroom = 0;
        for (std::size_t i = 0; i < mFMRecs.size(); ++i) {
            SInt64 headroom = 0;
            CatchStatus([&] {
                headroom = static_cast<SInt64>(Volume(mFMRecs[i]->path).GetFreeBytes()) -
                           static_cast<SInt64>(mFMRecs[i]->freeSpaceReserve);
            });
            if (headroom > 0 && headroom > bestHeadroom) {
                best = i;
                bestHeadroom = headroom;
            }
        }
        return best ? Take(*best) : nullptr;
    }

    Ref<DataHandler> handler;
    const Status status = CatchStatus([&] {
        const Path path = std::filesystem::absolute(requested);
        // A device or a FIFO is written as it is, and never replaced by another file.
        if (GetFileKind(path) == FileKind::Special) {
            handler = DataHandler::CreateFile(path, DataHandler::Existing::Overwrite);
            return;
        }
        const Path directory = path.parent_path();
        if (GetFileKind(directory) == FileKind::Missing) CreateParentDirectory(path);
        Require(GetFileKind(directory) == FileKind::Directory && IsWritable(directory), kFileErr_Permission);
        const VolumeRefNum volume = Volume(directory).GetRefNum();

        if (usePreCreatedFile) {
            const auto onVolume = std::ranges::find(mFMRecs, volume, [](const auto& r) { return r->volume; });
            if (onVolume != mFMRecs.end()) {
                handler = Take(static_cast<std::size_t>(onVolume - mFMRecs.begin()));
                return;
            }
        }
        const auto sameFile = std::ranges::find(mFMRecs, path, [](const auto& r) { return r->path; });
        if (sameFile != mFMRecs.end()) {
            handler = Take(static_cast<std::size_t>(sameFile - mFMRecs.begin()));
        } else if (path.filename().native().size() > kLongestDirectName) {
            handler = KELFileManager::CreateFileWithClockName(directory);
        } else {
            handler = DataHandler::CreateFile(path, DataHandler::Existing::Overwrite);
        }
    });
    if (status != kNoErr) KEL_LOG(sLog, 1, "no file for \"%s\" (%d)", requested.c_str(), status);
    return handler;
}

}  // namespace KEL::Unit::Helpers
