// cairn send: a DV or HDV file played in real time through the device output, to a file, a pipe or standard output.

#include <fstream>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/GraphRun.h"
#include "Cli/Outputs.h"
#include "Cli/ReaderGraph.h"
#include "Graph/DVFileSource.h"
#include "Platform/AVC/DVFramer.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Platform/Host/UnitProperties.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

struct Arguments {
    Path input;
    Path destination;
    bool force = false;
};

enum class Stream { DV, Transport };

// What the file holds, by its first bytes as a device would tell: a DV frame's first segment, or transport packets.
std::optional<Stream> StreamOf(const Path& input) {
    constexpr std::size_t kPacketSize = 188;
    constexpr std::byte kSyncByte{0x47};
    // Long enough for the larger of the two tests: a DV segment with one block more, or two
    // transport packets, which are 376 bytes.
    std::vector<std::byte> head(std::max(DIF::SegmentSize(false) + DIF::kBlockSize, 2 * kPacketSize));
    std::ifstream file(input, std::ios::binary);
    file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // Cut to what was read, so that the tests never take the buffer's zero filling for data. A
    // file that is empty or cannot be opened leaves nothing and is recognised as neither.
    head.resize(static_cast<std::size_t>(file.gcount()));
    if (IdentifyDVFrame(head)) return Stream::DV;
    // The sync byte must stand at 0 and, when two whole packets were read, at 188 too, since a
    // single byte could match by chance. A file of 188 to 375 bytes is judged by the first alone.
    if (head.size() >= kPacketSize && head[0] == kSyncByte &&
        (head.size() < 2 * kPacketSize || head[kPacketSize] == kSyncByte)) {
        return Stream::Transport;
    }
    return std::nullopt;
}

int Send(Arguments arguments) {
    arguments.input = fs::absolute(arguments.input).lexically_normal();
    RefuseMovieFile(arguments.input);
    const bool toStandardOutput = IsStandardStream(arguments.destination);
    if (!toStandardOutput) {
        arguments.destination = fs::absolute(arguments.destination).lexically_normal();
        // A FIFO or a device node is written as it is; only a regular file is replaced.
        std::error_code unknown;
        const bool special = fs::exists(arguments.destination, unknown) && !fs::is_regular_file(arguments.destination);
        if (!special) CheckOutputs(One(arguments.input), One(arguments.destination), arguments.force);
    }
    // The input is opened twice, here for its first bytes and again by the graph's source, so a
    // pipe, which gives its bytes only once, is refused.
    if (!fs::is_regular_file(arguments.input)) {
        throw CommandError(kFileErr_NotFound, arguments.input.string(), "it cannot be read");
    }
    const std::optional<Stream> stream = StreamOf(arguments.input);
    if (!stream) {
        throw CommandError(kCairnErr_BadInputData, arguments.input.string(),
                           "it holds neither DV nor an HDV transport stream");
    }
    const std::string destination = toStandardOutput ? "standard output" : arguments.destination.string();

    // Opened only after the input has been recognised, so that a refused input never gets as far
    // as opening the destination.
    Ref<ByteStreamOutputDevice> device;
    try {
        device = ByteStreamOutputDevice::Open(arguments.destination);
    } catch (const StatusError& error) {
        throw CommandError(error.GetStatus(), destination, "it cannot be written");
    }

    int status = kExitFailure;
    {
        // The graph lives in a block of its own so that it is gone, and its output unit with it,
        // before the device is closed.
        Graph graph(Graph::Pace::RealTime);
        const DVFileSource* tape = nullptr;
        CairnUnit& output = graph.Add(UnitKind::DALOutput);
        output.SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device->GetObjectID());
        if (*stream == Stream::Transport) {
            CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
            source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0},
                               String::Create(arguments.input.string()));
            graph.Connect(source, output);
        } else {
            // The graph owns the source, so the pointer holds only inside this block, and the
            // warning about bytes left out has to be given before the block ends.
            tape = &graph.Make<DVFileSource>(arguments.input);
            graph.Connect(tape->GetOutput(), output);
        }
        status = RunGraph(graph, {.subject = arguments.input.string(), .endsByInterruption = true});
        if (tape) WarnOfBytesLeftOut(*tape);
    }
    // The device has played its queue once its stream is stopped.
    device->Close();
    // Writing can still fail while the queue drains, after the graph has ended well, so the
    // device's status is read after Close. A run that failed already keeps its own status and gets
    // no second message.
    if (status == kExitSuccess && device->GetStatus() != kNoErr) {
        Console::Get().Failure(destination, CommandError(device->GetStatus(), destination, "it was not written whole"));
        return kExitFailure;
    }
    return status;
}

Runner SetUp(CLI::App& command) {
    // The parser fills these after SetUp has returned, and the runner reads them later still, so
    // the runner shares their ownership.
    auto arguments = std::make_shared<Arguments>();
    command.add_option("INPUT", arguments->input, "The DV or HDV file to play")->required();
    command.add_option("DESTINATION", arguments->destination, "A file, a pipe, or - for standard output")->required();
    command.add_flag("--force", arguments->force, "Replace a file that exists");
    return [arguments] { return Send(*arguments); };
}

const CommandRegistration kSend{{"send",
                                 "Play a DV or HDV file in real time to a device's byte stream",
                                 {"cairn send tape.dv copy.dv", "cairn send tape.m2t - | deck-writer"},
                                 SetUp}};

}  // namespace
}  // namespace Cairn::Cli
