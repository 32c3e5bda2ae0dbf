// cairn capture: a live source recorded until it ends, the duration passes or the user interrupts: a DV or HDV
// stream to a movie or to a file of the stream as it is, a video digitizer's pictures to a movie or a DV file, or a
// sound device's sound to an audio file or a movie.

#include <limits>

#include "Cli/Command.h"
#include "Cli/FileOutputRun.h"
#include "Cli/FileWritingReport.h"
#include "Cli/Interruption.h"
#include "Cli/MovieGraph.h"
#include "Cli/Outputs.h"
#include "Cli/Preview.h"
#include "Cli/ReaderGraph.h"
#include "Cli/StreamRecording.h"
#include "Platform/Audio/SoundDevices.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Platform/Devices/FileVideoDigitizer.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
    Path output;
    Path stream;
    Path digitizer;
    std::string audioDevice;
    bool preview = false;
    FileOptions file;
    CodecOptions codec;
};

// What the output's name asks for, and whether the stream can give it.
enum class Recording { Movie, Stream };

Recording RecordingFor(const Path& output, FourCC streamType) {
    const std::string extension = LowerExtension(output);
    if (extension == ".mov") return Recording::Movie;
    const bool transportStream = streamType == kMuxedStreamType_MPEG2Transport;
    if (!transportStream && (extension == ".dv" || extension == ".dif")) return Recording::Stream;
    if (transportStream && (extension == ".m2t" || extension == ".ts" || extension == ".m2ts")) {
        return Recording::Stream;
    }
    const std::string sound = AudioFileTypeFor(output) != 0 || extension == ".mp2"
                                  ? ": cairn convert of the saved stream gives its sound alone"
                                  : "";
    throw UsageError(std::string(transportStream ? "a transport stream is recorded to a .mov or an .m2t"
                                                 : "a DV stream is recorded to a .mov or a .dv") +
                     " file, not to " + output.filename().string() + sound);
}

// What a failure of the stream names.
std::string NameOf(const Path& stream) {
    return IsStandardStream(stream) ? "standard input" : stream.string();
}

Ref<ByteStreamInputDevice> OpenDevice(const Path& stream) {
    const std::string name = NameOf(stream);
    try {
        return ByteStreamInputDevice::Open(stream);
    } catch (const StatusError& error) {
        if (error.GetStatus() == kCairnErr_BadInputData) {
            throw CommandError(error.GetStatus(), name,
                               "it holds neither DV nor an HDV transport stream: a program stream or an audio file is "
                               "converted from a file");
        }
        throw CommandError(error.GetStatus(), name, "it cannot be read");
    }
}

// Where the recording stands: seconds of DV, bytes of a transport stream.
class CaptureProgress {
public:
    CaptureProgress(Graph& graph, CairnUnit& input, const ByteStreamInputDevice& device)
        : mTransportStream(device.GetStreamType() == kMuxedStreamType_MPEG2Transport),
          mFrameRate(device.GetFirstBytes().size() > DIF::kDSFOffset &&
                             (std::to_integer<UInt8>(device.GetFirstBytes()[DIF::kDSFOffset]) & DIF::kDSF625_50)
                         ? 25.0
                         : 30000.0 / 1001.0) {
        graph.Observe(input, [this](OrbSampleBuffer* buffer, UInt32) {
            if (!buffer || !buffer->GetDataBuffer()) return;
            ++mBuffers;
            mBytes += double(buffer->GetDataBuffer()->GetDataLength());
        });
    }

    ProgressState Get() const {
        if (mTransportStream) return {mBytes, std::nullopt, ProgressState::Measure::Bytes};
        return {double(mBuffers) / mFrameRate, std::nullopt, ProgressState::Measure::Seconds};
    }

private:
    const bool mTransportStream;
    const double mFrameRate;
    UInt64 mBuffers = 0;
    double mBytes = 0;
};

// What the preview may hold back of the stream: a screen or a sound device that falls behind loses what is beyond it,
// while the recording's side of each split keeps every buffer.
constexpr CairnUnitQueueLimit kPreviewQueueLimit{.maximumDuration = OrbTime::Make(2, 1), .maximumCount = 120};

void LimitPreviewQueue(Port port) {
    port.unit->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, port.bus}, kPreviewQueueLimit);
}

// The recording's pictures and sound, and the preview's. A movie takes the demultiplexed streams, each split by a
// fan-out; a stream file takes the muxed stream, and the preview has the demultiplexer's other outputs to itself.
struct StreamRoads {
    CairnUnit* output = nullptr;
    std::optional<Port> previewPictures;
    std::optional<Port> previewSound;
};

