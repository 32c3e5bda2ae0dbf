#include <algorithm>
#include <functional>
#include <limits>

#include "Platform/Core/Bytes.h"
#include "Platform/Movie/MovieAtoms.h"

namespace Cairn {
namespace {

constexpr UInt32 kTrackEnabled = 0x1;
constexpr UInt32 kSelfReference = 0x1;

// Calls `visit` with the type and contents of each atom in `bytes`. An atom that claims more than there is ends the
// movie: kMovieErr_BadMovieAtom.
void ForEachAtom(ByteSpan bytes, const std::function<void(FourCC, ByteSpan)>& visit) {
    ByteReader reader(bytes);
    while (reader.Remaining() >= 8) {
        UInt64 size = reader.Read<UInt32>();
        const FourCC type = reader.Read<UInt32>();
        std::size_t header = 8;
        if (size == 1) {
            size = reader.Read<UInt64>();
            header = 16;
        } else if (size == 0) {
            size = reader.Remaining() + header;
        }
        Require(size >= header && size - header <= reader.Remaining(), kMovieErr_BadMovieAtom);
        visit(type, reader.ReadBytes(static_cast<std::size_t>(size - header)));
    }
}

std::optional<ByteSpan> FindAtom(ByteSpan bytes, FourCC type) {
    std::optional<ByteSpan> found;
    ForEachAtom(bytes, [&](FourCC atomType, ByteSpan contents) {
        if (atomType == type && !found) found = contents;
    });
    return found;
}

// A reader past the version and flags of a full atom.
struct FullAtom {
    UInt8 version;
    UInt32 flags;
    ByteReader reader;
};

FullAtom ReadFull(ByteSpan contents) {
    ByteReader reader(contents);
    const UInt32 word = reader.Read<UInt32>();
    return {static_cast<UInt8>(word >> 24), word & 0xFFFFFF, reader};
}

void Check(const ByteReader& reader) {
    Require(!reader.Overran(), kMovieErr_BadMovieAtom);
}

UInt64 ReadTimeField(ByteReader& reader, UInt8 version) {
    return version == 1 ? reader.Read<UInt64>() : reader.Read<UInt32>();
}

std::vector<UInt32> ReadNumberList(ByteSpan contents) {
    FullAtom atom = ReadFull(contents);
    const UInt32 count = atom.reader.Read<UInt32>();
    Require(count <= atom.reader.Remaining() / 4, kMovieErr_BadMovieAtom);
    std::vector<UInt32> numbers(count);
    for (UInt32& number : numbers) number = atom.reader.Read<UInt32>();
    Check(atom.reader);
    return numbers;
}

UInt32 FlagsFromDependencyByte(UInt8 value) {
    UInt32 flags = 0;
    if (value & 1 << 6) flags |= mediaSampleEarlierDisplayTimesAllowed;
    if (value & 1 << 5) flags |= mediaSampleDoesNotDependOnOthers;
    if (value & 1 << 4) flags |= mediaSampleDependsOnOthers;
    if (value & 1 << 3) flags |= mediaSampleIsNotDependedOnByOthers;
    if (value & 1 << 2) flags |= mediaSampleIsDependedOnByOthers;
    if (value & 1 << 1) flags |= mediaSampleHasNoRedundantCoding;
    if (value & 1 << 0) flags |= mediaSampleHasRedundantCoding;
    return flags;
}

struct SampleTables {
    std::vector<std::pair<UInt32, SInt32>> durations;
    std::vector<std::pair<UInt32, SInt32>> offsets;
    std::optional<std::vector<UInt32>> sync;
    std::vector<UInt32> partial;
    std::vector<UInt8> dependencies;
    struct ChunkRun {
        UInt32 firstChunk;
        UInt32 samplesPerChunk;
        UInt32 description;
    };
    std::vector<ChunkRun> chunkRuns;
    std::vector<UInt64> chunkOffsets;
    UInt32 constantSize = 0;
    std::vector<UInt32> sizes;
    UInt32 sampleCount = 0;
    std::vector<ByteSpan> descriptions;
};

std::vector<std::pair<UInt32, SInt32>> ReadPairs(ByteSpan contents) {
    FullAtom atom = ReadFull(contents);
    const UInt32 count = atom.reader.Read<UInt32>();
    Require(count <= atom.reader.Remaining() / 8, kMovieErr_BadMovieAtom);
    std::vector<std::pair<UInt32, SInt32>> pairs(count);
    for (auto& [first, second] : pairs) {
        first = atom.reader.Read<UInt32>();
        second = atom.reader.Read<SInt32>();
    }
    Check(atom.reader);
    return pairs;
}

SampleTables ReadSampleTables(ByteSpan stbl) {
    SampleTables tables;
    ForEachAtom(stbl, [&](FourCC type, ByteSpan contents) {
        switch (type) {
        case "stsd"_4cc: {
            FullAtom atom = ReadFull(contents);
            const UInt32 count = atom.reader.Read<UInt32>();
            Check(atom.reader);
            // Each entry is an atom; kept whole, header included.
            ByteReader entries(atom.reader.Rest());
            for (UInt32 i = 0; i < count; ++i) {
                const std::size_t start = entries.Position();
                const UInt32 size = entries.Read<UInt32>();
                Require(size >= 16 && size - 4 <= entries.Remaining(), kMovieErr_BadMovieAtom);
                entries.Skip(size - 4);
                tables.descriptions.push_back(atom.reader.Rest().subspan(start, size));
            }
            break;
        }
        case "stts"_4cc: tables.durations = ReadPairs(contents); break;
        case "ctts"_4cc: tables.offsets = ReadPairs(contents); break;
        case "stss"_4cc: tables.sync = ReadNumberList(contents); break;
        case "stps"_4cc: tables.partial = ReadNumberList(contents); break;
        case "sdtp"_4cc: {
            const ByteSpan bytes = ReadFull(contents).reader.Rest();
            for (const std::byte value : bytes) tables.dependencies.push_back(ToUInt8(value));
            break;
        }
        case "stsc"_4cc: {
            FullAtom atom = ReadFull(contents);
            const UInt32 count = atom.reader.Read<UInt32>();
            Require(count <= atom.reader.Remaining() / 12, kMovieErr_BadMovieAtom);
            for (UInt32 i = 0; i < count; ++i) {
                const UInt32 first = atom.reader.Read<UInt32>();
                const UInt32 samples = atom.reader.Read<UInt32>();
                const UInt32 description = atom.reader.Read<UInt32>();
                tables.chunkRuns.push_back({first, samples, description});
            }
            Check(atom.reader);
            break;
        }
        case "stsz"_4cc: {
            FullAtom atom = ReadFull(contents);
            tables.constantSize = atom.reader.Read<UInt32>();
            tables.sampleCount = atom.reader.Read<UInt32>();
            if (tables.constantSize == 0) {
                Require(tables.sampleCount <= atom.reader.Remaining() / 4, kMovieErr_BadMovieAtom);
                tables.sizes.resize(tables.sampleCount);
                for (UInt32& size : tables.sizes) size = atom.reader.Read<UInt32>();
            }
            Check(atom.reader);
            break;
        }
        case "stco"_4cc:
            for (const UInt32 offset : ReadNumberList(contents)) tables.chunkOffsets.push_back(offset);
            break;
        case "co64"_4cc: {
            FullAtom atom = ReadFull(contents);
            const UInt32 count = atom.reader.Read<UInt32>();
            Require(count <= atom.reader.Remaining() / 8, kMovieErr_BadMovieAtom);
            for (UInt32 i = 0; i < count; ++i) tables.chunkOffsets.push_back(atom.reader.Read<UInt64>());
            Check(atom.reader);
            break;
        }
        default: break;
        }
    });
    return tables;
}

// Steps through a list of (count, value) pairs one sample at a time or many.
class PairCursor {
public:
    explicit PairCursor(const std::vector<std::pair<UInt32, SInt32>>& pairs) : mPairs(pairs) { SkipEmpty(); }

