#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <numeric>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/FileWritingControlToken.h"
#include "Platform/Movie/MovieFile.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr SInt32 kRate = 30;  // one unit a frame
constexpr SInt64 kGOPSize = 4;

// GOP g shows frames 4g to 4g + 3, stored as I P B B; times start at 1 so that no decode time is negative.
Buffers LongGOPStream(int gops) {
    const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080});
    const SInt64 shown[] = {0, 3, 1, 2};
    Buffers frames;
    for (SInt64 g = 0; g < gops; ++g) {
        for (SInt64 i = 0; i < kGOPSize; ++i) {
            const SInt64 pts = 1 + kGOPSize * g + shown[i];
            const SInt64 dts = kGOPSize * g + i;
            const OrbSampleTimingInfo timing{OrbTime::Make(1, kRate), OrbTime::Make(pts, kRate),
                                             OrbTime::Make(dts, kRate)};
            Ref<OrbSampleBuffer> frame =
                MakeBuffer(RandomBytes(1000, static_cast<UInt32>(frames.size() + 1)), format, frames.size(), timing);
            KEL::Unit::Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(
                i == 0 ? 0u : UInt32{mediaSampleNotSync}, *frame);
            frames.push_back(frame);
        }
    }
    return frames;
}

// Starts, pauses, resumes and stops at the frames shown at the given times, each after or at that frame.
struct Plan {
    Ref<Dictionary> options;
    SInt64 start, pause, resume, stop;

    static void Decide(void* refCon, UInt32, CairnFileWritingControlToken* token) {
        const Plan& plan = *static_cast<Plan*>(refCon);
        const SInt64 pts = token->GetSampleBuffer()->GetPresentationTimeStamp().value;
        if (pts == plan.start && !token->UnitIsWriting() && token->UnitCanStartWriting()) {
            token->StartWriting(*plan.options);
        } else if (pts == plan.pause && token->UnitIsWriting()) {
            token->PauseWriting(kFileWritingFlag_AfterBuffer);
        } else if (pts == plan.resume && token->UnitIsPaused()) {
            token->ResumeWriting();
        } else if (pts == plan.stop && token->UnitIsWriting()) {
            token->StopWriting(nullptr, kStopReason_End);
        }
    }
};

// Gives the buffers and then nothing, without ever ending, as a live source that is stopped.
class EndlessProducer : public Producer {
public:
    EndlessProducer(Graph& graph, Buffers buffers) : Producer(graph), mBuffers(std::move(buffers)) {}

    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32&) override {
        return mNext < mBuffers.size() ? mBuffers[mNext++] : nullptr;
    }
    bool IsDry() const { return mNext >= mBuffers.size(); }

private:
    Buffers mBuffers;
    std::size_t mNext = 0;
};

// Movies are finished on a thread of their own, which calls back once for each.
struct FinishedFiles {
    static void Record(void* refCon, Array* paths, Array* statuses) {
        auto& self = *static_cast<FinishedFiles*>(refCon);
        // Signalled under the lock: the test may let go of this as soon as it sees the files.
        const std::lock_guard lock(self.mutex);
        for (std::size_t i = 0; i < paths->GetCount(); ++i) {
            self.files.emplace_back(*paths->Get(i).AsString(), static_cast<Status>(*statuses->Get(i).AsInteger()));
        }
        self.finished.Signal();
    }
    void WaitForOne() {
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (!files.empty()) return;
            }
            finished.Wait();
        }
    }

    std::mutex mutex;
    HostEvent finished;
    std::vector<std::pair<std::string, Status>> files;
};

void WaitForWriter(CairnUnit& output) {
    HostEvent writerEnded;
    const auto signal = [](void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        static_cast<HostEvent*>(refCon)->Signal();
    };
    output.AddPropertyListener(kCairnUnitProperty_WriterThreadActive, signal, &writerEnded);
    while (output.GetProperty<UInt8>(kCairnUnitProperty_WriterThreadActive)) writerEnded.Wait();
    output.RemovePropertyListener(kCairnUnitProperty_WriterThreadActive, signal);
}

