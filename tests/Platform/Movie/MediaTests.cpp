/*
 * Checks how movies, tracks and media keep sample references and edits: runs of samples, merged
 * descriptions, display times, edit lists, copied segments, apertures, timecode settings and
 * fonts. Samples are added to a media in its own timescale, and edits then place stretches of its
 * display time on the track in movie units. Most expected numbers follow from those two scales,
 * such as 24 movie units for one frame at 25 a second in a movie of 600. Failing calls are
 * followed, in several tests, by a check that the media is unchanged.
 */
#include "MovieTestSupport.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Movie/Fonts.h"
#include "Platform/Movie/Movie.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

const Bytes kVideoDescription = ImageDescriptionBytes("dvc "_4cc, 720, 480);

struct Fixture {
    Ref<Movie> movie = NewMovie();
    Ref<DataReference> file = DataReference::Create("/tmp/media.mov");
};

// Samples in decode order with display offsets, one unit each, as an encoder with B frames makes them.
Media& MakeReorderedVideo(Movie& movie, const Ref<DataReference>& file, std::span<const TimeValue> offsets,
                          std::span<const UInt32> flags) {
    // The track stays without edits here; tests that need them insert the media themselves.
    Track& track = movie.NewMovieTrack(IntToFixed(720), IntToFixed(480), 0);
    Media& media = track.NewTrackMedia(kVideoMediaType, 25, file);
    const Ref<QTSampleTable> table = QTSampleTableCreateMutable(25);
    // The table hands out an identifier for the description, and each reference below names its
    // description by it.
    const SInt64 description = table->AddSampleDescription(kVideoDescription);
    // Sample i is 1000 bytes at 4096 + 1000 * i and is decoded at time i. The flags are read by
    // the same index, so there must be at least as many of them as offsets.
    for (std::size_t i = 0; i < offsets.size(); ++i)
        table->AddSampleReferences(4096 + 1000 * static_cast<SInt64>(i), 1000, 1, offsets[i], 1, flags[i], description);
    // Samples are numbered from 1, so this adds the whole table.
    media.AddSampleTableToMedia(*table, 1, table->GetNumberOfSamples());
    return media;
}

TEST(Movie, NewMovieCountsSixHundredUnitsASecond) {
    EXPECT_EQ(NewMovie()->GetMovieTimeScale(), 600);
    EXPECT_EQ(NewMovie()->GetMovieDuration(), 0);
}

TEST(Media, DisplayDurationRunsToTheEndOfTheLatestShownSample) {
    // An open GOP: I B B P with display times 2, 0, 1, 5 and one unit each. Decode time ends at 4, display at 6.
    Fixture f;
    // Display time is decode time plus offset: 0 + 2, 1 - 1, 2 - 1 and 3 + 2 give 2, 0, 1 and 5.
    // The last sample lasts one unit, so display ends at 6.
    const TimeValue offsets[] = {2, -1, -1, 2};
    const UInt32 flags[] = {0, mediaSampleNotSync, mediaSampleNotSync, mediaSampleNotSync};
    const Media& media = MakeReorderedVideo(*f.movie, f.file, offsets, flags);
    EXPECT_EQ(media.GetMediaDuration(), 4);
    EXPECT_EQ(media.GetMediaDisplayStartTime(), 0);
    EXPECT_EQ(media.GetMediaDisplayEndTime(), 6);
    EXPECT_EQ(media.GetMediaDisplayDuration(), 6);
}

