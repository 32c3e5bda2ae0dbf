// cairn convert: one input file to one output file, through a file output.

#include <algorithm>
#include <array>
#include <fstream>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/DemuxRoad.h"
#include "Cli/FileOutputRun.h"
#include "Cli/GraphRun.h"
#include "Cli/MovieGraph.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Cli/ReaderGraph.h"
#include "Cli/StreamRecording.h"
#include "Platform/Host/Buffers.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
    Path input;
    Path output;
    FileOptions file;
    CodecOptions codec;
};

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

// A transport stream copied whole, packet for packet.
int CopyTransportStream(const Arguments& arguments) {
    const std::optional<std::size_t> framing = FindPacketFraming(arguments.input);
    if (!framing) throw CommandError(kCairnErr_BadInputData, arguments.input.string(), "it holds no transport stream");
    // Its times count buffers, not seconds, so no duration can be cut from it.
    if (arguments.file.duration) throw UsageError("--duration cannot cut a transport stream that is copied whole");
    if (arguments.codec.AsksForConversion()) throw UsageError("a transport stream is copied as it is");

    // Nor do they tell where it is: the progress is in bytes of packets, which the prefixes of a 192-byte framing are
    // not.
    std::error_code unknown;
    const double length = double(fs::file_size(arguments.input, unknown)) * kTransportPacket / double(*framing);
    ProgressState progress{0, unknown ? std::nullopt : std::optional(length), ProgressState::Measure::Bytes};

    Graph graph(Graph::Pace::Offline);
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(arguments.input.string()));
    graph.Observe(source, [&progress](OrbSampleBuffer* buffer, UInt32) {
        if (buffer && buffer->GetDataBuffer()) progress.position += double(buffer->GetDataBuffer()->GetDataLength());
    });
    CairnUnit& output = graph.Append(source, UnitKind::NativeFileOutput);
    FileOutputRun run(graph, output, {arguments.input.string(), arguments.output, arguments.file, false});
    return run.Run({.progress = [&progress] { return progress; }});
}

// DV or HDV recorded to a movie, its streams copied unless the codec options ask for a conversion.
int RecordToMovie(const Arguments& arguments) {
    Graph graph(Graph::Pace::Offline);
    const MovieGraph wired =
        WireMovieGraph(graph, arguments.input, IsTransportStreamFile(arguments.input), arguments.codec);
    FileOutputRun run(graph, *wired.output,
                      {.input = arguments.input.string(),
                       .output = arguments.output,
                       .file = arguments.file,
                       .aside = DescribeUnnamedCodec(arguments.codec)});
    const int status = run.Run({.endStreams = wired.endStreams, .progress = wired.progress});
    if (wired.reportLeftOut) wired.reportLeftOut();
    return status;
}

// DV or HDV decoded to 8-bit 4:2:2 frames, in display order.
int DecodeToFrames(const Arguments& arguments) {
    Graph graph(Graph::Pace::Offline);
    const FramesGraph wired =
        WireFramesGraph(graph, arguments.input, IsTransportStreamFile(arguments.input), arguments.codec);
    FileOutputRun run(graph, *wired.output, {arguments.input.string(), arguments.output, arguments.file, true});
    const int status = run.Run({.endStreams = wired.endStreams, .progress = wired.progress});
    if (wired.reportLeftOut) wired.reportLeftOut();
    return status;
}

// A program stream or an audio file, one track of it copied.
int ConvertFromReader(const Arguments& arguments) {
    if (arguments.codec.AsksForConversion())
        throw UsageError("a track of a program stream or an audio file is copied as it is");
    Graph graph(Graph::Pace::Offline);
    const ReaderGraph wired = WireReaderGraph(graph, arguments.input, arguments.output);
    FileOutputRun run(graph, *wired.output, {arguments.input.string(), arguments.output, arguments.file, true});
    return run.Run({});
}

