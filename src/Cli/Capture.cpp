// cairn capture: a live source recorded until it ends, the duration passes or the user interrupts: a DV or HDV
// stream to a movie or to a file of the stream as it is, or a video digitizer's pictures to a movie or a DV file.

#include "Cli/Command.h"
#include "Cli/FileOutputRun.h"
#include "Cli/MovieGraph.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Platform/Devices/FileVideoDigitizer.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
    Path output;
    Path stream;
    Path digitizer;
    FileOptions file;
    CodecOptions codec;
};

std::string LowerExtension(const Path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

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
    throw UsageError("a " + std::string(transportStream ? "transport stream" : "DV stream") +
                     " cannot be recorded to " + output.filename().string());
}

Ref<ByteStreamInputDevice> OpenDevice(const Path& stream) {
    const std::string name = IsStandardStream(stream) ? "standard input" : stream.string();
    try {
        return ByteStreamInputDevice::Open(stream);
    } catch (const StatusError& error) {
        if (error.GetStatus() == kCairnErr_BadInputData) {
            throw CommandError(error.GetStatus(), name, "it holds neither DV nor an HDV transport stream");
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

int CaptureStream(Arguments arguments) {
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    std::vector<Path> inputs;
    if (!IsStandardStream(arguments.stream)) {
        arguments.stream = fs::absolute(arguments.stream).lexically_normal();
        inputs.push_back(arguments.stream);
    }
    CheckOutputs(inputs, One(arguments.output), arguments.file.force);

    const Ref<ByteStreamInputDevice> device = OpenDevice(arguments.stream);
    const Recording recording = RecordingFor(arguments.output, device->GetStreamType());
    const bool transportStream = device->GetStreamType() == kMuxedStreamType_MPEG2Transport;

    int status = kExitFailure;
    {
        Graph graph(Graph::Pace::RealTime);
        CairnUnit& input = graph.Add(UnitKind::DALInput);
        input.SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device->GetObjectID());
        CairnUnit& master = graph.Append(input, UnitKind::MasterDemux);
        CairnUnit* output = nullptr;
        if (recording == Recording::Movie) {
            output = &WireMovieOutput(graph, master, StreamHasSound(device->GetFirstBytes(), transportStream));
        } else {
            output = &graph.Add(UnitKind::NativeFileOutput);
            graph.Connect({master, kDemuxBus_Muxed}, *output);
        }
        output->SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);

        const CaptureProgress progress(graph, input, *device);
        FileOutputRun run(graph, *output, {arguments.stream.string(), arguments.output, arguments.file, true});
        bool killed = false;
        const auto end = [&] {
            if (!std::exchange(killed, true)) device->Kill();
        };
        status = run.Run({
            .endStreams = end,
            .progress = [&progress] { return progress.Get(); },
            .endsByInterruption = true,
            // The device's death is the end of its stream, and discards what it holds: it dies once the graph has
            // taken the last buffer, or once the recording has reached its limit.
            .keepGoing =
                [&] {
                    if (!killed && (run.HasStoppedRecording() ||
                                    (device->HasDeliveredAll() && !input.SourceCanRenderNow().canRender))) {
                        end();
                    }
                    return true;
                },
        });
    }
    device->Close();
    return status;
}

// A digitizer replays the file's pictures as a camera gives them, and then stays silent: it never ends.
int CaptureDigitizer(Arguments arguments) {
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    arguments.digitizer = fs::absolute(arguments.digitizer).lexically_normal();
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
    output.SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);

    double seconds = 0;
    graph.Observe(input, [&seconds](OrbSampleBuffer* buffer, UInt32) {
        if (buffer && buffer->GetDataBuffer()) seconds += buffer->GetDuration().GetSeconds();
    });
    FileOutputRun run(graph, output, {arguments.digitizer.string(), arguments.output, arguments.file, true});
    // The output stops at the duration of the pictures it got; a silent digitizer gives none, so the host's clock
    // ends the run as well.
    const UInt64 start = GetHostTime();
    const std::optional<double> duration = arguments.file.duration;
    return run.Run({
        .progress =
            [&seconds] {
                return ProgressState{seconds, std::nullopt, ProgressState::Measure::Seconds};
            },
        .endsByInterruption = true,
        .keepGoing =
            [&] {
                const double elapsed = double(GetHostTime() - start) / kNanosecondsPerSecond;
                return !run.HasStoppedRecording() && (!duration || elapsed < *duration);
            },
    });
}

int Capture(const Arguments& arguments) {
    if (arguments.codec.AsksForConversion()) throw UsageError("a capture records the streams as they are");
    const int sources = !arguments.stream.empty() + !arguments.digitizer.empty();
    if (sources != 1) throw UsageError("a capture takes one source: --stream or --digitizer");
    return arguments.stream.empty() ? CaptureDigitizer(arguments) : CaptureStream(arguments);
}

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command.add_option("OUTPUT", arguments->output, "The file to write: .mov, or .dv or .m2t as the source is")
        ->required();
    command.add_option("--stream", arguments->stream,
                       "A DV or HDV device as a byte stream: a pipe or - as it arrives, a file at its own speed");
    command.add_option("--digitizer", arguments->digitizer,
                       "A .dv file whose pictures a video digitizer replays at their own speed, and then waits");
    AddCodecOptions(command, arguments->codec);
    AddFileOptions(command, arguments->file);
    return [arguments] { return Capture(*arguments); };
}

const CommandRegistration kCapture{
    {"capture",
     "Record a live source until it ends, the duration passes or it is interrupted",
     {"dvgrab - | cairn capture tape.mov --stream -", "cairn capture tape.m2t --stream recording.m2t",
      "cairn capture pictures.mov --digitizer tape.dv --duration 10"},
     SetUp}};

}  // namespace
}  // namespace Cairn::Cli
