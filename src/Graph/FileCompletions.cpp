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
    }
    // First, so that whoever waits for the files finds them told: a path on standard output comes before the end.
    if (completions.mObserver) {
        for (const File& file : files) CatchStatus([&] { completions.mObserver(file); });
    }
    // All at once and signalled under the lock: whoever waits may let go of this as soon as it has them.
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
