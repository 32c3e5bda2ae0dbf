// cairn convert: one input file to one output file, through the file outputs.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Graph/Graph.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Host/FileWritingControlToken.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

struct ConvertOptions {
    std::string input;
    std::string output;
    bool force = false;
    std::optional<double> duration;
    std::optional<SInt64> maxSize;
};

// Wrong usage, as opposed to a failure.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool HasExtension(const fs::path& path, std::initializer_list<const char*> extensions) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::ranges::any_of(extensions, [&](const char* e) { return extension == e; });
}

bool IsTransportStream(const fs::path& path) {
    return HasExtension(path, {".m2t", ".ts", ".m2ts"});
}

// "clip 2.ts" and the like beside "clip.ts".
bool IsFollowOnOf(const fs::path& candidate, const fs::path& output) {
    const std::string stem = output.stem().string() + " ";
    const std::string name = candidate.filename().string();
    if (candidate.extension() != output.extension() || !name.starts_with(stem)) return false;
    const std::string number = candidate.stem().string().substr(stem.size());
    return !number.empty() && std::ranges::all_of(number, [](char c) { return std::isdigit(c); });
}

void RefuseExistingOutput(const fs::path& output) {
    std::error_code ignored;
    if (fs::exists(output, ignored)) throw UsageError(output.string() + " exists; --force replaces it");
    for (const fs::directory_entry& entry : fs::directory_iterator(output.parent_path(), ignored)) {
        if (IsFollowOnOf(entry.path(), output)) {
            throw UsageError(entry.path().string() + " exists; --force replaces it");
        }
    }
}

// What the file outputs tell of finished files. It may be called after its unit has closed, on any thread, so it is
// never freed.
class FileCompletions : Pinned {
public:
    struct File {
        std::string path;
        Status status;
    };

    FileCompletionCallback GetCallback() { return {Record, this}; }

    std::vector<File> WaitFor(std::size_t count) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mFiles.size() >= count; });
        return mFiles;
    }

    std::vector<File> Get() {
        const std::lock_guard lock(mMutex);
        return mFiles;
    }

private:
    static void Record(void* refCon, Array* paths, Array* statuses) {
        auto& self = *static_cast<FileCompletions*>(refCon);
        const std::lock_guard lock(self.mMutex);
        for (std::size_t i = 0; i < paths->GetCount(); ++i) {
            self.mFiles.push_back({paths->Get(i).AsString().value_or(""),
                                   static_cast<Status>(statuses->Get(i).AsInteger().value_or(kErr_Unknown))});
        }
        self.mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<File> mFiles;
};

// Waits until the unit's writer thread has finished its last file.
void WaitForWriter(CairnUnit& unit) {
    HostEvent changed;
    const auto signal = [](void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        static_cast<HostEvent*>(refCon)->Signal();
    };
    unit.AddPropertyListener(kCairnUnitProperty_WriterThreadActive, signal, &changed);
    while (unit.GetProperty<UInt8>(kCairnUnitProperty_WriterThreadActive) != 0) changed.Wait();
    unit.RemovePropertyListener(kCairnUnitProperty_WriterThreadActive, signal);
}

const char* CauseOf(const FileWritingEvent& event) {
    switch (event.cause) {
    case FileWritingEvent::Cause::Discontinuity: return "a break in the stream";
    case FileWritingEvent::Cause::IncompatibleBuffer: return "a change of format";
    case FileWritingEvent::Cause::MaximumFileSize: return "the maximum file size";
    case FileWritingEvent::Cause::MaximumDuration: return "the maximum duration";
    case FileWritingEvent::Cause::OutOfDiskSpace: return "a full disk";
    default: return "the end";
    }
}

