#pragma once

// The part of `cairn convert` that reads program streams and audio files through the format-reader input: which
// inputs it takes, and the graph from one track to the file that the output's name asks for.

#include <filesystem>
#include <functional>
#include <optional>

#include "Cli/Console.h"
#include "Cli/Options.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

// `.vob`, `.mpg` and the other names of MPEG-2 program streams; `.wav`, `.aiff`, `.caf`, `.mp3`, `.mp2`, `.aac`, `.amr`
// and the other audio files.
bool IsReaderInput(const std::filesystem::path& input);
// Of those, the names of program streams. A `.mp2` file is read as whichever it holds: a program stream or MPEG audio.
bool IsProgramStreamFile(const std::filesystem::path& input);

// `.mov`, `.mp4` and the other names of movie files, which cairn writes but does not read.
bool IsMovieFile(const std::filesystem::path& input);
// A CommandError that says so, for a movie file.
void RefuseMovieFile(const std::filesystem::path& input);

// The audio file type that an output's name asks for: WAVE, AIFF or CAF; 0 for any other name.
FourCC AudioFileTypeFor(const std::filesystem::path& output);

struct ReaderGraph {
    CairnUnit* source = nullptr;  // the format-reader input
    CairnUnit* output = nullptr;  // the file output, the graph's only sink
    std::function<ProgressState()> progress;
    std::string aside;  // what the closing summary tells of a rate that the sound's codec did not hold
};

// The format-reader input, with the one track that the output holds on its one bus, and a native or an audio file
// output behind it: the pictures of an .m2v file as they are, or the sound of a file of sound alone, converted as its
// name and the options ask (SoundFileRules). Throws a CommandError that says why when the input holds no such track:
// an MPEG-1 system stream or a bare .m2v stream holds none at all.
ReaderGraph WireReaderGraph(Graph& graph, const std::filesystem::path& input, const std::filesystem::path& output,
                            const CodecOptions& options);

// How far the track on a bus of the format-reader input has been read, in seconds of its media; its length is not
// known.
std::function<ProgressState()> TrackProgress(Graph& graph, Port track);

// MPEG-1 layer II holds one or two channels: more, asked for or in the track's source, are refused before the file
// is begun, where the converter would fail at its first buffer. Layer II is what --audio-codec names, or else what an
// .mp2 output holds.
void CheckLayerIIChannels(Port track, const CodecOptions& options, const std::filesystem::path& input,
                          const std::filesystem::path& output);

// The codec of the track on a bus of the format-reader input, such as kAudioFormatAC3; 0 when it tells none.
FourCC ReaderTrackFormat(Port track);

// Once a run that did not fail is over: a warning for each stretch of the input that the format-reader input passed
// over as damage. A failure is told in its one line alone.
void WarnOfDamage(CairnUnit& source);

// The format-reader input with the first track of that media type on its one bus; a CommandError when it has none.
Port WireReaderTrack(Graph& graph, const std::filesystem::path& input, FourCC mediaType);

struct ReaderTracks {
    CairnUnit* source = nullptr;
    std::optional<Port> video;
    std::optional<Port> audio;
};

// The format-reader input with the first video track and the first audio track that the file has, of those asked
// for, each on a bus of its own; a CommandError when the file has neither.
ReaderTracks WireReaderTracks(Graph& graph, const std::filesystem::path& input, bool video, bool audio);

}  // namespace Cairn::Cli
