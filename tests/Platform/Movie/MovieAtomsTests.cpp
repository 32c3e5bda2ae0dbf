/*
 * Builds small movies in memory, turns them into movie atoms with PutMovieIntoAtom, and compares
 * the tables found inside with values worked out by hand. VideoMovie supplies the samples for the
 * table tests, while MakeMovieOfEveryKind supplies a richer movie for the round trip and for the
 * random damage. The last two tests leave the movie atom: one checks the header that opens a movie
 * file, the other the alias record that leads from a movie to another file.
 */
#include <deque>

#include "MovieTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Movie/Fonts.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

const Path kMoviePath = "/tmp/atoms/movie.mov";

// A video media of one-unit samples, one after the other from 4096 unless `gapsAfter` says otherwise.
struct VideoMovie {
    // These members are initialised in the order of declaration, and each uses the one before it,
    // so movie must stay above track and track above media.
    Ref<Movie> movie = NewMovie();
    Track& track = movie->NewMovieTrack(IntToFixed(720), IntToFixed(480), 0);
    Media& media = track.NewTrackMedia(kVideoMediaType, 25, DataReference::Create(kMoviePath));

    // A negative offset goes on where the previous call ended, which mEnd remembers. A given
    // offset moves mEnd too: two samples of 100 bytes at 8192 leave it at 8392. Each call fills a
    // table of its own and hands over all its samples, so a description used in two calls reaches
    // the media twice.
    void Add(std::span<const UInt32> flags, ByteSpan description = kDescription, SInt64 offset = -1) {
        const Ref<QTSampleTable> table = QTSampleTableCreateMutable(25);
        const SInt64 id = table->AddSampleDescription(description);
        if (offset < 0) offset = mEnd;
        for (const UInt32 sampleFlags : flags) {
            table->AddSampleReferences(offset, 100, 1, 0, 1, sampleFlags, id);
            offset += 100;
        }
        mEnd = offset;
        media.AddSampleTableToMedia(*table, 1, table->GetNumberOfSamples());
    }
    Bytes Atom() const { return PutMovieIntoAtom(*movie, kMoviePath); }
    // Serialises the movie anew on each call, so the answer reflects the samples added so far. An
    // empty optional means that the atom was not found, which several tests rely on.
    std::optional<ByteSpan> Table(const std::string& name) const {
        // Each answer stays valid while the movie is.
        mAtoms.push_back(Atom());
        return FindAtomPath(mAtoms.back(), "trak/mdia/minf/stbl/" + name);
    }

    static inline const Bytes kDescription = ImageDescriptionBytes("mp2v"_4cc, 720, 480);

private:
    SInt64 mEnd = 4096;
    // A deque keeps references to its elements valid across push_back, and tests hold spans into
    // several of these atoms at once.
    mutable std::deque<Bytes> mAtoms;
};

constexpr UInt32 kNotSync = mediaSampleNotSync;
// Partial sync samples carry the not-sync bit as well, so that bit alone does not tell them from
// ordinary dependent samples.
constexpr UInt32 kPartial = mediaSampleNotSync | mediaSamplePartialSync;

// Sample numbers count from 1. When every sample is a full sync there is no table at all. When
// none is, stss is still there and names sample 1, even if stps lists that same sample as partial.
TEST(MovieAtoms, SyncSampleTablesFollowTheSampleFlags) {
    const struct {
        const char* name;
        std::vector<UInt32> flags;
        std::optional<std::vector<UInt32>> stss;
        std::optional<std::vector<UInt32>> stps;
    } cases[] = {
        {"all sync", {0, 0, 0}, std::nullopt, std::nullopt},
        {"closed GOPs", {0, kNotSync, kNotSync, 0, kNotSync}, std::vector<UInt32>{1, 4}, std::nullopt},
        {"open GOPs", {kPartial, kNotSync, kPartial, kNotSync}, std::vector<UInt32>{1}, std::vector<UInt32>{1, 3}},
        {"a partial after a sync", {0, kNotSync, kPartial}, std::vector<UInt32>{1}, std::vector<UInt32>{3}},
        {"no sync at all", {kNotSync, kNotSync}, std::vector<UInt32>{1}, std::nullopt},
    };
    for (const auto& c : cases) {
        VideoMovie video;
        video.Add(c.flags);
        const auto stss = video.Table("stss");
        const auto stps = video.Table("stps");
        // Presence is compared by itself, because the contents can only be compared when both
        // sides have a table.
        EXPECT_EQ(stss.has_value(), c.stss.has_value()) << c.name;
        EXPECT_EQ(stps.has_value(), c.stps.has_value()) << c.name;
        if (stss && c.stss) {
            EXPECT_EQ(NumberTable(*stss), *c.stss) << c.name;
        }
        if (stps && c.stps) {
            EXPECT_EQ(NumberTable(*stps), *c.stps) << c.name;
        }
    }
}

