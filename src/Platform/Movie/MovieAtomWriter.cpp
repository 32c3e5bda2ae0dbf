#include <algorithm>
#include <limits>

#include "Platform/Movie/AtomWriter.h"
#include "Platform/Movie/Fonts.h"
#include "Platform/Movie/MovieAtoms.h"

namespace Cairn {
namespace {

constexpr UInt32 kTrackEnabled = 0x1;
constexpr UInt32 kTrackInMovie = 0x2;
constexpr UInt32 kTrackInPreview = 0x4;
constexpr UInt32 kSelfReference = 0x1;  // a data reference's flag: the media is in the movie's own file
constexpr UInt16 kGraphicsModeDitherCopy = 0x40;
constexpr UInt16 kOpColor = 0x8000;
constexpr UInt32 kDependencyFlags = mediaSampleHasRedundantCoding | mediaSampleHasNoRedundantCoding |
                                    mediaSampleIsDependedOnByOthers | mediaSampleIsNotDependedOnByOthers |
                                    mediaSampleDependsOnOthers | mediaSampleDoesNotDependOnOthers |
                                    mediaSampleEarlierDisplayTimesAllowed;

bool Fits32(UInt64 value) {
    return value <= std::numeric_limits<UInt32>::max();
}

void WriteMatrix(AtomWriter& writer) {
    constexpr UInt32 kIdentity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (const UInt32 value : kIdentity) writer.Write<UInt32>(value);
}

// Version 0 with 32-bit times, or 1 when the duration needs more.
void WriteTimes(AtomWriter& writer, bool wide, UInt64 created) {
    if (wide) {
        writer.Write<UInt64>(created);
        writer.Write<UInt64>(created);
    } else {
        writer.Write<UInt32>(static_cast<UInt32>(created));
        writer.Write<UInt32>(static_cast<UInt32>(created));
    }
}

void WriteDuration(AtomWriter& writer, bool wide, TimeValue64 duration) {
    if (wide) {
        writer.Write<UInt64>(static_cast<UInt64>(duration));
    } else {
        writer.Write<UInt32>(static_cast<UInt32>(duration));
    }
}

struct Chunk {
    SInt64 offset;
    UInt32 samples;
    UInt32 description;
};

std::vector<Chunk> FindChunks(std::span<const MediaSampleRun> runs) {
    std::vector<Chunk> chunks;
    SInt64 end = -1;
    for (const MediaSampleRun& run : runs) {
        if (!chunks.empty() && run.dataOffset == end && run.descriptionIndex == chunks.back().description &&
            UInt64{chunks.back().samples} + run.sampleCount <= std::numeric_limits<UInt32>::max()) {
            chunks.back().samples += run.sampleCount;
        } else {
            chunks.push_back({run.dataOffset, run.sampleCount, run.descriptionIndex});
        }
        end = run.GetEnd();
    }
    return chunks;
}

UInt8 DependencyByte(UInt32 flags) {
    UInt8 value = 0;
    if (flags & mediaSampleEarlierDisplayTimesAllowed) value |= 1 << 6;
    if (flags & mediaSampleDoesNotDependOnOthers) value |= 1 << 5;
    if (flags & mediaSampleDependsOnOthers) value |= 1 << 4;
    if (flags & mediaSampleIsNotDependedOnByOthers) value |= 1 << 3;
    if (flags & mediaSampleIsDependedOnByOthers) value |= 1 << 2;
    if (flags & mediaSampleHasNoRedundantCoding) value |= 1 << 1;
    if (flags & mediaSampleHasRedundantCoding) value |= 1 << 0;
    return value;
}

// Pairs of a count and a value, for stts and ctts.
template <typename Value>
std::vector<std::pair<UInt32, Value>> Runs(std::span<const MediaSampleRun> runs, Value MediaSampleRun::*field) {
    std::vector<std::pair<UInt32, Value>> entries;
    for (const MediaSampleRun& run : runs) {
        if (!entries.empty() && entries.back().second == run.*field &&
            UInt64{entries.back().first} + run.sampleCount <= std::numeric_limits<UInt32>::max()) {
            entries.back().first += run.sampleCount;
        } else {
            entries.emplace_back(run.sampleCount, run.*field);
        }
    }
    return entries;
}

void WriteSyncTables(AtomWriter& writer, std::span<const MediaSampleRun> runs) {
    const auto isSync = [](const MediaSampleRun& run) { return !(run.sampleFlags & mediaSampleNotSync); };
    const auto isPartial = [](const MediaSampleRun& run) { return (run.sampleFlags & mediaSamplePartialSync) != 0; };
    const bool everySync = std::all_of(runs.begin(), runs.end(),
                                       [&](const MediaSampleRun& run) { return isSync(run) && !isPartial(run); });
    const bool anyDependency = std::any_of(
        runs.begin(), runs.end(), [](const MediaSampleRun& run) { return (run.sampleFlags & kDependencyFlags) != 0; });
    // Sound has millions of samples, all of them sync: it lists none.
    std::vector<UInt32> sync;
    std::vector<UInt32> partial;
    if (!everySync) {
        UInt32 number = 1;
        for (const MediaSampleRun& run : runs) {
            for (UInt32 i = 0; i < run.sampleCount; ++i, ++number) {
                if (isPartial(run)) {
                    partial.push_back(number);
                } else if (isSync(run)) {
                    sync.push_back(number);
                }
            }
        }
    }

    if (!everySync) {
        // Players take an empty table as a media without a single sync sample, and lose frames.
        if (sync.empty()) sync.push_back(partial.empty() ? 1 : partial.front());
        writer.BeginFull("stss"_4cc, 0, 0);
        writer.Write<UInt32>(static_cast<UInt32>(sync.size()));
        for (const UInt32 sample : sync) writer.Write<UInt32>(sample);
        writer.End();
    }
    if (!partial.empty()) {
        writer.BeginFull("stps"_4cc, 0, 0);
        writer.Write<UInt32>(static_cast<UInt32>(partial.size()));
        for (const UInt32 sample : partial) writer.Write<UInt32>(sample);
        writer.End();
    }
    if (anyDependency) {
        writer.BeginFull("sdtp"_4cc, 0, 0);
        for (const MediaSampleRun& run : runs) writer.Fill(run.sampleCount, ToByte(DependencyByte(run.sampleFlags)));
        writer.End();
    }
}

void WriteDisplayOffsets(AtomWriter& writer, const Media& media) {
    const std::span<const MediaSampleRun> runs = media.GetSampleRuns();
    const auto offsets = Runs(runs, &MediaSampleRun::displayOffset);
    if (offsets.size() == 1 && offsets.front().second == 0) return;

    TimeValue least = std::numeric_limits<TimeValue>::max();
    TimeValue greatest = std::numeric_limits<TimeValue>::min();
    for (const auto& [count, offset] : offsets) {
        least = std::min(least, offset);
        greatest = std::max(greatest, offset);
    }
    writer.BeginFull("ctts"_4cc, least < 0 ? 1 : 0, 0);
    writer.Write<UInt32>(static_cast<UInt32>(offsets.size()));
    for (const auto& [count, offset] : offsets) {
        writer.Write<UInt32>(count);
        writer.Write<SInt32>(offset);
    }
    writer.End();

    const auto clamp = [](TimeValue64 value) {
        return static_cast<SInt32>(
            std::clamp<TimeValue64>(value, std::numeric_limits<SInt32>::min(), std::numeric_limits<SInt32>::max()));
    };
    writer.BeginFull("cslg"_4cc, 0, 0);
    writer.Write<SInt32>(least < 0 ? -least : 0);  // added to display times, none is before its decode time
    writer.Write<SInt32>(least);
    writer.Write<SInt32>(greatest);
    writer.Write<SInt32>(clamp(media.GetMediaDisplayStartTime()));
    writer.Write<SInt32>(clamp(media.GetMediaDisplayEndTime()));
    writer.End();
}

void WriteSampleDescriptions(AtomWriter& writer, const Media& media) {
    writer.BeginFull("stsd"_4cc, 0, 0);
    writer.Write<UInt32>(static_cast<UInt32>(media.GetMediaSampleDescriptionCount()));
    for (SInt64 i = 1; i <= media.GetMediaSampleDescriptionCount(); ++i)
        writer.WriteBytes(media.GetMediaSampleDescription(i).bytes);
    writer.End();
}

void WriteDecodeDurations(AtomWriter& writer, std::span<const MediaSampleRun> runs) {
    const auto durations = Runs(runs, &MediaSampleRun::decodeDuration);
    writer.BeginFull("stts"_4cc, 0, 0);
    writer.Write<UInt32>(static_cast<UInt32>(durations.size()));
    for (const auto& [count, duration] : durations) {
        writer.Write<UInt32>(count);
        writer.Write<SInt32>(duration);
    }
    writer.End();
}

// One entry where the number of samples a chunk holds, or their description, changes.
void WriteSampleToChunk(AtomWriter& writer, std::span<const Chunk> chunks) {
    writer.BeginFull("stsc"_4cc, 0, 0);
    const std::size_t countAt = writer.Position();
    writer.Write<UInt32>(0);
    UInt32 entries = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0 && chunks[i].samples == chunks[i - 1].samples && chunks[i].description == chunks[i - 1].description)
            continue;
        writer.Write<UInt32>(static_cast<UInt32>(i + 1));
        writer.Write<UInt32>(chunks[i].samples);
        writer.Write<UInt32>(chunks[i].description);
        ++entries;
    }
    writer.WriteAt<UInt32>(countAt, entries);
    writer.End();
}