TEST(Media, ReferencesOfManySamplesStayRunsAndEqualDescriptionsAreMerged) {
    Fixture f;
    Track& track = f.movie->NewMovieTrack(0, 0, 0x100);
    Media& media = track.NewTrackMedia(kSoundMediaType, 48000, f.file);
    const Bytes description = PCMSoundDescriptionBytes("twos"_4cc, 2, 48000);
    // Two buffers of 1920 stereo frames, one after the other, then one after a gap.
    const SampleReference64Record records[] = {
        {.dataOffset = 4096, .dataSize = 7680, .durationPerSample = 1, .numberOfSamples = 1920},
        {.dataOffset = 4096 + 7680, .dataSize = 7680, .durationPerSample = 1, .numberOfSamples = 1920}};
    // The call returns the media time at which the new samples begin: 0 for the first, and 3840
    // for the one added later.
    EXPECT_EQ(media.AddMediaSampleReferences64(description, records), 0);
    const SampleReference64Record later{
        .dataOffset = 65536, .dataSize = 4, .durationPerSample = 1, .numberOfSamples = 1};
    EXPECT_EQ(media.AddMediaSampleReferences64(description, One(later)), 3840);

    EXPECT_EQ(media.GetMediaSampleCount(), 3841);
    EXPECT_EQ(media.GetMediaDuration(), 3841);
    EXPECT_EQ(media.GetMediaSampleDescriptionCount(), 1);
    EXPECT_EQ(media.GetMediaSampleDescription(1).GetDataReferenceIndex(), 1);
    // The second buffer starts at 11776, exactly where the first ends, and has the same sample
    // size and duration, so the two form one run of 3840 samples. The sample at 65536 does not
    // follow on and starts a second run.
    ASSERT_EQ(media.GetSampleRuns().size(), 2u);
    EXPECT_EQ(media.GetSampleRuns()[0],
              (MediaSampleRun{.dataOffset = 4096, .sampleSize = 4, .sampleCount = 3840, .decodeDuration = 1}));
}

TEST(Media, CompressedSoundGetsOneSampleAPacket) {
    Fixture f;
    Media& media = f.movie->NewMovieTrack(0, 0, 0x100).NewTrackMedia(kSoundMediaType, 48000, f.file);
    const Bytes ac3 = CompressedSoundDescriptionBytes("ac-3"_4cc, 2, 48000, 1536);
    // Ten packets of 768 bytes handed over as frames, one unit each.
    const SampleReference64Record frames{
        .dataOffset = 4096, .dataSize = 7680, .durationPerSample = 1, .numberOfSamples = 15360};
    // The frames are regrouped by the description's 1536 frames a packet: 15360 / 1536 = 10
    // samples of 7680 / 10 = 768 bytes, each lasting 1536 units. The total duration stays the
    // same.
    media.AddMediaSampleReferences64(ac3, One(frames));
    EXPECT_EQ(media.GetMediaSampleCount(), 10);
    EXPECT_EQ(media.GetMediaDuration(), 15360);
    EXPECT_EQ(media.GetSampleRuns()[0].sampleSize, 768u);
    EXPECT_EQ(media.GetSampleRuns()[0].decodeDuration, 1536);

    // Frames that are not whole packets, or bytes that do not divide among the samples, change nothing.
    SampleReference64Record partial = frames;
    partial.numberOfSamples = 1000;
    EXPECT_STATUS(kErr_Param, media.AddMediaSampleReferences64(ac3, One(partial)));
    // This record counts packets directly, with the packet's duration on each, and 7681 bytes do
    // not divide by 10.
    const SampleReference64Record uneven{
        .dataOffset = 0, .dataSize = 7681, .durationPerSample = 1536, .numberOfSamples = 10};
    EXPECT_STATUS(kErr_Param, media.AddMediaSampleReferences64(ac3, One(uneven)));
    // Nor does a packet without bytes, which would leave a player no size to read it by.
    const SampleReference64Record empty{
        .dataOffset = 0, .dataSize = 0, .durationPerSample = 1536, .numberOfSamples = 1};
    EXPECT_STATUS(kErr_Param, media.AddMediaSampleReferences64(ac3, One(empty)));
    // The count still stands at the ten packets of the first call, so each refused record was
    // rejected before anything was added.
    EXPECT_EQ(media.GetMediaSampleCount(), 10);
}

