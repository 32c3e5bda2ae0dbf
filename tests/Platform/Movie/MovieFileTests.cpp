/*
 * Writes whole movie files and lets ffmpeg, ffprobe and mediainfo judge them against the source
 * material. Each test appends media data to a file, describes it with sample references in a
 * movie, writes that movie behind the data, and then compares decoded frames or raw sound with the
 * source. The helpers at the top provide DV material and add complete tracks, and ReadPackets
 * takes compressed streams apart so that their packets can be written again. Further tests cover
 * offsets past 4 GiB, sound kept in a second file, and the update of a movie already stored.
 */
#include <sstream>

#include "MovieTestSupport.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Bytes.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

constexpr std::size_t kDVFrameSize = 120000;  // 525/60
constexpr TimeScale kNTSCScale = 30000;
constexpr TimeValue kNTSCFrame = 1001;

// The members are filled in order, frames and pcm both from file, so file has to stay first.
struct DVSource {
    Path file = DVFixture(kDVNTSC, {.frames = 12, .timecode = "01:00:00:00"});
    Bytes frames = ReadFile(file);
    Bytes pcm = DVAudioByFFmpeg(file, 2);  // 16-bit big-endian stereo at 48 kHz

    std::size_t FrameCount() const { return frames.size() / kDVFrameSize; }
    // A view into frames, valid as long as this source is; i must be below FrameCount.
    ByteSpan Frame(std::size_t i) const { return ByteSpan(frames).subspan(i * kDVFrameSize, kDVFrameSize); }
};

// The records must be in units of 1/30000 s, the scale of the media made here. The whole media is
// placed at the start of the track, so samples have to be added before the insertion, which takes
// its length from them.
Track& AddDVTrack(Movie& movie, const Ref<DataReference>& file, std::span<const SampleReference64Record> records) {
    Track& track = movie.NewMovieTrack(IntToFixed(720), IntToFixed(480), 0);
    Media& media = track.NewTrackMedia(kVideoMediaType, kNTSCScale, file);
    media.AddMediaSampleReferences64(ImageDescriptionBytes("dvc "_4cc, 720, 480), records);
    track.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(media.GetMediaDisplayDuration()), kFixed1);
    return track;
}

// A frame is 4 bytes, two channels of 16 bits, so 19200 bytes become 4800 samples of 1/48000 s, a
// tenth of a second. The bytes must lie in one piece from offset on, since a single record
// describes them all.
Track& AddPCMTrack(Movie& movie, const Ref<DataReference>& file, SInt64 offset, std::size_t bytes) {
    Track& track = movie.NewMovieTrack(0, 0, 0x100);
    Media& media = track.NewTrackMedia(kSoundMediaType, 48000, file);
    const SampleReference64Record record{.dataOffset = offset,
                                         .dataSize = static_cast<UInt32>(bytes),
                                         .durationPerSample = 1,
                                         .numberOfSamples = static_cast<UInt32>(bytes / 4)};
    media.AddMediaSampleReferences64(PCMSoundDescriptionBytes("twos"_4cc, 2, 48000), One(record));
    track.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(media.GetMediaDuration()), kFixed1);
    return track;
}

// The hashes from the given index on. The index is limited to the size, so asking for more than
// there is gives an empty list instead of an iterator past the end.
std::vector<std::string> Slice(const std::vector<std::string>& hashes, std::size_t from) {
    return {hashes.begin() + static_cast<std::ptrdiff_t>(std::min(from, hashes.size())), hashes.end()};
}

