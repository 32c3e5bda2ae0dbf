// cairn convert: one input file to one output file, through a file output.

#include <array>
#include <fstream>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/FileWritingReport.h"
#include "Cli/GraphRun.h"
#include "Cli/MovieGraph.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Cli/ReaderGraph.h"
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

bool HasExtension(const Path& path, std::initializer_list<const char*> extensions) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::ranges::any_of(extensions, [&](const char* e) { return extension == e; });
}

bool IsTransportStream(const Path& path) {
    return HasExtension(path, {".m2t", ".ts", ".m2ts"});
}

constexpr std::size_t kTransportPacket = 188;
constexpr std::size_t kPacketPrefix = 4;  // of the 192-byte framing, dropped by the file input

// The size of a packet in the file: 188, or 192 with the prefix. The file input copies whatever bytes it is given, so a
// file whose first two packets lack their sync byte in both framings is caught here: none. An empty or unreadable
// file is left to the run.
std::optional<std::size_t> FindPacketFraming(const Path& path) {
    constexpr std::byte kSyncByte{0x47};
    std::array<std::byte, kPacketPrefix + 2 * kTransportPacket + 1> head{};
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto length = static_cast<std::size_t>(file.gcount());
    const auto framedAt = [&](std::size_t first, std::size_t step) {
        return length > first && head[first] == kSyncByte &&
               (length <= first + step || head[first + step] == kSyncByte);
    };
    if (length == 0 || framedAt(0, kTransportPacket)) return kTransportPacket;
    if (framedAt(kPacketPrefix, kPacketPrefix + kTransportPacket)) return kPacketPrefix + kTransportPacket;
    return std::nullopt;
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
    case FileWritingEvent::Cause::Discontinuity:
        return "a break (" + DescribeDiscontinuity(event.discontinuityFlags) + ")";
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
        if (const FourCC type = AudioFileTypeFor(arguments.output)) {
            options->Set(kCairnFileWritingOptionsKey_AudioFileType, type);
        }
        if (arguments.file.maxSize) {
            options->Set(kCairnFileWritingOptionsKey_MaximumFileSize, static_cast<SInt64>(*arguments.file.maxSize));
        }
        if (arguments.file.duration) {
            options->Set(kCairnFileWritingOptionsKey_MaximumRecordDuration,
                         OrbTime::MakeWithSeconds(*arguments.file.duration, kHostTimescale).CopyAsDictionary());
        }
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
        // End of data does not close a file; Stop does, on the writer thread.
        graph.AddFinishingStep([this] { WaitForFiles(); });
    }

    int Run(std::function<void()> endStreams = {}, std::function<ProgressState()> progress = {}) {
        return RunGraph(mGraph, {.subject = mArguments.input.string(),
                                 .endStreams = std::move(endStreams),
                                 .progress = std::move(progress),
                                 .report = [this](bool completed) { return Report(completed); },
                                 .summary = [this] { return DescribeWritten(); },
                                 .keepGoing = [this] { return !StartFailed(); }});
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
        return failed;
    }

    std::string DescribeWritten() const {
        const auto files = std::ranges::count(mFiles->GetFiles(), kNoErr, &FileCompletions::File::status);
        const UInt64 buffers = mHistory ? mHistory->GetTotals().written : 0;
        return std::to_string(files) + (files == 1 ? " file, " : " files, ") + std::to_string(buffers) +
               (buffers == 1 ? " buffer" : " buffers") + " written";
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
    const Arguments& mArguments;
    const bool mTimesAreReal;
    FileCompletions* mFiles = nullptr;
    Ref<FileWritingHistory> mHistory;
};