TEST(Media, FormatsOfFixedPacketsGetOneSampleAPacketEvenWhenTheDescriptionDoesNotSay) {
    // The packet length depends on the sample rate as well as the format: ".mp3" has 1152 frames
    // at 44100 but 576 at 24000. Each case passes four packets' worth of frames in 4000 bytes, so
    // four samples must come out.
    const struct {
        FourCC format;
        UInt32 sampleRate;
        TimeValue framesPerPacket;
    } cases[] = {
        {".mp2"_4cc, 48000, 1152}, {".mp3"_4cc, 44100, 1152}, {".mp3"_4cc, 24000, 576}, {"ac-3"_4cc, 48000, 1536}};
    for (const auto& c : cases) {
        Fixture f;
        Media& media = f.movie->NewMovieTrack(0, 0, 0x100).NewTrackMedia(kSoundMediaType, 48000, f.file);
        Bytes description = PCMSoundDescriptionBytes(c.format, 2, c.sampleRate);  // version 0
        media.AddMediaSampleReferences64(
            description, One(SampleReference64Record{4096, 4000, 1, 4 * static_cast<UInt32>(c.framesPerPacket), 0}));
        EXPECT_EQ(media.GetMediaSampleCount(), 4) << FourCCString(c.format);
        EXPECT_EQ(media.GetSampleRuns()[0].decodeDuration, c.framesPerPacket) << FourCCString(c.format);
    }
}