StreamRoads WireStreamRoads(Graph& graph, CairnUnit& master, Recording recording, bool hasSound, bool preview,
                            const CodecOptions& codec, UInt32 dvLines) {
    StreamRoads roads;
    const Port pictures{master, kDemuxBus_Video};
    const std::optional<Port> sound = hasSound ? std::optional<Port>({master, kDemuxBus_Audio}) : std::nullopt;
    if (recording == Recording::Stream) {
        roads.output = &graph.Add(UnitKind::NativeFileOutput);
        graph.Connect({master, kDemuxBus_Muxed}, *roads.output);
        if (preview) {
            roads.previewPictures = pictures;
            roads.previewSound = sound;
        }
    } else if (!preview) {
        roads.output = &WireMovieOutput(graph, pictures, sound, codec, dvLines);
    } else {
        const auto split = [&](Port port, std::optional<Port>& toPreview) {
            CairnUnit& fanOut = graph.Append(port, UnitKind::FanOut);
            toPreview = Port(fanOut, 1);
            return Port(fanOut, 0);
        };
        const Port recordedPictures = split(pictures, roads.previewPictures);
        std::optional<Port> recordedSound;
        if (sound) recordedSound = split(*sound, roads.previewSound);
        roads.output = &WireMovieOutput(graph, recordedPictures, recordedSound, codec, dvLines);
    }
    for (const std::optional<Port>& port : {roads.previewPictures, roads.previewSound}) {
        if (port) LimitPreviewQueue(*port);
    }
    return roads;
}

}  // namespace

bool IsReadOnce(const Path& input) {
    if (IsStandardStream(input)) return true;
    std::error_code unknown;
    const fs::file_status status = fs::status(input, unknown);
    return !unknown && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

namespace {

// Makes the paths absolute and refuses an output that exists or is the input.
void CheckStreamPaths(StreamRecording& arguments) {
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    std::vector<Path> inputs;
    if (!IsStandardStream(arguments.stream)) {
        arguments.stream = fs::absolute(arguments.stream).lexically_normal();
        RefuseMovieFile(arguments.stream);
        inputs.push_back(arguments.stream);
    }
    CheckOutputs(inputs, One(arguments.output), arguments.file.force);
}

// What the output's name makes of the device's stream, once the codec options are known to fit it.
Recording CheckRecording(const StreamRecording& arguments, const ByteStreamInputDevice& device) {
    const Recording recording = RecordingFor(arguments.output, device.GetStreamType());
    if (recording == Recording::Stream && arguments.codec.AsksForConversion())
        throw UsageError("a stream file holds the stream as it is: record to a .mov to encode it");
    const bool transportStream = device.GetStreamType() == kMuxedStreamType_MPEG2Transport;
    if (recording == Recording::Movie) CheckSoundCodecOptions(arguments.codec, transportStream);
    return recording;
}

std::unique_ptr<Preview> StartPreview(Graph& graph, CairnUnit& input, const StreamRoads& roads, const Path& output) {
    auto preview =
        std::make_unique<Preview>(graph, input, roads.previewPictures, roads.previewSound,
                                  Preview::Settings{.title = output.filename().string(),
                                                    .withoutPictures = "without --preview the stream is recorded alone",
                                                    .withoutSound = "without --preview the stream is recorded alone"});
    preview->Prepare();
    preview->Begin();
    return preview;
}

// The device's stream through the demultiplexer to the recording, and to the preview when one is asked for.
int RunStreamGraph(const StreamRecording& arguments, Graph::Pace pace, ByteStreamInputDevice& device,
                   Recording recording) {
    const bool transportStream = device.GetStreamType() == kMuxedStreamType_MPEG2Transport;
    Graph graph(pace);
    // A pipe may fall silent for as long as its writer likes: the stream ends when the pipe closes.
    graph.SetStallTimeout(std::numeric_limits<UInt64>::max());
    CairnUnit& input = graph.Add(UnitKind::DALInput);
    input.SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device.GetObjectID());
    CairnUnit& master = graph.Append(input, UnitKind::MasterDemux);
    const ByteSpan start = device.GetFirstBytes();
    const StreamRoads roads = WireStreamRoads(graph, master, recording, StreamHasSound(start, transportStream),
                                              arguments.preview, arguments.codec, DVLinesFor(start, transportStream));
    CairnUnit* const output = roads.output;
    if (pace == Graph::Pace::RealTime) output->SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);

    const CaptureProgress progress(graph, input, device);
    FileOutputRun run(graph, *output,
                      {.input = NameOf(arguments.stream),
                       .output = arguments.output,
                       .file = arguments.file,
                       .aside = recording == Recording::Movie ? DescribeUnnamedCodec(arguments.codec) : ""});
    bool killed = false;
    const auto end = [&] {
        if (!std::exchange(killed, true)) device.Kill();
    };
    const std::unique_ptr<Preview> preview =
        arguments.preview ? StartPreview(graph, input, roads, arguments.output) : nullptr;
    const int status = run.Run({
        // An interruption takes what has come: the device reads no more, and the graph takes what it holds.
        .endStreams = [&] { device.EndReading(); },
        .progress = [&progress] { return progress.Get(); },
        .endsByInterruption = arguments.endsByInterruption,
        // The device's death is the end of its stream, and discards what it holds: it dies once the graph has
        // taken the last buffer, or once the recording has reached its limit.
        .keepGoing =
            [&] {
                if (!killed && (run.HasStoppedRecording() ||
                                (device.HasDeliveredAll() && !input.SourceCanRenderNow().canRender))) {
                    end();
                }
                if (!preview) return true;
                // Closing the window ends the preview, not the recording; an interruption ends both at once.
                const bool presenting = preview->Turn() && GetInterruption() == 0;
                if (graph.HasEnded(*output)) return presenting;
                if (!presenting) preview->Close();
                return true;
            },
    });
    // A stream file holds the frames as they came; a movie holds the silence given for the sound they lacked.
    if (recording == Recording::Movie) {
        ReportSilencedSound(master);
        ReportLostAtEnd(master);
    }
    return status;
}

}  // namespace