TEST(MovieAtoms, DependencyFlagsGoToSdtp) {
    VideoMovie video;
    const UInt32 flags[] = {mediaSampleDoesNotDependOnOthers | mediaSampleIsDependedOnByOthers,
                            kNotSync | mediaSampleDependsOnOthers | mediaSampleIsNotDependedOnByOthers};
    video.Add(flags);
    const auto sdtp = video.Table("sdtp");
    ASSERT_TRUE(sdtp.has_value());
    // Four leading bytes, then one byte for each sample in order: the first set of flags gives
    // 0x24 and the second 0x18.
    EXPECT_TRUE(SameBytes(*sdtp, MakeBytes({0, 0, 0, 0, 0x24, 0x18})));
    VideoMovie plain;
    // The not-sync bit says nothing about dependencies, so it does not bring about an sdtp by
    // itself.
    plain.Add(std::vector<UInt32>{0, kNotSync});
    EXPECT_FALSE(plain.Table("sdtp").has_value());
}

TEST(MovieAtoms, AChunkEndsAtAGapOrAChangeOfDescription) {
    VideoMovie video;
    const UInt32 three[] = {0, 0, 0};
    video.Add(three);                                  // 4096 to 4396
    video.Add(three);                                  // goes on: the same chunk
    video.Add(three, VideoMovie::kDescription, 8192);  // after padding
    const Bytes other = ImageDescriptionBytes("mp2v"_4cc, 1440, 1080);
    video.Add(three, other);  // follows on, under another description
    video.Add(three);         // and back

    const auto stco = video.Table("stco");
    ASSERT_TRUE(stco.has_value());
    // Five calls give four chunks. The second call starts at 4396, exactly where the first ends,
    // and joins it. The third leaves a gap after 4696. The fourth and fifth follow without a gap,
    // at 8492 and 8792, and are split off only by their description.
    EXPECT_EQ(NumberTable(*stco), (std::vector<UInt32>{4096, 8192, 8492, 8792}));
    const auto stsc = video.Table("stsc");
    ASSERT_TRUE(stsc.has_value());
    // First chunk, samples in each, description.
    EXPECT_EQ(NumberTable(*stsc, 3), (std::vector<UInt32>{1, 6, 1, 2, 3, 1, 3, 3, 2, 4, 3, 1}));
    const auto stsz = video.Table("stsz");
    ASSERT_TRUE(stsz.has_value());
    EXPECT_EQ(LoadBigEndian<UInt32>(stsz->data() + 4), 100u) << "one size for all";
    // Each of the five calls added a description, but equal ones share an entry, so going back to
    // the first makes no third.
    EXPECT_EQ(video.media.GetMediaSampleDescriptionCount(), 2);
}

TEST(MovieAtoms, DescriptionsKeepTheirExtensionsAndGetDataReferenceIndexOne) {
    VideoMovie video;
    const Bytes extension = MakeBytes({0, 0, 0, 12, 'f', 'i', 'e', 'l', 2, 9, 0, 0});
    Bytes description = ImageDescriptionBytes("dvc "_4cc, 720, 480, extension);
    // With 7 in the source, the comparison below holds only if the writer sets the index itself
    // instead of copying it.
    StoreBigEndian<UInt16>(description.data() + 14, 7);
    video.Add(std::vector<UInt32>{0}, description);
    const auto stsd = video.Table("stsd");
    ASSERT_TRUE(stsd.has_value());
    Bytes expected = description;
    StoreBigEndian<UInt16>(expected.data() + 14, 1);
    // The entry starts after the version, the flags and the entry count, eight bytes in all.
    EXPECT_TRUE(SameBytes(stsd->subspan(8), expected));
}