// The media display times that the movie's video track shows, in order.
std::vector<SInt64> ShownFrames(const Path& movie) {
    const Ref<Movie> read = NewMovieFromDataRef(*DataReference::Create(movie));
    const Track* video = read->GetMovieIndTrackType(1, kVideoMediaType, movieTrackMediaType);
    std::vector<SInt64> shown;
    const double perUnit = static_cast<double>(video->GetTrackMedia()->GetMediaTimeScale()) / read->GetMovieTimeScale();
    for (const TrackEdit& edit : video->GetTrackEdits()) {
        if (edit.IsEmpty()) continue;
        const auto frames = static_cast<SInt64>(std::llround(static_cast<double>(edit.trackDuration) * perUnit));
        for (SInt64 f = 0; f < frames; ++f) shown.push_back(edit.mediaTime + f);
    }
    return shown;
}

struct Recording {
    Path movie;
    FinishedFiles finished;
    std::size_t videoTracks = 0;
    std::vector<Dictionary::Entry> moreOptions;
};

void Record(Buffers frames, Recording& recording, Plan* plan, bool sendEnd) {
    const Ref<Dictionary> options = Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, recording.movie.string()},
        {kCairnFileWritingOptionsKey_FileCompletionCallback,
         Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &recording.finished})},
    });
    for (const auto& [key, value] : recording.moreOptions) options->Set(key, value);
    Graph graph;
    Producer* producer = sendEnd ? static_cast<Producer*>(&graph.Make<ListProducer>(std::move(frames)))
                                 : &graph.Make<EndlessProducer>(std::move(frames));
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = 1});
    graph.Connect(producer->GetOutput(), output);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
    if (plan) {
        plan->options = options;
        output.SetProperty({kCairnUnitProperty_FileWritingControlCallback, Scope::Global, 0},
                           FileWritingControlCallback{Plan::Decide, plan});
    }
    graph.Start();
    for (int round = 0; round < 1000 && graph.PullRound() != Graph::Round::Ended; ++round) {
        if (!sendEnd && static_cast<EndlessProducer*>(producer)->IsDry()) break;
    }
    graph.Stop();
    WaitForWriter(output);
    // A unit that began no file has none to finish.
    const Ref<FileWritingHistory> history = CairnFileWritingControlToken::CopyHistoryOfUnit(output);
    if (history && std::ranges::any_of(history->GetEvents(), [](const FileWritingEvent& event) {
            return event.kind == FileWritingEvent::Kind::Start;
        })) {
        recording.finished.WaitForOne();
    }
    graph.Finish();
}

TEST(BFrameFileOutput, WritesEveryFrameOfALongGOPStreamShownInOrder) {
    TempDir folder;
    Recording recording{.movie = folder / "gops.mov"};
    Record(LongGOPStream(5), recording, nullptr, true);
    ASSERT_EQ(recording.finished.files.size(), 1u);
    EXPECT_EQ(recording.finished.files[0].second, kNoErr);
    std::vector<SInt64> all(20);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(ShownFrames(recording.movie), all);
}

// A chunk is padded to its block size, which need not be a power of two.
TEST(BFrameFileOutput, ChunksOfAnyBlockSizeKeepEveryFrame) {
    for (const SInt64 blockSize : {4096, 1000, 3}) {
        TempDir folder;
        Recording recording{.movie = folder / "blocks.mov",
                            .moreOptions = {{kCairnFileWritingOptionsKey_VideoChunkBlockSize, blockSize}}};
        Record(LongGOPStream(3), recording, nullptr, true);
        ASSERT_EQ(recording.finished.files.size(), 1u) << blockSize;
        EXPECT_EQ(recording.finished.files[0].second, kNoErr) << blockSize;
        EXPECT_EQ(ShownFrames(recording.movie).size(), 3 * kGOPSize) << blockSize;
    }
}

