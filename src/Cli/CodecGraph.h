#pragma once

// The codec units of a command's graph: what the codec options and the kind of an output ask of its video and audio.
// An offline graph lets no unit drop frames for lack of speed: decompressors get no dependent units and may not drop,
// and compressors work on the graph's thread. A live graph lets the decompressor drop frames while the compressor or
// the file output behind it falls behind, and the compressor encodes on a thread of its own.

#include <array>
#include <filesystem>
#include <functional>

#include "Cli/Console.h"
#include "Cli/Options.h"
#include "Graph/Graph.h"

namespace Cairn {
class DVFileSource;
}

namespace Cairn::Cli {

// The codec type that --video-codec names, for pictures of that many lines. Throws CLI's validation error otherwise.
FourCC VideoCodecTypeFor(const std::string& name, UInt32 lines);

// Decoded 8-bit 4:2:2 frames in display order, at the size asked or the source's.
Port AppendFrameDecoder(Graph& graph, Port video, const std::optional<FrameSize>& size);

struct VideoCodecs {
    Port output;
    CairnUnit* decoder = nullptr;     // none when the video is copied
    CairnUnit* compressor = nullptr;  // none for decoded frames
};
// The video as --video-codec, --size and --bit-rate ask: decoded first when it is to be encoded or scaled. Without
// those options the port is handed back as it is. DV follows the lines of --size, or else `sourceLines` (480 when 0).
VideoCodecs AppendVideoCodecs(Graph& graph, Port video, const CodecOptions& options, UInt32 sourceLines = 0);
// In a live graph: the decoder drops frames by the load of the compressor and of the file output that they feed, and
// the pictures that it dropped are told when the graph finishes. Before the graph initializes.
void FollowTheLoadOf(Graph& graph, Port video, const VideoCodecs& codecs, CairnUnit& fileOutput);
// The audio as --audio-codec, --rate and --channels ask, or the port as it is.
Port AppendAudioCodecs(Graph& graph, Port audio, const CodecOptions& options);

// The --audio-codec that keeps sound of the source's format in its codec when --rate or --channels alone change it: its
// own when cairn encodes it (MPEG audio of any layer becomes layer II), else PCM.
std::string AudioCodecKeeping(FourCC sourceFormat);

// The sample rates that MPEG layer II holds: MPEG-1's and the half rates of its low-rate extension.
inline constexpr std::array<UInt32, 6> kLayerIIRates{16000, 22050, 24000, 32000, 44100, 48000};
// Refuses, as wrong usage, a --rate that layer II does not hold, naming the rates it takes.
void CheckLayerIIRate(const CodecOptions& options);
// The rate of layer II nearest to a source's, which layer II sound of that source is resampled to.
UInt32 NearestLayerIIRate(double sourceRate);

// Whether the output holds sound alone: .wav, .aiff, .caf, .mp2 or .ac3.
bool IsSoundFile(const std::filesystem::path& output);
// What a file of sound alone makes of sound of the source's format, by the output's name: none when it is copied.
//     .wav .aiff  PCM: compressed sound is decoded to 16-bit PCM, and PCM keeps its depth
//     .caf        the source's sound, or the --audio-codec named; any but AAC
//     .mp2        MPEG audio: other sound is encoded to layer II
//     .ac3        AC-3, as it is
// --rate and --channels convert any of them but AC-3. Throws a UsageError for options that the file cannot take, and a
// CommandError that names the input when its sound cannot become what the file holds.
std::optional<AudioStreamBasicDescription> SoundFileRules(FourCC sourceFormat, const CodecOptions& options,
                                                          const std::filesystem::path& input,
                                                          const std::filesystem::path& output);
// Layer II sound of a source whose rate layer II does not hold, and that no --rate names, is resampled to the nearest
// rate that it does: the rules take that rate, and the words that tell so come back; empty otherwise.
std::string TakeNearestLayerIIRate(AudioStreamBasicDescription& rules, double sourceRate);
// The sound, through an audio converter to what the rules ask.
Port AppendAudioConverter(Graph& graph, Port sound, const AudioStreamBasicDescription& rules);
// The sound, through the converter that those rules ask for.
Port AppendSoundFileCodecs(Graph& graph, Port sound, FourCC sourceFormat, const CodecOptions& options,
                           const std::filesystem::path& input, const std::filesystem::path& output);

// Raw DV from a file, in whole DIF blocks. Throws a CommandError for a file that cannot be read.
DVFileSource& MakeDVFileSource(Graph& graph, const std::filesystem::path& input);
// Once the run is over: a warning for what the file holds after its last whole frame.
void WarnOfBytesLeftOut(const DVFileSource& tape);

struct FramesGraph {
    CairnUnit* output = nullptr;  // the native file output
    std::function<void()> endStreams;
    std::function<ProgressState()> progress;
    // Warns of what was read but not written, once the run is over.
    std::function<void()> reportLeftOut;
};

// Raw DV or a transport stream, decoded to the frames of a '.uyvy' file. Audio is left out.
FramesGraph WireFramesGraph(Graph& graph, const std::filesystem::path& input, bool transportStream,
                            const CodecOptions& options);

}  // namespace Cairn::Cli