TEST(MovieAtoms, DisplayOffsetsAreSignedWithTheirRange) {
    VideoMovie video;
    const Ref<QTSampleTable> table = QTSampleTableCreateMutable(25);
    const SInt64 id = table->AddSampleDescription(VideoMovie::kDescription);
    // Each sample lasts 1, so they are decoded at 0, 1, 2 and 3. The offset is added to that: the
    // P frame is shown at 1 + 2 = 3 and the first B frame at 2 - 1 = 1.
    const TimeValue offsets[] = {0, 2, -1, -1};  // I P B B shown at 0, 3, 1, 2
    for (std::size_t i = 0; i < 4; ++i)
        table->AddSampleReferences(4096 + 100 * static_cast<SInt64>(i), 100, 1, offsets[i], 1, i ? kNotSync : 0, id);
    video.media.AddSampleTableToMedia(*table, 1, 4);

    const auto ctts = video.Table("ctts");
    ASSERT_TRUE(ctts.has_value());
    // Neighbours with equal offsets share an entry, so four samples need three: one of 0, one of 2
    // and two of -1. The leading 1 is the version in which offsets are signed.
    EXPECT_TRUE(SameBytes(*ctts, MakeBytes({1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0,    0,    0,    0,
                                            0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF})));
    const auto cslg = video.Table("cslg");
    ASSERT_TRUE(cslg.has_value());
    // Shift 1, offsets from -1 to 2, shown from 0 to 4.
    EXPECT_TRUE(SameBytes(
        *cslg, MakeBytes({0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4})));
    VideoMovie plain;
    plain.Add(std::vector<UInt32>{0});
    EXPECT_FALSE(plain.Table("ctts").has_value());
}

// Every kind of track, table and reference that a movie can hold.
Ref<Movie> MakeMovieOfEveryKind(const Path& path, const Path& other) {
    const Ref<DataReference> self = DataReference::Create(path);

    Ref<Movie> movie = NewMovie();
    movie->SetMovieTimeScale(2997);
    Track& video = movie->NewMovieTrack(IntToFixed(720), IntToFixed(480), 0);
    Media& videoMedia = video.NewTrackMedia(kVideoMediaType, 2997, self);
    const Ref<QTSampleTable> table = QTSampleTableCreateMutable(2997);
    const SInt64 id = table->AddSampleDescription(ImageDescriptionBytes("hdv2"_4cc, 1440, 1080));
    const TimeValue offsets[] = {100, 300, -100, -100, 300, -100, -100};
    for (std::size_t i = 0; i < 7; ++i) {
        // Only the first sample is a sync of any sort, and a partial one, so it ends up in both
        // sync tables. The sizes differ from sample to sample, which rules out one size for all.
        table->AddSampleReferences(4096 + 5000 * static_cast<SInt64>(i), 5000 + static_cast<UInt32>(i), 100, offsets[i],
                                   1, i ? kNotSync | mediaSampleDependsOnOthers : kPartial, id);
    }
    videoMedia.AddSampleTableToMedia(*table, 1, 7);
    // Media times 100 to 600 are placed at 200, so the track begins with an empty stretch of 200
    // and ends at 700.
    video.InsertMediaIntoTrack(200, 100, 500, kFixed1);
    video.GenerateTrackApertureModeDimensions();

    Track& sound = movie->NewMovieTrack(0, 0, 0x100);
    Media& soundMedia = sound.NewTrackMedia(kSoundMediaType, 48000, DataReference::Create(other));
    // 19200 bytes for 4800 frames is 4 bytes a frame, two channels of 16 bits. The sound lasts a
    // tenth of a second, about 300 units of the movie's scale, so it ends before the video does.
    soundMedia.AddMediaSampleReferences64(PCMSoundDescriptionBytes("sowt"_4cc, 2, 48000),
                                          One(SampleReference64Record{1 << 20, 19200, 1, 4800, 0}));
    sound.InsertMediaIntoTrack(0, 0, 4800, kFixed1);

    Track& timecode = movie->NewMovieTrack(IntToFixed(720), IntToFixed(16), 0);
    Media& timecodeMedia = timecode.NewTrackMedia(kTimeCodeMediaType, 2997, self);
    timecodeMedia.GetMediaHandler().TCSetDisplayOptions(TCTextOptions{.txFont = GetFNum("Courier"), .txSize = 10});
    timecodeMedia.GetMediaHandler().TCSetTimeCodeFlags(tcdfShowTimeCode, tcdfShowTimeCode);
    timecodeMedia.AddMediaSampleReferences64(TimeCodeDescriptionBytes(2997, 100, 30),
                                             One(SampleReference64Record{1 << 21, 4, 700, 1, 0}));
    // The same numbers as for the video keep each frame beside its timecode. Although disabled
    // below, the track still counts as the third of the movie.
    timecode.InsertMediaIntoTrack(200, 100, 500, kFixed1);
    timecode.SetTrackEnabled(false);
    video.AddTrackReference(timecode, kTrackReferenceTimeCode);

    return movie;
}

