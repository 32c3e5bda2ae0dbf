#include "Graph/FileCompletions.h"

#include <chrono>

namespace Cairn {

FileCompletions::FileCompletions(Graph&, Observer observer) : mObserver(std::move(observer)) {}

void FileCompletions::Report(void* refCon, Array* paths, Array* statuses) {
    auto& completions = *static_cast<FileCompletions*>(refCon);
    if (!paths) return;
    std::vector<File> files;
    for (std::size_t index = 0; index < paths->GetCount(); ++index) {
        files.push_back(
            {paths->Get(index).AsString().value_or(""),
             statuses ? static_cast<Status>(statuses->Get(index).AsInteger().value_or(kErr_Unknown)) : kErr_Unknown});
        if (completions.mObserver) CatchStatus([&] { completions.mObserver(files.back()); });
    }
    // Last, and under the lock: a waiter may go on, and the object go away, as soon as it is released. Files that
    // are finished on a thread of their own report after the unit has gone.
    const std::lock_guard lock(completions.mMutex);
    completions.mFiles.insert(completions.mFiles.end(), files.begin(), files.end());
    completions.mReported.notify_all();
}

std::vector<FileCompletions::File> FileCompletions::GetFiles() const {
    const std::lock_guard lock(mMutex);
    return mFiles;
}

bool FileCompletions::WaitForFiles(std::size_t count, UInt64 timeoutNanoseconds) const {
    std::unique_lock lock(mMutex);
    return mReported.wait_for(lock, std::chrono::nanoseconds(timeoutNanoseconds),
                              [&] { return mFiles.size() >= count; });
}

}  // namespace Cairn
