#pragma once

// The files that file outputs report as finished, as a host learns of them: give GetOption() to each output as the
// kCairnFileWritingOptionsKey_FileCompletionCallback of its file-writing options, and wait for the files in a
// finishing step of the graph.
//
//     auto& files = graph.Make<FileCompletions>([](const auto& file) { Console::Get().FinishedFile(file.path); });
//     options->Set(kCairnFileWritingOptionsKey_FileCompletionCallback, files.GetOption());
//     graph.AddFinishingStep([&] { files.WaitForFiles(expected, kFileFinishingTimeout); });

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/Core/Status.h"
#include "Platform/Host/FileWritingKeys.h"

namespace Cairn {

class Graph;

class FileCompletions : Pinned {
public:
    struct File {
        std::filesystem::path path;
        Status status = kNoErr;
    };
    // Runs on the thread that reports the file, one of the bundle's.
    using Observer = std::function<void(const File& file)>;

    explicit FileCompletions(Graph& graph, Observer observer = {});

    FileCompletionCallback GetCallback() { return {Report, this}; }
    // The callback record, as the option takes it.
    Value GetOption() { return Value::FromRecord(GetCallback()); }

    // In the order reported. Any thread.
    std::vector<File> GetFiles() const;
    // Until at least `count` files have been reported; false when the time runs out first.
    bool WaitForFiles(std::size_t count, UInt64 timeoutNanoseconds) const;

private:
    static void Report(void* refCon, Array* paths, Array* statuses);

    const Observer mObserver;
    mutable std::mutex mMutex;
    mutable std::condition_variable mReported;
    std::vector<File> mFiles;
};

}  // namespace Cairn
