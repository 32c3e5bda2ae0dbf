/*
 * Opens a file in a format-reader unit, picks tracks by writing the unit's bus-to-track map, and
 * appends the converter and file output that the output's name calls for. WireReaderTrack and
 * WireReaderTracks both start from OpenReader, so a file that cannot be read is refused in the
 * same words by either. WireReaderGraph builds on the first of them and checks the sound's
 * channels before it adds a converter. Progress is observed on the reader's own bus, ahead of any
 * conversion.
 */
#include "Cli/ReaderGraph.h"

#include <algorithm>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Cli/Outputs.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Host/UnitRecords.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

// Continues a message whose subject is the file's path, and serves both ways in which OpenReader
// can find nothing: a failed open and an empty track list.
constexpr const char* kNoProgramStream =
    "holds no MPEG-2 program stream: an MPEG-1 system stream, or a bare .m2v stream, has no track that cairn reads";

[[noreturn]] void Refuse(const fs::path& file, Status status, const std::string& cause) {
    throw CommandError(status, file.string(), cause);
}

// The format-reader input on the file. Throws a CommandError that says why when the file holds nothing that it reads.
CairnUnit& OpenReader(Graph& graph, const fs::path& input) {
    // One bus is enough for a single track; WireReaderTracks sets the count again once it knows
    // how many tracks it takes.
    CairnUnit& source = graph.Add(UnitKind::OFRInput, {.outputs = 1});
    const PropertyAddress path{kCairnUnitProperty_FilePath, Scope::Input, 0};
    // The failure is caught as a status so that each cause below gets its own wording. The program
    // stream test comes first because the same status also satisfies the general test after it,
    // which would hide the more exact explanation.
    const Status opened = CatchStatus([&] { source.SetProperty(path, String::Create(input.string())); });
    if (opened == kOrbErr_NoReaderForStream && IsProgramStreamFile(input)) Refuse(input, opened, kNoProgramStream);
    if (opened == kOrbErr_NoReaderForStream || opened == kAudioFileErr_UnsupportedFileType ||
        opened == kAudioFileErr_InvalidFile) {
        Refuse(input, opened, "is not a file that cairn reads");
    }
    if (opened != kNoErr) Refuse(input, opened, "cannot be read: " + DescribeStatus(opened));

    // The set answers 0 for a file that holds nothing it reads, so the tracks tell.
    if (source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0}).empty()) {
        Refuse(input, kCairnErr_BadInputData,
               IsProgramStreamFile(input) ? kNoProgramStream : "holds no audio that cairn reads");
    }
    return source;
}

// The map is indexed by output bus and holds track numbers, so a single entry puts this track on
// bus 0.
void MapBusToTrack(CairnUnit& source, UInt32 track) {
    source.SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}, std::as_bytes(One(track)));
}

// A track's number is its index in the list of media types: with sound listed first and video
// second, video gives 1. Later tracks of the same type are passed over.
std::optional<UInt32> FirstTrackOf(const std::vector<FourCC>& tracks, FourCC mediaType) {
    const auto track = std::ranges::find(tracks, mediaType);
    if (track == tracks.end()) return std::nullopt;
    return static_cast<UInt32>(track - tracks.begin());
}

// Takes the first format that the bus offers. Without one the description is all zeros, so callers
// see 0 channels and a rate of 0 and must take these as unknown.
AudioStreamBasicDescription TrackDescription(Port track) {
    const Ref<Array> formats =
        track.unit->CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output, track.bus});
    const OrbFormatDescription* format = formats ? formats->Get(0).As<OrbFormatDescription>() : nullptr;
    return format ? format->GetStreamBasicDescription() : AudioStreamBasicDescription{};
}

UInt32 TrackChannels(Port track) {
    return TrackDescription(track).mChannelsPerFrame;
}

}  // namespace

bool IsMovieFile(const fs::path& input) {
    return HasExtension(input, {".mov", ".qt", ".mp4", ".m4v"});
}

void RefuseMovieFile(const fs::path& input) {
    if (!IsMovieFile(input)) return;
    Refuse(input, kCairnErr_BadInputData,
           "is a movie, and cairn reads no movie files, its own included: use the recording it was made from");
}

