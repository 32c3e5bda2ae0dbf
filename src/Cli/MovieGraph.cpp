/*
 * Wires a DV file or an MPEG-2 transport stream through a demultiplexer and optional codecs into a
 * movie file output. The shape of the graph is settled before it runs: the first bytes of the file
 * are read separately and probed for sound, channels and line count, and the output gets one or
 * two inputs accordingly. WireMovieGraph makes the source and the demultiplexer, then
 * WireMovieOutput appends the codecs and the output. The remaining functions answer single
 * questions about the options or about a stream's first bytes, with a fallback answer when those
 * bytes are too few.
 */
#include "Cli/MovieGraph.h"

#include <fstream>

#include "Cli/Command.h"
#include "Cli/FileWritingReport.h"
#include "Graph/DVFileSource.h"
#include "Platform/AVC/TransportStreamProbe.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/UnitProperties.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn::Cli {
namespace {

// 4 MiB, which is about 29 DV frames of 144000 bytes but only 7 of the largest, 576000 bytes.
constexpr std::size_t kProbeSize = 4 << 20;
// The DV demultiplexer waits as long as 30 frames for one that tells the sound: the look for it goes as far, in frames
// of DVCPRO HD at 50 frames a second, the largest.
constexpr std::size_t kDVSoundLookSize = std::size_t{30} * 576000;

// A file shorter than `size` gives just the bytes it has, and an empty one an empty vector, so
// callers have to check lengths.
std::vector<std::byte> ReadStart(const std::filesystem::path& file, std::size_t size) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw CommandError(kFileErr_NotFound, file.string(), "it cannot be read");
    std::vector<std::byte> bytes(size);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    return bytes;
}

// A transport stream has sound when the demultiplexer gives it: HDV's layer II. Any other is left out, and the movie is
// of pictures alone, since a movie output with sound connected waits for sound to begin its file.
bool TransportStreamHasSound(ByteSpan bytes) {
    return ProbeTransportStream(bytes).audio == TransportStreamAudio::Usable;
}

}  // namespace

// The options and the start of the file are checked before a unit is added, so a refusal leaves
// the graph untouched. The callbacks in the answer refer to units of `graph` and must not be
// called once those are gone.
MovieGraph WireMovieGraph(Graph& graph, const std::filesystem::path& input, bool transportStream,
                          const CodecOptions& codec) {
    CheckSoundCodecOptions(codec, transportStream);
    const std::vector<std::byte> start = ReadStart(input, kProbeSize);
    if (!transportStream)
        CheckLayerIIChannelsOfDV(start, codec.audioCodec == "mp2", codec, input, "--audio-codec pcm, aac or alac");
    MovieGraph wired;
    CairnUnit* master = nullptr;
    if (transportStream) {
        const TransportStreamAudio audio = ProbeTransportStream(start).audio;
        wired.hasSound = audio == TransportStreamAudio::Usable;
        if (audio == TransportStreamAudio::Unsupported) {
            Console::Get().Warning(
                "the sound was left out: only MPEG-1 layer II audio at 384 kb/s and 48 kHz is recorded from a "
                "transport stream");
        }
        CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
        source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(input.string()));
        master = &graph.Append(source, UnitKind::MasterDemux);
        wired.reportLeftOut = [master] { ReportLostAtEnd(*master); };
    } else {
        // The second, longer read of 17280000 bytes happens only when the first 4 MiB show no
        // source pack.
        wired.hasSound = DIF::HasAudioSourcePack(start) || DIF::HasAudioSourcePack(ReadStart(input, kDVSoundLookSize));
        auto& tape = MakeDVFileSource(graph, input);
        master = &graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
        wired.endStreams = [&tape] { tape.EndNow(); };
        // In bytes of the file: the DV times are not known until the demultiplexer has read them.
        std::error_code unknown;
        const auto length = static_cast<double>(std::filesystem::file_size(input, unknown));
        // `length` is captured by value because it is a local of this block, while the tape
        // outlives the call.
        wired.progress = [&tape, length] {
            return ProgressState{static_cast<double>(tape.GetBytesRead()), length, ProgressState::Measure::Bytes};
        };
        wired.reportLeftOut = [&tape, master] {
            WarnOfBytesLeftOut(tape);
            ReportSilencedSound(*master);
        };
    }
    // This comes last, since hasSound decides how many inputs the output is made with.
    wired.output = &WireMovieOutput(graph, *master, wired.hasSound, codec, DVLinesFor(start, transportStream));
    return wired;
}

// Without a named audio codec, a transport stream counts as layer II and DV does not. Six channels
// are thus refused for a transport stream with no codec named, but pass this check with aac.
void CheckSoundCodecOptions(const CodecOptions& codec, bool transportStream) {
    constexpr UInt32 kLayerIIChannels = 2;
    const bool layerII = codec.audioCodec ? *codec.audioCodec == "mp2" : transportStream;
    if (layerII) CheckLayerIIRate(codec);
    if (layerII && codec.channels && *codec.channels > kLayerIIChannels) {
        throw UsageError("MPEG-1 layer II sound has 1 or 2 channels, not " + std::to_string(*codec.channels) +
                         ": --audio-codec pcm, aac or alac holds more");
    }
}

