// cairn convert: one input file to one output file, through a file output.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/DemuxRoad.h"
#include "Cli/FileOutputRun.h"
#include "Cli/GraphRun.h"
#include "Cli/MovieGraph.h"
#include "Cli/Mux.h"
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

// A .uyvy file holds pictures alone, decoded: the only codec option that acts on it is --size.
void RefuseFrameCodecOptions(const CodecOptions& codec) {
    if (codec.videoCodec && *codec.videoCodec != "raw")
        throw UsageError("a .uyvy file holds decoded frames only: no --video-codec");
    if (codec.bitRate || codec.audioCodec || codec.sampleRate || codec.channels)
        throw UsageError("a .uyvy file holds decoded frames only: --size alone applies");
}

// DV or HDV decoded to 8-bit 4:2:2 frames, in display order.
int DecodeToFrames(const Arguments& arguments) {
    RefuseFrameCodecOptions(arguments.codec);
    Graph graph(Graph::Pace::Offline);
    const FramesGraph wired =
        WireFramesGraph(graph, arguments.input, IsTransportStreamFile(arguments.input), arguments.codec);
    FileOutputRun run(graph, *wired.output, {arguments.input.string(), arguments.output, arguments.file, true});
    const int status = run.Run({.endStreams = wired.endStreams, .progress = wired.progress});
    if (wired.reportLeftOut) wired.reportLeftOut();
    return status;
}

// A program stream or an audio file: the pictures of an .m2v file as they are, or the sound of a file of sound alone.
int ConvertFromReader(const Arguments& arguments) {
    Graph graph(Graph::Pace::Offline);
    const ReaderGraph wired = WireReaderGraph(graph, arguments.input, arguments.output, arguments.codec);
    FileOutputRun run(
        graph, *wired.output,
        {.input = arguments.input.string(), .output = arguments.output, .file = arguments.file, .aside = wired.aside});
    const int status = run.Run({.progress = wired.progress});
    if (status != kExitFailure) WarnOfDamage(*wired.source);
    return status;
}

// A program stream recorded to a movie as HDV is: its MPEG-2 pictures and its sound copied unless the codec options ask
// for a conversion.
int ReaderToMovie(const Arguments& arguments) {
    Graph graph(Graph::Pace::Offline);
    const ReaderTracks tracks = WireReaderTracks(graph, arguments.input, true, true);
    if (!tracks.video) {
        throw CommandError(kCairnErr_BadInputData, arguments.input.string(),
                           "holds sound alone, and a movie needs pictures: cairn mux puts sound beside pictures");
    }
    // A new rate or other channels keep the sound's codec when cairn encodes it, and make PCM of AC-3.
    CodecOptions codec = arguments.codec;
    if (tracks.audio && !codec.audioCodec && (codec.sampleRate || codec.channels))
        codec.audioCodec = AudioCodecKeeping(ReaderTrackFormat(*tracks.audio));
    if (tracks.audio) CheckLayerIIChannels(*tracks.audio, codec, arguments.input, arguments.output);
    CairnUnit& output =
        WireMovieOutput(graph, *tracks.video, tracks.audio, codec, DVLinesForFile(arguments.input, false));
    FileOutputRun run(graph, output, {arguments.input.string(), arguments.output, arguments.file, true});
    const int status = run.Run({.progress = TrackProgress(graph, *tracks.video)});
    if (status != kExitFailure) WarnOfDamage(*tracks.source);
    return status;
}

// The pictures of a program stream or of HDV encoded to DV, with their sound, as `cairn mux` makes them.
int ReaderToDV(Arguments arguments) {
    if (arguments.codec.videoCodec && *arguments.codec.videoCodec != "dv")
        throw UsageError("a .dv file holds DV pictures: --video-codec dv, or a .mov file");
    // DV keeps the pictures' own times, at the rate of PAL or NTSC; a movie keeps those of any rate.
    const std::optional<double> rate = MPEG2PictureRateOfFile(arguments.input);
    constexpr double kPAL = 25, kNTSC = 30000.0 / 1001, kNear = 0.001;
    if (rate && std::abs(*rate - kPAL) > kNear && std::abs(*rate - kNTSC) > kNear) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "its pictures come %.3g a second, and DV holds 25 or 29.97: a .mov file keeps them", *rate);
        throw CommandError(kCairnErr_BadInputData, arguments.input.string(), text);
    }
    arguments.codec.videoCodec = "dv";
    // DV's sound is in pairs of channels: a source in mono is heard in both.
    if (!arguments.codec.channels) arguments.codec.channels = 2;
    return RunMux({arguments.input, arguments.input, arguments.output}, arguments.codec, arguments.file);
}