// A transport stream copied whole, packet for packet.
int CopyTransportStream(const Arguments& arguments, std::size_t framing) {
    // Its times count buffers, not seconds, so no duration can be cut from it.
    if (arguments.file.duration) throw UsageError("--duration cannot cut a transport stream that is copied whole");
    if (arguments.codec.AsksForConversion()) throw UsageError("a transport stream is copied as it is");

    // Nor do they tell where it is: the progress is in bytes of packets, which the prefixes of a 192-byte framing are
    // not.
    std::error_code unknown;
    const double length = double(fs::file_size(arguments.input, unknown)) * kTransportPacket / double(framing);
    ProgressState progress{0, unknown ? std::nullopt : std::optional(length), ProgressState::Measure::Bytes};

    Graph graph(Graph::Pace::Offline);
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(arguments.input.string()));
    graph.Observe(source, [&progress](OrbSampleBuffer* buffer, UInt32) {
        if (buffer && buffer->GetDataBuffer()) progress.position += double(buffer->GetDataBuffer()->GetDataLength());
    });
    CairnUnit& output = graph.Append(source, UnitKind::NativeFileOutput);
    FileOutputRun run(graph, output, arguments, false);
    return run.Run({}, [&progress] { return progress; });
}

bool IsRawDV(const Path& path) {
    return HasExtension(path, {".dv", ".dif"});
}

// DV or HDV recorded to a movie, its streams copied.
int RecordToMovie(const Arguments& arguments) {
    if (arguments.codec.AsksForConversion()) throw UsageError("a movie holds the streams as they are");
    Graph graph(Graph::Pace::Offline);
    const MovieGraph wired = WireMovieGraph(graph, arguments.input, IsTransportStream(arguments.input));
    FileOutputRun run(graph, *wired.output, arguments, true);
    return run.Run(wired.endStreams, wired.progress);
}

// DV or HDV decoded to 8-bit 4:2:2 frames, in display order.
int DecodeToFrames(const Arguments& arguments) {
    Graph graph(Graph::Pace::Offline);
    const FramesGraph wired =
        WireFramesGraph(graph, arguments.input, IsTransportStream(arguments.input), arguments.codec);
    FileOutputRun run(graph, *wired.output, arguments, true);
    return run.Run(wired.endStreams, wired.progress);
}

// A program stream or an audio file, one track of it copied.
int ConvertFromReader(const Arguments& arguments) {
    if (arguments.codec.AsksForConversion())
        throw UsageError("a track of a program stream or an audio file is copied as it is");
    Graph graph(Graph::Pace::Offline);
    const ReaderGraph wired = WireReaderGraph(graph, arguments.input, arguments.output);
    FileOutputRun run(graph, *wired.output, arguments, true);
    return run.Run();
}

int Convert(Arguments arguments) {
    arguments.input = fs::absolute(arguments.input).lexically_normal();
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    if (IsReaderInput(arguments.input)) {
        CheckOutputs(One(arguments.input), One(arguments.output), arguments.file.force);
        return ConvertFromReader(arguments);
    }
    if ((IsRawDV(arguments.input) || IsTransportStream(arguments.input)) && HasExtension(arguments.output, {".uyvy"})) {
        CheckOutputs(One(arguments.input), One(arguments.output), arguments.file.force);
        return DecodeToFrames(arguments);
    }
    if ((IsRawDV(arguments.input) || IsTransportStream(arguments.input)) && HasExtension(arguments.output, {".mov"})) {
        CheckOutputs(One(arguments.input), One(arguments.output), arguments.file.force);
        return RecordToMovie(arguments);
    }
    if (!IsTransportStream(arguments.input) || !IsTransportStream(arguments.output)) {
        throw UsageError("cannot convert " + arguments.input.filename().string() + " to " +
                         arguments.output.filename().string());
    }
    CheckOutputs(One(arguments.input), One(arguments.output), arguments.file.force);
    const std::optional<std::size_t> framing = FindPacketFraming(arguments.input);
    if (!framing) throw CommandError(kCairnErr_BadInputData, arguments.input.string(), "it holds no transport stream");
    return CopyTransportStream(arguments, *framing);
}

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command.add_option("INPUT", arguments->input, "The file to read")->required();
    command.add_option("OUTPUT", arguments->output, "The file to write")->required();
    AddCodecOptions(command, arguments->codec);
    AddFileOptions(command, arguments->file);
    return [arguments] { return Convert(*arguments); };
}

const CommandRegistration kConvert{{"convert",
                                    "Convert a recording into another file",
                                    {"cairn convert tape.m2t copy.m2t", "cairn convert tape.dv tape.mov"},
                                    SetUp}};

}  // namespace
}  // namespace Cairn::Cli