// A muxed recording split, and one of its streams written.
int ConvertDemuxed(const Arguments& arguments) {
    DemuxRoad road = *DemuxRoad::Find(arguments.input, arguments.output);
    road.CheckCodecOptions(arguments.codec);
    road.CheckInput();
    Graph graph(Graph::Pace::Offline);
    CairnUnit& output = graph.Append(road.Wire(graph, arguments.codec), road.GetOutputKind());
    FileOutputRun run(graph, output,
                      {arguments.input.string(), arguments.output, arguments.file, true, road.GetAudioFileType()});
    const int status = run.Run({.endStreams = road.GetEndStreams(), .progress = road.GetProgress()});
    road.ReportLeftOut();
    return status;
}

bool IsDVOrHDV(const Path& path) {
    return IsDVStreamFile(path) || IsTransportStreamFile(path);
}

// The roads from an input to an output, chosen by the files' names: the first that takes the pair runs.
struct Road {
    bool (*takes)(const Path& input, const Path& output);
    int (*run)(const Arguments& arguments);
};

constexpr std::array kRoads{
    Road{[](const Path& input, const Path&) { return IsReaderInput(input); }, ConvertFromReader},
    Road{[](const Path& input, const Path& output) { return DemuxRoad::Find(input, output).has_value(); },
         ConvertDemuxed},
    Road{[](const Path& input, const Path& output) { return IsDVOrHDV(input) && HasExtension(output, {".uyvy"}); },
         DecodeToFrames},
    Road{[](const Path& input, const Path& output) { return IsDVOrHDV(input) && HasExtension(output, {".mov"}); },
         RecordToMovie},
    Road{[](const Path& input, const Path& output) {
             return IsTransportStreamFile(input) && IsTransportStreamFile(output);
         },
         CopyTransportStream},
};

// A pipe, a device or standard input is read once, as it arrives, and recorded as a capture of it would be, but with
// nothing dropped for lack of speed.
int ConvertStream(const Arguments& arguments) {
    if (!HasExtension(arguments.output, {".mov", ".dv", ".dif", ".m2t", ".ts", ".m2ts"})) {
        const std::string through = IsStandardStream(arguments.input) ? "standard input" : arguments.input.string();
        throw UsageError("a stream that arrives through " + through +
                         " is read once, as cairn capture OUTPUT --stream - reads it, to a .mov, .dv or .m2t: save " +
                         "it to a file first to make " + arguments.output.filename().string() + " of it");
    }
    return RecordStream({.stream = arguments.input,
                         .output = arguments.output,
                         .file = arguments.file,
                         .codec = arguments.codec,
                         .endsByInterruption = false},
                        Graph::Pace::Offline);
}

int Convert(Arguments arguments) {
    if (IsReadOnce(arguments.input)) return ConvertStream(arguments);
    arguments.input = fs::absolute(arguments.input).lexically_normal();
    // Standard input redirected from a file is that file, by its own name.
    if (const std::string name = arguments.input.string(); name.starts_with("/dev/") || name.starts_with("/proc/")) {
        std::error_code unknown;
        if (Path file = fs::canonical(arguments.input, unknown); !unknown) arguments.input = std::move(file);
    }
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    const auto road =
        std::ranges::find_if(kRoads, [&](const Road& r) { return r.takes(arguments.input, arguments.output); });
    if (road == kRoads.end()) {
        throw UsageError("cannot convert " + arguments.input.filename().string() + " to " +
                         arguments.output.filename().string());
    }
    CheckOutputs(One(arguments.input), One(arguments.output), arguments.file.force);
    return road->run(arguments);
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
    {"convert",
     "Convert a recording into another file",
     {"cairn convert tape.m2t copy.m2t", "cairn convert tape.dv tape.mov", "cairn convert tape.dv sound.wav",
      "cairn convert tape.m2t small.mov --video-codec h264 --size 960x540 --bit-rate 4000000"},
     SetUp}};

}  // namespace
}  // namespace Cairn::Cli