TEST(MovieAtoms, WhatIsReadBackIsWrittenTheSame) {
    TempDir dir;
    const Path path = dir / "movie.mov";
    const Path other = dir / "sound" / "other.mov";
    const Ref<Movie> movie = MakeMovieOfEveryKind(path, other);
    const Bytes written = PutMovieIntoAtom(*movie, path);
    std::filesystem::create_directories(other.parent_path());
    // An empty file will do, because only the path of the reference is checked and no sound is
    // read.
    WriteFile(other, {});
    const Ref<Movie> read = NewMovieFromAtom(written, path);
    EXPECT_TRUE(SameBytes(PutMovieIntoAtom(*read, path), written));

    // And a few things that bytes alone would not tell.
    EXPECT_EQ(read->GetMovieDuration(), 700);
    const Track& readVideo = *read->GetMovieIndTrack(1);
    EXPECT_EQ(readVideo.GetTrackOffset(), 200);
    EXPECT_EQ(readVideo.GetTrackReference(kTrackReferenceTimeCode, 1), read->GetMovieIndTrack(3));
    // The sample is named in both stss and stps, so the reader has to let the partial entry win,
    // or it would come back as a full sync.
    EXPECT_EQ(readVideo.GetTrackMedia()->GetSampleRuns()[0].sampleFlags, kPartial);
    EXPECT_EQ(read->GetMovieIndTrack(2)->GetTrackMedia()->GetMediaDataReferences().front()->GetPath(), other);
    EXPECT_EQ(read->GetMovieIndTrack(2)->GetTrackMedia()->GetSampleRuns().size(), 1u);
    EXPECT_FALSE(read->GetMovieIndTrack(3)->GetTrackEnabled());
    EXPECT_EQ(read->GetMovieIndTrack(3)->GetTrackMedia()->GetMediaHandler().TCGetTimeCodeFlags(), tcdfShowTimeCode);
}

TEST(MovieAtoms, DamagedAtomsAreRefused) {
    VideoMovie video;
    video.Add(std::vector<UInt32>{0, kNotSync});
    const Bytes atom = video.Atom();
    for (const std::size_t cut : {std::size_t{4}, std::size_t{40}, atom.size() / 2, atom.size() - 1}) {
        Bytes damaged(atom.begin(), atom.begin() + static_cast<std::ptrdiff_t>(cut));
        const Status status = CatchStatus([&] { NewMovieFromAtom(damaged, kMoviePath); });
        EXPECT_TRUE(status == kMovieErr_BadMovieAtom || status == kMovieErr_NoMovieFound) << cut << ": " << status;
    }
}

TEST(MovieAtoms, RandomlyDamagedAtomsAreReadOrRefusedSafely) {
    const Ref<Movie> movie = MakeMovieOfEveryKind(kMoviePath, "/tmp/atoms/other.mov");
    const Bytes atom = PutMovieIntoAtom(*movie, kMoviePath);
    std::size_t read = 0;
    for (UInt32 seed = 1; seed <= 3000; ++seed) {
        Bytes damaged = atom;
        // Eight bytes give four positions of two bytes each: 0x01 and 0x02 make 258, then taken
        // modulo the atom's size. The new values come from the same eight bytes, so the seed alone
        // repeats a failing case.
        const Bytes noise = RandomBytes(8, seed);
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t at = (ToUInt8(noise[2 * i]) << 8 | ToUInt8(noise[2 * i + 1])) % damaged.size();
            damaged[at] = noise[(i + seed) % noise.size()];
        }
        const Status status = CatchStatus([&] {
            const Ref<Movie> back = NewMovieFromAtom(damaged, kMoviePath);
            PutMovieIntoAtom(*back, kMoviePath);
            // Reached only if both reading and writing again went through. The check after the
            // loop makes sure that not every atom was simply refused.
            ++read;
        });
        EXPECT_NE(status, kErr_Unknown) << seed;
    }
    EXPECT_GT(read, 0u);
}

