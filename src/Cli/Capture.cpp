// cairn capture: a live DV or HDV stream recorded to a movie or to a file of the stream as it is.

#include "Cli/Command.h"
#include "Cli/FileOutputRun.h"
#include "Cli/MovieGraph.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
    Path output;
    Path stream;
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

int Capture(Arguments arguments) {
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    std::vector<Path> inputs;
    if (!IsStandardStream(arguments.stream)) {
        arguments.stream = fs::absolute(arguments.stream).lexically_normal();
        inputs.push_back(arguments.stream);
    }
    CheckOutputs(inputs, One(arguments.output), arguments.file.force);

    const Ref<ByteStreamInputDevice> device = OpenDevice(arguments.stream);
    const Recording recording = RecordingFor(arguments.output, device->GetStreamType());
    if (recording == Recording::Stream && arguments.codec.AsksForConversion())
        throw UsageError("a stream file holds the stream as it is: record to a .mov to encode it");
    const bool transportStream = device->GetStreamType() == kMuxedStreamType_MPEG2Transport;

    int status = kExitFailure;
    {
        Graph graph(Graph::Pace::RealTime);
        CairnUnit& input = graph.Add(UnitKind::DALInput);
        input.SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device->GetObjectID());
        CairnUnit& master = graph.Append(input, UnitKind::MasterDemux);
        CairnUnit* output = nullptr;
        if (recording == Recording::Movie) {
            const ByteSpan start = device->GetFirstBytes();
            output = &WireMovieOutput(graph, master, StreamHasSound(start, transportStream), arguments.codec,
                                      DVLinesFor(start, transportStream));
        } else {
            output = &graph.Add(UnitKind::NativeFileOutput);
            graph.Connect({master, kDemuxBus_Muxed}, *output);
        }
        output->SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);

        const CaptureProgress progress(graph, input, *device);
        FileOutputRun run(graph, *output, {NameOf(arguments.stream), arguments.output, arguments.file, true});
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

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command.add_option("OUTPUT", arguments->output, "The file to write: .mov, or .dv or .m2t as the stream is")
        ->required();
    command
        .add_option("--stream", arguments->stream,
                    "A DV or HDV device as a byte stream: a pipe or - as it arrives, a file at its own speed")
        ->required();
    AddCodecOptions(command, arguments->codec);
    AddFileOptions(command, arguments->file);
    return [arguments] { return Capture(*arguments); };
}

const CommandRegistration kCapture{
    {"capture",
     "Record a live DV or HDV stream until it ends",
     {"dvgrab - | cairn capture tape.mov --stream -", "cairn capture tape.m2t --stream recording.m2t",
      "dvgrab - | cairn capture small.mov --stream - --video-codec h264 --size 640x480"},
     SetUp}};

}  // namespace
}  // namespace Cairn::Cli