int RecordStream(StreamRecording arguments, Graph::Pace pace) {
    CheckStreamPaths(arguments);
    const Ref<ByteStreamInputDevice> device = OpenDevice(arguments.stream);
    const Recording recording = CheckRecording(arguments, *device);
    const int status = RunStreamGraph(arguments, pace, *device, recording);
    device->Close();
    return status;
}

namespace {

int CaptureStream(const Arguments& arguments) {
    return RecordStream({.stream = arguments.stream,
                         .output = arguments.output,
                         .file = arguments.file,
                         .codec = arguments.codec,
                         .preview = arguments.preview},
                        Graph::Pace::RealTime);
}

// A live source that never ends: the output stops at the duration of what it got. A source that falls silent gives
// it nothing more, so the host's clock ends the run as well, that long after the first media, or a while after the
// start when none ever came.
int RunLiveCapture(Graph& graph, CairnUnit& input, CairnUnit& output, const Arguments& arguments,
                   const std::string& subject) {
    constexpr double kMargin = 1;         // seconds for the output to reach its own stop
    constexpr double kWaitForMedia = 10;  // seconds, beyond the duration
    output.SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);
    double seconds = 0;
    std::optional<UInt64> firstMedia;
    graph.Observe(input, [&](OrbSampleBuffer* buffer, UInt32) {
        if (!buffer || !buffer->GetDataBuffer()) return;
        seconds += buffer->GetDuration().GetSeconds();
        if (!firstMedia) firstMedia = GetHostTime();
    });
    FileOutputRun run(graph, output, {subject, arguments.output, arguments.file, true});
    const UInt64 start = GetHostTime();
    const std::optional<double> duration = arguments.file.duration;
    const auto since = [](UInt64 then) { return double(GetHostTime() - then) / kNanosecondsPerSecond; };
    return run.Run({
        .progress =
            [&seconds] {
                return ProgressState{seconds, std::nullopt, ProgressState::Measure::Seconds};
            },
        .endsByInterruption = true,
        .keepGoing =
            [&] {
                if (run.HasStoppedRecording()) return false;
                if (!duration) return true;
                return firstMedia ? since(*firstMedia) < *duration + kMargin : since(start) < *duration + kWaitForMedia;
            },
    });
}

// A digitizer replays the file's pictures as a camera gives them, and then stays silent.
int CaptureDigitizer(Arguments arguments) {
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    arguments.digitizer = fs::absolute(arguments.digitizer).lexically_normal();
    RefuseMovieFile(arguments.digitizer);
    const std::string extension = LowerExtension(arguments.output);
    const bool movie = extension == ".mov";
    if (!movie && extension != ".dv" && extension != ".dif") {
        throw UsageError("a digitizer's pictures cannot be recorded to " + arguments.output.filename().string());
    }
    CheckOutputs(One(arguments.digitizer), One(arguments.output), arguments.file.force);

    const std::string deviceName = arguments.digitizer.stem().string();
    std::optional<FileVideoDigitizer> digitizer;
    try {
        digitizer.emplace(
            FileVideoDigitizerOptions{.deviceName = deviceName, .inputs = {{.file = arguments.digitizer}}});
    } catch (const StatusError& error) {
        throw CommandError(error.GetStatus(), arguments.digitizer.string(),
                           error.GetStatus() == kCairnErr_BadInputData
                               ? "it holds no DV pictures of standard definition"
                               : "it cannot be read");
    }

    Graph graph(Graph::Pace::RealTime);
    CairnUnit& input = graph.Add(UnitKind::VDIGInput);
    input.SetProperty(kCairnUnitProperty_VDIGDeviceName, String::Create(deviceName));
    CairnUnit& output = graph.Add(movie ? UnitKind::BFrameFileOutput : UnitKind::NativeFileOutput, {.inputs = 1u});
    graph.Connect(input, output);
    return RunLiveCapture(graph, input, output, arguments, arguments.digitizer.string());
}