// A host that lets go of a running unit without stopping it still gets its movie, and is not kept waiting.
TEST(BFrameFileOutput, UninitializeWithoutStopFinishesTheMovie) {
    TempDir folder;
    Recording recording{.movie = folder / "unstopped.mov"};
    const Ref<Dictionary> options = Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, recording.movie.string()},
        {kCairnFileWritingOptionsKey_FileCompletionCallback,
         Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &recording.finished})},
    });
    const Ref<CairnUnit> output = OpenUnit(UnitKind::BFrameFileOutput);
    ScriptedInput input(*output);
    for (const Ref<OrbSampleBuffer>& frame : LongGOPStream(3)) input.Push(frame);
    output->SetProperty(kCairnUnitProperty_FileWritingOptions, options);
    output->Initialize();
    output->Start();
    for (int pull = 0; pull < 12; ++pull) output->Pull();
    output->Uninitialize();
    output->Close();

    recording.finished.WaitForOne();
    ASSERT_EQ(recording.finished.files.size(), 1u);
    EXPECT_EQ(recording.finished.files[0].second, kNoErr);
    EXPECT_FALSE(ShownFrames(recording.movie).empty());
}

SInt64 MediaSampleCount(const Path& movie) {
    const Ref<Movie> read = NewMovieFromDataRef(*DataReference::Create(movie));
    return read->GetMovieIndTrackType(1, kVideoMediaType, movieTrackMediaType)->GetTrackMedia()->GetMediaSampleCount();
}

// The last GOP has only its I and P frames, which wait for the frames shown between them when the source stops.
TEST(BFrameFileOutput, ARecordingStoppedBeforeTheEndOfItsDataKeepsTheFramesThatWaitedForALaterOne) {
    TempDir folder;
    Recording recording{.movie = folder / "stopped.mov"};
    Buffers frames = LongGOPStream(3);
    frames.resize(frames.size() - 2);
    Record(frames, recording, nullptr, false);
    EXPECT_EQ(MediaSampleCount(recording.movie), 10);
}

// Each decision in the middle of a GOP: the edits show exactly the frames chosen, in one video track.
TEST(BFrameFileOutput, StartPauseResumeAndStopInTheMiddleOfGOPsSelectExactlyTheChosenFrames) {
    TempDir folder;
    Recording recording{.movie = folder / "edited.mov"};
    // The pause and the resume fall in one GOP, which the paused file already has.
    Plan plan{.start = 3, .pause = 9, .resume = 11, .stop = 15};
    Record(LongGOPStream(6), recording, &plan, true);
    ASSERT_EQ(recording.finished.files.size(), 1u);
    EXPECT_EQ(recording.finished.files[0].second, kNoErr);

    const Ref<Movie> movie = NewMovieFromDataRef(*DataReference::Create(recording.movie));
    EXPECT_EQ(movie->GetMovieIndTrackType(2, kVideoMediaType, movieTrackMediaType | movieTrackEnabledOnly), nullptr);
    const std::vector<SInt64> shown = ShownFrames(recording.movie);
    // The media holds every GOP that a shown frame needs; what is shown are the chosen frames, counted in it.
    EXPECT_EQ(shown.size(), (9u - 3 + 1) + (15u - 11 + 1));
    // The paused part has the frames that had arrived when it paused: two GOPs and three frames of the third. The
    // resumed part gets the retained GOP and the current ones again from their first frames, since the frames shown
    // after the resume need them: three GOPs.
    EXPECT_EQ(MediaSampleCount(recording.movie), (2 * kGOPSize + 3) + 3 * kGOPSize);
}