// One size for all when every sample has it, else a size for each sample.
void WriteSampleSizes(AtomWriter& writer, const Media& media, std::span<const MediaSampleRun> runs) {
    const bool constantSize = std::all_of(
        runs.begin(), runs.end(), [&](const MediaSampleRun& run) { return run.sampleSize == runs.front().sampleSize; });
    writer.BeginFull("stsz"_4cc, 0, 0);
    writer.Write<UInt32>(constantSize && !runs.empty() ? runs.front().sampleSize : 0);
    writer.Write<UInt32>(static_cast<UInt32>(media.GetMediaSampleCount()));
    if (!constantSize) {
        for (const MediaSampleRun& run : runs)
            for (UInt32 i = 0; i < run.sampleCount; ++i) writer.Write<UInt32>(run.sampleSize);
    }
    writer.End();
}

// 32-bit offsets unless a chunk lies beyond them.
void WriteChunkOffsets(AtomWriter& writer, std::span<const Chunk> chunks) {
    const bool wide = std::any_of(chunks.begin(), chunks.end(),
                                  [](const Chunk& chunk) { return !Fits32(static_cast<UInt64>(chunk.offset)); });
    writer.BeginFull(wide ? "co64"_4cc : "stco"_4cc, 0, 0);
    writer.Write<UInt32>(static_cast<UInt32>(chunks.size()));
    for (const Chunk& chunk : chunks) {
        if (wide) {
            writer.Write<UInt64>(static_cast<UInt64>(chunk.offset));
        } else {
            writer.Write<UInt32>(static_cast<UInt32>(chunk.offset));
        }
    }
    writer.End();
}