TEST(MovieFile, DVWithSoundAndTimecodePlaysAsTheSource) {
    const DVSource source;
    TempDir dir;
    MovieFileBuilder file(dir / "dv movie.mov");
    const Ref<DataReference> self = file.GetDataReference();

    // Video in chunks of five frames, sound in one chunk, the timecode sample last.
    std::vector<SampleReference64Record> frames;
    for (std::size_t i = 0; i < source.FrameCount(); ++i) {
        // Padding breaks the run of adjoining frames, so twelve frames fall into chunks of 5, 5
        // and 2.
        if (i % 5 == 0) file.Pad();
        frames.push_back({file.Append(source.Frame(i)), static_cast<UInt32>(kDVFrameSize), kNTSCFrame, 1, 0});
    }
    file.Pad();
    const SInt64 soundOffset = file.Append(source.pcm);
    file.Pad();
    Bytes frameNumber(4);
    StoreBigEndian<UInt32>(frameNumber.data(), 108000);  // 01:00:00:00 at 30 frames a second
    const SInt64 timecodeOffset = file.Append(frameNumber);

    const Ref<Movie> movie = NewMovie();
    movie->SetMovieTimeScale(kNTSCScale);
    Track& video = AddDVTrack(*movie, self, frames);
    AddPCMTrack(*movie, self, soundOffset, source.pcm.size());
    Track& timecode = movie->NewMovieTrack(IntToFixed(720), IntToFixed(14), 0);
    Media& timecodeMedia = timecode.NewTrackMedia(kTimeCodeMediaType, kNTSCScale, self);
    // One timecode sample spans the whole video: 12 frames of 1001 make 12012 units, about 0.4 s.
    const auto duration = static_cast<TimeValue>(source.FrameCount() * kNTSCFrame);
    timecodeMedia.AddMediaSampleReferences64(TimeCodeDescriptionBytes(kNTSCScale, kNTSCFrame, 30),
                                             One(SampleReference64Record{timecodeOffset, 4, duration, 1, 0}));
    timecode.InsertMediaIntoTrack(0, 0, duration, kFixed1);
    timecode.SetTrackEnabled(false);
    // The reference ties the timecode to the video track. The timecode track is disabled, yet the
    // timecode must still be found by ffprobe below.
    video.AddTrackReference(timecode, kTrackReferenceTimeCode);
    file.Finish(*movie);

    EXPECT_EQ(DecodedHashes(file.GetPath(), "v"), DecodedHashes(source.file, "v"));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(file.GetPath()) + " -map 0:a -f s16be"), source.pcm));
    // ffprobe prints the fields in an order of its own, not in the order asked for, so the frame
    // rate comes last.
    EXPECT_EQ(FFprobe("-select_streams v -show_entries stream=codec_name,r_frame_rate,width,height", file.GetPath()),
              std::vector<std::string>{"dvvideo,720,480,30000/1001"});
    EXPECT_THAT(FFprobe("-show_entries stream_tags=timecode", file.GetPath()), testing::Contains("01:00:00:00"));
    EXPECT_EQ(PlaybackErrors(file.GetPath()), "");
    EXPECT_THAT(OutputOf("mediainfo " + Quote(file.GetPath())), testing::HasSubstr("DV"));
}

// ffmpeg's packets of a stream, in decode order, with their bytes.
struct Packet {
    SInt64 pts, dts, duration;
    Bytes bytes;
    bool key;
};

// Takes each packet's position and size from ffprobe and cuts its bytes out of the file. A line
// "512,0,512,1000,48,K__" gives a key packet shown at 512, decoded at 0, with the 1000 bytes from
// 48 on. Every number must be present: std::stoll throws on text such as "N/A".
std::vector<Packet> ReadPackets(const Path& file, const std::string& stream) {
    const Bytes contents = ReadFile(file);
    std::vector<Packet> packets;
    for (const std::string& line :
         FFprobe("-select_streams " + stream + " -show_entries packet=pts,dts,duration,size,pos,flags", file)) {
        std::istringstream fields(line);
        std::string pts, dts, duration, size, pos, flags;
        // The fields are read in the order in which ffprobe prints them, so a change to the
        // entries asked for above must be matched here.
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, duration, ',');
        std::getline(fields, size, ',');
        std::getline(fields, pos, ',');
        std::getline(fields, flags, ',');
        const auto at = static_cast<std::ptrdiff_t>(std::stoll(pos));
        packets.push_back({std::stoll(pts), std::stoll(dts), std::stoll(duration),
                           Bytes(contents.begin() + at, contents.begin() + at + std::stoll(size)), flags[0] == 'K'});
    }
    return packets;
}

