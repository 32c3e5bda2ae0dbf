#include "Cli/FileOutputRun.h"

#include <algorithm>

#include "Cli/FileWritingReport.h"
#include "Cli/GraphRun.h"
#include "Cli/ReaderGraph.h"
#include "Graph/FileCompletions.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/FileWritingControlToken.h"

namespace Cairn::Cli {
namespace {

// A file output's writer thread finishes its files after Stop; this long is more than any disk takes.
constexpr UInt64 kFileFinishingTimeout = 600 * kNanosecondsPerSecond;
// Of a --duration: microseconds.
constexpr SInt32 kDurationTimescale = 1000000;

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

}  // namespace

FileOutputRun::FileOutputRun(Graph& graph, CairnUnit& output, FileOutputArguments arguments, bool timesAreReal,
                             std::optional<FourCC> audioFileType)
    : mGraph(graph), mOutput(output), mArguments(std::move(arguments)), mTimesAreReal(timesAreReal) {
    // It only records: the paths are told from this thread, once the run is over.
    mFiles = &graph.Make<FileCompletions>();
    const Ref<Dictionary> options = Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, mArguments.output.string()},
        {kCairnFileWritingOptionsKey_FileCompletionCallback, mFiles->GetOption()},
    });
    if (const FourCC type = audioFileType.value_or(AudioFileTypeFor(mArguments.output))) {
        options->Set(kCairnFileWritingOptionsKey_AudioFileType, type);
    }
    // The unit ends the recording before the file would pass the limit.
    if (mArguments.file.maxSize) {
        options->Set(kCairnFileWritingOptionsKey_MaximumFileSize, static_cast<SInt64>(*mArguments.file.maxSize));
    }
    if (mArguments.file.duration && timesAreReal) {
        options->Set(kCairnFileWritingOptionsKey_MaximumRecordDuration,
                     OrbTime::MakeWithSeconds(*mArguments.file.duration, kDurationTimescale).CopyAsDictionary());
    }
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
    // End of data does not close a file; Stop does, on the writer thread.
    graph.AddFinishingStep([this] { WaitForFiles(); });
}

FileOutputRun::~FileOutputRun() = default;

int FileOutputRun::Run(std::function<void()> endStreams, std::function<ProgressState()> progress) {
    return RunGraph(mGraph, {.subject = mArguments.input.string(),
                             .endStreams = std::move(endStreams),
                             .progress = std::move(progress),
                             .report = [this](bool completed) { return Report(completed); },
                             .summary = [this] { return DescribeWritten(); },
                             .keepGoing = [this] { return !StartFailed(); }});
}

// What the output's history tells once the run is over: failures that the graph could not see, and warnings.
// True when it found a failure.
bool FileOutputRun::Report(bool completed) {
    if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
    bool failed = false;
    const auto fail = [&](const std::string& file, Status failure, const std::string& cause) {
        Console::Get().Failure(file, CommandError(failure, file, cause));
        failed = true;
    };
    if (!mHistory) return failed;

    const std::vector<FileWritingEvent> events = mHistory->GetEvents();
    const Status startFailure = mHistory->GetLastStartFailure();
    if (startFailure != kNoErr) {
        fail(mArguments.output.string(), startFailure, "the file cannot be made there");
    } else if (std::ranges::none_of(events, [](const auto& e) { return e.kind == FileWritingEvent::Kind::Start; }) &&
               completed) {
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
            const std::string why = event.cause == FileWritingEvent::Cause::Discontinuity && mTimesAreReal
                                        ? " (" + DescribeDiscontinuity(event.discontinuityFlags) + ")"
                                        : "";
            Console::Get().Warning("a file ended" + At(event, mTimesAreReal) + " at " + CauseOf(event) + why +
                                   ", and the next one goes on");
        } else if (event.cause != FileWritingEvent::Cause::Requested) {
            Console::Get().Warning("the recording ended" + At(event, mTimesAreReal) + " at " + CauseOf(event));
        }
    }
    if (const UInt64 leftOut = mHistory->GetTotals().leftOut) {
        Console::Get().Warning(std::to_string(leftOut) + " buffers were read but not written");
    }
    return failed;
}

std::string FileOutputRun::DescribeWritten() const {
    const auto files = std::ranges::count(mFiles->GetFiles(), kNoErr, &FileCompletions::File::status);
    const UInt64 buffers = mHistory ? mHistory->GetTotals().written : 0;
    return std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(buffers) +
           (buffers == 1 ? " buffer" : " buffers") + " written";
}

bool FileOutputRun::StartFailed() {
    if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
    return mHistory && mHistory->GetLastStartFailure() != kNoErr;
}

void FileOutputRun::WaitForFiles() {
    WaitForWriter(mOutput);
    if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
    // After a failed start there is nothing to count: its retries report too, all before the writer ended.
    if (!mHistory || mHistory->GetLastStartFailure() != kNoErr) return;
    const std::vector<FileWritingEvent> events = mHistory->GetEvents();
    const auto starts =
        static_cast<std::size_t>(std::ranges::count(events, FileWritingEvent::Kind::Start, &FileWritingEvent::kind));
    if (!mFiles->WaitForFiles(starts, kFileFinishingTimeout)) Throw(kFileErr_IO);
}

}  // namespace Cairn::Cli