namespace {

// The bytes of the first frame: up to the next header block of the same sequence number and channel.
std::size_t DVFrameSize(ByteSpan start) {
    // The byte after the section byte tells the sequence and channel, so the headers of the
    // frame's other sequences differ from the first and are passed over. With ten sequences of
    // 12000 bytes, the first match comes at 120000. The answer is 0 when the bytes end before a
    // match, and DVSoundChannels then goes by the source pack, as for 25 Mbit/s.
    std::optional<std::size_t> first;
    for (std::size_t at = 0; at + DIF::kBlockSize <= start.size(); at += DIF::kBlockSize) {
        if ((ToUInt8(start[at]) & DIF::kSectionMask) != DIF::kHeader) continue;
        if (!first) {
            first = at;
        } else if (start[at + 1] == start[*first + 1]) {
            return at - *first;
        }
    }
    return 0;
}

}  // namespace

// The first audio block with a source pack decides for the whole file. The answer is 0 when there
// is none, which CheckLayerIIChannelsOfDV lets pass.
UInt32 DVSoundChannels(ByteSpan start) {
    constexpr std::size_t k25MbitFrame = 144000, k50MbitFrame = 288000;
    constexpr UInt8 kQuantizationMask = 0x07, kTwelveBits = 1;
    constexpr UInt8 kSamplingShift = 3, kSamplingMask = 0x07, k32kHz = 2;
    for (std::size_t at = 0; at + DIF::kBlockSize <= start.size(); at += DIF::kBlockSize) {
        const ByteSpan block = start.subspan(at, DIF::kBlockSize);
        const auto section = static_cast<UInt8>(ToUInt8(block[0]) & DIF::kSectionMask);
        if (section != DIF::kAudio || ToUInt8(block[DIF::kBlockIDSize]) != DIF::kAAUXSourcePack) continue;
        // 50 Mbit/s holds two pairs, 100 Mbit/s four; 25 Mbit/s two only in 12 bits at 32 kHz, which the source pack's
        // fourth byte tells: the sampling frequency above the quantization.
        const std::size_t frameSize = DVFrameSize(start);
        // The limits are the largest frames of their rates, those of 625 lines. A 525-line frame
        // at 50 Mbit/s has 240000 bytes, which is above 144000 but not above 288000, and so gives
        // 4.
        if (frameSize > k50MbitFrame) return 8;
        if (frameSize > k25MbitFrame) return 4;
        // The pack's own header byte comes first, so its fourth data byte is at offset 4. A value
        // of 0x11 has 1 in the low three bits and 2 in the next three, hence two pairs and 4
        // channels; 0x00 gives 2.
        const UInt8 pc4 = ToUInt8(block[DIF::kBlockIDSize + 4]);
        const bool twoPairs =
            (pc4 & kQuantizationMask) == kTwelveBits && ((pc4 >> kSamplingShift) & kSamplingMask) == k32kHz;
        return twoPairs ? 4 : 2;
    }
    return 0;
}

void CheckLayerIIChannelsOfDV(ByteSpan start, bool layerII, const CodecOptions& codec,
                              const std::filesystem::path& input, const std::string& holdsMore) {
    constexpr UInt32 kLayerIIChannels = 2;
    // A channel count named in the options replaces the tape's own, and CheckSoundCodecOptions
    // judges that one.
    if (!layerII || codec.channels) return;
    const UInt32 channels = DVSoundChannels(start);
    if (channels <= kLayerIIChannels) return;
    throw CommandError(kCairnErr_InvalidValue, input.string(),
                       "its sound has " + std::to_string(channels) +
                           " channels, and MPEG-1 layer II holds 1 or 2: --channels 2, or " + holdsMore);
}

std::string DescribeUnnamedCodec(const CodecOptions& codec) {
    // There is something to tell only when a size was set without a video codec.
    if (codec.videoCodec || !codec.size) return "";
    return "the pictures are uncompressed 4:2:2 ('2vuy') at " + std::to_string(codec.size->width) + "x" +
           std::to_string(codec.size->height) + ", since no --video-codec was named";
}

// The flag is turned round here: DVLinesFor asks whether the input is a transport stream.
UInt32 DVLinesForFile(const std::filesystem::path& input, bool isDV) {
    return DVLinesFor(ReadStart(input, kProbeSize), !isDV);
}

std::optional<double> MPEG2PictureRateOfFile(const std::filesystem::path& input) {
    return MPEG2PictureRate(ReadStart(input, kProbeSize));
}