TEST(MovieFile, LongGOPEditsHideLeadingFrames) {
    // 25 frames a second in units of 1/12800 s, open GOPs of 12 with two B frames between references.
    const Path source = Fixture("longgop.mov",
                                "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 36 "
                                "-c:v mpeg2video -bf 2 -g 12 -f mov");
    const std::vector<Packet> packets = ReadPackets(source, "v");
    ASSERT_EQ(packets.size(), 36u);
    constexpr TimeScale kScale = 12800;
    constexpr TimeValue kFrame = 512;

    TempDir dir;
    MovieFileBuilder file(dir / "long gop.mov");
    const Ref<QTSampleTable> table = QTSampleTableCreateMutable(kScale);
    const SInt64 description = table->AddSampleDescription(ImageDescriptionBytes("m2v1"_4cc, 320, 240));
    // Display offsets from the first frame's, as B frames come to a writer: those of B frames are negative.
    const SInt64 base = packets[0].pts - packets[0].dts;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& packet = packets[i];
        // Seven does not divide the GOP length of 12, so chunks and GOPs mostly begin at different
        // samples.
        if (i % 7 == 0) file.Pad();
        // A sample lasts until the next one is decoded; the last has no successor and takes the
        // duration that ffprobe reports.
        const TimeValue decodeDuration =
            static_cast<TimeValue>(i + 1 < packets.size() ? packets[i + 1].dts - packet.dts : packet.duration);
        const UInt32 flags = packet.key ? 0 : mediaSampleNotSync | mediaSampleDependsOnOthers;
        table->AddSampleReferences(file.Append(packet.bytes), static_cast<UInt32>(packet.bytes.size()), decodeDuration,
                                   static_cast<TimeValue>(packet.pts - packet.dts - base), 1, flags, description);
    }

    // None hidden; some of the first GOP; and up to a leading B frame of an open GOP, which needs the GOP before.
    for (const int hidden : {0, 5, 11}) {
        const Path path = dir / ("long gop " + std::to_string(hidden) + ".mov");
        const Ref<Movie> movie = NewMovie();
        movie->SetMovieTimeScale(kScale);
        Track& track = movie->NewMovieTrack(IntToFixed(320), IntToFixed(240), 0);
        // The table is shared by the three movies, while the data reference names each movie's own
        // file. The offsets hold in all of them because every file starts with the same bytes.
        Media& media = track.NewTrackMedia(kVideoMediaType, kScale, DataReference::Create(path));
        // In tables of ten, as a writer closes one at each chunk: the description is added once.
        for (SInt64 first = 1; first <= table->GetNumberOfSamples(); first += 10)
            media.AddSampleTableToMedia(*table, first, std::min<SInt64>(10, table->GetNumberOfSamples() - first + 1));
        ASSERT_EQ(media.GetMediaSampleDescriptionCount(), 1);
        // The edit below counts hidden frames from zero, so the first frame has to be shown at
        // exactly that time.
        ASSERT_EQ(media.GetMediaDisplayStartTime(), 0);

        const TimeValue64 start = hidden * kFrame;
        // Hiding 5 frames starts the edit at 5 * 512 = 2560 and leaves 18432 - 2560 = 15872 units,
        // which is 31 frames, as many as the hashes that Slice keeps.
        track.InsertMediaIntoTrack(0, static_cast<TimeValue>(start),
                                   static_cast<TimeValue>(media.GetMediaDisplayEndTime() - start), kFixed1);
        // The same media data in a file of its own for each.
        const Ref<DataHandler> handler = DataHandler::CreateFile(path, DataHandler::Existing::Refuse);
        handler->Write(0, ReadFile(file.GetPath()));
        // The size must be taken while the file holds only media data. Once the movie is appended,
        // the media data atom would reach over it.
        handler->Write(0, MakeMediaDataHeader(handler->GetFileSize()));
        DataHAddMovie(*handler, *movie);
        handler->CloseForWrite();

        EXPECT_EQ(DecodedHashes(path, "v"), Slice(DecodedHashes(source, "v"), hidden)) << hidden;
        EXPECT_EQ(PlaybackErrors(path), "") << hidden;
        EXPECT_THAT(OutputOf("mediainfo " + Quote(path)), testing::HasSubstr("MPEG Video"));
    }
}