void WriteSampleTable(AtomWriter& writer, const Media& media) {
    const std::span<const MediaSampleRun> runs = media.GetSampleRuns();
    const std::vector<Chunk> chunks = FindChunks(runs);
    writer.Begin("stbl"_4cc);
    WriteSampleDescriptions(writer, media);
    WriteDecodeDurations(writer, runs);
    if (!runs.empty()) WriteDisplayOffsets(writer, media);
    WriteSyncTables(writer, runs);
    WriteSampleToChunk(writer, chunks);
    WriteSampleSizes(writer, media, runs);
    WriteChunkOffsets(writer, chunks);
    writer.End();
}

void WriteHandler(AtomWriter& writer, FourCC componentType, FourCC subType, std::string_view name) {
    writer.BeginFull("hdlr"_4cc, 0, 0);
    writer.Write<UInt32>(componentType);
    writer.Write<UInt32>(subType);
    writer.Write<UInt32>(0);  // manufacturer
    writer.Write<UInt32>(0);  // flags
    writer.Write<UInt32>(0);  // flags mask
    writer.WritePascalString(name);
    writer.End();
}

void WriteMediaHeaderAtom(AtomWriter& writer, const Media& media) {
    switch (media.GetMediaHandlerDescription()) {
    case kVideoMediaType:
        writer.BeginFull("vmhd"_4cc, 0, 1);
        writer.Write<UInt16>(kGraphicsModeDitherCopy);
        for (int i = 0; i < 3; ++i) writer.Write<UInt16>(kOpColor);
        writer.End();
        return;
    case kSoundMediaType:
        writer.BeginFull("smhd"_4cc, 0, 0);
        writer.Write<UInt16>(0);  // balance
        writer.Write<UInt16>(0);
        writer.End();
        return;
    default: break;
    }

    writer.Begin("gmhd"_4cc);
    writer.BeginFull("gmin"_4cc, 0, 0);
    writer.Write<UInt16>(kGraphicsModeDitherCopy);
    for (int i = 0; i < 3; ++i) writer.Write<UInt16>(kOpColor);
    writer.Write<UInt16>(0);  // balance
    writer.Write<UInt16>(0);
    writer.End();
    if (media.GetMediaHandlerDescription() == kTimeCodeMediaType) {
        const MediaHandler& handler = media.GetMediaHandler();
        const TCTextOptions options = handler.TCGetDisplayOptions();
        writer.Begin("tmcd"_4cc);
        // The flags hold the timecode flags: 1 shows the timecode.
        writer.BeginFull("tcmi"_4cc, 0, handler.TCGetTimeCodeFlags());
        writer.Write<SInt16>(options.txFont);
        writer.Write<SInt16>(options.txFace);
        writer.Write<SInt16>(options.txSize);
        writer.Write<UInt16>(0);
        for (const RGBColor& color : {options.foreColor, options.backColor}) {
            writer.Write<UInt16>(color.red);
            writer.Write<UInt16>(color.green);
            writer.Write<UInt16>(color.blue);
        }
        writer.WritePascalString(GetFontName(options.txFont));
        writer.End();
        writer.End();
    }
    writer.End();
}

