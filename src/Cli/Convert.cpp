// cairn convert: one input file to one output file, through a file output.

#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Cli/GraphRun.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Graph/FileCompletions.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/FileWritingControlToken.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

// A file output's writer thread finishes its files after Stop; this long is more than any disk takes.
constexpr UInt64 kFileFinishingTimeout = 600 * kNanosecondsPerSecond;

struct Arguments {
    Path input;
    Path output;
    FileOptions file;
    CodecOptions codec;
};

// Wrong usage, as opposed to a failure.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool HasExtension(const Path& path, std::initializer_list<const char*> extensions) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::ranges::any_of(extensions, [&](const char* e) { return extension == e; });
}

bool IsTransportStream(const Path& path) {
    return HasExtension(path, {".m2t", ".ts", ".m2ts"});
}

// Until the unit's writer thread has finished its last file.
void WaitForWriter(CairnUnit& unit) {
    HostEvent changed;
    const auto signal = [](void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        static_cast<HostEvent*>(refCon)->Signal();
    };
    unit.AddPropertyListener(kCairnUnitProperty_WriterThreadActive, signal, &changed);
    while (unit.GetProperty<UInt8>(kCairnUnitProperty_WriterThreadActive) != 0) changed.Wait();
    unit.RemovePropertyListener(kCairnUnitProperty_WriterThreadActive, signal);
}

std::string CauseOf(const FileWritingEvent& event) {
    switch (event.cause) {
    case FileWritingEvent::Cause::Discontinuity: return "a break in the stream";
    case FileWritingEvent::Cause::IncompatibleBuffer: return "a change of format";
    case FileWritingEvent::Cause::MaximumFileSize: return "the maximum file size";
    case FileWritingEvent::Cause::MaximumDuration: return "the maximum duration";
    case FileWritingEvent::Cause::OutOfDiskSpace: return "a full disk";
    default: return "the end";
    }
}

std::string At(const FileWritingEvent& event, bool timesAreReal) {
    if (!timesAreReal) return "";
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), " at %.3f s",
                  event.recorded.IsNumeric() ? event.recorded.GetSeconds() : 0.0);
    return seconds;
}

// One file output as the graph's only sink: it writes `output`, and what follows a break in numbered files.
class FileOutputRun : Pinned {
public:
    // Without `timesAreReal`, the stream's times say nothing of where it is, and no warning gives them.
    FileOutputRun(Graph& graph, CairnUnit& output, const Arguments& arguments, bool timesAreReal)
        : mGraph(graph), mOutput(output), mArguments(arguments), mTimesAreReal(timesAreReal) {
        // It only records: the paths are told from this thread, once the run is over.
        mFiles = &graph.Make<FileCompletions>();
        const Ref<Dictionary> options = Dictionary::Create({
            {kCairnFileWritingOptionsKey_OutputFilePath, arguments.output.string()},
            {kCairnFileWritingOptionsKey_FileCompletionCallback, mFiles->GetOption()},
        });
        // The unit ends the recording before the file would pass the limit.
        if (arguments.file.maxSize) {
            options->Set(kCairnFileWritingOptionsKey_MaximumFileSize, static_cast<SInt64>(*arguments.file.maxSize));
        }
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
        // End of data does not close a file; Stop does, on the writer thread.
        graph.AddFinishingStep([this] { WaitForFiles(); });
    }