// .m2v is listed although a bare one holds no track, so that such a file gets as far as OpenReader
// and is refused there with the reason.
bool IsProgramStreamFile(const fs::path& input) {
    return HasExtension(input, {".vob", ".mpg", ".mpeg", ".mpe", ".mod", ".m2v"});
}

bool IsReaderInput(const fs::path& input) {
    return IsProgramStreamFile(input) ||
           HasExtension(input, {".mp2", ".wav", ".aif", ".aiff", ".aifc", ".caf", ".mp3", ".aac", ".adts", ".amr"});
}

// The channel count asked for in the options takes precedence over the track's own. A track of 6
// channels bound for an .mp2 file is refused, but passes with --channels 2. A track that tells no
// count gives 0 and passes.
void CheckLayerIIChannels(Port track, const CodecOptions& options, const fs::path& input, const fs::path& output) {
    constexpr UInt32 kLayerIIChannels = 2;
    // A codec named in the options decides alone; the extension counts only when none is named.
    const bool layerII = options.audioCodec ? *options.audioCodec == "mp2" : HasExtension(output, {".mp2"});
    if (layerII) CheckLayerIIRate(options);
    const UInt32 channels = options.channels.value_or(TrackChannels(track));
    if (!layerII || channels <= kLayerIIChannels) return;
    const std::string more = IsMovieFile(output) ? "--audio-codec pcm, aac or alac" : "a .wav, .aiff or .caf file";
    // A count that the user typed is a usage error, while one that comes from the track is laid to
    // the input file.
    if (options.channels) {
        throw UsageError("MPEG-1 layer II sound has 1 or 2 channels, not " + std::to_string(channels) + ": " + more +
                         " holds more");
    }
    Refuse(input, kCairnErr_InvalidValue,
           "its sound has " + std::to_string(channels) +
               " channels, and MPEG-1 layer II holds 1 or 2: --channels 2, or " + more);
}

// The 0 is also a choice: WireReaderGraph then writes through the native file output instead of
// the audio file output.
FourCC AudioFileTypeFor(const fs::path& output) {
    const std::string extension = LowerExtension(output);
    if (extension == ".wav") return kAudioFileWAVEType;
    if (extension == ".aiff" || extension == ".aif") return kAudioFileAIFFType;
    if (extension == ".caf") return kAudioFileCAFType;
    return 0;
}

ReaderGraph WireReaderGraph(Graph& graph, const fs::path& input, const fs::path& output, const CodecOptions& options) {
    const bool pictures = HasExtension(output, {".m2v"});
    if (pictures && options.AsksForConversion())
        throw UsageError("an .m2v file holds the MPEG-2 pictures as they are: a .mov file takes the codec options");
    const Port track = WireReaderTrack(graph, input, pictures ? kMediaType_Video : kMediaType_Audio);
    // Pictures go from the reader straight to the file, and the aside stays empty because no rate
    // is changed.
    if (pictures) return {track.unit, &graph.Append(track, UnitKind::NativeFileOutput), TrackProgress(graph, track)};

    const FourCC sourceFormat = ReaderTrackFormat(track);
    CheckLayerIIChannels(track, options, input, output);
    // Without rules the sound needs no converter, and the track itself is connected to the output.
    std::optional<AudioStreamBasicDescription> rules = SoundFileRules(sourceFormat, options, input, output);
    const std::string resampled = rules ? TakeNearestLayerIIRate(*rules, TrackDescription(track).mSampleRate) : "";
    const Port sound = rules ? AppendAudioConverter(graph, track, *rules) : track;
    const bool isAudioFile = AudioFileTypeFor(output) != 0;
    return {track.unit, &graph.Append(sound, isAudioFile ? UnitKind::AudioFileOutput : UnitKind::NativeFileOutput),
            TrackProgress(graph, track), resampled};
}