TEST(MovieFile, OffsetsPast4GiBGiveA64BitMediaDataAtomAndCo64) {
    const DVSource source;
    TempDir dir;
    const Path path = dir / "large.mov";
    MovieFileBuilder file(path);
    const SampleReference64Record first{file.Append(source.Frame(0)), static_cast<UInt32>(kDVFrameSize), kNTSCFrame, 1,
                                        0};
    // A sparse hole up to 5 GiB, which no sample refers to.
    constexpr SInt64 kFar = SInt64{5} << 30;
    file.Append(Bytes(static_cast<std::size_t>(4096)));
    // Writes at the far offset directly through the handler instead of appending, so the closing
    // steps are done by hand further down: first the header, then the movie, then the close.
    file.GetHandler().Write(kFar, source.Frame(1));
    const SampleReference64Record second{kFar, static_cast<UInt32>(kDVFrameSize), kNTSCFrame, 1, 0};

    const Ref<Movie> movie = NewMovie();
    movie->SetMovieTimeScale(kNTSCScale);
    const SampleReference64Record records[] = {first, second};
    AddDVTrack(*movie, file.GetDataReference(), records);
    const SInt64 end = kFar + static_cast<SInt64>(kDVFrameSize);
    file.GetHandler().Write(0, MakeMediaDataHeader(end));
    const SInt64 movieOffset = DataHAddMovie(file.GetHandler(), *movie);
    file.GetHandler().CloseForWrite();
    // The movie begins right where the media data ends, so the two atoms adjoin without a gap.
    EXPECT_EQ(movieOffset, end);

    const Bytes atom = PutMovieIntoAtom(*movie, path);
    const auto co64 = FindAtomPath(atom, "trak/mdia/minf/stbl/co64");
    ASSERT_TRUE(co64.has_value());
    EXPECT_FALSE(FindAtomPath(atom, "trak/mdia/minf/stbl/stco").has_value());
    // Four bytes of version and flags, four of count and eight for the first chunk's offset come
    // before the second chunk's offset, at 16.
    EXPECT_EQ(LoadBigEndian<UInt64>(co64->data() + 16), static_cast<UInt64>(kFar));

    const std::vector<std::string> hashes = DecodedHashes(path, "v");
    EXPECT_EQ(hashes,
              (std::vector<std::string>{DecodedHashes(source.file, "v")[0], DecodedHashes(source.file, "v")[1]}));
    EXPECT_EQ(PlaybackErrors(path), "");
}

TEST(MovieFile, AVideoMovieThatRefersToASeparateSoundMoviePlaysItsSamples) {
    const DVSource source;
    TempDir dir;
    const Path videoPath = dir / "clip.mov";
    const Path soundPath = dir / "clip audio.mov";
    {
        // The block ends the builder's life before the file is opened again for reading.
        MovieFileBuilder sound(soundPath);
        sound.Pad();
        const Ref<Movie> movie = NewMovie();
        AddPCMTrack(*movie, sound.GetDataReference(), sound.Append(source.pcm), source.pcm.size());
        sound.Finish(*movie);
    }
    {
        MovieFileBuilder video(videoPath);
        std::vector<SampleReference64Record> frames;
        for (std::size_t i = 0; i < source.FrameCount(); ++i)
            frames.push_back({video.Append(source.Frame(i)), static_cast<UInt32>(kDVFrameSize), kNTSCFrame, 1, 0});
        const Ref<Movie> movie = NewMovie();
        movie->SetMovieTimeScale(kNTSCScale);
        AddDVTrack(*movie, video.GetDataReference(), frames);
        video.Finish(*movie);
    }

    // Each track of the sound movie becomes a track of the video movie whose samples stay in the other file.
    const Ref<DataReference> videoReference = QTNewDataReferenceFromFullPathCFString(videoPath);
    const Ref<Movie> videoMovie = NewMovieFromDataRef(*videoReference);
    const Ref<Movie> soundMovie = NewMovieFromDataRef(*QTNewDataReferenceFromFullPathCFString(soundPath));
    // Track numbers count from 1, so the count itself is still a valid index.
    for (SInt64 t = 1; t <= soundMovie->GetMovieTrackCount(); ++t) {
        const Track& sourceTrack = *soundMovie->GetMovieIndTrack(t);
        Track& newTrack = videoMovie->AddEmptyTrackToMovie(sourceTrack, nullptr);
        sourceTrack.InsertTrackSegment(newTrack, 0, static_cast<TimeValue>(sourceTrack.GetTrackDuration()), 0);
    }
    // The changed movie goes back into the file it came from. Its video samples stay in place, and
    // only the movie that describes them is replaced.
    const Ref<MovieStorage> storage = OpenMovieStorage(*videoReference);
    storage->UpdateMovieInStorage(*videoMovie);
    storage->CloseMovieStorage();

    // ffmpeg does not follow references to other files by default, so without this option the
    // sound would be missing.
    EXPECT_TRUE(SameBytes(FFmpeg("-enable_drefs 1 -i " + Quote(videoPath) + " -map 0:a -f s16be"), source.pcm));
    EXPECT_EQ(DecodedHashes(videoPath, "v", "-enable_drefs 1"), DecodedHashes(source.file, "v"));

    // Moved together, the two still find each other.
    const Path moved = dir / "moved";
    std::filesystem::create_directory(moved);
    std::filesystem::rename(videoPath, moved / "clip.mov");
    std::filesystem::rename(soundPath, moved / "clip audio.mov");
    const Ref<Movie> reread = NewMovieFromDataRef(*DataReference::Create(moved / "clip.mov"));
    const Track* sound = reread->GetMovieIndTrackType(1, kSoundMediaType, movieTrackMediaType);
    ASSERT_NE(sound, nullptr);
    // Nothing is left at the old paths, so the reference can only lead here through the place of
    // one file relative to the other.
    EXPECT_EQ(sound->GetTrackMedia()->GetMediaDataReferences().front()->GetPath(), moved / "clip audio.mov");
    EXPECT_TRUE(
        SameBytes(FFmpeg("-enable_drefs 1 -i " + Quote(moved / "clip.mov") + " -map 0:a -f s16be"), source.pcm));
}