TEST(Track, EditsPlaceMediaDisplayTimesInMovieTime) {
    // 25 frames a second in a movie of 600 units a second: one frame is 24 units.
    Fixture f;
    const TimeValue offsets[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const UInt32 flags[10] = {};
    Media& media = MakeReorderedVideo(*f.movie, f.file, offsets, flags);
    Track& track = media.GetMediaTrack();

    // The arguments are track start, media time, media duration and rate; the start is in movie
    // units and the other two times in media units. Starting at 120 on an empty track puts an
    // empty edit of 120 units in front, recorded with media time -1. The six frames take 6 * 24 =
    // 144 units.
    track.InsertMediaIntoTrack(120, 2, 6, kFixed1);  // frames 2 to 7 from 0.2 s on
    EXPECT_EQ(track.GetTrackOffset(), 120);
    EXPECT_EQ(track.GetTrackDuration(), 120 + 144);
    track.InsertMediaIntoTrack(-1, 0, 1, kFixed1);   // frame 0 at the end
    // Track time 168 lies 48 units, or two frames, into the first edit. That edit is split into
    // frames 2 and 3 before and frames 4 to 7 after, and what follows moves back by 24. The total
    // is 120 + 48 + 24 + 96 + 24 = 312.
    track.InsertMediaIntoTrack(168, 9, 1, kFixed1);  // frame 9 in the middle of the first edit
    const TrackEdit expected[] = {
        {120, -1, kFixed1}, {48, 2, kFixed1}, {24, 9, kFixed1}, {96, 4, kFixed1}, {24, 0, kFixed1}};
    EXPECT_TRUE(std::equal(track.GetTrackEdits().begin(), track.GetTrackEdits().end(), std::begin(expected),
                           std::end(expected)));
    EXPECT_EQ(f.movie->GetMovieDuration(), 312);

    // Of the 132 units, 120 are the empty edit and 12 come off the 48 of the next, leaving 36.
    // Twelve units are half a frame, so the edit would begin at media time 2.5, which comes out as
    // 3 in whole media units.
    track.DeleteTrackSegment(0, 132);  // the empty time and half of frame 2
    const TrackEdit afterDelete[] = {{36, 3, kFixed1}, {24, 9, kFixed1}, {96, 4, kFixed1}, {24, 0, kFixed1}};
    EXPECT_TRUE(std::equal(track.GetTrackEdits().begin(), track.GetTrackEdits().end(), std::begin(afterDelete),
                           std::end(afterDelete)));
    EXPECT_EQ(track.GetTrackOffset(), 0);
}

TEST(Track, AnEditThatEndsBetweenMovieUnitsLeavesOutNoSound) {
    // 19219 frames at 48 kHz are 240.2 units of 1/600 s: the edit takes 241, and its end is the media's.
    Fixture f;
    Track& track = f.movie->NewMovieTrack(0, 0, 0x100);
    Media& media = track.NewTrackMedia(kSoundMediaType, 48000, f.file);
    media.AddMediaSampleReferences64(PCMSoundDescriptionBytes("twos"_4cc, 2, 48000),
                                     One(SampleReference64Record{4096, 19219 * 4, 1, 19219, 0}));
    // The exact length is 19219 * 600 / 48000 = 240.24 units. Rounding down to 240 would cover
    // only 19200 frames and cut off the last 19, so the duration is rounded up.
    track.InsertMediaIntoTrack(0, 0, 19219, kFixed1);
    EXPECT_EQ(track.GetTrackDuration(), 241);
}

TEST(Track, InsertingMediaOutsideItsDisplayTimesFails) {
    Fixture f;
    // The samples are shown at 1, 0 and 2, so the media can be inserted from 0 to 3.
    const TimeValue offsets[] = {1, -1, 0};
    const UInt32 flags[3] = {};
    Track& track = MakeReorderedVideo(*f.movie, f.file, offsets, flags).GetMediaTrack();
    // Refused in turn are a media time before the display start, an empty duration, a range from 1
    // to 4 that runs past the end, and a negative track start other than the -1 that means the end
    // of the track. The full range from 0 to 3 is accepted.
    const struct {
        TimeValue start, mediaTime, duration;
        Status status;
    } cases[] = {
        {0, -2, 1, kMovieErr_InvalidTime},
        {0, 0, 0, kMovieErr_InvalidDuration},
        {0, 1, 3, kMovieErr_InvalidDuration},
        {-5, 0, 1, kMovieErr_InvalidTime},
        {0, 0, 3, kNoErr},
    };
    for (const auto& c : cases) {
        EXPECT_STATUS(c.status, track.InsertMediaIntoTrack(c.start, c.mediaTime, c.duration, kFixed1))
            << c.mediaTime << " " << c.duration;
    }
    // A track without a media has nothing to insert.
    Track& empty = f.movie->NewMovieTrack(0, 0, 0);
    EXPECT_STATUS(kMovieErr_InvalidMedia, empty.InsertMediaIntoTrack(0, 0, 1, kFixed1));
}

TEST(Track, InsertingASegmentCopiesHiddenSamplesAndJoinsTracksBackToBack) {
    // Two recordings of an open GOP, I B B P shown at 2, 0, 1 and 5, whose edits hide the first shown frame.
    Fixture f;
    // At 25 units a second a movie unit is one frame, so track and media times can be compared
    // directly.
    f.movie->SetMovieTimeScale(25);
    const TimeValue offsets[] = {2, -1, -1, 2};
    const UInt32 flags[] = {0, mediaSampleNotSync, mediaSampleNotSync, mediaSampleNotSync};
    Track& first = MakeReorderedVideo(*f.movie, f.file, offsets, flags).GetMediaTrack();
    Track& second = MakeReorderedVideo(*f.movie, f.file, offsets, flags).GetMediaTrack();
    first.InsertMediaIntoTrack(0, 1, 3, kFixed1);
    // Starting at 3 leaves three empty units in front, so this track's content begins at its
    // offset and not at 0.
    second.InsertMediaIntoTrack(3, 1, 3, kFixed1);

    Track& joined = f.movie->NewMovieTrack(IntToFixed(720), IntToFixed(480), 0);
    joined.NewTrackMedia(kVideoMediaType, 25, f.file);
    // The arguments are the target track, the start and duration in the source, and the start in
    // the target. The second call skips the empty time by starting at the source's offset, and
    // appends at the current end of the target.
    first.InsertTrackSegment(joined, 0, 3, 0);
    second.InsertTrackSegment(joined, static_cast<TimeValue>(second.GetTrackOffset()), 3,
                              static_cast<TimeValue>(joined.GetTrackDuration()));

    const Media& media = *joined.GetTrackMedia();
    EXPECT_EQ(media.GetMediaSampleCount(), 8) << "the hidden frames are needed to decode the others";
    EXPECT_EQ(media.GetMediaSampleDescriptionCount(), 1);
    // The second copy is shown after all that the first shows, which ends at 6, past its decode end of 4.
    const TrackEdit expected[] = {{3, 1, kFixed1}, {3, 6 + 1, kFixed1}};
    EXPECT_TRUE(std::equal(joined.GetTrackEdits().begin(), joined.GetTrackEdits().end(), std::begin(expected),
                           std::end(expected)));
    // The second copy is displayed 6 later than the first, at 8, 6, 7 and 11, so it ends at 12.
    // Had it been placed from the decode end of 4, its first frames would be shown at 4 and 5, and
    // the latter would coincide with the first copy's last frame. The edits show three frames of
    // each copy, so the track lasts only 6.
    EXPECT_EQ(media.GetMediaDisplayEndTime(), 12);
    EXPECT_EQ(joined.GetTrackDuration(), 6);
}

TEST(Track, TimeScalesThatDoNotConvertExactlyAreNotJoined) {
    Fixture f;
    const TimeValue offsets[] = {0, 0};
    const UInt32 flags[2] = {};
    Track& source = MakeReorderedVideo(*f.movie, f.file, offsets, flags).GetMediaTrack();
    source.InsertMediaIntoTrack(0, 0, 2, kFixed1);
    Track& other = f.movie->NewMovieTrack(0, 0, 0);
    // A frame of 1/25 s is 1.2 units of 1/30 s, so the source's times have no whole number here.
    other.NewTrackMedia(kVideoMediaType, 30, f.file);
    EXPECT_STATUS(kMovieErr_InvalidTime, source.InsertTrackSegment(other, 0, 48, 0));
    // The refusal comes before any sample is copied.
    EXPECT_EQ(other.GetTrackMedia()->GetMediaSampleCount(), 0);
}

TEST(Movie, DisposingATrackRemovesTheReferencesToIt) {
    Fixture f;
    Track& video = f.movie->NewMovieTrack(0, 0, 0);
    Track& timecode = f.movie->NewMovieTrack(0, 0, 0);
    timecode.NewTrackMedia(kTimeCodeMediaType, 30000, f.file);
    // References of a type are counted from 1, and adding one returns its index.
    EXPECT_EQ(video.AddTrackReference(timecode, kTrackReferenceTimeCode), 1);
    EXPECT_EQ(video.GetTrackReference(kTrackReferenceTimeCode, 1), &timecode);
    EXPECT_EQ(f.movie->GetMovieIndTrackType(1, kTimeCodeMediaType, movieTrackMediaType), &timecode);
    // Indexes among tracks of a media type also start at 1, and one past the last gives null, not
    // an error.
    EXPECT_EQ(f.movie->GetMovieIndTrackType(2, kTimeCodeMediaType, movieTrackMediaType), nullptr);

    // The reference held by the video track goes away with its target, so no link to a disposed
    // track remains. The variable for the disposed track is not used after this.
    f.movie->DisposeMovieTrack(timecode);
    EXPECT_EQ(video.GetTrackReference(kTrackReferenceTimeCode, 1), nullptr);
    EXPECT_EQ(f.movie->GetMovieTrackCount(), 1);
    const Ref<Movie> other = NewMovie();
    // A movie disposes only of its own tracks and refuses one that belongs to another.
    EXPECT_STATUS(kMovieErr_InvalidTrack, other->DisposeMovieTrack(video));
}

TEST(Track, AperturesComeFromCleanApertureAndPixelAspect) {
    Fixture f;
    Bytes extensions;
    ByteWriter writer(extensions);
    // Each extension starts with its total size, counting the size and type fields themselves: 8 +
    // 8 * 4 = 40 here and 8 + 2 * 4 = 16 for the next.
    writer.Write<UInt32>(40);
    writer.Write<UInt32>("clap"_4cc);
    // The eight numbers are four fractions: width, height, and the horizontal and vertical offsets
    // of the clean area.
    for (const SInt32 value : {1344, 1, 1008, 1, 0, 1, 0, 1}) writer.Write<SInt32>(value);
    writer.Write<UInt32>(16);
    writer.Write<UInt32>("pasp"_4cc);
    writer.Write<UInt32>(4);
    writer.Write<UInt32>(3);
    Track& track = f.movie->NewMovieTrack(IntToFixed(1440), IntToFixed(1080), 0);
    Media& media = track.NewTrackMedia(kVideoMediaType, 25, f.file);
    media.AddMediaSampleReferences64(ImageDescriptionBytes("hdv2"_4cc, 1440, 1080, extensions),
                                     One(SampleReference64Record{4096, 1000, 1, 1, 0}));
    track.GenerateTrackApertureModeDimensions();
    // The pixel aspect of 4 to 3 widens the first two sizes: 1344 * 4 / 3 = 1792 for the clean
    // area and 1440 * 4 / 3 = 1920 for the full frame. Heights are untouched, and the last size is
    // the encoded one without any correction.
    EXPECT_EQ(track.GetTrackApertureModeDimensions(), (TrackApertureDimensions{{IntToFixed(1792), IntToFixed(1008)},
                                                                               {IntToFixed(1920), IntToFixed(1080)},
                                                                               {IntToFixed(1440), IntToFixed(1080)}}));
}

TEST(MediaHandler, TimecodeDisplayIsKeptOnlyByTimecodeMedia) {
    Fixture f;
    Media& timecode = f.movie->NewMovieTrack(0, 0, 0).NewTrackMedia(kTimeCodeMediaType, 30000, f.file);
    MediaHandler& handler = timecode.GetMediaHandler();
    // The options are read, changed in one field and written back whole, so the other fields keep
    // their values.
    TCTextOptions options = handler.TCGetDisplayOptions();
    options.txFont = GetFNum("Courier");
    handler.TCSetDisplayOptions(options);
    // The second argument is the mask. Bit 0x10 is set in the value but not in the mask, so it
    // must not appear in the result.
    handler.TCSetTimeCodeFlags(tcdfShowTimeCode | 0x10, tcdfShowTimeCode);
    EXPECT_EQ(handler.TCGetTimeCodeFlags(), tcdfShowTimeCode) << "only the bits of the mask change";
    EXPECT_EQ(handler.TCGetDisplayOptions().txFont, kFontIDCourier);

    Media& video = f.movie->NewMovieTrack(0, 0, 0).NewTrackMedia(kVideoMediaType, 25, f.file);
    // Every media here has a handler, but one for video refuses the timecode calls.
    EXPECT_STATUS(kMovieErr_InvalidMedia, video.GetMediaHandler().TCSetTimeCodeFlags(1, 1));
}

TEST(Fonts, TextIsAsHighAsItsSizeInEveryKnownFont) {
    for (const char* name : {"Courier", "Helvetica", "Times"}) {
        const SInt16 font = GetFNum(name);
        // An unknown name falls back to the system font, so getting anything else shows that the
        // name was recognised.
        EXPECT_NE(font, kFontIDSystem) << name;
        EXPECT_EQ(GetFontName(font), name);
        for (const SInt16 size : {9, 12, 24}) {
            const FontInfo info = GetFontInfo(font, 0, size);
            // Ascent and descent must add up to the size exactly, so rounding each of them on its
            // own must not gain or lose a unit.
            EXPECT_EQ(info.ascent + info.descent, size) << name << " " << size;
        }
    }
    EXPECT_EQ(GetFNum("No Such Font"), kFontIDSystem);

    // These calls set the current font, face and size that the form of GetFontInfo without
    // arguments reads, so it must agree with the form that is given the same three values.
    TextFont(kFontIDCourier);
    TextFace(1);
    TextSize(10);
    EXPECT_EQ(GetFontInfo().widMax, GetFontInfo(kFontIDCourier, 1, 10).widMax);
    EXPECT_EQ(GetFontInfo().ascent + GetFontInfo().descent, 10);
}

}  // namespace
}  // namespace Cairn::Testing
