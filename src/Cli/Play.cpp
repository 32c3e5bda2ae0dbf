// cairn play: a recording shown in a window and heard on a sound device, in real time and in sync.

#include "Cli/Command.h"
#include "Cli/GraphRun.h"
#include "Cli/MovieGraph.h"
#include "Cli/Outputs.h"
#include "Cli/Preview.h"
#include "Cli/ReaderGraph.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/UnitProperties.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

// The parser fills this in through the pointer that SetUp shares with the runner. Play works on
// its own copy, in which it rewrites the input path.
struct Arguments {
    Path input;
    std::string audioDevice;  // an ALSA name; empty for the default device
    bool noVideo = false;
    bool noAudio = false;
};

// The reader's real time: buffers come out at their times, each with its host time.
constexpr SInt32 kPlayAtNormalSpeed = 1;

// What the graph reads, and from what.
struct Source {
    // Points to a unit of the graph and doesn't own it, so it must not be used once the graph is
    // gone.
    CairnUnit* unit = nullptr;
    // A port is empty when its medium was not asked for; the sound's is also empty when the stream
    // carries none.
    std::optional<Port> video;
    std::optional<Port> audio;
    Ref<ByteStreamInputDevice> device;  // for DV and HDV, replayed at its own speed
};

// Builds the front of the graph in one of two ways. An input for the reader gets a reader unit and
// no device, and the null device tells Play that there is nothing to kill or close. Anything else
// is opened as a DV or HDV byte stream, fed through an input unit into a demultiplexer whose buses
// become the ports.
Source WireSource(Graph& graph, const Path& input, bool video, bool audio) {
    if (IsReaderInput(input)) {
        const ReaderTracks tracks = WireReaderTracks(graph, input, video, audio);
        tracks.source->SetProperty<SInt32>(kCairnUnitProperty_PlaySpeed, kPlayAtNormalSpeed);
        return {tracks.source, tracks.video, tracks.audio, nullptr};
    }

    Source source;
    try {
        source.device = ByteStreamInputDevice::Open(input);
    } catch (const StatusError& error) {
        // Data of an unknown kind gets a message that lists what can be played; other failures
        // keep their status under a general one.
        if (error.GetStatus() == kCairnErr_BadInputData) {
            throw CommandError(error.GetStatus(), input.string(),
                               "it is neither DV, nor an HDV transport stream, nor a file that cairn reads");
        }
        throw CommandError(error.GetStatus(), input.string(), "it cannot be read");
    }
    const bool transportStream = source.device->GetStreamType() == kMuxedStreamType_MPEG2Transport;
    source.unit = &graph.Add(UnitKind::DALInput);
    // The unit is given the device by its object ID, so the device has to be open before this.
    source.unit->SetProperty<UInt32>(kCairnUnitProperty_DeviceID, source.device->GetObjectID());
    CairnUnit& master = graph.Append(*source.unit, UnitKind::MasterDemux);
    if (video) source.video = Port(master, kDemuxBus_Video);
    // The stream's first bytes decide whether the sound is wired, so a silent recording plays as
    // pictures alone instead of having an audio branch without data.
    if (audio && StreamHasSound(source.device->GetFirstBytes(), transportStream)) {
        source.audio = Port(master, kDemuxBus_Audio);
    }
    // A wanted video port is set without a look at the stream, so this is reached with --no-video
    // and a stream without sound.
    if (!source.video && !source.audio) {
        throw CommandError(kCairnErr_BadInputData, input.string(), "it has no sound, and --no-video leaves nothing");
    }
    return source;
}

// Checks the arguments, then builds the graph and the preview and runs them until the preview is
// done, the run is interrupted or something throws.
int Play(Arguments arguments) {
    if (arguments.noVideo && arguments.noAudio) throw UsageError("--no-video and --no-audio leave nothing to play");
    // After this even "-" is a path in the current folder, so standard input isn't read: without a
    // file of that name, the test below refuses it. Pipes and device nodes fail that test too.
    arguments.input = fs::absolute(arguments.input).lexically_normal();
    RefuseMovieFile(arguments.input);
    const std::string subject = arguments.input.string();
    if (!fs::is_regular_file(arguments.input)) throw CommandError(kFileErr_NotFound, subject, "it cannot be read");

    int status = kExitFailure;
    // Held outside the block so that the device is closed after the preview and the graph have
    // been destroyed, in that order.
    Ref<ByteStreamInputDevice> device;
    {
        Graph graph(Graph::Pace::RealTime);
        Source source = WireSource(graph, arguments.input, !arguments.noVideo, !arguments.noAudio);
        device = source.device;
        Preview preview(graph, *source.unit, source.video, source.audio,
                        {.title = arguments.input.filename().string(),
                         .audioDevice = arguments.audioDevice,
                         .withoutPictures = "--no-video plays the sound alone",
                         .withoutSound = "--no-audio shows the pictures alone"});
        preview.Prepare();
        preview.Begin();

        // keepGoing is called again and again during the run, and this keeps Kill to a single
        // call.
        bool killed = false;
        status = RunGraph(graph, {
                                     .subject = subject,
                                     .progress = [&] { return ProgressState{preview.GetPosition()}; },
                                     .endsByInterruption = true,
                                     .keepGoing =
                                         [&] {
                                             // The device's death is the end of its stream, once the graph has taken
                                             // its last buffer.
                                             if (device && !killed && device->HasDeliveredAll() &&
                                                 !source.unit->SourceCanRenderNow().canRender) {
                                                 // Both conditions matter: a device that has
                                                 // delivered everything may still have a buffer
                                                 // waiting in the source unit, and killing it then
                                                 // could lose the end of the recording.
                                                 killed = true;
                                                 device->Kill();
                                             }
                                             // Killing the device doesn't stop the run by itself;
                                             // the preview's answer does, so what is still on its
                                             // way can be presented.
                                             return preview.Turn();
                                         },
                                 });
    }
    // Null for a reader's input, which has no device to close.
    if (device) device->Close();
    return status;
}

Runner SetUp(CLI::App& command) {
    // Parsing happens after SetUp has returned, and the options write into this object by
    // reference. The runner's copy of the pointer keeps it alive, so the runner must be kept until
    // parsing is over.
    auto arguments = std::make_shared<Arguments>();
    command.add_option("INPUT", arguments->input, "DV, HDV, a program stream or an audio file")->required();
    command.add_option("--audio-device", arguments->audioDevice, "The ALSA device to play the sound on");
    command.add_flag("--no-video", arguments->noVideo, "Play the sound alone, without a window");
    command.add_flag("--no-audio", arguments->noAudio, "Show the pictures alone");
    return [arguments] { return Play(*arguments); };
}

// Nothing here refers to this object by name: constructing it hands over the command's name,
// summary, examples and SetUp.
const CommandRegistration kPlay{
    {"play",
     "Show a recording in a window and play its sound, in sync",
     {"cairn play tape.dv", "cairn play tape.m2t --audio-device pulse", "cairn play voice.wav"},
     SetUp}};

}  // namespace
}  // namespace Cairn::Cli
