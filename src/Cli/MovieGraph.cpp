#include "Cli/MovieGraph.h"

#include <fstream>

#include "Graph/Clients.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/UnitProperties.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn::Cli {
namespace {

constexpr std::size_t kDIFBlockSize = 80;
// Whole frames of every DV system: 24 of 525 lines and 20 of 625, and so whole DVCPRO50 and DVCPRO HD frames too. A
// frame that lies in one read is lent to the demultiplexer's outputs, not copied.
constexpr std::size_t kDVChunkSize = kDIFBlockSize * 36000;
constexpr std::size_t kTSPacketSize = 188;
constexpr std::size_t kProbeSize = 4 << 20;

std::vector<std::byte> ReadStart(const std::filesystem::path& file, std::size_t size) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw CommandError(kFileErr_NotFound, file.string(), "it cannot be read");
    std::vector<std::byte> bytes(size);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    return bytes;
}

// A DV frame has sound when one of its audio blocks carries an audio source pack.
bool DVHasSound(ByteSpan bytes) {
    constexpr UInt8 kAudioSection = 3;
    constexpr std::byte kAudioSourcePack{0x50};
    for (std::size_t at = 0; at + kDIFBlockSize <= bytes.size(); at += kDIFBlockSize) {
        const auto section = static_cast<UInt8>(std::to_integer<UInt8>(bytes[at]) >> 5);
        if (section == kAudioSection && bytes[at + 3] == kAudioSourcePack) return true;
    }
    return false;
}

// A transport stream has sound when its first program lists an MPEG audio stream.
bool TransportStreamHasSound(ByteSpan bytes) {
    const auto pidOf = [&](std::size_t at) {
        return (std::to_integer<UInt32>(bytes[at + 1]) & 0x1F) << 8 | std::to_integer<UInt32>(bytes[at + 2]);
    };
    const auto payload = [&](std::size_t at) -> std::size_t {
        const auto control = std::to_integer<UInt32>(bytes[at + 3]) >> 4 & 3;
        std::size_t start = at + 4;
        if (control & 2) start += 1 + std::to_integer<std::size_t>(bytes[at + 4]);
        if (start >= at + kTSPacketSize) return at + kTSPacketSize;     // an adaptation field that fills the packet
        return start + 1 + std::to_integer<std::size_t>(bytes[start]);  // after the pointer field
    };
    std::optional<UInt32> pmt;
    for (std::size_t at = 0; at + kTSPacketSize <= bytes.size(); at += kTSPacketSize) {
        if (bytes[at] != std::byte{0x47} || !(std::to_integer<UInt32>(bytes[at + 1]) & 0x40)) continue;
        const UInt32 pid = pidOf(at);
        const std::size_t section = payload(at);
        if (section + 12 >= at + kTSPacketSize) continue;
        ByteReader reader(bytes.subspan(section, at + kTSPacketSize - section));
        if (pid == 0 && !pmt) {
            reader.Skip(8);
            for (std::size_t left = reader.Remaining(); left >= 8; left -= 4) {
                const auto program = reader.Read<UInt16>();
                const UInt32 mapPID = reader.Read<UInt16>() & 0x1FFF;
                if (program != 0) {
                    pmt = mapPID;
                    break;
                }
            }
        } else if (pmt && pid == *pmt) {
            reader.Skip(1);
            const UInt32 length = reader.Read<UInt16>() & 0xFFF;
            reader.Skip(7);
            const UInt32 infoLength = reader.Read<UInt16>() & 0xFFF;
            reader.Skip(infoLength);
            for (SInt64 left = SInt64{length} - 13 - infoLength; left >= 5 && !reader.Overran();) {
                const auto type = reader.Read<UInt8>();
                reader.Skip(2);
                const UInt32 esInfo = reader.Read<UInt16>() & 0xFFF;
                reader.Skip(esInfo);
                if (type == 3 || type == 4) return true;
                left -= 5 + esInfo;
            }
            return false;
        }
    }
    return false;
}

// Raw DV as the master demultiplexer takes it: DIF blocks under the 'dv  ' description, numbered from 0.
class DVFileProducer : public StreamProducer {
public:
    DVFileProducer(Graph& graph, const std::filesystem::path& file)
        : StreamProducer(graph),
          mFile(file),
          mStream(file, std::ios::binary),
          mLength(std::filesystem::file_size(file)) {
        if (!mStream) throw CommandError(kFileErr_NotFound, file.string(), "it cannot be read");
    }