// Runs the graph and answers the exit status. The file output is the graph's only sink.
int RunToFiles(Graph& graph, CairnUnit& output, const ConvertOptions& options) {
    static auto* const completions = new FileCompletions;  // see FileCompletions
    const std::size_t alreadyFinished = completions->Get().size();

    const Ref<Dictionary> writing = Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, options.output},
        {kCairnFileWritingOptionsKey_FileCompletionCallback, Value::FromRecord(completions->GetCallback())},
    });
    if (options.maxSize) writing->Set(kCairnFileWritingOptionsKey_MaximumFileSize, *options.maxSize);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, writing);

    Ref<FileWritingHistory> history;
    const auto noFailedStart = [&] {
        if (!history) history = CairnFileWritingControlToken::CopyHistoryOfUnit(output);
        return !history || history->GetLastStartFailure() == kNoErr;
    };
    const Status runStatus = CatchStatus([&] { graph.Run(noFailedStart); });
    CatchStatus([&] { graph.Stop(); });
    WaitForWriter(output);
    if (!history) history = CairnFileWritingControlToken::CopyHistoryOfUnit(output);

    int exitStatus = kExitSuccess;
    const auto fail = [&](const std::string& what, Status status) {
        Console::Get().Failure("", CommandError(status, "", what + ": " + DescribeStatus(status)));
        exitStatus = kExitFailure;
    };
    if (runStatus != kNoErr) fail(options.input + " could not be converted", runStatus);

    const std::vector<FileWritingEvent> events = history ? history->GetEvents() : std::vector<FileWritingEvent>{};
    const auto starts = std::ranges::count(events, FileWritingEvent::Kind::Start, &FileWritingEvent::kind);
    const Status startFailure = history ? history->GetLastStartFailure() : kNoErr;
    if (startFailure == kFileErr_Locked || startFailure == kFileErr_NoSuchVolume) {
        // The file output's words for "no file could be made there", which the system's own error has not reached.
        Console::Get().Failure(
            "", CommandError(startFailure, options.output, "could not be started: the file cannot be made there"));
        exitStatus = kExitFailure;
    } else if (startFailure != kNoErr) {
        fail(options.output + " could not be started", startFailure);
    } else if (starts == 0 && exitStatus == kExitSuccess) {
        fail(options.input + " yields no media", kCairnErr_BadInputData);
    }

    // After a failed start the callbacks of its retries come too, so there is no count to wait for; the writer has
    // finished every file by now anyway.
    const std::vector<FileCompletions::File> files =
        startFailure == kNoErr ? completions->WaitFor(alreadyFinished + starts) : completions->Get();
    for (std::size_t i = alreadyFinished; i < files.size(); ++i) {
        if (startFailure != kNoErr && files[i].status == startFailure) continue;  // told already
        if (files[i].status != kNoErr) {
            fail(files[i].path + " was not written whole", files[i].status);
        } else {
            Console::Get().FinishedFile(files[i].path);
        }
    }
    for (const FileWritingEvent& event : events) {
        if (event.kind != FileWritingEvent::Kind::Stop) continue;
        if (event.cause == FileWritingEvent::Cause::OutOfDiskSpace) {
            fail(options.output + " ended early", kFileErr_DiskFull);
        } else if (event.IsBreak()) {
            Console::Get().Warning("at " + std::to_string(event.recorded.GetSeconds()) + " s the file ended for " +
                                   CauseOf(event) + ", and the next one continues");
        } else if (event.cause != FileWritingEvent::Cause::Requested) {
            Console::Get().Warning("the recording ended at " + std::to_string(event.recorded.GetSeconds()) + " s, at " +
                                   CauseOf(event));
        }
    }
    std::fflush(stdout);
    return exitStatus;
}

// A transport stream copied whole, packet for packet.
int ConvertTransportStream(const ConvertOptions& options) {
    Graph graph(Graph::Pace::Offline);
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(options.input));
    CairnUnit& output = graph.Append(source, UnitKind::NativeFileOutput);
    return RunToFiles(graph, output, options);
}

int Convert(ConvertOptions options) {
    try {
        options.input = fs::absolute(options.input).lexically_normal().string();
        options.output = fs::absolute(options.output).lexically_normal().string();
        std::error_code ignored;
        if (fs::equivalent(options.input, options.output, ignored) || options.input == options.output) {
            throw UsageError("the output is the input");
        }
        if (!options.force) RefuseExistingOutput(options.output);

        if (IsTransportStream(options.input) && IsTransportStream(options.output)) {
            // Its times count buffers, not seconds, so no duration can be cut from it.
            if (options.duration) throw UsageError("--duration cannot cut a transport stream that is copied whole");
            return ConvertTransportStream(options);
        }
        throw UsageError("cannot convert " + fs::path(options.input).filename().string() + " to " +
                         fs::path(options.output).filename().string());
    } catch (const UsageError& error) {
        Console::Get().Failure("", CommandError(kErr_Param, "", error.what()));
        return kExitUsage;
    } catch (const std::exception& error) {
        Console::Get().Failure(options.input, error);
        return kExitFailure;
    }
}

Runner SetUp(CLI::App& command) {
    auto options = std::make_shared<ConvertOptions>();
    command.add_option("INPUT", options->input, "The file to read")->required();
    command.add_option("OUTPUT", options->output, "The file to write")->required();
    command.add_flag("--force", options->force, "Replace an existing output");
    command.add_option("--duration", options->duration, "Stop after this many seconds");
    command.add_option("--max-size", options->maxSize, "End the recording before a file passes this many bytes");
    return [options] { return Convert(*options); };
}

const CommandRegistration kConvert{
    {"convert", "Convert one file into another", {"cairn convert tape.m2t copy.m2t"}, SetUp}};

}  // namespace
}  // namespace Cairn::Cli