// The observer and the returned function share one Span, which the shared pointer keeps alive
// after this call returns.
std::function<ProgressState()> TrackProgress(Graph& graph, Port track) {
    struct Span {
        std::optional<double> first;
        double end = 0;
    };
    const auto span = std::make_shared<Span>();
    graph.Observe(track, [span](OrbSampleBuffer* buffer, UInt32) {
        // Buffers that are null or carry no numeric time say nothing about the position and are
        // skipped.
        if (!buffer || !buffer->GetPresentationTimeStamp().IsNumeric()) return;
        const double start = buffer->GetPresentationTimeStamp().GetSeconds();
        const OrbTime duration = buffer->GetDuration();
        if (!span->first) span->first = start;
        // The end only grows, so pictures that arrive out of display order do not pull it back.
        // Buffers of 0.04 s at 10.00, 10.08 and 10.04 move it to 10.04, then 10.12, where it
        // stays, and the progress is 0.12 s.
        span->end = std::max(span->end, start + (duration.IsNumeric() ? duration.GetSeconds() : 0));
    });
    return [span] { return ProgressState{span->first ? span->end - *span->first : 0}; };
}

void WarnOfDamage(CairnUnit& source) {
    std::vector<CairnDamagedStretch> stretches;
    const PropertyAddress address{kCairnUnitProperty_DamagedStretches, Scope::Global, 0};
    // A source that does not answer the property gives no warnings, and the run's result is
    // unaffected.
    if (CatchStatus([&] { stretches = source.GetPropertyArray<CairnDamagedStretch>(address); }) != kNoErr) return;
    for (const CairnDamagedStretch& stretch : stretches) {
        Console::Get().Warning("at byte " + std::to_string(stretch.at) + " of the program stream, " +
                               std::to_string(stretch.bytes) +
                               " bytes were damaged or missing: the pictures and sound in them were lost");
    }
}

// Reads the same first format as TrackDescription, but for its codec, which SoundFileRules needs
// to choose the conversion.
FourCC ReaderTrackFormat(Port track) {
    const Ref<Array> formats =
        track.unit->CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output, track.bus});
    const OrbFormatDescription* format = formats ? formats->Get(0).As<OrbFormatDescription>() : nullptr;
    return format ? format->GetMediaSubType() : 0;
}

Port WireReaderTrack(Graph& graph, const fs::path& input, FourCC mediaType) {
    CairnUnit& source = OpenReader(graph, input);
    const std::vector<FourCC> tracks =
        source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0});
    const auto track = std::ranges::find(tracks, mediaType);
    if (track == tracks.end()) {
        Refuse(input, kCairnErr_BadInputData,
               std::string("has no ") + (mediaType == kMediaType_Video ? "video" : "sound") + " that cairn reads");
    }
    MapBusToTrack(source, static_cast<UInt32>(track - tracks.begin()));
    return source;
}

ReaderTracks WireReaderTracks(Graph& graph, const fs::path& input, bool video, bool audio) {
    CairnUnit& source = OpenReader(graph, input);
    const std::vector<FourCC> tracks =
        source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0});
    const std::optional<UInt32> videoTrack = video ? FirstTrackOf(tracks, kMediaType_Video) : std::nullopt;
    const std::optional<UInt32> audioTrack = audio ? FirstTrackOf(tracks, kMediaType_Audio) : std::nullopt;
    // One missing track is tolerated: when both are asked for and the file has sound alone, only
    // the audio port is set. Callers must test each port.
    if (!videoTrack && !audioTrack) {
        Refuse(input, kCairnErr_BadInputData,
               std::string("has no ") +
                   (video && audio ? "pictures or sound"
                    : video        ? "pictures"
                                   : "sound") +
                   " that cairn reads");
    }
    // The map's size before each push is the next free bus, so buses have no gaps. With sound as
    // track 0 and video as track 1, video takes bus 0 and sound bus 1, and the map is {1, 0}.
    // Sound alone takes bus 0.
    std::vector<UInt32> map;
    ReaderTracks wired{.source = &source};
    if (videoTrack) {
        wired.video = Port(source, static_cast<UInt32>(map.size()));
        map.push_back(*videoTrack);
    }
    if (audioTrack) {
        wired.audio = Port(source, static_cast<UInt32>(map.size()));
        map.push_back(*audioTrack);
    }
    // The unit was opened with one bus, so the count is raised before a map with an entry for each
    // bus is written.
    source.SetProperty({kCairnUnitProperty_ElementCount, Scope::Output}, static_cast<UInt32>(map.size()));
    source.SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}, std::as_bytes(std::span(map)));
    return wired;
}

}  // namespace Cairn::Cli