void WriteDataReferences(AtomWriter& writer, const Media& media, const Path& moviePath) {
    const Ref<DataReference> self = DataReference::Create(moviePath);
    writer.Begin("dinf"_4cc);
    writer.BeginFull("dref"_4cc, 0, 0);
    writer.Write<UInt32>(static_cast<UInt32>(media.GetMediaDataReferences().size()));
    for (const Ref<DataReference>& reference : media.GetMediaDataReferences()) {
        if (reference->Equals(*self)) {
            writer.BeginFull(kAliasDataHandlerSubType, 0, kSelfReference);
        } else {
            writer.BeginFull(kAliasDataHandlerSubType, 0, 0);
            writer.WriteBytes(MakeAliasRecord(reference->GetPath(), moviePath));
        }
        writer.End();
    }
    writer.End();
    writer.End();
}

const char* HandlerName(FourCC mediaType) {
    switch (mediaType) {
    case kVideoMediaType: return "Video Media Handler";
    case kSoundMediaType: return "Sound Media Handler";
    case kTimeCodeMediaType: return "Time Code Media Handler";
    default: return "Media Handler";
    }
}

void WriteMedia(AtomWriter& writer, const Media& media, const Movie& movie, const Path& moviePath) {
    writer.Begin("mdia"_4cc);
    const TimeValue64 duration = media.GetMediaDuration();
    const bool wide = !Fits32(static_cast<UInt64>(duration));
    writer.BeginFull("mdhd"_4cc, wide, 0);
    WriteTimes(writer, wide, movie.GetMovieCreationTime());
    writer.Write<UInt32>(static_cast<UInt32>(media.GetMediaTimeScale()));
    WriteDuration(writer, wide, duration);
    writer.Write<UInt16>(0);  // English
    writer.Write<UInt16>(0);  // quality
    writer.End();
    WriteHandler(writer, "mhlr"_4cc, media.GetMediaHandlerDescription(),
                 HandlerName(media.GetMediaHandlerDescription()));

    writer.Begin("minf"_4cc);
    WriteMediaHeaderAtom(writer, media);
    WriteHandler(writer, "dhlr"_4cc, kAliasDataHandlerSubType, "Alias Data Handler");
    WriteDataReferences(writer, media, moviePath);
    WriteSampleTable(writer, media);
    writer.End();
    writer.End();
}

void WriteApertures(AtomWriter& writer, const TrackApertureDimensions& apertures) {
    writer.Begin("tapt"_4cc);
    for (const auto& [type, size] :
         {std::pair{"clef"_4cc, apertures.cleanAperture}, std::pair{"prof"_4cc, apertures.productionAperture},
          std::pair{"enof"_4cc, apertures.encodedPixels}}) {
        writer.BeginFull(type, 0, 0);
        writer.Write<SInt32>(size.width);
        writer.Write<SInt32>(size.height);
        writer.End();
    }
    writer.End();
}

