#include "Cli/ReaderGraph.h"

#include <algorithm>

#include "Cli/Console.h"
#include "Cli/Outputs.h"
#include "Platform/Audio/AudioFile.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

bool IsProgramStream(const fs::path& path) {
    return HasExtension(path, {".vob", ".mpg", ".mpeg", ".mpe", ".mod", ".m2v", ".mp2"});
}

// What an output holds, and whether a track's format fits it.
struct OutputKind {
    FourCC mediaType = 0;
    UnitKind unit = UnitKind::NativeFileOutput;
    std::vector<FourCC> formats;  // of audio; any when empty
    const char* holds = "";
};

std::optional<OutputKind> OutputKindFor(const fs::path& output) {
    const std::string extension = LowerExtension(output);
    if (extension == ".m2v") return OutputKind{kMediaType_Video, UnitKind::NativeFileOutput, {}, "MPEG-2 video"};
    if (extension == ".mp2") {
        return OutputKind{
            kMediaType_Audio, UnitKind::NativeFileOutput, {kAudioFormatMPEG, kAudioFormatMPEGLayer2}, "MPEG audio"};
    }
    if (extension == ".ac3") return OutputKind{kMediaType_Audio, UnitKind::NativeFileOutput, {kAudioFormatAC3}, "AC-3"};
    if (extension == ".wav" || extension == ".aiff") {
        return OutputKind{kMediaType_Audio, UnitKind::AudioFileOutput, {kAudioFormatLinearPCM}, "PCM audio"};
    }
    if (extension == ".caf") return OutputKind{kMediaType_Audio, UnitKind::AudioFileOutput, {}, "audio"};
    return std::nullopt;
}

[[noreturn]] void Refuse(const fs::path& file, Status status, const std::string& cause) {
    throw CommandError(status, file.string(), cause);
}

// The format-reader input on the file. Throws a CommandError that says why when the file holds nothing that it reads.
CairnUnit& OpenReader(Graph& graph, const fs::path& input) {
    CairnUnit& source = graph.Add(UnitKind::OFRInput, {.outputs = 1});
    const PropertyAddress path{kCairnUnitProperty_FilePath, Scope::Input, 0};
    const Status opened = CatchStatus([&] { source.SetProperty(path, String::Create(input.string())); });
    if (opened == kOrbErr_NoReaderForStream || opened == kAudioFileErr_UnsupportedFileType ||
        opened == kAudioFileErr_InvalidFile) {
        Refuse(input, opened, "is not a file that cairn reads");
    }
    if (opened != kNoErr) Refuse(input, opened, "cannot be read: " + DescribeStatus(opened));

    // The set answers 0 for a file that holds nothing it reads, so the tracks tell.
    if (source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0}).empty()) {
        Refuse(input, kCairnErr_BadInputData,
               IsProgramStream(input)
                   ? "holds no MPEG-2 program stream: an MPEG-1 system stream, or a bare .m2v or .mp2 stream, has no "
                     "track that cairn reads"
                   : "holds no audio that cairn reads");
    }
    return source;
}

void MapBusToTrack(CairnUnit& source, UInt32 track) {
    source.SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}, std::as_bytes(One(track)));
}

std::optional<UInt32> FirstTrackOf(const std::vector<FourCC>& tracks, FourCC mediaType) {
    const auto track = std::ranges::find(tracks, mediaType);
    if (track == tracks.end()) return std::nullopt;
    return static_cast<UInt32>(track - tracks.begin());
}

}  // namespace

bool IsReaderInput(const fs::path& input) {
    return IsProgramStream(input) ||
           HasExtension(input, {".wav", ".aif", ".aiff", ".aifc", ".caf", ".mp3", ".aac", ".adts", ".amr"});
}

FourCC AudioFileTypeFor(const fs::path& output) {
    const std::string extension = LowerExtension(output);
    if (extension == ".wav") return kAudioFileWAVEType;
    if (extension == ".aiff" || extension == ".aif") return kAudioFileAIFFType;
    if (extension == ".caf") return kAudioFileCAFType;
    return 0;
}

ReaderGraph WireReaderGraph(Graph& graph, const fs::path& input, const fs::path& output) {
    const std::optional<OutputKind> kind = OutputKindFor(output);
    if (!kind) {
        Refuse(output, kErr_Param,
               "cannot be written from " + input.filename().string() +
                   ": the output must be a .m2v, .mp2, .ac3, .wav, .aiff or .caf file");
    }

    CairnUnit& source = OpenReader(graph, input);
    const std::vector<FourCC> tracks =
        source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0});
    const auto track = std::ranges::find(tracks, kind->mediaType);
    if (track == tracks.end()) {
        Refuse(input, kCairnErr_BadInputData,
               std::string("has no ") + (kind->mediaType == kMediaType_Video ? "video" : "audio") + " for " +
                   output.filename().string());
    }
    const auto trackIndex = static_cast<UInt32>(track - tracks.begin());
    MapBusToTrack(source, trackIndex);

    const Ref<Array> formats = source.CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output, 0});
    const OrbFormatDescription* format = formats ? formats->Get(0).As<OrbFormatDescription>() : nullptr;
    // The CAF writer has nothing to describe AAC with when ADTS headers carried its configuration.
    if (format && kind->unit == UnitKind::AudioFileOutput && format->GetMediaSubType() == kAudioFormatAAC &&
        format->GetMagicCookie().empty()) {
        Refuse(input, kCairnErr_BadInputData,
               "holds AAC without a decoder configuration, which " + output.filename().string() + " needs");
    }
    if (!kind->formats.empty()) {
        if (format && std::ranges::find(kind->formats, format->GetMediaSubType()) == kind->formats.end()) {
            Refuse(input, kCairnErr_BadInputData,
                   "holds " + FourCCString(format->GetMediaSubType()) + " audio, and " + output.filename().string() +
                       " holds " + kind->holds + ": it needs a conversion");
        }
    }
    return {.output = &graph.Append(source, kind->unit)};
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
    if (!videoTrack && !audioTrack) {
        Refuse(input, kCairnErr_BadInputData,
               std::string("has no ") +
                   (video && audio ? "pictures or sound"
                    : video        ? "pictures"
                                   : "sound") +
                   " that cairn reads");
    }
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
    source.SetProperty({kCairnUnitProperty_ElementCount, Scope::Output}, static_cast<UInt32>(map.size()));
    source.SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}, std::as_bytes(std::span(map)));
    return wired;
}

}  // namespace Cairn::Cli