// Three pieces fill the first 48 bytes: a closed mdat of 32, a wide atom of 8, and at 40 the
// header of the mdat that holds the samples, its size still 0.
TEST(MovieFileHeader, MediaDataAtomCoversEverythingUpToTheMovie) {
    const Bytes header = MakeMovieFileHeader();
    ASSERT_EQ(header.size(), 4096u);
    EXPECT_TRUE(SameBytes(ByteSpan(header).first(48),
                          MakeBytes({0,   0,   0,   32,  'm', 'd', 'a', 't', 'f', 't', 'y', 'p', 'f', 't', 'y', 'p',
                                     'f', 't', 'y', 'p', 'f', 't', 'y', 'p', 'f', 't', 'y', 'p', 'f', 't', 'y', 'p',
                                     0,   0,   0,   8,   'w', 'i', 'd', 'e', 0,   0,   0,   0,   'm', 'd', 'a', 't'})));
    EXPECT_TRUE(std::all_of(header.begin() + 48, header.end(), [](std::byte b) { return b == std::byte{0}; }));

    // The small file keeps wide, and its mdat starts at 40: 1,000,000 - 40 = 999,960. For the
    // others the mdat starts at 32, over the wide atom, to make room for a 64-bit size:
    // 4,294,967,300 - 32 = 4,294,967,268. Both of these sizes would fit in 32 bits, so it is the
    // end of the data that decides, not the size.
    const struct {
        SInt64 end;
        UInt32 at32;
        FourCC type36;
        UInt64 size40;  // 32 bits unless the size is 64 bits
    } cases[] = {
        {1'000'000, 8, "wide"_4cc, 999'960},
        {4'294'967'300, 1, "mdat"_4cc, 4'294'967'268},
        {0x1'0000'0010, 1, "mdat"_4cc, 0xFFFF'FFF0},
    };
    for (const auto& c : cases) {
        const Bytes finished = MakeMediaDataHeader(c.end);
        ASSERT_EQ(finished.size(), 48u);
        EXPECT_EQ(LoadBigEndian<UInt32>(finished.data() + 32), c.at32) << c.end;
        EXPECT_EQ(LoadBigEndian<UInt32>(finished.data() + 36), c.type36) << c.end;
        if (c.at32 == 1) {
            EXPECT_EQ(LoadBigEndian<UInt64>(finished.data() + 40), c.size40) << c.end;
        } else {
            EXPECT_EQ(LoadBigEndian<UInt32>(finished.data() + 40), c.size40) << c.end;
        }
        EXPECT_TRUE(SameBytes(ByteSpan(finished).first(32), ByteSpan(header).first(32)));
    }
}

TEST(AliasRecord, LeadsToTheFileByItsRelativePlaceOrElseByItsPath) {
    TempDir dir;
    const Path movie = dir / "a" / "movie.mov";
    const Path target = dir / "b" / "c" / "sound.mov";
    const Bytes record = MakeAliasRecord(target, movie);
    // Up from movie.mov to a and on to the shared folder makes 2; down through b and c to
    // sound.mov makes 3.
    EXPECT_EQ(LoadBigEndian<UInt16>(record.data() + 130), 2) << "levels from the movie up to the shared folder";
    EXPECT_EQ(LoadBigEndian<UInt16>(record.data() + 132), 3) << "and down to the file";
    EXPECT_EQ(ResolveAliasRecord(record, movie), target) << "absolute, while nothing is there";

    const Path elsewhere = dir / "copy" / "a" / "movie.mov";
    std::filesystem::create_directories(dir / "copy" / "b" / "c");
    WriteFile(dir / "copy" / "b" / "c" / "sound.mov", {});
    // The same record, read from a movie in the copied tree, climbs to copy and finds a file
    // there, so the relative place comes before the stored path.
    EXPECT_EQ(ResolveAliasRecord(record, elsewhere), dir / "copy" / "b" / "c" / "sound.mov");
    EXPECT_STATUS(kMovieErr_DataReferenceNotFound, ResolveAliasRecord(ByteSpan(record).first(150), movie));
}

}  // namespace
}  // namespace Cairn::Testing