// Sound, as the device gives it, becomes 16-bit interleaved PCM at the device's rate and channel count.
int CaptureSound(Arguments arguments) {
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    const bool movie = LowerExtension(arguments.output) == ".mov";
    if (!movie && AudioFileTypeFor(arguments.output) == 0) {
        throw UsageError("sound cannot be recorded to " + arguments.output.filename().string());
    }
    CheckOutputs({}, One(arguments.output), arguments.file.force);

    const Ref<AudioDevice> device = AudioHardware::GetDeviceForUID(arguments.audioDevice);
    if (!device || !device->HasStreams(AudioDirection::Input)) {
        throw CommandError(kCairnErr_DeviceNotFound, arguments.audioDevice, "no sound device of that name captures");
    }

    Graph graph(Graph::Pace::RealTime);
    CairnUnit& input = graph.Add(UnitKind::HALInput);
    input.SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device->GetID());
    CairnUnit& converter = graph.Append(input, UnitKind::AudioConverter);
    const AudioStreamBasicDescription format = device->GetStreamInfo(AudioDirection::Input).format;
    converter.SetProperty(
        {kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
        CairnUnitUtilityCreateAudioCompressionOptionsDictionary(
            {.format = AudioStreamBasicDescription::PCM(format.mSampleRate, format.mChannelsPerFrame, 16,
                                                        kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked)}));
    CairnUnit& output =
        movie ? graph.Add(UnitKind::BFrameFileOutput, {.inputs = 2u}) : graph.Add(UnitKind::AudioFileOutput);
    graph.Connect(converter, output, movie ? 1 : 0);
    return RunLiveCapture(graph, input, output, arguments, arguments.audioDevice);
}

int Capture(const Arguments& arguments) {
    const int sources = !arguments.stream.empty() + !arguments.digitizer.empty() + !arguments.audioDevice.empty();
    if (sources != 1) throw UsageError("a capture takes one source: --stream, --digitizer or --audio-device");
    // Only a stream's pictures and sound go through the codecs.
    if (arguments.stream.empty() && arguments.codec.AsksForConversion())
        throw UsageError("a digitizer's or a sound device's capture records what the source gives as it is");
    if (arguments.preview && arguments.stream.empty())
        throw UsageError("--preview shows a --stream's pictures and sound");
    if (!arguments.digitizer.empty()) return CaptureDigitizer(arguments);
    if (!arguments.audioDevice.empty()) return CaptureSound(arguments);
    return CaptureStream(arguments);
}

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command
        .add_option("OUTPUT", arguments->output,
                    "The file to write: .mov, .dv or .m2t as the stream is, or .wav, .aiff or .caf for sound")
        ->required();
    command.add_option("--stream", arguments->stream,
                       "A DV or HDV device as a byte stream: a pipe or - as it arrives, a file at its own speed");
    command.add_option("--digitizer", arguments->digitizer,
                       "A .dv file whose pictures a video digitizer replays at their own speed, and then waits");
    command.add_option("--audio-device", arguments->audioDevice, "A sound device to record from, by its ALSA name");
    command.add_flag(
        "--preview", arguments->preview,
        "Show and play a stream's pictures and sound while they are recorded, on the default sound device");
    AddCodecOptions(command, arguments->codec);
    AddFileOptions(command, arguments->file);
    return [arguments] { return Capture(*arguments); };
}

const CommandRegistration kCapture{
    {"capture",
     "Record a live source until it ends, the duration passes or it is interrupted",
     {"dvgrab - | cairn capture tape.mov --stream -", "cairn capture tape.m2t --stream recording.m2t",
      "dvgrab - | cairn capture tape.dv --stream - --preview",
      "cairn capture pictures.mov --digitizer tape.dv --duration 10",
      "cairn capture voice.wav --audio-device default --duration 60"},
     SetUp}};

}  // namespace
}  // namespace Cairn::Cli