void WriteEdits(AtomWriter& writer, std::span<const TrackEdit> edits) {
    const bool wide = std::any_of(edits.begin(), edits.end(), [](const TrackEdit& edit) {
        return !Fits32(static_cast<UInt64>(edit.trackDuration)) || edit.mediaTime > std::numeric_limits<SInt32>::max();
    });
    writer.Begin("edts"_4cc);
    writer.BeginFull("elst"_4cc, wide, 0);
    writer.Write<UInt32>(static_cast<UInt32>(edits.size()));
    for (const TrackEdit& edit : edits) {
        if (wide) {
            writer.Write<UInt64>(static_cast<UInt64>(edit.trackDuration));
            writer.Write<SInt64>(edit.IsEmpty() ? -1 : edit.mediaTime);
        } else {
            writer.Write<UInt32>(static_cast<UInt32>(edit.trackDuration));
            writer.Write<SInt32>(edit.IsEmpty() ? -1 : static_cast<SInt32>(edit.mediaTime));
        }
        writer.Write<SInt32>(edit.mediaRate);
    }
    writer.End();
    writer.End();
}

void WriteTrack(AtomWriter& writer, const Track& track, const Movie& movie, const Path& moviePath) {
    writer.Begin("trak"_4cc);
    const TimeValue64 duration = track.GetTrackDuration();
    const bool wide = !Fits32(static_cast<UInt64>(duration));
    writer.BeginFull("tkhd"_4cc, wide, (track.GetTrackEnabled() ? kTrackEnabled : 0) | kTrackInMovie | kTrackInPreview);
    WriteTimes(writer, wide, movie.GetMovieCreationTime());
    writer.Write<UInt32>(track.GetTrackID());
    writer.Write<UInt32>(0);
    WriteDuration(writer, wide, duration);
    writer.Fill(8);
    writer.Write<UInt16>(0);  // layer
    writer.Write<UInt16>(0);  // alternate group
    writer.Write<SInt16>(track.GetTrackVolume());
    writer.Write<UInt16>(0);
    WriteMatrix(writer);
    writer.Write<SInt32>(track.GetTrackDimensions().width);
    writer.Write<SInt32>(track.GetTrackDimensions().height);
    writer.End();

    if (track.GetTrackApertureModeDimensions()) WriteApertures(writer, *track.GetTrackApertureModeDimensions());
    if (!track.GetTrackEdits().empty()) WriteEdits(writer, track.GetTrackEdits());
    if (!track.GetTrackReferences().empty()) {
        writer.Begin("tref"_4cc);
        for (const auto& [type, tracks] : track.GetTrackReferences()) {
            writer.Begin(type);
            for (const Track* referenced : tracks) writer.Write<UInt32>(referenced->GetTrackID());
            writer.End();
        }
        writer.End();
    }
    if (const Media* media = track.GetTrackMedia()) WriteMedia(writer, *media, movie, moviePath);
    writer.End();
}

}  // namespace

std::vector<std::byte> PutMovieIntoAtom(const Movie& movie, const Path& moviePath) {
    std::vector<std::byte> bytes;
    AtomWriter writer(bytes);
    writer.Begin("moov"_4cc);

    const TimeValue64 duration = movie.GetMovieDuration();
    const bool wide = !Fits32(static_cast<UInt64>(duration));
    writer.BeginFull("mvhd"_4cc, wide, 0);
    WriteTimes(writer, wide, movie.GetMovieCreationTime());
    writer.Write<UInt32>(static_cast<UInt32>(movie.GetMovieTimeScale()));
    WriteDuration(writer, wide, duration);
    writer.Write<UInt32>(kFixed1);  // preferred rate
    writer.Write<UInt16>(0x100);    // preferred volume
    writer.Fill(10);
    WriteMatrix(writer);
    writer.Fill(std::size_t{6} * 4);  // preview, poster, selection and current times
    writer.Write<UInt32>(movie.GetNextTrackID());
    writer.End();

    for (SInt64 i = 1; i <= movie.GetMovieTrackCount(); ++i)
        WriteTrack(writer, *movie.GetMovieIndTrack(i), movie, moviePath);
    writer.End();
    return bytes;
}

}  // namespace Cairn