TEST(MovieFile, UncompressedSoundOfAnyLayoutPlaysAsWritten) {
    const struct {
        const char* name;
        Bytes description;
        std::size_t frameSize;
        const char* rawFormat;
        const char* channels;
    } cases[] = {
        {"16-bit little-endian stereo", PCMSoundDescriptionBytes("sowt"_4cc, 2, 48000), 4, "s16le", "2"},
        {"16-bit big-endian mono", PCMSoundDescriptionBytes("twos"_4cc, 1, 48000), 2, "s16be", "1"},
        {"float, 6 channels",
         LPCMSoundDescriptionBytes(6, 48000, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked), 24, "f32le", "6"},
        {"24-bit big-endian, 8 channels", LPCMSoundDescriptionBytes(8, 48000, 24, kAudioFormatFlagsBigEndianInteger),
         24, "s24be", "8"},
    };
    // The frame sizes are channels times bytes a sample: 6 * 4 and 8 * 3 both give 24. The bytes
    // are random but seeded, and even the float case may hold any bit pattern, because the sound
    // is copied and never decoded.
    for (const auto& c : cases) {
        // Buffers of 1000 frames, a chunk of three and one after padding.
        const Bytes samples = RandomBytes(4 * 1000 * c.frameSize, 7);
        TempDir dir;
        MovieFileBuilder file(dir / "sound.mov");
        std::vector<SampleReference64Record> records;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i == 3) file.Pad();
            const ByteSpan buffer = ByteSpan(samples).subspan(i * 1000 * c.frameSize, 1000 * c.frameSize);
            records.push_back({file.Append(buffer), static_cast<UInt32>(buffer.size()), 1, 1000, 0});
        }
        const Ref<Movie> movie = NewMovie();
        Track& track = movie->NewMovieTrack(0, 0, 0x100);
        Media& media = track.NewTrackMedia(kSoundMediaType, 48000, file.GetDataReference());
        media.AddMediaSampleReferences64(c.description, records);
        track.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(media.GetMediaDuration()), kFixed1);
        file.Finish(*movie);

        // The first three buffers adjoin and have equal samples, so their records merge into one
        // run; the padding keeps the fourth apart.
        EXPECT_EQ(media.GetSampleRuns().size(), 2u) << c.name;
        EXPECT_EQ(FFprobe("-show_entries stream=channels", file.GetPath()), std::vector<std::string>{c.channels})
            << c.name;
        // Copying the stream leaves the bytes as they are in the file, so the raw format must have
        // the very sample type and byte order of the description.
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(file.GetPath()) + " -map 0:a -c copy -f " + c.rawFormat), samples))
            << c.name;
    }
}

