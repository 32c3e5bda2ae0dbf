#pragma once

// The roads of `cairn convert` that split a muxed recording and keep one of its streams:
//
//     .dv .dif          ->  .dv (the frames as they are), .wav .aiff .caf .mp2 (the sound)
//     .m2t .ts .m2ts    ->  .m2v (the pictures), .mp2 .ac3 (the audio frames), .wav .aiff .caf (the sound)
//
// Each is the file's source, the master demultiplexer and one file output on the bus that carries the stream.
//
//     const std::optional<DemuxRoad> road = DemuxRoad::Find(input, output);
//     road->CheckCodecOptions(codec);
//     road->CheckInput();
//     CairnUnit& output = graph.Append(road->Wire(graph, codec), road->GetOutputKind());
//     ... run the graph ...
//     road->ReportLeftOut();

#include <functional>
#include <memory>
#include <optional>

#include "Cli/Console.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Graph/Graph.h"
#include "Platform/Host/FileWritingHistory.h"

namespace Cairn {
class DVFileSource;
}

namespace Cairn::Cli {

class DemuxRoad {
public:
    enum class Source { DV, TransportStream };
    enum class Stream { Muxed, Pictures, Sound };

    // None when no such road leads from the input to the output.
    static std::optional<DemuxRoad> Find(const Path& input, const Path& output);
    // The pictures or the sound of a raw DV file or a transport stream, for a unit that takes them; none for another
    // kind of file.
    static std::optional<DemuxRoad> ForStream(const Path& input, Stream stream);

    Source GetSource() const { return mSource; }
    Stream GetStream() const { return mStream; }
    UnitKind GetOutputKind() const;
    // For the audio file output; none for the native one.
    std::optional<FourCC> GetAudioFileType() const;

    // Before anything is opened: warns of the tracks that the demultiplexer will leave out, and throws a CommandError
    // when the output could hold none of what it gives. Reads the beginning of a transport stream; the frames of DV
    // tell everything themselves.
    void CheckInput();

    // A UsageError for options that ask what the road cannot do: the sound takes those that its file can hold, and the
    // frames and the pictures are copied as they are.
    void CheckCodecOptions(const CodecOptions& options) const;

    // Adds the source, the demultiplexer and the audio converter that the options ask for, and answers the port that
    // the output takes.
    Port Wire(Graph& graph, const CodecOptions& options = {});

    // After Wire, for the run: how far the input has been read, in bytes; and how to end it at once, as at its end,
    // which only a DV file can (the run is stopped otherwise, which finishes the files too).
    std::function<ProgressState()> GetProgress() const;
    std::function<void()> GetEndStreams() const;

    // After the run, while the graph lives: warns of what was read but given to no output, and of the sound that the
    // tape lacked and the output holds as silence.
    void ReportLeftOut() const;
    // After the run: what a transport stream's demultiplexer dropped after a loss in its last group, which no buffer
    // that followed could tell. Nothing for DV.
    CairnLostAtEnd GetLostAtEnd() const;

private:
    DemuxRoad(Path input, Path output, Source source, Stream stream, const char* extension)
        : mInput(std::move(input)),
          mOutput(std::move(output)),
          mSource(source),
          mStream(stream),
          mExtension(extension) {}

    void CountSoundLost(Graph& graph);

    Path mInput;
    Path mOutput;
    Source mSource;
    Stream mStream;
    const char* mExtension;  // of the output, in lower case
    DVFileSource* mDV = nullptr;
    CairnUnit* mMaster = nullptr;
    std::optional<double> mLength;                    // of the input, in bytes
    std::shared_ptr<double> mTransportStreamRead;     // bytes of packets, as the graph sees them
    std::shared_ptr<FileWritingTally> mSoundLost;     // as the demultiplexer's buffers tell it, ahead of a conversion
    std::shared_ptr<FileWritingTally> mSoundLeftOut;  // whole sound that the demultiplexer dropped, told the same way
};

}  // namespace Cairn::Cli
