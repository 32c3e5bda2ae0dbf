/*
 * Splits one stream out of a DV file or a transport stream into a file of its own. A table of
 * endings picks the road, which then checks the request against the input, wires source and
 * demultiplexer into a graph, and reports afterwards what went missing. The checks read the file
 * directly and need no graph, so they can run before one exists. Wire sets the pointers, the
 * length and the shared counters on which the progress, the early end and the reports rest, so it
 * must come before them. The pointers lead to units of the graph, which has to outlive their use.
 */
#include "Cli/DemuxRoad.h"

#include <algorithm>
#include <fstream>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Cli/FileWritingReport.h"
#include "Cli/MovieGraph.h"
#include "Cli/ReaderGraph.h"
#include "Graph/DVFileSource.h"
#include "Platform/AVC/TransportPacket.h"
#include "Platform/AVC/TransportStreamProbe.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/UnitProperties.h"

namespace Cairn::Cli {
namespace {

// One pair of input kind and output extension, with the stream that it keeps. A road holds on to
// the extension pointer, so it must be a literal or something else that lives as long as the
// program.
struct Ending {
    const char* extension;
    DemuxRoad::Source source;
    DemuxRoad::Stream stream;
};

// The extension alone does not choose a row: .mp2 stands under both sources. No pair occurs twice,
// so the order is free. The .ac3 row lets such a request get as far as CheckInput, which refuses
// it with its own reason when the sound is layer II.
constexpr Ending kEndings[] = {
    {".dv", DemuxRoad::Source::DV, DemuxRoad::Stream::Muxed},
    {".wav", DemuxRoad::Source::DV, DemuxRoad::Stream::Sound},
    {".aiff", DemuxRoad::Source::DV, DemuxRoad::Stream::Sound},
    {".aif", DemuxRoad::Source::DV, DemuxRoad::Stream::Sound},
    {".caf", DemuxRoad::Source::DV, DemuxRoad::Stream::Sound},
    {".mp2", DemuxRoad::Source::DV, DemuxRoad::Stream::Sound},
    {".m2v", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Pictures},
    {".mp2", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Sound},
    {".ac3", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Sound},
    {".wav", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Sound},
    {".aiff", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Sound},
    {".aif", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Sound},
    {".caf", DemuxRoad::Source::TransportStream, DemuxRoad::Stream::Sound},
};

// The sound that the demultiplexer gives: DV's PCM, and HDV's MPEG-1 layer II.
FourCC SoundFormatOf(DemuxRoad::Source source) {
    return source == DemuxRoad::Source::DV ? kAudioFormatLinearPCM : kAudioFormatMPEGLayer2;
}

std::vector<std::byte> ReadBeginning(const Path& path, std::size_t size) {
    std::vector<std::byte> bytes(size);
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // A file that fails to open gives a count of 0, and a short one what it has: 100 bytes in the
    // file, asked for 1000, leave a vector of 100. Callers take an empty result as nothing known.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

}  // namespace

std::optional<DemuxRoad> DemuxRoad::Find(const Path& input, const Path& output) {
    std::optional<Source> source;
    if (IsDVStreamFile(input)) source = Source::DV;
    if (IsTransportStreamFile(input)) source = Source::TransportStream;
    if (!source) return std::nullopt;

    const std::string to = LowerExtension(output);
    for (const Ending& ending : kEndings) {
        if (ending.source == *source && to == ending.extension) {
            // The row's literal is passed on, not the local string, whose characters are gone when
            // this call returns.
            return DemuxRoad(input, output, ending.source, ending.stream, ending.extension);
        }
    }
    return std::nullopt;
}

// With no output there is no extension to test, so the .ac3 refusal and the .mp2 case cannot
// apply, and Wire hands out the demultiplexer's own sound port, without codecs.
std::optional<DemuxRoad> DemuxRoad::ForStream(const Path& input, Stream stream) {
    if (IsDVStreamFile(input)) return DemuxRoad(input, {}, Source::DV, stream, "");
    if (IsTransportStreamFile(input)) return DemuxRoad(input, {}, Source::TransportStream, stream, "");
    return std::nullopt;
}

UnitKind DemuxRoad::GetOutputKind() const {
    return GetAudioFileType() ? UnitKind::AudioFileOutput : UnitKind::NativeFileOutput;
}

std::optional<FourCC> DemuxRoad::GetAudioFileType() const {
    const FourCC type = mStream == Stream::Sound ? AudioFileTypeFor(mOutput) : 0;
    if (type == 0) return std::nullopt;
    return type;
}

void DemuxRoad::CheckInput() {
    if (mSource != Source::TransportStream) return;
    // A file that cannot be read is the source's failure, told when it opens.
    const std::vector<std::byte> beginning = ReadBeginning(mInput, kTransportStreamProbeSize);
    if (beginning.empty()) return;

    const TransportStreamContents contents = ProbeTransportStream(beginning);
    const auto nothing = [&](const std::string& cause) {
        return CommandError(kCairnErr_BadInputData, mInput.string(), cause);
    };
    // The demultiplexer's clock is the pictures': without them no sound comes out either.
    if (!contents.hasMPEG2Video) throw nothing("there is no MPEG-2 video in it, and so no media that can be split off");
    const auto leftAtStart = [](UInt32 count, const char* what) {
        if (count == 0) return;
        Console::Get().Warning(std::to_string(count) + " " + what +
                               " before the first I picture, where the stream begins, were read but not written");
    };
    if (mStream == Stream::Pictures) leftAtStart(contents.picturesBeforeStart, "pictures");
    // Pictures have had their one warning by now; everything below concerns the sound alone.
    if (mStream != Stream::Sound) return;
    leftAtStart(contents.audioFramesBeforeStart, "audio frames");

    if (contents.furtherAudioStreams > 0) {
        Console::Get().Warning(
            std::to_string(contents.furtherAudioStreams) +
            (contents.furtherAudioStreams == 1 ? " further audio stream was" : " further audio streams were") +
            " left out: only the first is split off");
    }
    switch (contents.audio) {
    case TransportStreamAudio::Absent: throw nothing("there is no sound in it");
    case TransportStreamAudio::Unsupported:
        Console::Get().Warning(
            "the sound was left out: only MPEG-1 layer II audio at 384 kb/s and 48 kHz is split "
            "off a transport stream");
        throw nothing("there is no sound in it that can be split off");
    case TransportStreamAudio::Usable:
        // The view compares characters; a bare == between the two pointers would compare
        // addresses.
        if (std::string_view(mExtension) == ".ac3") {
            throw CommandError(kCairnErr_BadFilePath, mOutput.string(),
                               "the sound is MPEG-1 layer II, which an .ac3 file cannot hold: write it to .mp2");
        }
        return;
    }
}

void DemuxRoad::CheckCodecOptions(const CodecOptions& options) const {
    // This comes before the early return below, so DV sound is checked even when no codec option
    // is given.
    if (mSource == Source::DV && mStream == Stream::Sound) {
        constexpr std::size_t kTwoFrames = 2 * 576000;  // of the largest DV: its size is where the next begins
        // A named codec outweighs the extension: mp2 asked for in a .wav counts as layer II, while
        // another codec asked for in an .mp2 does not.
        const bool layerII = options.audioCodec ? *options.audioCodec == "mp2" : std::string_view(mExtension) == ".mp2";
        CheckLayerIIChannelsOfDV(ReadBeginning(mInput, kTwoFrames), layerII, options, mInput,
                                 "a .wav, .aiff or .caf file");
    }
    if (!options.AsksForConversion()) return;
    if (mStream == Stream::Sound) {
        SoundFileRules(SoundFormatOf(mSource), options, mInput, mOutput);
        return;
    }
    throw UsageError("the stream is copied as it is: a .mov file takes the codec options");
}

Port DemuxRoad::Wire(Graph& graph, const CodecOptions& options) {
    std::error_code unknown;
    // The error code keeps a failure from throwing: the length stays empty and the progress has no
    // total.
    const auto size = std::filesystem::file_size(mInput, unknown);
    if (!unknown) mLength = static_cast<double>(size);

    CairnUnit* source = nullptr;
    if (mSource == Source::DV) {
        mDV = &MakeDVFileSource(graph, mInput);
        source = mDV->GetOutput().unit;
    } else {
        source = &graph.Add(UnitKind::InputFromTSFile);
        source->SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(mInput.string()));
        // The file input gives packets of 188 bytes, so a 192-byte framing counts without its prefixes.
        const std::vector<std::byte> first = ReadBeginning(mInput, 1);
        // A first byte other than the sync byte is taken for a prefix. At 192 bytes a packet,
        // 10,000 packets are 1,920,000 bytes on disk but 1,880,000 as the observer counts them;
        // unscaled, the progress would end near 98%.
        if (mLength && !first.empty() && first[0] != kTransportSyncByte) {
            *mLength *= static_cast<double>(kTransportPacketSize) / (kTransportPacketSize + 4);
        }
        // Shared, since the observer adds to it and the progress function reads it, and either may
        // outlast this object.
        mTransportStreamRead = std::make_shared<double>(0);
        graph.Observe(*source, [read = mTransportStreamRead](OrbSampleBuffer* buffer, UInt32) {
            if (buffer && buffer->GetDataBuffer())
                *read += static_cast<double>(buffer->GetDataBuffer()->GetDataLength());
        });
    }
    CairnUnit& master = graph.Append(*source, UnitKind::MasterDemux);
    mMaster = &master;
    switch (mStream) {
    case Stream::Muxed: return {master, kDemuxBus_Muxed};
    case Stream::Pictures: return {master, kDemuxBus_Video};
    case Stream::Sound:
        // A unit that takes the sound converts it to what it needs itself.
        if (mOutput.empty()) return {master, kDemuxBus_Audio};
        const Port sound =
            AppendSoundFileCodecs(graph, {master, kDemuxBus_Audio}, SoundFormatOf(mSource), options, mInput, mOutput);
        // A conversion takes off the count of what the demultiplexer lost, which the output would tell: it is kept
        // here.
        if (sound.unit != &master) CountSoundLost(graph);
        return sound;
    }
    return {master, kDemuxBus_Muxed};
}

std::function<ProgressState()> DemuxRoad::GetProgress() const {
    // The members are copied at this moment, so a function taken before Wire would report 0 and no
    // length for good.
    return [dv = mDV, read = mTransportStreamRead, length = mLength] {
        const double position = dv ? static_cast<double>(dv->GetBytesRead()) : read ? *read : 0;
        return ProgressState{position, length, ProgressState::Measure::Bytes};
    };
}

std::function<void()> DemuxRoad::GetEndStreams() const {
    if (!mDV) return {};
    return [dv = mDV] { dv->EndNow(); };
}

CairnLostAtEnd DemuxRoad::GetLostAtEnd() const {
    CairnLostAtEnd lost;
    if (mSource != Source::TransportStream || !mMaster) return lost;
    // The assignment happens inside the callback, so a read that throws leaves the default value
    // to be returned.
    CatchStatus([&] { lost = mMaster->GetProperty<CairnLostAtEnd>({kCairnUnitProperty_LostAtEnd, Scope::Global, 0}); });
    return lost;
}

void DemuxRoad::CountSoundLost(Graph& graph) {
    mSoundLost = std::make_shared<FileWritingTally>();
    mSoundLeftOut = std::make_shared<FileWritingTally>();
    // Observed on the demultiplexer's own port, ahead of the conversion, where the attachments are
    // still present.
    graph.Observe({*mMaster, kDemuxBus_Audio},
                  [lost = mSoundLost, leftOut = mSoundLeftOut](OrbSampleBuffer* buffer, UInt32) {
                      if (!buffer) return;
                      const auto add = [&](const Key& key, FileWritingTally& tally) {
                          // A buffer without the attachment counts as 0 and adds nothing.
                          const SInt64 told = buffer->GetAttachment(key).AsInteger().value_or(0);
                          if (told <= 0) return;
                          tally.buffers += static_cast<UInt64>(told);
                          const OrbTime duration = buffer->GetDuration();
                          // The missing buffers are taken to be as long as the one that tells of
                          // them: 3 lost, told by a buffer of 24 ms, add 72 ms. Without a numeric
                          // duration they are counted but add no time.
                          if (duration.IsNumeric()) tally.duration += duration * told;
                      };
                      add(kCairnSampleBufferAttachmentKey_BuffersLost, *lost);
                      add(kCairnSampleBufferAttachmentKey_BuffersLeftOut, *leftOut);
                  });
}

void DemuxRoad::ReportLeftOut() const {
    if (mDV) WarnOfBytesLeftOut(*mDV);
    if (mStream != Stream::Sound || !mMaster) return;
    // A copy of the stream holds its frames as they are; the sound, the silence given for what they lacked.
    ReportSilencedSound(*mMaster);
    if (mSoundLost) ReportSoundLost(*mMaster, *mSoundLost);
    if (mSoundLeftOut && mSoundLeftOut->buffers > 0) {
        const FileWritingHistory::Totals dropped{.leftOut = mSoundLeftOut->buffers, .soundLeftOut = *mSoundLeftOut};
        Console::Get().Warning(DescribeLeftOut(dropped));
    }
}

}  // namespace Cairn::Cli