// The same decisions with sound beside the pictures, a frame's worth with each: the movie has one video and one sound
// track, and the sound that plays is that of the chosen frames.
TEST(BFrameFileOutput, StartPauseResumeAndStopInTheMiddleOfGOPsSelectTheSoundOfTheChosenFrames) {
    constexpr SInt64 kSamplesPerFrame = 48000 / kRate;
    const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger));
    const Buffers frames = LongGOPStream(6);
    Buffers sound;
    Bytes pcm;  // from the time of the first picture, 1
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes samples = RandomBytes(kSamplesPerFrame * 4, static_cast<UInt32>(500 + i));
        Append(pcm, samples);
        const OrbSampleTimingInfo timing{OrbTime::Make(kSamplesPerFrame, 48000),
                                         OrbTime::Make((1 + static_cast<SInt64>(i)) * kSamplesPerFrame, 48000),
                                         kOrbTimeInvalid};
        sound.push_back(OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(samples),
                                                 .format = format,
                                                 .numSamples = kSamplesPerFrame,
                                                 .timing = One(timing),
                                                 .sizes = One(std::size_t{4}),
                                                 .sequenceNumber = i}));
    }

    TempDir folder;
    const Path movie = folder / "edited.mov";
    FinishedFiles finished;
    Plan plan{.options = Dictionary::Create({
                  {kCairnFileWritingOptionsKey_OutputFilePath, movie.string()},
                  {kCairnFileWritingOptionsKey_FileCompletionCallback,
                   Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
              }),
              .start = 3,
              .pause = 9,
              .resume = 11,
              .stop = 15};
    Graph graph;
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = 2});
    graph.Connect(graph.Make<ListProducer>(frames).GetOutput(), output, 0);
    graph.Connect(graph.Make<ListProducer>(sound).GetOutput(), output, 1);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, plan.options);
    output.SetProperty({kCairnUnitProperty_FileWritingControlCallback, Scope::Global, 0},
                       FileWritingControlCallback{Plan::Decide, &plan});
    ASSERT_TRUE(graph.Run());
    WaitForWriter(output);
    finished.WaitForOne();
    ASSERT_EQ(finished.files.at(0).second, kNoErr);

    EXPECT_EQ(FFprobe("-show_entries stream=codec_type", movie), (std::vector<std::string>{"video", "audio"}));
    // Frames 3 to 9 and 11 to 15, each a thirtieth of a second from its time - 1 in the sound.
    Bytes chosen;
    const auto span = [&](SInt64 first, SInt64 last) {
        const auto at = [&](SInt64 time) { return pcm.begin() + (time - 1) * kSamplesPerFrame * 4; };
        chosen.insert(chosen.end(), at(first), at(last + 1));
    };
    span(3, 9);
    span(11, 15);
    // What the sound track's edits play of its media, as ffmpeg reads the media.
    const Bytes media = FFmpeg("-ignore_editlist 1 -i " + Quote(movie) + " -map 0:a -f s16be");
    const Ref<Movie> read = NewMovieFromDataRef(*DataReference::Create(movie));
    Bytes played;
    for (const TrackEdit& edit : read->GetMovieIndTrackType(1, kSoundMediaType, movieTrackMediaType)->GetTrackEdits()) {
        if (edit.IsEmpty()) continue;
        const SInt64 samples = edit.trackDuration * 48000 / read->GetMovieTimeScale();
        ASSERT_LE((edit.mediaTime + samples) * 4, std::ssize(media));
        played.insert(played.end(), media.begin() + edit.mediaTime * 4, media.begin() + (edit.mediaTime + samples) * 4);
    }
    EXPECT_TRUE(SameBytes(played, chosen));
}

// DV-like frames and their sound, a frame of each a pull.
struct Tape {
    Buffers video;
    Buffers sound;
    Bytes pcm;
};

