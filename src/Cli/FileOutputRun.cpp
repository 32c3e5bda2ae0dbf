#include "Cli/FileOutputRun.h"

#include "Cli/FileWritingReport.h"
#include "Cli/Interruption.h"
#include "Cli/ReaderGraph.h"
#include "Graph/FileCompletions.h"
#include "Platform/Files/Volumes.h"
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

std::string Mebibytes(UInt64 bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / double(1 << 20));
    return text;
}

std::string At(const FileWritingEvent& event, bool timesAreReal) {
    if (!timesAreReal) return "";
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), " at %.3f s",
                  event.recorded.IsNumeric() ? event.recorded.GetSeconds() : 0.0);
    return seconds;
}

// One file output as the graph's only sink: it writes `output`, and what follows a break in numbered files.
class FileOutputRunImpl : Pinned {
public:
    using Settings = FileOutputRun::Settings;

    // Without `timesAreReal`, the stream's times say nothing of where it is, and no warning gives them.
    FileOutputRunImpl(Graph& graph, CairnUnit& output, Settings settings)
        : mGraph(graph), mOutput(output), mArguments(std::move(settings)), mTimesAreReal(mArguments.timesAreReal) {
        const Settings& arguments = mArguments;
        // It only records: the paths are told from this thread, once the run is over.
        mFiles = &graph.Make<FileCompletions>();
        const Ref<Dictionary> options = Dictionary::Create({
            {kCairnFileWritingOptionsKey_OutputFilePath, arguments.output.string()},
            {kCairnFileWritingOptionsKey_FileCompletionCallback, mFiles->GetOption()},
        });
        if (const FourCC type = arguments.audioFileType.value_or(AudioFileTypeFor(arguments.output))) {
            options->Set(kCairnFileWritingOptionsKey_AudioFileType, type);
        }
        // The unit ends the recording before the file would pass the limit.
        if (arguments.file.maxSize) {
            options->Set(kCairnFileWritingOptionsKey_MaximumFileSize, static_cast<SInt64>(*arguments.file.maxSize));
        }
        if (arguments.file.duration && mTimesAreReal) {
            options->Set(kCairnFileWritingOptionsKey_MaximumRecordDuration,
                         OrbTime::MakeWithSeconds(*arguments.file.duration, kDurationTimescale).CopyAsDictionary());
        }
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
        // End of data does not close a file; Stop does, on the writer thread.
        graph.AddFinishingStep([this] { WaitForFiles(); });
    }

    int Run(GraphRun run) {
        run.subject = mArguments.input;
        run.report = [this](bool completed) { return Report(completed); };
        run.summary = [this] { return DescribeWritten(); };
        // A recording that has stopped for good reads no more: what the source still has is past its end.
        run.keepGoing = [this, keepGoing = std::move(run.keepGoing)] {
            if (StartFailed()) return false;
            NoteInterruption();
            const bool going = !keepGoing || keepGoing();
            return going && !HasStoppedRecording();
        };
        return RunGraph(mGraph, run);
    }

