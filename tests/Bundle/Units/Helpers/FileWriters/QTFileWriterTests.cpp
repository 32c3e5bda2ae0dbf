/*
 * Writes short QuickTime movies with QTFileWriterB from random frames and sound, then checks the
 * writer's records and the file it leaves, read back as raw bytes or as a Movie. The tests share
 * one order of calls: AddTrack, WriteMovieData with video in decode order, FlushBuffersToFile for
 * the chunks still held in memory, PostProcessMovie to finish the movie, and then GetStatus. Where
 * the movie is read back, the writer lives in an inner block, so it is destroyed before the file
 * is opened. The temporary folder and the file manager are declared before the writer and so
 * outlive it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterB.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Movie/MovieFile.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::KELFileManager;
using KEL::Unit::Helpers::QTFileWriterB;
using KEL::Unit::Helpers::QTTrackData;

// 30000 ticks a second and 1001 ticks a frame give 29.97 frames a second. Frame n starts at the
// whole tick n * 1001, for example 4004 for frame 4, so the tests can compare times exactly.
constexpr SInt32 kTimescale = 30000;
constexpr SInt64 kFrame = 1001;

// A frame of `size` bytes shown at `pts` frames and decoded at `dts` frames, lasting `frames`.
Ref<OrbSampleBuffer> Frame(std::size_t size, SInt64 dts, SInt64 pts, UInt32 flags, UInt64 number,
                           const Ref<OrbFormatDescription>& format, SInt64 frames = 1) {
    // Positions are counted in frames and may be negative: a dts of -2 becomes tick -2002. A frame
    // that stands for dropped ones gets a longer duration, so 3 frames last 3003 ticks.
    const OrbSampleTimingInfo timing{OrbTime::Make(frames * kFrame, kTimescale),
                                     OrbTime::Make(pts * kFrame, kTimescale), OrbTime::Make(dts * kFrame, kTimescale)};
    Ref<OrbSampleBuffer> frame = MakeBuffer(RandomBytes(size, static_cast<UInt32>(number + 1)), format, number, timing);
    // WriteMovieData has no parameter for flags, so whether a frame is a sync sample has to travel
    // on the buffer itself. A value of 0 means sync; mediaSampleNotSync marks a frame that depends
    // on others.
    KEL::Unit::Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(flags, *frame);
    return frame;
}

Ref<OrbFormatDescription> Video() {
    return OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080});
}

// Two channels of 16 bits make 4 bytes a frame, which is the sample size the sound tests pass
// beside this format. The two must change together.
Ref<OrbFormatDescription> StereoPcm() {
    return OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger));
}

Ref<Movie> ReadMovie(const Path& file) {
    return NewMovieFromDataRef(*DataReference::Create(file));
}

// The runs are copied into a vector, so a caller may pass a movie that exists only as a temporary,
// as the reordering test does in its loop. The movie must have a track of the given type, because
// the lookup result is used without a check.
std::vector<MediaSampleRun> Runs(const Movie& movie, FourCC type) {
    const Media* media = movie.GetMovieIndTrackType(1, type, movieTrackMediaType)->GetTrackMedia();
    return {media->GetSampleRuns().begin(), media->GetSampleRuns().end()};
}

TEST(QTFileWriter, PutsTheHeaderFirstPadsEachChunkAndCoversTheDataWithOneMediaAtom) {
    TempDir folder;
    KELFileManager files(false, nullptr);
    {
        QTFileWriterB writer(folder / "clip.mov", false, files, false);
        // A chunk of 16384 bytes has room for one frame of 10000 bytes but not for two, so the
        // second write starts a new chunk.
        writer.mMaximumVideoChunkSize = 16384;
        QTTrackData& track = writer.AddTrack(kVideoMediaType);
        writer.WriteMovieData(*Frame(10000, 0, 0, 0, 0, Video()), track);
        writer.WriteMovieData(*Frame(10000, 1, 1, 0, 1, Video()), track);  // no room left: a chunk of its own
        writer.FlushBuffersToFile();
        // Measured before PostProcessMovie, while the file holds just the header block and the
        // chunks. Each frame of 10000 bytes is padded to three blocks of 4096, or 12288 bytes,
        // which makes 28672 bytes in total.
        EXPECT_EQ(std::filesystem::file_size(folder / "clip.mov"), 4096u + 2 * 12288u);
        writer.PostProcessMovie(false);
        EXPECT_EQ(writer.GetStatus(), kNoErr);
    }
    const Bytes file = ReadFile(folder / "clip.mov");
    ByteReader header(file);
    // The header starts with a closed atom of 32 bytes: 8 for its size and type and 24 filled with
    // six 'ftyp' words. An empty 'wide' atom of 8 bytes follows, so the real media atom begins at
    // byte 40. Its size must reach the end of the last chunk: 28672 - 40 = 28632.
    EXPECT_EQ(header.Read<UInt32>(), 32u);
    EXPECT_EQ(header.Read<UInt32>(), "mdat"_4cc);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(header.Read<UInt32>(), "ftyp"_4cc);
    EXPECT_EQ(header.Read<UInt32>(), 8u);
    EXPECT_EQ(header.Read<UInt32>(), "wide"_4cc);
    EXPECT_EQ(header.Read<UInt32>(), 4096u + 2 * 12288u - 40);
    EXPECT_EQ(header.Read<UInt32>(), "mdat"_4cc);
    // The 2288 bytes between the end of the first frame and the next block boundary must be zero.
    EXPECT_TRUE(std::all_of(file.begin() + 4096 + 10000, file.begin() + 4096 + 12288,
                            [](std::byte b) { return b == std::byte{0}; }));

    const Ref<Movie> movie = ReadMovie(folder / "clip.mov");
    const std::vector<MediaSampleRun> runs = Runs(*movie, kVideoMediaType);
    // The frames have the same size and duration, but a run covers neighbouring samples in one
    // chunk, so two chunks give two runs. Offsets count from the start of the file: 4096, then
    // 4096 + 12288 = 16384.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].dataOffset, 4096);
    EXPECT_EQ(runs[1].dataOffset, 4096 + 12288);
}

// Decode order I P B B, and the same shown before its decode time: the earliest frame shows at its decode time.
TEST(QTFileWriter, ReorderedFramesGetDisplayOffsetsFromTheEarliestShownFrame) {
    const struct {
        const char* name;
        SInt64 dts[4];
        SInt64 pts[4];
    } cases[] = {{"shown after decoding", {0, 1, 2, 3}, {1, 4, 2, 3}},
                 {"shown before decoding", {1, 2, 3, 4}, {0, 3, 1, 2}}};
    // An offset is pts - dts less the same difference of the first frame. In the first case the
    // differences are 1, 3, 0, 0, and taking away 1 leaves 0, 2, -1, -1. In the second they are
    // -1, 1, -2, -2, and taking away -1 leaves the same list, so one expectation serves both.
    for (const auto& c : cases) {
        TempDir folder;
        KELFileManager files(false, nullptr);
        {
            QTFileWriterB writer(folder / "gop.mov", false, files, false);
            QTTrackData& track = writer.AddTrack(kVideoMediaType);
            const UInt32 flags[] = {0, mediaSampleNotSync, mediaSampleNotSync, mediaSampleNotSync};
            for (int i = 0; i < 4; ++i)
                writer.WriteMovieData(*Frame(1000, c.dts[i], c.pts[i], flags[i], i, Video()), track);
            writer.FlushBuffersToFile();
            writer.PostProcessMovie(false);
            ASSERT_EQ(writer.GetStatus(), kNoErr) << c.name;
        }
        // Samples with equal offsets may share a run, so the runs are spread out to one offset a
        // sample. The check then does not depend on how the writer groups them.
        std::vector<TimeValue> offsets;
        for (const MediaSampleRun& run : Runs(*ReadMovie(folder / "gop.mov"), kVideoMediaType)) {
            for (UInt32 i = 0; i < run.sampleCount; ++i) offsets.push_back(run.displayOffset);
        }
        EXPECT_EQ(offsets, (std::vector<TimeValue>{0, 2 * kFrame, -kFrame, -kFrame})) << c.name;
    }
}

// Frames that stand for dropped ones: the track and its media last until the latest shown frame ends, also when the
// frame decoded last is shown before it and decode times lag behind the display times, as an encoder gives them. The
// timecode track, fed in display order with numbers that skip the dropped frames, ends with the pictures.
TEST(QTFileWriter, TheLastFramesKeepTheTimeTheyStandFor) {
    // In each case the pictures end at frame 7, but the decode span can differ. The first three
    // decode steps of the reordered case take 3 frames and the last sample gets 4, which makes 7.
    // In the third case the last B frame is shown at 2 and has to last until 7, which is 5 frames,
    // so the media spans 3 + 5 = 8 while the track still lasts 7.
    const struct {
        const char* name;
        SInt64 dts[4];
        SInt64 pts[4];
        SInt64 frames[4];
        UInt32 flags[4];
        SInt64 mediaFrames;    // the decode times' span
        SInt64 lastRunFrames;  // of the timecode
    } cases[] = {{"all sync", {0, 1, 2, 4}, {0, 1, 2, 4}, {1, 1, 2, 3}, {0, 0, 0, 0}, 7, 3},
                 {"reordered",
                  {-1, 0, 1, 2},
                  {0, 2, 1, 5},
                  {1, 3, 1, 2},
                  {0, mediaSampleNotSync, mediaSampleNotSync, mediaSampleNotSync},
                  7,
                  2},
                 // An encoder's last B frame shows closer to its decode time than the first frame does.
                 {"a B frame decoded last",
                  {-2, -1, 0, 1},
                  {0, 3, 1, 2},
                  {1, 4, 1, 1},
                  {0, mediaSampleNotSync, mediaSampleNotSync, mediaSampleNotSync},
                  8,
                  7}};
    for (const auto& c : cases) {
        TempDir folder;
        KELFileManager files(false, nullptr);
        {
            QTFileWriterB writer(folder / "dropped.mov", false, files, false);
            QTTrackData& track = writer.AddTrack(kVideoMediaType);
            QTTrackData& timeCode = writer.AddTrack(kTimeCodeMediaType);
            std::vector<OrbSampleTimingInfo> shown;
            for (int i = 0; i < 4; ++i) {
                const Ref<OrbSampleBuffer> frame = Frame(1000, c.dts[i], c.pts[i], c.flags[i], i, Video(), c.frames[i]);
                writer.WriteMovieData(*frame, track);
                shown.push_back(frame->GetSampleTimingInfo(0));
            }
            // Timecode goes in by display order, whereas the frames were written in decode order.
            // For the reordered case the display positions 0, 2, 1, 5 become 0, 1, 2, 5.
            std::sort(shown.begin(), shown.end(),
                      [](const auto& a, const auto& b) { return a.presentationTimeStamp < b.presentationTimeStamp; });
            // The timing is copied, so its decode time can be replaced. Timecode samples are not
            // reordered, and leaving the video's decode times in place would give them times that
            // jump back and forth.
            for (OrbSampleTimingInfo timing : shown) {
                timing.decodeTimeStamp = timing.presentationTimeStamp;
                // The counter follows the display position, so a gap in the pictures is a gap in
                // the numbers: frames at 2 and 5 get 1002 and 1005. Positions are not negative in
                // these cases, which the unsigned cast relies on.
                const SMPTETime time{
                    .mCounter = 1000 + static_cast<UInt32>(timing.presentationTimeStamp.value / kFrame),
                    .mType = kSMPTETimeType2997,
                    .mFlags = kSMPTETimeValid};
                writer.WriteTimeCodeData(timing, time, true, timeCode);
            }
            writer.FlushBuffersToFile();
            writer.PostProcessMovie(false);
            ASSERT_EQ(writer.GetStatus(), kNoErr) << c.name;
        }
        const Ref<Movie> movie = ReadMovie(folder / "dropped.mov");
        const Track* video = movie->GetMovieIndTrackType(1, kVideoMediaType, movieTrackMediaType);
        EXPECT_EQ(video->GetTrackMedia()->GetMediaDuration(), c.mediaFrames * kFrame) << c.name;
        // Track durations are in the movie's time scale, so this one is converted to ticks of
        // 30000 before the comparison. The result is 7 * 1001 = 7007 in each of the three cases,
        // even where the media lasts 8 frames.
        EXPECT_EQ(video->GetTrackDuration() * kTimescale / movie->GetMovieTimeScale(), 7 * kFrame) << c.name;
        const Track* timeCode = movie->GetMovieIndTrackType(1, kTimeCodeMediaType, movieTrackMediaType);
        ASSERT_NE(timeCode, nullptr) << c.name;
        EXPECT_EQ(timeCode->GetTrackDuration(), video->GetTrackDuration()) << c.name;
        std::vector<TimeValue> runs;
        for (const MediaSampleRun& run : Runs(*movie, kTimeCodeMediaType)) runs.push_back(run.decodeDuration);
        // A jump in the numbers starts a new timecode sample. With display positions 0, 1, 2, 5
        // the last sample starts at 5 and lasts 2 frames. In the third case the numbers 1000 to
        // 1003 have no gap, so a single sample covers all 7 frames.
        EXPECT_EQ(runs.back(), c.lastRunFrames * kFrame) << c.name;
    }
}

// A file-size limit makes one chunk fail: the movie leaves that chunk out, keeps the failure and its temporary name.
TEST(QTFileWriter, AChunkThatCannotBeWrittenIsLeftOutAndTheFileKeepsItsTemporaryName) {
    // By default SIGXFSZ ends the process when a write passes the file-size limit. With the signal
    // ignored, the write fails with an error the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    TempDir folder;
    KELFileManager files(false, nullptr);
    const Path destination = folder / "a name long enough to be written under another.mov";
    Path written;
    {
        QTFileWriterB writer(destination, false, files, false);
        ASSERT_TRUE(writer.HasFile());
        written = writer.GetOutputFilePath();
        // Confirms that the long name really made the writer use another path. Without that, the
        // later checks on the temporary name would prove nothing.
        ASSERT_NE(written, destination);
        writer.mMaximumVideoChunkSize = 16384;
        QTTrackData& track = writer.AddTrack(kVideoMediaType);
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        // Chunks take 12288 bytes after padding, so the first two end at 16384 and 28672, below
        // the limit of 36864. The third would end at 40960 and fails. The hard limit stays
        // unlimited, because an unprivileged process could not raise it again afterwards.
        const rlimit limit{4096 + 2 * 16384, RLIM_INFINITY};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        Status failure = kNoErr;
        for (UInt64 i = 0; i < 4; ++i) {
            // A chunk goes out when the next frame finds no room in it, so the error of the third
            // chunk comes up while the fourth frame is being written. Catching it here lets the
            // test go on and finish the file, as a caller would after a failed write.
            KeepFirstError(failure, CatchStatus([&] {
                               writer.WriteMovieData(
                                   *Frame(10000, static_cast<SInt64>(i), static_cast<SInt64>(i), 0, i, Video()), track);
                           }));
        }
        // The limit applies to the whole process, so it is lifted before the writer is asked to
        // finish. The movie data could otherwise fail as well, and later tests would run under the
        // limit.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_NE(failure, kNoErr);
        writer.FlushBuffersToFile();
        writer.PostProcessMovie(false);
        EXPECT_NE(writer.GetStatus(), kNoErr);
        EXPECT_EQ(writer.GetOutputFilePath(), written);
    }
    EXPECT_FALSE(std::filesystem::exists(destination));
    const Ref<Movie> movie = ReadMovie(written);
    const SInt64 size = static_cast<SInt64>(std::filesystem::file_size(written));
    SInt64 samples = 0;
    for (const MediaSampleRun& run : Runs(*movie, kVideoMediaType)) {
        // No run may point past the end of the file, which a record of the failed chunk would do.
        EXPECT_LE(run.GetEnd(), size);
        samples += run.sampleCount;
    }
    EXPECT_EQ(samples, 2);  // the third frame's chunk was never written, nor the frame that found no room
}

// A packet of 5000 bytes exceeds the chunk maximum of 4096. A compressed packet cannot be cut, so
// it has to be kept whole and recorded with its full size.
TEST(QTFileWriter, ASoundPacketLargerThanTheChunkGetsABufferOfItsOwn) {
    TempDir folder;
    KELFileManager files(false, nullptr);
    const Ref<OrbFormatDescription> mp2 = OrbFormatDescription::CreateAudio(
        {.mSampleRate = 48000, .mFormatID = kAudioFormatMPEGLayer2, .mFramesPerPacket = 1152, .mChannelsPerFrame = 2});
    QTFileWriterB writer(folder / "sound.mov", false, files, false);
    writer.mMaximumAudioChunkSize = 4096;
    QTTrackData& track = writer.AddTrack(kSoundMediaType);
    const OrbSampleTimingInfo timing{OrbTime::Make(1152, 48000), OrbTime::Make(0, 48000), kOrbTimeInvalid};
    writer.WriteMovieData(*MakeBuffer(RandomBytes(5000), mp2, 0, timing), track);
    // Looked up before the flush: the record exists as soon as the packet is accepted, not when
    // its chunk reaches the file.
    ASSERT_EQ(track.mSamples.size(), 1u);
    EXPECT_EQ(track.mSamples[0].sampleReference.dataSize, 5000u);
    writer.FlushBuffersToFile();
    writer.PostProcessMovie(false);
    EXPECT_EQ(writer.GetStatus(), kNoErr);
}

// Sound that would fill one chunk of half a second goes out in chunks no larger than the maximum asked for, and
// each sample's bytes are found where its record says, also when a buffer is split over two chunks.
TEST(QTFileWriter, SoundChunksKeepToTheMaximumChunkSize) {
    TempDir folder;
    KELFileManager files(false, nullptr);
    const Ref<OrbFormatDescription> pcm = StereoPcm();
    QTFileWriterB writer(folder / "sound.mov", false, files, false);
    // At 4 bytes a frame, half a second of this sound is 96000 bytes, so the maximum of 10000
    // decides the chunk size. It is also a multiple of 4, so a full chunk ends between two sound
    // frames.
    writer.mMaximumAudioChunkSize = 10000;
    QTTrackData& track = writer.AddTrack(kSoundMediaType);
    Bytes sound;
    // Three buffers of 7680 bytes make 23040. The first chunk takes one buffer and 2320 bytes of
    // the second, the next takes the other 5360 bytes and 4640 of the third, and 3040 bytes remain
    // for the last.
    for (UInt64 i = 0; i < 3; ++i) {
        const Bytes bytes = RandomBytes(1920 * 4, static_cast<UInt32>(i + 1));
        sound.insert(sound.end(), bytes.begin(), bytes.end());
        const OrbSampleTimingInfo timing{OrbTime::Make(1920, 48000),
                                         OrbTime::Make(1920 * static_cast<SInt64>(i), 48000), kOrbTimeInvalid};
        writer.WriteMovieData(*OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(bytes),
                                                        .format = pcm,
                                                        .numSamples = 1920,
                                                        .timing = One(timing),
                                                        .sizes = One(std::size_t{4}),
                                                        .sequenceNumber = i}),
                              track);
    }
    writer.FlushBuffersToFile();
    // Chunks of 10000, 10000 and 3040 bytes, the last padded to a block.
    EXPECT_EQ(std::filesystem::file_size(folder / "sound.mov"), 4096u + 10000u + 10000u + 4096u);
    // Read while the writer still exists, because its records are needed for the comparison. The
    // flush has already put the chunks in the file.
    const Bytes file = ReadFile(folder / "sound.mov");
    std::size_t position = 0;
    SInt64 samples = 0;
    for (const auto& record : track.mSamples) {
        const auto size = record.sampleReference.dataSize;
        // Stops the test before the comparison below could read past the end of the file's bytes.
        ASSERT_LE(static_cast<std::size_t>(record.dataOffset) + size, file.size());
        EXPECT_TRUE(std::equal(sound.begin() + static_cast<std::ptrdiff_t>(position),
                               sound.begin() + static_cast<std::ptrdiff_t>(position + size),
                               file.begin() + record.dataOffset));
        position += size;
        samples += record.sampleReference.numberOfSamples;
    }
    // The records follow one another in the original sound, so reaching its full size of 23040
    // bytes shows that no bytes were lost or recorded twice where buffers were split.
    EXPECT_EQ(position, sound.size());
    EXPECT_EQ(samples, 3 * 1920);
    writer.PostProcessMovie(false);
    EXPECT_EQ(writer.GetStatus(), kNoErr);
}

// Intra-only frames whose description changes: the movie keeps the frames before the change, and says why.
TEST(QTFileWriter, AVideoFormatChangeKeepsTheFramesBeforeItAndIsTheFilesStatus) {
    TempDir folder;
    KELFileManager files(false, nullptr);
    const Ref<OrbFormatDescription> small = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480});
    const Ref<OrbFormatDescription> large = OrbFormatDescription::CreateVideo("dvh5"_4cc, {1440, 1080});
    {
        QTFileWriterB writer(folder / "changed.mov", false, files, false);
        QTTrackData& video = writer.AddTrack(kVideoMediaType);
        // The codec and the size change at the third frame. WriteMovieData still has to accept the
        // frames after the change; the mismatch shows up in the status once the movie is finished.
        for (UInt64 i = 0; i < 4; ++i) {
            const auto n = static_cast<SInt64>(i);
            writer.WriteMovieData(*Frame(1000, n, n, 0, i, i < 2 ? small : large), video);
        }
        writer.FlushBuffersToFile();
        writer.PostProcessMovie(false);
        EXPECT_EQ(writer.GetStatus(), KEL::Unit::Helpers::kMovieErr_FormatChanged);
    }
    const Ref<Movie> movie = ReadMovie(folder / "changed.mov");
    const Track* track = movie->GetMovieIndTrackType(1, kVideoMediaType, movieTrackMediaType);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->GetTrackMedia()->GetMediaSampleCount(), 2);
}

// A change of sound format inside a track: the sound before it plays, and the file says what happened.
TEST(QTFileWriter, ASoundFormatChangeKeepsTheSoundBeforeItAndIsTheFilesStatus) {
    TempDir folder;
    KELFileManager files(false, nullptr);
    // A description is requested for each buffer, so the two stereo buffers must count as one
    // format even if they do not share an object.
    const auto pcm = [](UInt32 channels) {
        return OrbFormatDescription::CreateAudio(
            AudioStreamBasicDescription::PCM(48000, channels, 16, kAudioFormatFlagsBigEndianInteger));
    };
    {
        QTFileWriterB writer(folder / "changed.mov", false, files, false);
        QTTrackData& sound = writer.AddTrack(kSoundMediaType);
        for (UInt64 i = 0; i < 3; ++i) {
            const UInt32 channels = i < 2 ? 2 : 1;
            const OrbSampleTimingInfo timing{OrbTime::Make(1600, 48000),
                                             OrbTime::Make(1600 * static_cast<SInt64>(i), 48000), kOrbTimeInvalid};
            // Two bytes a channel: 4 bytes a frame for the stereo buffers and 2 for the mono one.
            const std::size_t frameSize = 2 * channels;
            writer.WriteMovieData(
                *OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(RandomBytes(1600 * frameSize)),
                                          .format = pcm(channels),
                                          .numSamples = 1600,
                                          .timing = One(timing),
                                          .sizes = One(frameSize),
                                          .sequenceNumber = i}),
                sound);
        }
        writer.FlushBuffersToFile();
        // Capture starts just before PostProcessMovie, so the text checked below must be printed
        // by that call and not by the earlier writes.
        testing::internal::CaptureStderr();
        writer.PostProcessMovie(false);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(writer.GetStatus(), KEL::Unit::Helpers::kMovieErr_FormatChanged);
        // Where the change is, and what changed.
        EXPECT_NE(said.find("returns false at index 2!"), std::string::npos) << said;
        // A field that differs is marked with "!" and shows both values, old before new. The
        // sample rate is the same in both formats and is listed without the mark.
        EXPECT_NE(said.find("mChannelsPerFrame: ! 2 : 1"), std::string::npos) << said;
        EXPECT_NE(said.find("mSampleRate:         48000"), std::string::npos) << said;
    }
    const Ref<Movie> movie = ReadMovie(folder / "changed.mov");
    const Track* track = movie->GetMovieIndTrackType(1, kSoundMediaType, movieTrackMediaType);
    ASSERT_NE(track, nullptr);
    // Sound is counted in frames, not buffers: two stereo buffers of 1600 make 3200, which last
    // 3200 / 48000, or 1/15 of a second.
    EXPECT_EQ(track->GetTrackMedia()->GetMediaSampleCount(), 3200);
    EXPECT_EQ(track->GetTrackDuration(), movie->GetMovieTimeScale() * 3200 / 48000);
}

// Video from 10 s for 2 s, sound from 10.5 s for 2 s, in point 10.2 s: the sound starts at its own beginning, 0.3 s
// into the movie, and ends with the video.
TEST(QTFileWriter, ATrackThatBeginsAfterTheInPointStartsThatMuchLaterInTheMovie) {
    TempDir folder;
    KELFileManager files(false, nullptr);
    const Ref<OrbFormatDescription> pcm = StereoPcm();
    {
        QTFileWriterB writer(folder / "late.mov", false, files, false);
        QTTrackData& video = writer.AddTrack(kVideoMediaType);
        QTTrackData& sound = writer.AddTrack(kSoundMediaType);
        for (UInt64 i = 0; i < 60; ++i) {
            // At 30 units a second, unit 300 is 10 s, and sixty frames of one unit each run until
            // 12 s.
            const OrbSampleTimingInfo timing{OrbTime::Make(1, 30), OrbTime::Make(300 + static_cast<SInt64>(i), 30),
                                             OrbTime::Make(300 + static_cast<SInt64>(i), 30)};
            writer.WriteMovieData(*MakeBuffer(RandomBytes(100), Video(), i, timing), video);
        }
        // Frame 504000 at 48000 a second is 10.5 s, and 96000 frames last until 12.5 s, half a
        // second longer than the video.
        const OrbSampleTimingInfo timing{OrbTime::Make(96000, 48000), OrbTime::Make(504000, 48000), kOrbTimeInvalid};
        Ref<OrbSampleBuffer> second =
            OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(RandomBytes(384000)),
                                     .format = pcm,
                                     .numSamples = 96000,
                                     .timing = One(timing),
                                     .sizes = One(std::size_t{4}),
                                     .sequenceNumber = 0});
        writer.WriteMovieData(*second, sound);
        // Unit 306 of 30 is 10.2 s, which falls inside the video but before the sound. The in
        // point is set after the samples are written and before PostProcessMovie, which builds the
        // edits from it.
        writer.SetMovieInPointPTS(OrbTime::Make(306, 30));
        writer.FlushBuffersToFile();
        writer.PostProcessMovie(false);
        ASSERT_EQ(writer.GetStatus(), kNoErr);
    }
    const Ref<Movie> movie = ReadMovie(folder / "late.mov");
    const Track* sound = movie->GetMovieIndTrackType(1, kSoundMediaType, movieTrackMediaType);
    const Track* video = movie->GetMovieIndTrackType(1, kVideoMediaType, movieTrackMediaType);
    const TimeScale scale = movie->GetMovieTimeScale();
    EXPECT_EQ(sound->GetTrackOffset(), scale * 3 / 10);
    ASSERT_FALSE(sound->GetTrackEdits().empty());
    // A late start is stored as an empty edit ahead of the one that plays, so the last edit is the
    // one to check. It begins at media time 0 because none of the sound lies before the in point.
    EXPECT_EQ(sound->GetTrackEdits().back().mediaTime, 0);
    EXPECT_EQ(video->GetTrackEdits().front().mediaTime, 6);           // frames before the in point stay, hidden
    // The video plays from 10.2 s to 12 s, or 1.8 s. The sound's duration includes its 0.3 s
    // offset, so 1.5 s of its 2 s are heard.
    EXPECT_EQ(sound->GetTrackDuration(), video->GetTrackDuration());  // cut to the video's length
}

}  // namespace
}  // namespace Cairn::Testing