TEST(MovieFile, MPEGLayer2SoundKeepsItsPackets) {
    const Path source = Fixture("tone.mp2",
                                "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 1 "
                                "-c:a mp2 -b:a 192k -f mp2");
    const std::vector<Packet> packets = ReadPackets(source, "a");
    ASSERT_GT(packets.size(), 30u);

    // Once a record a packet, once as frames in one record: both give a sample a packet.
    for (const bool asFrames : {false, true}) {
        TempDir dir;
        MovieFileBuilder file(dir / "mp2.mov");
        std::vector<SampleReference64Record> records;
        for (const Packet& packet : packets) {
            const SInt64 offset = file.Append(packet.bytes);
            // The first packet has no record to extend and falls to the branch below. Later ones
            // only lengthen that record, which is right only because the packets are appended
            // without padding. Forty packets thus give one record of 40 * 1152 = 46080 frames.
            if (asFrames && !records.empty()) {
                records.back().dataSize += static_cast<UInt32>(packet.bytes.size());
                records.back().numberOfSamples += 1152;
            } else if (asFrames) {
                records.push_back({offset, static_cast<UInt32>(packet.bytes.size()), 1, 1152, 0});
            } else {
                records.push_back({offset, static_cast<UInt32>(packet.bytes.size()), 1152, 1, 0});
            }
        }
        const Ref<Movie> movie = NewMovie();
        Track& track = movie->NewMovieTrack(0, 0, 0x100);
        Media& media = track.NewTrackMedia(kSoundMediaType, 48000, file.GetDataReference());
        media.AddMediaSampleReferences64(CompressedSoundDescriptionBytes(".mp2"_4cc, 1, 48000, 1152), records);
        track.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(media.GetMediaDuration()), kFixed1);
        file.Finish(*movie);

        // Whichever way the records were given, 1152 frames must have been folded into one sample,
        // or the second form would count each frame as a sample of its own.
        EXPECT_EQ(media.GetMediaSampleCount(), static_cast<SInt64>(packets.size()));
        EXPECT_EQ(FFprobe("-show_entries stream=codec_name,sample_rate,channels", file.GetPath()),
                  std::vector<std::string>{"mp2,48000,1"});
        EXPECT_EQ(DecodedHashes(file.GetPath(), "a"), DecodedHashes(source, "a"));
        EXPECT_EQ(PlaybackErrors(file.GetPath()), "");
    }
}

TEST(MovieStorage, AMovieThatIsNotLastBecomesFreeSpaceAndTheNewOneIsAppended) {
    const DVSource source;
    TempDir dir;
    const Path path = dir / "clip.mov";
    // The offset is fixed at 4096, right after the file header, where the first frame appended
    // below has to land.
    const SampleReference64Record frame{4096, static_cast<UInt32>(kDVFrameSize), kNTSCFrame, 1, 0};
    {
        MovieFileBuilder file(path);
        file.Append(source.Frame(0));
        const Ref<Movie> movie = NewMovie();
        movie->SetMovieTimeScale(kNTSCScale);
        AddDVTrack(*movie, file.GetDataReference(), One(frame));
        file.Finish(*movie);
    }
    Bytes trailing = ReadFile(path);
    const std::size_t before = trailing.size();
    // An empty free atom of 8 bytes behind the movie means that the movie is no longer the last
    // thing in the file and cannot simply be overwritten up to the end.
    Append(trailing, MakeBytes({0, 0, 0, 8, 'f', 'r', 'e', 'e'}));
    WriteFile(path, trailing);

    const Ref<DataReference> reference = DataReference::Create(path);
    const Ref<Movie> movie = NewMovieFromDataRef(*reference);
    // A change that can be seen after reading again but leaves the size of the movie atom as it
    // was, which the sum below depends on.
    movie->GetMovieIndTrack(1)->SetTrackEnabled(false);
    const Ref<MovieStorage> storage = OpenMovieStorage(*reference);
    storage->UpdateMovieInStorage(*movie);
    storage->CloseMovieStorage();

    const Bytes updated = ReadFile(path);
    // What lies past the header and the one frame, before - 124096 bytes, is the old movie. It
    // keeps its room as free space, the 8 trailing bytes stay, and a new movie of equal size
    // follows.
    EXPECT_EQ(updated.size(), before + 8 + (before - static_cast<std::size_t>(4096 + kDVFrameSize)));
    EXPECT_FALSE(NewMovieFromDataRef(*reference)->GetMovieIndTrack(1)->GetTrackEnabled());
    // The frame was not moved, so the new movie's offset still leads to it, and it decodes
    // although its track is now disabled.
    EXPECT_EQ(DecodedHashes(path, "v"), std::vector<std::string>{DecodedHashes(source.file, "v")[0]});
}

}  // namespace
}  // namespace Cairn::Testing
