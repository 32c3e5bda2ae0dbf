#pragma once

// The graph that records a DV or HDV file to a movie: the file, the master demultiplexer, the codecs that the codec
// options ask for, the movie file output. Only the tracks that the source has are connected, since the output chooses
// its road by what is connected.

#include <functional>

#include "Cli/CodecGraph.h"
#include "Cli/Console.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

struct MovieGraph {
    CairnUnit* output = nullptr;
    // Ends the stream at once, as at its natural end.
    std::function<void()> endStreams;
    std::function<ProgressState()> progress;
    // Warns of what was read but not written, once the run is over.
    std::function<void()> reportLeftOut;
    bool hasSound = false;
};

// Raw DV (.dv, .dif) or a transport stream, its streams copied unless the codec options ask otherwise. Throws a
// CommandError for a file that cannot be read.
MovieGraph WireMovieGraph(Graph& graph, const std::filesystem::path& input, bool transportStream,
                          const CodecOptions& codec = {});

// Refuses, as wrong usage, sound codec options that no converter can meet: more than two channels of MPEG-1 layer II,
// which is the sound of a transport stream unless --audio-codec names another.
void CheckSoundCodecOptions(const CodecOptions& codec, bool transportStream);

// The channels of DV sound that begins with these bytes: 2 for 25 Mbit/s, or 4 in 12 bits at 32 kHz; 4 for 50 Mbit/s
// and 8 for 100 Mbit/s. 0 without an AAUX source pack.
UInt32 DVSoundChannels(ByteSpan start);
// Refuses, naming the input, layer II sound made of DV sound with more channels than it holds, unless --channels says
// how many to keep. `holdsMore` names what would hold them all.
void CheckLayerIIChannelsOfDV(ByteSpan start, bool layerII, const CodecOptions& codec,
                              const std::filesystem::path& input, const std::string& holdsMore);

// What a movie's closing summary says of codec options that name no codec: --size alone gives uncompressed pictures.
// Empty otherwise.
std::string DescribeUnnamedCodec(const CodecOptions& codec);

// Whether a stream that begins with these bytes has sound.
bool StreamHasSound(ByteSpan start, bool transportStream);
// The lines of the DV that keeps the frame rate of a stream that begins with these bytes: 576 for 25 and 50 frames a
// second, else 480.
UInt32 DVLinesFor(ByteSpan start, bool transportStream);
// The same for a file: raw DV, or any stream of MPEG-2 pictures (a transport or a program stream).
UInt32 DVLinesForFile(const std::filesystem::path& input, bool isDV);
// The pictures a second of the first sequence header among these bytes of MPEG-2; none without one.
std::optional<double> MPEG2PictureRate(ByteSpan start);
// The same for a file.
std::optional<double> MPEG2PictureRateOfFile(const std::filesystem::path& input);
// The movie file output, fed by the master demultiplexer's video and, with sound, its audio, through the codecs that
// the options ask for. In a live graph the decoder then follows the load of the units behind it.
CairnUnit& WireMovieOutput(Graph& graph, CairnUnit& master, bool hasSound, const CodecOptions& codec = {},
                           UInt32 dvLines = 0);
// The same from the ports that give the pictures and the sound.
CairnUnit& WireMovieOutput(Graph& graph, Port pictures, std::optional<Port> sound, const CodecOptions& codec,
                           UInt32 dvLines);

}  // namespace Cairn::Cli