    // In bytes of the file: the DV times are not known until the demultiplexer has read them.
    ProgressState GetProgress() const {
        return {static_cast<double>(mPosition), static_cast<double>(mLength), ProgressState::Measure::Bytes};
    }

protected:
    Ref<OrbSampleBuffer> ReadNext() override {
        Ref<OrbBlockBuffer> chunk = mPool->CreateBlockBuffer(kDVChunkSize);
        const MutableByteSpan memory = chunk->GetDataPointer();
        mStream.read(reinterpret_cast<char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
        const auto size = static_cast<std::size_t>(mStream.gcount());
        if (size == 0) return nullptr;
        if (size < memory.size()) chunk = OrbBlockBuffer::CreateWithBufferReference(*chunk, 0, size);
        mPosition += size;
        return OrbSampleBuffer::Create({.data = std::move(chunk),
                                        .format = mFormat,
                                        .numSamples = 1,
                                        .timing = One(kOrbTimingInfoInvalid),
                                        .sizes = One(size),
                                        .sequenceNumber = mNextNumber++});
    }

    void Rewind() override {
        mStream.clear();
        mStream.seekg(0);
        mPosition = 0;
        mNextNumber = 0;
    }

private:
    const std::filesystem::path mFile;
    std::ifstream mStream;
    const UInt64 mLength;
    UInt64 mPosition = 0;
    UInt64 mNextNumber = 0;
    const Ref<OrbFormatDescription> mFormat = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV);
    const Ref<OrbMemoryPool> mPool = OrbMemoryPool::Create();
};

}  // namespace

MovieGraph WireMovieGraph(Graph& graph, const std::filesystem::path& input, bool transportStream,
                          const CodecOptions& codec) {
    const std::vector<std::byte> start = ReadStart(input, kProbeSize);
    MovieGraph wired;
    CairnUnit* master = nullptr;
    if (transportStream) {
        wired.hasSound = TransportStreamHasSound(start);
        CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
        source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(input.string()));
        master = &graph.Append(source, UnitKind::MasterDemux);
    } else {
        wired.hasSound = DVHasSound(start);
        auto& tape = graph.Make<DVFileProducer>(input);
        master = &graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
        wired.endStreams = [&tape] { tape.EndNow(); };
        wired.progress = [&tape] { return tape.GetProgress(); };
    }
    wired.output = &WireMovieOutput(graph, *master, wired.hasSound, codec, DVLinesFor(start, transportStream));
    return wired;
}

bool StreamHasSound(ByteSpan start, bool transportStream) {
    return transportStream ? TransportStreamHasSound(start) : DVHasSound(start);
}

UInt32 DVLinesFor(ByteSpan start, bool transportStream) {
    constexpr UInt32 kLines525 = 480, kLines625 = 576;
    if (!transportStream) {
        return start.size() > DIF::kDSFOffset && (std::to_integer<UInt8>(start[DIF::kDSFOffset]) & DIF::kDSF625_50)
                   ? kLines625
                   : kLines525;
    }
    // The frame rate code of the first sequence header: 3 is 25 frames a second, 6 is 50.
    constexpr std::byte kSequenceHeader[] = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0xB3}};
    const auto found = std::ranges::search(start, kSequenceHeader);
    if (found.empty() || std::size_t(found.begin() - start.begin()) + 8 > start.size()) return kLines525;
    const UInt8 rateCode = std::to_integer<UInt8>(*(found.begin() + 7)) & 0x0F;
    return rateCode == 3 || rateCode == 6 ? kLines625 : kLines525;
}

CairnUnit& WireMovieOutput(Graph& graph, CairnUnit& master, bool hasSound, const CodecOptions& codec, UInt32 dvLines) {
    const Port pictures{master, kDemuxBus_Video};
    const VideoCodecs video = AppendVideoCodecs(graph, pictures, codec, dvLines);
    const std::optional<Port> audio =
        hasSound ? std::optional(AppendAudioCodecs(graph, {master, kDemuxBus_Audio}, codec)) : std::nullopt;
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = hasSound ? 2u : 1u});
    graph.Connect(video.output, output, 0);
    if (audio) graph.Connect(*audio, output, 1);
    if (graph.GetPace() == Graph::Pace::RealTime) FollowTheLoadOf(graph, pictures, video, output);
    return output;
}

}  // namespace Cairn::Cli