Tape MakeTape(int frames) {
    constexpr SInt64 kSamplesPerFrame = 1920;
    const Ref<OrbFormatDescription> picture = OrbFormatDescription::CreateVideo("dvcp"_4cc, {720, 576});
    const Ref<OrbFormatDescription> sound = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger));
    Tape tape;
    for (int i = 0; i < frames; ++i) {
        const OrbSampleTimingInfo frameTiming{OrbTime::Make(1, 25), OrbTime::Make(i, 25), OrbTime::Make(i, 25)};
        tape.video.push_back(MakeBuffer(RandomBytes(144000, static_cast<UInt32>(i + 1)), picture, i, frameTiming));
        const Bytes samples = RandomBytes(kSamplesPerFrame * 4, static_cast<UInt32>(1000 + i));
        Append(tape.pcm, samples);
        const OrbSampleTimingInfo soundTiming{OrbTime::Make(kSamplesPerFrame, 48000),
                                              OrbTime::Make(i * kSamplesPerFrame, 48000), kOrbTimeInvalid};
        tape.sound.push_back(OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(samples),
                                                      .format = sound,
                                                      .numSamples = kSamplesPerFrame,
                                                      .timing = One(soundTiming),
                                                      .sizes = One(std::size_t{4}),
                                                      .sequenceNumber = static_cast<UInt64>(i)}));
    }
    return tape;
}

TEST(BFrameFileOutput, AVideoMovieThatRefersToItsSoundMovieGivesThatMoviesSamples) {
    TempDir folder;
    const Tape tape = MakeTape(10);
    FinishedFiles finished;
    const Ref<Dictionary> options = Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePathsForVideo, Array::Create({(folder / "picture.mov").string()})},
        {kCairnFileWritingOptionsKey_OutputFilePathsForAudio, Array::Create({(folder / "sound.mov").string()})},
        {kPrivateCairnFileWritingOptionsKey_ReferenceAudioMoviesInVideoMovie, true},
        {kCairnFileWritingOptionsKey_FileCompletionCallback,
         Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
    });
    Graph graph;
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = 2});
    graph.Connect(graph.Make<ListProducer>(tape.video).GetOutput(), output, 0);
    graph.Connect(graph.Make<ListProducer>(tape.sound).GetOutput(), output, 1);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
    ASSERT_TRUE(graph.Run());
    WaitForWriter(output);
    finished.WaitForOne();

    ASSERT_EQ(finished.files.size(), 2u);
    EXPECT_EQ(finished.files[0], std::pair((folder / "picture.mov").string(), Status{kNoErr}));
    EXPECT_EQ(finished.files[1], std::pair((folder / "sound.mov").string(), Status{kNoErr}));
    const Bytes referred = FFmpeg("-enable_drefs 1 -i " + Quote(folder / "picture.mov") + " -map 0:a -f s16be");
    EXPECT_TRUE(SameBytes(referred, tape.pcm));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "sound.mov") + " -map 0:a -f s16be"), tape.pcm));
}

TEST(BFrameFileOutput, WritesAMovieOfSoundAloneWhenOnlySoundIsConnected) {
    TempDir folder;
    const Tape tape = MakeTape(10);
    FinishedFiles finished;
    Graph graph;
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = 2});
    graph.Connect(graph.Make<ListProducer>(tape.sound).GetOutput(), output, 1);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions,
                       Dictionary::Create({
                           {kCairnFileWritingOptionsKey_OutputFilePath, (folder / "sound.mov").string()},
                           {kCairnFileWritingOptionsKey_FileCompletionCallback,
                            Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
                       }));
    ASSERT_TRUE(graph.Run());
    WaitForWriter(output);
    finished.WaitForOne();

    EXPECT_EQ(finished.files.at(0).second, kNoErr);
    EXPECT_TRUE(FFprobe("-select_streams v -show_entries stream=index", folder / "sound.mov").empty());
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "sound.mov") + " -map 0:a -f s16be"), tape.pcm));
}