// Only the given bytes count. WireMovieGraph looks further into a DV file, so the two can differ
// when the sound begins late.
bool StreamHasSound(ByteSpan start, bool transportStream) {
    return transportStream ? TransportStreamHasSound(start) : DIF::HasAudioSourcePack(start);
}

// Input too short to tell, or without a sequence header, counts as 525 lines and gives 480.
UInt32 DVLinesFor(ByteSpan start, bool transportStream) {
    constexpr UInt32 kLines525 = 480, kLines625 = 576;
    if (!transportStream) {
        return start.size() > DIF::kDSFOffset && (std::to_integer<UInt8>(start[DIF::kDSFOffset]) & DIF::kDSF625_50)
                   ? kLines625
                   : kLines525;
    }
    // The frame rate code of the first sequence header: 3 is 25 frames a second, 6 is 50.
    constexpr std::byte kSequenceHeader[] = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0xB3}};
    const auto found = std::search(start.begin(), start.end(), std::begin(kSequenceHeader), std::end(kSequenceHeader));
    // The rate code is in the low half of the eighth byte, so all eight must be there. A byte of
    // 0x33 has code 3 and gives 576; 0x34 has code 4 and gives 480.
    if (found == start.end() || std::size_t(found - start.begin()) + 8 > start.size()) return kLines525;
    const UInt8 rateCode = std::to_integer<UInt8>(*(found + 7)) & 0x0F;
    return rateCode == 3 || rateCode == 6 ? kLines625 : kLines525;
}

// Gives no rate when the sequence header is missing or cut off, or when its code is outside the
// table.
std::optional<double> MPEG2PictureRate(ByteSpan start) {
    // Indexed by the header's rate code; entry 0 only fills the place of a code that is refused
    // below.
    constexpr double kRates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    const auto find = [&](std::size_t from, std::byte code) {
        const std::byte prefix[] = {std::byte{0}, std::byte{0}, std::byte{1}, code};
        // `from` is held to the size so that the search never starts past the end. A code that is
        // not found gives start.size(), so the callers' length checks catch that case as well.
        const auto found = std::search(start.begin() + static_cast<std::ptrdiff_t>(std::min(from, start.size())),
                                       start.end(), std::begin(prefix), std::end(prefix));
        return static_cast<std::size_t>(found - start.begin());
    };
    const std::size_t sequence = find(0, std::byte{0xB3});
    if (sequence + 8 > start.size()) return std::nullopt;
    const UInt8 code = std::to_integer<UInt8>(start[sequence + 7]) & 0x0F;
    if (code == 0 || code >= std::size(kRates)) return std::nullopt;
    // The sequence extension that follows scales the rate by (n + 1) / (d + 1).
    const std::size_t extension = find(sequence + 4, std::byte{0xB5});
    const std::size_t nextPicture = find(sequence + 4, std::byte{0x00});
    // The extension counts only when it is complete, comes before the first picture and has the
    // identifier 1 in its upper four bits. Otherwise the code's rate stands unscaled, as for
    // MPEG-1, which has no such extension.
    if (extension + 10 > start.size() || extension > nextPicture ||
        (std::to_integer<UInt8>(start[extension + 4]) >> 4) != 1) {
        return kRates[code];
    }
    // Bits 5 and 6 hold n and the low five bits d. With code 3 and a byte of 0x20, n is 1 and d is
    // 0, so 25 becomes 50.
    const UInt8 last = std::to_integer<UInt8>(start[extension + 9]);
    return kRates[code] * ((last >> 5 & 3) + 1) / ((last & 0x1F) + 1);
}

// Takes the pictures and the sound from the demultiplexer's two buses; without sound, the audio
// bus stays unconnected.
CairnUnit& WireMovieOutput(Graph& graph, CairnUnit& master, bool hasSound, const CodecOptions& codec, UInt32 dvLines) {
    return WireMovieOutput(graph, {master, kDemuxBus_Video},
                           hasSound ? std::optional<Port>({master, kDemuxBus_Audio}) : std::nullopt, codec, dvLines);
}

CairnUnit& WireMovieOutput(Graph& graph, Port pictures, std::optional<Port> sound, const CodecOptions& codec,
                           UInt32 dvLines) {
    const VideoCodecs video = AppendVideoCodecs(graph, pictures, codec, dvLines);
    const std::optional<Port> audio = sound ? std::optional(AppendAudioCodecs(graph, *sound, codec)) : std::nullopt;
    // The input count has to match what is connected below: pictures on input 0, and sound, if
    // there is any, on input 1.
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = sound ? 2u : 1u});
    graph.Connect(video.output, output, 0);
    if (audio) graph.Connect(*audio, output, 1);
    // This needs the finished chain, codecs and output included, and is left out at any pace but
    // real time.
    if (graph.GetPace() == Graph::Pace::RealTime) FollowTheLoadOf(graph, pictures, video, output);
    return output;
}

}  // namespace Cairn::Cli