    int Run() {
        int status =
            RunGraph(mGraph, {.subject = mArguments.input.string(), .keepGoing = [this] { return !StartFailed(); }});
        if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
        const auto fail = [&](const std::string& file, Status failure, const std::string& cause) {
            Console::Get().Failure(file, CommandError(failure, file, cause));
            status = std::max(status, kExitFailure);
        };
        if (!mHistory) return status;

        const std::vector<FileWritingEvent> events = mHistory->GetEvents();
        const Status startFailure = mHistory->GetLastStartFailure();
        if (startFailure != kNoErr) {
            fail(mArguments.output.string(), startFailure, "the file cannot be made there");
        } else if (std::ranges::none_of(events,
                                        [](const auto& e) { return e.kind == FileWritingEvent::Kind::Start; }) &&
                   status == kExitSuccess) {
            fail(mArguments.input.string(), kCairnErr_BadInputData, "there is no media in it");
        }
        for (const FileCompletions::File& file : mFiles->GetFiles()) {
            if (file.status == kNoErr) Console::Get().FinishedFile(file.path);
            // The retries of a failed start report their file too; it is told once, above.
            if (file.status != kNoErr && file.status != startFailure) {
                fail(file.path.string(), file.status, "it was not written whole: " + DescribeStatus(file.status));
            }
        }
        for (const FileWritingEvent& event : events) {
            if (event.kind != FileWritingEvent::Kind::Stop) continue;
            if (event.cause == FileWritingEvent::Cause::OutOfDiskSpace) {
                fail(mArguments.output.string(), kFileErr_DiskFull,
                     "the disk is full: the recording ended" + At(event, mTimesAreReal));
            } else if (event.IsBreak()) {
                Console::Get().Warning("a file ended" + At(event, mTimesAreReal) + " at " + CauseOf(event) +
                                       ", and the next one goes on");
            } else if (event.cause != FileWritingEvent::Cause::Requested) {
                Console::Get().Warning("the recording ended" + At(event, mTimesAreReal) + " at " + CauseOf(event));
            }
        }
        if (const UInt64 leftOut = mHistory->GetTotals().leftOut) {
            Console::Get().Warning(std::to_string(leftOut) + " buffers were read but not written");
        }
        return status;
    }

private:
    bool StartFailed() {
        if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
        return mHistory && mHistory->GetLastStartFailure() != kNoErr;
    }

    void WaitForFiles() {
        WaitForWriter(mOutput);
        if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
        // After a failed start there is nothing to count: its retries report too, all before the writer ended.
        if (!mHistory || mHistory->GetLastStartFailure() != kNoErr) return;
        const std::vector<FileWritingEvent> events = mHistory->GetEvents();
        const auto starts = static_cast<std::size_t>(
            std::ranges::count(events, FileWritingEvent::Kind::Start, &FileWritingEvent::kind));
        if (!mFiles->WaitForFiles(starts, kFileFinishingTimeout)) Throw(kFileErr_IO);
    }

    Graph& mGraph;
    CairnUnit& mOutput;
    const Arguments& mArguments;
    const bool mTimesAreReal;
    FileCompletions* mFiles = nullptr;
    Ref<FileWritingHistory> mHistory;
};

// A transport stream copied whole, packet for packet.
int CopyTransportStream(const Arguments& arguments) {
    // Its times count buffers, not seconds, so no duration can be cut from it.
    if (arguments.file.duration) throw UsageError("--duration cannot cut a transport stream that is copied whole");
    if (arguments.codec.AsksForConversion()) throw UsageError("a transport stream is copied as it is");

    Graph graph(Graph::Pace::Offline);
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(arguments.input.string()));
    CairnUnit& output = graph.Append(source, UnitKind::NativeFileOutput);
    FileOutputRun run(graph, output, arguments, false);
    return run.Run();
}

int Convert(Arguments arguments) {
    arguments.input = fs::absolute(arguments.input).lexically_normal();
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    try {
        if (!IsTransportStream(arguments.input) || !IsTransportStream(arguments.output)) {
            throw UsageError("cannot convert " + arguments.input.filename().string() + " to " +
                             arguments.output.filename().string());
        }
        CheckOutputs(One(arguments.input), One(arguments.output), arguments.file.force);
        return CopyTransportStream(arguments);
    } catch (const UsageError& error) {
        // The C stderr stream is the units' and goes nowhere unless verbose: a refusal goes to the console.
        Console::Get().Failure("", error);
        return kExitUsage;
    }
}

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command.add_option("INPUT", arguments->input, "The file to read")->required();
    command.add_option("OUTPUT", arguments->output, "The file to write")->required();
    AddCodecOptions(command, arguments->codec);
    AddFileOptions(command, arguments->file);
    return [arguments] { return Convert(*arguments); };
}

const CommandRegistration kConvert{
    {"convert", "Convert a recording into another file", {"cairn convert tape.m2t copy.m2t"}, SetUp}};

}  // namespace
}  // namespace Cairn::Cli