// Sync frames of `size` bytes, made as they are pulled. Every 64 frames, what the movies of this process hold below
// their last 32 MiB becomes a hole, so that a stream of several GiB takes little room on the disk.
class LargeFrameProducer : public StreamProducer {
public:
    LargeFrameProducer(Graph& graph, SInt64 count, std::size_t size)
        : StreamProducer(graph), mCount(count), mFrame(size) {}

protected:
    Ref<OrbSampleBuffer> ReadNext() override {
        if (mNext == mCount) return nullptr;
        if (mNext % 64 == 0) PunchHolesInMovies();
        std::memcpy(mFrame.data(), &mNext, sizeof mNext);
        const OrbSampleTimingInfo timing{OrbTime::Make(1, kRate), OrbTime::Make(mNext, kRate),
                                         OrbTime::Make(mNext, kRate)};
        return MakeBuffer(mFrame, mFormat, static_cast<UInt64>(mNext++), timing);
    }
    void Rewind() override { mNext = 0; }

private:
    static void PunchHolesInMovies() {
        constexpr off_t kKept = 32 << 20;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).extension() != ".mov") continue;
            const int fd = std::stoi(entry.path().filename().string());
            struct stat info;
            if (fstat(fd, &info) != 0 || info.st_size < 2 * kKept) continue;
            const off_t end = (info.st_size - kKept) / 4096 * 4096;
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, end - 4096);  // a disk may refuse
        }
    }

    const SInt64 mCount;
    Bytes mFrame;
    const Ref<OrbFormatDescription> mFormat = OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080});
    SInt64 mNext = 0;
};

TEST(BFrameFileOutput, MediaDataPast4GiBGetsA64BitMediaAtomAndChunkOffsets) {
    constexpr std::size_t kFrameSize = 4 << 20;
    constexpr SInt64 kFrames = 1040;  // 4.06 GiB
    TempDir folder;
    const Path movie = folder / "long.mov";
    FinishedFiles finished;
    Graph graph;
    CairnUnit& output = graph.Add(UnitKind::BFrameFileOutput, {.inputs = 1});
    graph.Connect(graph.Make<LargeFrameProducer>(kFrames, kFrameSize).GetOutput(), output);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions,
                       Dictionary::Create({
                           {kCairnFileWritingOptionsKey_OutputFilePath, movie.string()},
                           {kCairnFileWritingOptionsKey_FileCompletionCallback,
                            Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
                       }));
    ASSERT_TRUE(graph.Run());
    WaitForWriter(output);
    finished.WaitForOne();
    ASSERT_EQ(finished.files.at(0), std::pair(movie.string(), Status{kNoErr}));

    // The media atom begins at 32, with a 64-bit size that runs to the movie.
    std::ifstream file(movie, std::ios::binary);
    Bytes header(48);
    file.read(reinterpret_cast<char*>(header.data()), std::ssize(header));
    ByteReader reader(ByteSpan(header).subspan(32));
    EXPECT_EQ(reader.Read<UInt32>(), 1u);
    EXPECT_EQ(reader.Read<UInt32>(), "mdat"_4cc);
    const auto movieAt = static_cast<std::streamoff>(32 + reader.Read<UInt64>());
    EXPECT_GT(movieAt, std::streamoff{1} << 32);
    Bytes resource(std::filesystem::file_size(movie) - static_cast<std::uintmax_t>(movieAt));
    file.seekg(movieAt);
    file.read(reinterpret_cast<char*>(resource.data()), std::ssize(resource));
    ByteReader atom(resource);
    atom.Skip(4);
    EXPECT_EQ(atom.Read<UInt32>(), "moov"_4cc);
    const std::string text(reinterpret_cast<const char*>(resource.data()), resource.size());
    EXPECT_NE(text.find("co64"), std::string::npos);

    // ffprobe follows the 64-bit offsets to every frame; the last one begins with its number.
    const std::vector<std::string> positions = FFprobe("-select_streams v -show_entries packet=pos", movie);
    ASSERT_EQ(std::ssize(positions), kFrames);
    SInt64 number = -1;
    file.seekg(std::stoll(positions.back()));
    file.read(reinterpret_cast<char*>(&number), sizeof number);
    EXPECT_EQ(number, kFrames - 1);
}

}  // namespace
}  // namespace Cairn::Testing