// A program stream's pictures decoded to 8-bit 4:2:2 frames, in display order.
int ReaderToFrames(const Arguments& arguments) {
    RefuseFrameCodecOptions(arguments.codec);
    Graph graph(Graph::Pace::Offline);
    const Port pictures = WireReaderTrack(graph, arguments.input, kMediaType_Video);
    CairnUnit& output =
        graph.Append(AppendFrameDecoder(graph, pictures, arguments.codec.size), UnitKind::NativeFileOutput);
    FileOutputRun run(graph, output, {arguments.input.string(), arguments.output, arguments.file, true});
    const int status = run.Run({.progress = TrackProgress(graph, pictures)});
    if (status != kExitFailure) WarnOfDamage(*pictures.unit);
    return status;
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
    Road{[](const Path& input, const Path& output) {
             return IsReaderInput(input) && (IsSoundFile(output) || HasExtension(output, {".m2v"}));
         },
         ConvertFromReader},
    Road{[](const Path& input, const Path& output) { return IsReaderInput(input) && HasExtension(output, {".mov"}); },
         ReaderToMovie},
    Road{[](const Path& input, const Path& output) {
             return (IsProgramStreamFile(input) || IsTransportStreamFile(input)) && HasExtension(output, {".dv"});
         },
         [](const Arguments& arguments) { return ReaderToDV(arguments); }},
    Road{[](const Path& input, const Path& output) {
             return IsProgramStreamFile(input) && HasExtension(output, {".uyvy"});
         },
         ReaderToFrames},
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

// Why no road leads from the input to the output, and where the roads from it lead.
std::string NoRoad(const Path& input, const Path& output) {
    const std::string from = input.filename().string();
    const std::string to = " to " + output.filename().string() + ": ";
    if (IsDVStreamFile(input))
        return "cannot convert " + from + to + "DV becomes a .mov, .dv, .mp2, .uyvy, .wav, .aiff or .caf file";
    if (IsTransportStreamFile(input)) {
        return "cannot convert " + from + to +
               "HDV becomes a .mov, .dv, .m2t, .ts, .m2v, .mp2, .uyvy, .wav, .aiff or .caf file";
    }
    if (IsProgramStreamFile(input)) {
        return "cannot convert " + from + to +
               "a program stream becomes a .mov, .dv, .m2v, .mp2, .ac3, .uyvy, .wav, .aiff or .caf file";
    }
    if (IsReaderInput(input)) {
        return "cannot convert " + from + to +
               "sound becomes a .wav, .aiff, .caf or .mp2 file, and cairn mux puts it beside pictures";
    }
    return "cannot convert " + from +
           ": cairn reads DV (.dv, .dif), HDV (.m2t, .ts, .m2ts), MPEG-2 program streams (.vob, .mpg, .mpeg, .mod) and "
           "audio files (.wav, .aiff, .caf, .mp3, .mp2, .aac, .amr)";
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
    RefuseMovieFile(arguments.input);
    const auto road =
        std::ranges::find_if(kRoads, [&](const Road& r) { return r.takes(arguments.input, arguments.output); });
    if (road == kRoads.end()) throw UsageError(NoRoad(arguments.input, arguments.output));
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
      "cairn convert tape.m2t small.mov --video-codec h264 --size 960x540 --bit-rate 4000000",
      "cairn convert film.vob film.mov", "cairn convert music.mp3 music.wav --rate 48000 --channels 1"},
     SetUp}};

}  // namespace
}  // namespace Cairn::Cli