    bool HasStoppedRecording() {
        if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
        if (!mHistory) return false;
        return std::ranges::any_of(mHistory->GetEvents(), [](const FileWritingEvent& event) {
            return event.kind == FileWritingEvent::Kind::Stop && !event.IsBreak() &&
                   event.cause != FileWritingEvent::Cause::Requested;
        });
    }

private:
    // What the output's history tells once the run is over: failures that the graph could not see, and warnings.
    // True when it found a failure.
    bool Report(bool completed) {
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
        } else if (std::ranges::none_of(events,
                                        [](const auto& e) { return e.kind == FileWritingEvent::Kind::Start; }) &&
                   completed) {
            fail(mArguments.input, kCairnErr_BadInputData, "there is no media in it");
        }
        for (const FileCompletions::File& file : mFiles->GetFiles()) {
            if (file.status == kNoErr) Console::Get().FinishedFile(file.path);
            // The retries of a failed start report their file too; it is told once, above.
            if (file.status != kNoErr && file.status != startFailure) {
                fail(file.path.string(), file.status, "it was not written whole: " + DescribeStatus(file.status));
            }
        }
        for (auto at = events.begin(); at != events.end(); ++at) {
            const FileWritingEvent& event = *at;
            if (event.kind != FileWritingEvent::Kind::Stop) continue;
            if (event.cause == FileWritingEvent::Cause::OutOfDiskSpace) {
                fail(mArguments.output.string(), kFileErr_DiskFull,
                     "the disk is full: the recording ended" + At(event, mTimesAreReal) + DescribeReserve());
            } else if (event.IsBreak()) {
                const std::string why = event.cause == FileWritingEvent::Cause::Discontinuity && mTimesAreReal
                                            ? " (" + DescribeDiscontinuity(event.discontinuityFlags) + ")"
                                            : "";
                // After a break, the next file begins only where a whole group of pictures, with its sound, can.
                const bool goesOn = std::any_of(at, events.end(), [](const FileWritingEvent& later) {
                    return later.kind == FileWritingEvent::Kind::Start;
                });
                const std::string lost = DescribeLost(event.picturesLost, event.soundLost);
                Console::Get().Warning(
                    "a file ended" + At(event, mTimesAreReal) + " at " + CauseOf(event) + why +
                    (goesOn ? ", and the next one goes on" : ", and nothing after it could begin another file") +
                    (lost.empty() ? "" : "; " + lost));
            } else if (event.cause != FileWritingEvent::Cause::Requested) {
                // An end that was asked for is no warning.
                Console::Get().Note("the recording ended" + At(event, mTimesAreReal) + " at " + CauseOf(event));
            }
        }
        const FileWritingHistory::Totals totals = mHistory->GetTotals();
        if (const std::string lost = DescribeLost(totals.picturesLost, totals.soundLost); !lost.empty()) {
            Console::Get().Warning(lost);
        }
        const FileWritingHistory::Totals before = TotalsBeforeTheEndAsked(events);
        if (const std::string leftOut = DescribeLeftOut(before); !leftOut.empty()) Console::Get().Warning(leftOut);
        if (const std::string past = DescribeLeftOut(Without(totals, before)); !past.empty()) {
            Console::Get().Note(past + ", past the end that was asked for");
        }
        return failed;
    }

    // What `all` counts beyond `some`, by kind when both tell the kinds.
    static FileWritingHistory::Totals Without(const FileWritingHistory::Totals& all,
                                              const FileWritingHistory::Totals& some) {
        using Tally = FileWritingHistory::Tally;
        const auto less = [](const Tally& a, const Tally& b) {
            return Tally{a.buffers - std::min(a.buffers, b.buffers), a.duration - b.duration};
        };
        FileWritingHistory::Totals rest{.written = all.written,
                                        .leftOut = all.leftOut - std::min(all.leftOut, some.leftOut)};
        const UInt64 kinds = some.picturesLeftOut.buffers + some.soundLeftOut.buffers;
        if (kinds > 0 || some.leftOut == 0) {
            rest.picturesLeftOut = less(all.picturesLeftOut, some.picturesLeftOut);
            rest.soundLeftOut = less(all.soundLeftOut, some.soundLeftOut);
        }
        return rest;
    }

    // What an interruption finds has been read and left out; what comes after it is past the end that was asked.
    void NoteInterruption() {
        if (mTotalsAtInterruption || GetInterruption() == 0) return;
        if (!mHistory) mHistory = CairnFileWritingControlToken::CopyHistoryOfUnit(mOutput);
        if (mHistory) mTotalsAtInterruption = mHistory->GetTotals();
    }

    // The buffers left out before the end that the user asked for: a limit of duration or size, or an interruption.
    // What the source gave past that end is not lost. Left out between a limit's stop and the end of the run, they
    // are counted apart from the rest only by number.
    FileWritingHistory::Totals TotalsBeforeTheEndAsked(std::span<const FileWritingEvent> events) const {
        const FileWritingHistory::Totals totals = mHistory->GetTotals();
        const auto limit = std::ranges::find_if(events, [](const FileWritingEvent& event) {
            return event.kind == FileWritingEvent::Kind::Stop &&
                   (event.cause == FileWritingEvent::Cause::MaximumDuration ||
                    event.cause == FileWritingEvent::Cause::MaximumFileSize);
        });
        if (limit == events.end()) return mTotalsAtInterruption.value_or(totals);
        UInt64 before = 0;
        for (auto event = events.begin(); event <= limit; ++event) before += event->buffersLeftOut;
        if (before >= totals.leftOut) return totals;
        return {.written = totals.written, .leftOut = before};
    }

    // A recording stops while its volume still has its reserve free, for the file's index and for the system.
    std::string DescribeReserve() const {
        std::string reserve;
        CatchStatus([&] {
            const Volume volume(mArguments.output.parent_path());
            reserve = ", to keep " + Mebibytes(volume.GetFreeSpaceReserve()) + " of its volume free (" +
                      Mebibytes(volume.GetFreeBytes()) + " are left)";
        });
        return reserve;
    }

    std::string DescribeWritten() const {
        const auto files = std::ranges::count(mFiles->GetFiles(), kNoErr, &FileCompletions::File::status);
        const UInt64 buffers = mHistory ? mHistory->GetTotals().written : 0;
        return std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(buffers) +
               (buffers == 1 ? " buffer" : " buffers") + " written" +
               (mArguments.aside.empty() ? "" : "; " + mArguments.aside);
    }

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
    const Settings mArguments;
    const bool mTimesAreReal;
    FileCompletions* mFiles = nullptr;
    Ref<FileWritingHistory> mHistory;
    std::optional<FileWritingHistory::Totals> mTotalsAtInterruption;
};

}  // namespace

struct FileOutputRun::Impl : FileOutputRunImpl {
    using FileOutputRunImpl::FileOutputRunImpl;
};

FileOutputRun::FileOutputRun(Graph& graph, CairnUnit& output, Settings settings)
    : mImpl(std::make_unique<Impl>(graph, output, std::move(settings))) {}

FileOutputRun::~FileOutputRun() = default;

int FileOutputRun::Run(GraphRun run) {
    return mImpl->Run(std::move(run));
}

bool FileOutputRun::HasStoppedRecording() {
    return mImpl->HasStoppedRecording();
}

}  // namespace Cairn::Cli