    SInt32 Value() const { return mIndex < mPairs.size() ? mPairs[mIndex].second : 0; }
    // Samples left with this value; many when the list has ended.
    UInt64 Left() const {
        return mIndex < mPairs.size() ? mPairs[mIndex].first - mUsed : std::numeric_limits<UInt64>::max();
    }
    void Advance(UInt64 count) {
        if (mIndex >= mPairs.size()) return;
        mUsed += static_cast<UInt32>(count);
        SkipEmpty();
    }

private:
    void SkipEmpty() {
        while (mIndex < mPairs.size() && mUsed >= mPairs[mIndex].first) {
            ++mIndex;
            mUsed = 0;
        }
    }

    const std::vector<std::pair<UInt32, SInt32>>& mPairs;
    std::size_t mIndex = 0;
    UInt32 mUsed = 0;
};

// The flags of sample `number` (from 1), and how many samples from it on have the same flags.
class FlagCursor {
public:
    explicit FlagCursor(const SampleTables& tables) : mTables(tables) {}

    std::pair<UInt32, UInt64> At(UInt32 number) {
        UInt32 flags = 0;
        UInt64 same = std::numeric_limits<UInt64>::max();
        if (mTables.sync) {
            const std::vector<UInt32>& sync = *mTables.sync;
            while (mNextSync < sync.size() && sync[mNextSync] < number) ++mNextSync;
            if (mNextSync < sync.size() && sync[mNextSync] == number) {
                same = 1;
            } else {
                flags |= mediaSampleNotSync;
                if (mNextSync < sync.size()) same = sync[mNextSync] - number;
            }
        }
        const std::vector<UInt32>& partial = mTables.partial;
        while (mNextPartial < partial.size() && partial[mNextPartial] < number) ++mNextPartial;
        if (mNextPartial < partial.size()) {
            if (partial[mNextPartial] == number) {
                flags |= mediaSampleNotSync | mediaSamplePartialSync;
                same = 1;
            } else {
                same = std::min<UInt64>(same, partial[mNextPartial] - number);
            }
        }
        if (number <= mTables.dependencies.size()) {
            flags |= FlagsFromDependencyByte(mTables.dependencies[number - 1]);
            same = 1;
        }
        return {flags, same};
    }

private:
    const SampleTables& mTables;
    std::size_t mNextSync = 0;
    std::size_t mNextPartial = 0;
};

// Samples are taken in runs as long as every table allows, so that a long run of sound stays one run.
void ReadSamples(Media& media, const SampleTables& tables, std::span<const UInt32> descriptionIndexes) {
    const UInt32 total = tables.constantSize ? tables.sampleCount : static_cast<UInt32>(tables.sizes.size());
    // The tables of single samples cover no more samples than there are.
    Require(tables.dependencies.empty() || tables.dependencies.size() == total, kMovieErr_BadMovieAtom);
    Require(!tables.sync || tables.sync->size() <= total, kMovieErr_BadMovieAtom);
    Require(tables.partial.size() <= total, kMovieErr_BadMovieAtom);

    PairCursor durations(tables.durations);
    PairCursor offsets(tables.offsets);
    FlagCursor flags(tables);

    UInt32 sample = 0;  // from 0
    for (std::size_t run = 0; run < tables.chunkRuns.size() && sample < total; ++run) {
        const auto& chunkRun = tables.chunkRuns[run];
        const UInt64 lastChunk = run + 1 < tables.chunkRuns.size() ? UInt64{tables.chunkRuns[run + 1].firstChunk} - 1
                                                                   : tables.chunkOffsets.size();
        Require(chunkRun.firstChunk >= 1 && lastChunk <= tables.chunkOffsets.size(), kMovieErr_BadMovieAtom);
        Require(chunkRun.description >= 1 && chunkRun.description <= descriptionIndexes.size(), kMovieErr_BadMovieAtom);
        for (UInt64 chunk = chunkRun.firstChunk; chunk <= lastChunk && sample < total; ++chunk) {
            SInt64 offset = static_cast<SInt64>(tables.chunkOffsets[chunk - 1]);
            UInt64 left = std::min<UInt64>(chunkRun.samplesPerChunk, total - sample);
            while (left > 0) {
                const auto [sampleFlags, same] = flags.At(sample + 1);
                const UInt64 count = tables.constantSize ? std::min({left, durations.Left(), offsets.Left(), same}) : 1;
                const UInt32 size = tables.constantSize ? tables.constantSize : tables.sizes[sample];
                media.AppendSampleRun({.dataOffset = offset,
                                       .sampleSize = size,
                                       .sampleCount = static_cast<UInt32>(count),
                                       .decodeDuration = durations.Value(),
                                       .displayOffset = offsets.Value(),
                                       .sampleFlags = sampleFlags,
                                       .descriptionIndex = descriptionIndexes[chunkRun.description - 1]});
                offset += static_cast<SInt64>(SInt64{size} * count);
                durations.Advance(count);
                offsets.Advance(count);
                sample += static_cast<UInt32>(count);
                left -= count;
            }
        }
    }
    Require(sample == total, kMovieErr_BadMovieAtom);
}

std::vector<Ref<DataReference>> ReadDataReferences(ByteSpan dinf, const Path& moviePath) {
    std::vector<Ref<DataReference>> references;
    const std::optional<ByteSpan> dref = FindAtom(dinf, "dref"_4cc);
    if (!dref) return references;
    FullAtom atom = ReadFull(*dref);
    atom.reader.Skip(4);
    ForEachAtom(atom.reader.Rest(), [&](FourCC type, ByteSpan contents) {
        FullAtom entry = ReadFull(contents);
        if (entry.flags & kSelfReference) {
            references.push_back(DataReference::Create(moviePath));
        } else if (type == kAliasDataHandlerSubType) {
            references.push_back(DataReference::Create(ResolveAliasRecord(entry.reader.Rest(), moviePath)));
        } else {
            Throw(kMovieErr_DataReferenceNotFound);
        }
    });
    return references;
}

void ReadTimeCodeOptions(ByteSpan gmhd, Media& media) {
    const std::optional<ByteSpan> tmcd = FindAtom(gmhd, "tmcd"_4cc);
    const std::optional<ByteSpan> tcmi = tmcd ? FindAtom(*tmcd, "tcmi"_4cc) : std::nullopt;
    if (!tcmi) return;
    FullAtom atom = ReadFull(*tcmi);
    TCTextOptions options;
    options.txFont = atom.reader.Read<SInt16>();
    options.txFace = atom.reader.Read<SInt16>();
    options.txSize = atom.reader.Read<SInt16>();
    atom.reader.Skip(2);
    for (RGBColor* color : {&options.foreColor, &options.backColor}) {
        color->red = atom.reader.Read<UInt16>();
        color->green = atom.reader.Read<UInt16>();
        color->blue = atom.reader.Read<UInt16>();
    }
    Check(atom.reader);
    media.GetMediaHandler().TCSetDisplayOptions(options);
    media.GetMediaHandler().TCSetTimeCodeFlags(atom.flags, ~UInt32{0});
}

void ReadMedia(Track& track, ByteSpan mdia, const Path& moviePath) {
    const std::optional<ByteSpan> mdhd = FindAtom(mdia, "mdhd"_4cc);
    const std::optional<ByteSpan> hdlr = FindAtom(mdia, "hdlr"_4cc);
    const std::optional<ByteSpan> minf = FindAtom(mdia, "minf"_4cc);
    Require(mdhd && hdlr && minf, kMovieErr_BadMovieAtom);

    FullAtom header = ReadFull(*mdhd);
    header.reader.Skip(header.version == 1 ? 16 : 8);
    const auto timeScale = header.reader.Read<SInt32>();
    FullAtom handler = ReadFull(*hdlr);
    handler.reader.Skip(4);
    const FourCC mediaType = handler.reader.Read<UInt32>();
    Check(header.reader);
    Check(handler.reader);

    const std::optional<ByteSpan> dinf = FindAtom(*minf, "dinf"_4cc);
    const std::optional<ByteSpan> stbl = FindAtom(*minf, "stbl"_4cc);
    Require(dinf && stbl, kMovieErr_BadMovieAtom);
    const std::vector<Ref<DataReference>> references = ReadDataReferences(*dinf, moviePath);
    Require(!references.empty(), kMovieErr_DataReferenceNotFound);

    Media& media = track.NewTrackMedia(mediaType, timeScale, references.front());
    if (const std::optional<ByteSpan> gmhd = FindAtom(*minf, "gmhd"_4cc); gmhd && mediaType == kTimeCodeMediaType)
        ReadTimeCodeOptions(*gmhd, media);

    const SampleTables tables = ReadSampleTables(*stbl);
    std::vector<UInt32> indexes;
    for (const ByteSpan description : tables.descriptions) {
        const UInt16 reference = LoadBigEndian<UInt16>(description.data() + 14);
        Require(reference >= 1 && reference <= references.size(), kMovieErr_DataReferenceNotFound);
        indexes.push_back(media.AddSampleDescriptionEntry(description, *references[reference - 1]));
    }
    ReadSamples(media, tables, indexes);
}

struct PendingReferences {
    Track* track;
    std::vector<std::pair<FourCC, std::vector<UInt32>>> references;
};

PendingReferences ReadTrack(Movie& movie, ByteSpan trak, const Path& moviePath) {
    const std::optional<ByteSpan> tkhd = FindAtom(trak, "tkhd"_4cc);
    Require(tkhd.has_value(), kMovieErr_BadMovieAtom);
    FullAtom header = ReadFull(*tkhd);
    header.reader.Skip(header.version == 1 ? 16 : 8);
    const UInt32 trackID = header.reader.Read<UInt32>();
    header.reader.Skip(4 + (header.version == 1 ? 8 : 4) + 8 + 4);
    const SInt16 volume = header.reader.Read<SInt16>();
    header.reader.Skip(2 + 36);
    const Fixed width = header.reader.Read<SInt32>();
    const Fixed height = header.reader.Read<SInt32>();
    Check(header.reader);

    Track& track = movie.NewMovieTrackWithID(trackID, {width, height}, volume);
    track.SetTrackEnabled(header.flags & kTrackEnabled);

    PendingReferences pending{&track, {}};
    ForEachAtom(trak, [&](FourCC type, ByteSpan contents) {
        switch (type) {
        case "tapt"_4cc: {
            TrackApertureDimensions apertures;
            ForEachAtom(contents, [&](FourCC mode, ByteSpan size) {
                FullAtom atom = ReadFull(size);
                const FixedSize dimensions{atom.reader.Read<SInt32>(), atom.reader.Read<SInt32>()};
                Check(atom.reader);
                if (mode == "clef"_4cc) apertures.cleanAperture = dimensions;
                if (mode == "prof"_4cc) apertures.productionAperture = dimensions;
                if (mode == "enof"_4cc) apertures.encodedPixels = dimensions;
            });
            track.SetTrackApertureModeDimensions(apertures);
            break;
        }
        case "edts"_4cc: {
            const std::optional<ByteSpan> elst = FindAtom(contents, "elst"_4cc);
            if (!elst) break;
            FullAtom atom = ReadFull(*elst);
            const UInt32 count = atom.reader.Read<UInt32>();
            Require(count <= atom.reader.Remaining() / 12, kMovieErr_BadMovieAtom);
            std::vector<TrackEdit> edits(count);
            for (TrackEdit& edit : edits) {
                edit.trackDuration = static_cast<TimeValue64>(ReadTimeField(atom.reader, atom.version));
                edit.mediaTime = atom.version == 1 ? atom.reader.Read<SInt64>() : atom.reader.Read<SInt32>();
                edit.mediaRate = atom.reader.Read<SInt32>();
                if (edit.IsEmpty()) edit.mediaTime = -1;
            }
            Check(atom.reader);
            track.SetTrackEdits(std::move(edits));
            break;
        }
        case "tref"_4cc:
            ForEachAtom(contents, [&](FourCC referenceType, ByteSpan ids) {
                std::vector<UInt32> list;
                ByteReader reader(ids);
                while (reader.Remaining() >= 4) list.push_back(reader.Read<UInt32>());
                pending.references.emplace_back(referenceType, std::move(list));
            });
            break;
        case "mdia"_4cc: ReadMedia(track, contents, moviePath); break;
        default: break;
        }
    });
    return pending;
}

}  // namespace

Ref<Movie> NewMovieFromAtom(ByteSpan atom, const Path& moviePath) {
    std::optional<ByteSpan> moov;
    ForEachAtom(atom, [&](FourCC type, ByteSpan contents) {
        if (type == "moov"_4cc) moov = contents;
    });
    Require(moov.has_value(), kMovieErr_NoMovieFound);
    const std::optional<ByteSpan> mvhd = FindAtom(*moov, "mvhd"_4cc);
    Require(mvhd.has_value(), kMovieErr_BadMovieAtom);

    Ref<Movie> movie = Movie::Create();
    FullAtom header = ReadFull(*mvhd);
    movie->SetMovieCreationTime(ReadTimeField(header.reader, header.version));
    ReadTimeField(header.reader, header.version);
    const auto timeScale = header.reader.Read<SInt32>();
    header.reader.Skip((header.version == 1 ? 8 : 4) + 4 + 2 + 10 + 36 + 24);
    const UInt32 nextTrackID = header.reader.Read<UInt32>();
    Check(header.reader);
    movie->SetMovieTimeScale(timeScale);

    std::vector<PendingReferences> pending;
    ForEachAtom(*moov, [&](FourCC type, ByteSpan contents) {
        if (type == "trak"_4cc) pending.push_back(ReadTrack(*movie, contents, moviePath));
    });
    for (const PendingReferences& track : pending) {
        for (const auto& [type, ids] : track.references) {
            for (const UInt32 id : ids)
                if (Track* referenced = movie->GetMovieTrack(id)) track.track->AddTrackReference(*referenced, type);
        }
    }
    movie->SetNextTrackID(nextTrackID);
    return movie;
}

}  // namespace Cairn
