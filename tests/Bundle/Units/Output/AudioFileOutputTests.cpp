/*
 * Runs sample buffers through the audio file output unit, decodes the files it wrote with FFmpeg
 * and compares the samples byte for byte with what went in. Most tests build a graph from a
 * ListProducer and the unit; those about stopping and timing pull the unit by hand through a
 * ScriptedInput. The unit is told what to write either by file options set up front or by a
 * control callback that starts, pauses or stops the file. Finished files are reported through a
 * callback into FinishedFiles, so a test waits there before it looks at a file.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <thread>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Host/FileWritingControlToken.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// The finished files, which come on threads of their own. A host that is slow to take the report of `lingerOn` holds
// it for a while before it notes it.
struct FinishedFiles {
    // The two arrays run in parallel: the status at an index belongs to the path at that index.
    static void Record(void* refCon, Array* paths, Array* statuses) {
        auto& self = *static_cast<FinishedFiles*>(refCon);
        // The delay comes before the lock is taken. A report made meanwhile on another thread
        // could therefore be noted first, and the test of the order would see it.
        if (!self.lingerOn.empty() && paths->GetCount() > 0 && *paths->Get(0).AsString() == self.lingerOn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const std::lock_guard lock(self.mutex);
        for (std::size_t i = 0; i < paths->GetCount(); ++i) {
            self.files.emplace_back(*paths->Get(i).AsString(), static_cast<Status>(*statuses->Get(i).AsInteger()));
        }
        self.changed.notify_all();
    }

    // Returns a copy made under the lock, with at least `count` files in the order they were
    // reported. The predicate is checked before waiting, so reports that came earlier count too.
    std::vector<std::pair<std::string, Status>> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return files.size() >= count; });
        return files;
    }

    // The full path whose report is held back; empty means no report is.
    std::string lingerOn;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Status>> files;
};

// Two channels of 16 bits make 4 bytes a frame, which is the factor 4 in the sample sizes below.
const AudioStreamBasicDescription kStereo16BE =
    AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger);

// PCM in buffers of `frames` frames, numbered from `first`.
Buffers PCMBuffers(ByteSpan samples, const AudioStreamBasicDescription& format, std::size_t frames, UInt64 first = 0) {
    const Ref<OrbFormatDescription> description = OrbFormatDescription::CreateAudio(format);
    Buffers buffers;
    const std::size_t step = frames * format.mBytesPerFrame;
    for (std::size_t at = 0; at < samples.size(); at += step) {
        // The last buffer takes what is left. 20000 frames in steps of 1001 make 19 full buffers
        // and one of 981 frames.
        const ByteSpan bytes = samples.subspan(at, std::min(step, samples.size() - at));
        const std::size_t count = bytes.size() / format.mBytesPerFrame;
        // Each sample lasts one frame at 48000 Hz. The times start from zero in each call; only
        // the sequence numbers carry on from `first`.
        const OrbSampleTimingInfo timing{
            OrbTime::Make(1, 48000), OrbTime::Make(static_cast<SInt64>(at / format.mBytesPerFrame), 48000), {}};
        buffers.push_back(OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(bytes),
                                                   .format = description,
                                                   .numSamples = count,
                                                   .timing = One(timing),
                                                   .sizes = One(std::size_t{format.mBytesPerFrame}),
                                                   .sequenceNumber = first + buffers.size()}));
    }
    return buffers;
}

// Writes the buffers to one path with the file options set before the graph runs, so no control
// callback is needed. The unit gets the bare address of `finished`, which has to live until the
// report has come. The report may come after this returns, so callers go through WaitFor.
void WriteThroughAudioFileOutput(Buffers buffers, const Path& path, FourCC type, FinishedFiles& finished) {
    Graph graph;
    CairnUnit& output =
        graph.Append(graph.Make<ListProducer>(std::move(buffers)).GetOutput(), UnitKind::AudioFileOutput);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions,
                       Dictionary::Create({
                           {kCairnFileWritingOptionsKey_OutputFilePath, path.string()},
                           {kCairnFileWritingOptionsKey_AudioFileType, type},
                           {kCairnFileWritingOptionsKey_FileCompletionCallback,
                            Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
                       }));
    graph.Run();
}

TEST(AudioFileOutput, BigEndianPCMIsWrittenAsEveryContainerAndDecodesToTheSameSamples) {
    TempDir folder;
    // Buffers of several sizes, one larger than a chunk of half a second.
    const Bytes samples = RandomBytes(4 * 48000 * 3 / 2);
    // The first 20000 of 72000 frames go in small buffers; the other 52000 follow as 40000 and
    // 12000. Half a second is 24000 frames, so the 40000 don't fit in one chunk.
    Buffers buffers = PCMBuffers(ByteSpan(samples).first(4 * 20000), kStereo16BE, 1001);
    // The range is built once, before the first push_back, so the sequence numbers go on from 20
    // although `buffers` grows in the loop.
    for (Ref<OrbSampleBuffer>& big :
         PCMBuffers(ByteSpan(samples).subspan(4 * 20000), kStereo16BE, 40000, buffers.size())) {
        buffers.push_back(std::move(big));
    }
    for (const auto& [type, name] : {std::pair(kAudioFileWAVEType, "a.wav"), std::pair(kAudioFileAIFFType, "a.aiff"),
                                     std::pair(kAudioFileCAFType, "a.caf")}) {
        FinishedFiles finished;
        // The list is passed by value, so the same buffers serve each container.
        WriteThroughAudioFileOutput(buffers, folder / name, type, finished);
        EXPECT_EQ(finished.WaitFor(1)[0], std::pair((folder / name).string(), Status{kNoErr}));
        // Decoding to big-endian 16-bit samples gives the input's own byte form back, whatever
        // byte order the container stores.
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / name) + " -f s16be"), samples)) << name;
    }
}

TEST(AudioFileOutput, AFormatChangeContinuesInANumberedFileOfTheNewFormat) {
    TempDir folder;
    const AudioStreamBasicDescription mono24 =
        AudioStreamBasicDescription::PCM(48000, 1, 24, kAudioFormatFlagsBigEndianInteger);
    const Bytes first = RandomBytes(4 * 9000, 1);
    // One channel of 24 bits is 3 bytes a frame, so this is 7000 frames.
    const Bytes second = RandomBytes(3 * 7000, 2);
    Buffers buffers = PCMBuffers(first, kStereo16BE, 1000);
    for (Ref<OrbSampleBuffer>& more : PCMBuffers(second, mono24, 1000, buffers.size()))
        buffers.push_back(std::move(more));

    // Each file is finished on a thread of its own, and the files are still reported in their order, however long
    // the host takes over the first.
    FinishedFiles finished{.lingerOn = (folder / "clip.wav").string()};
    WriteThroughAudioFileOutput(buffers, folder / "clip.wav", kAudioFileWAVEType, finished);
    // Both reports are needed before the order can be judged, since the first is held for 300 ms.
    const auto files = finished.WaitFor(2);
    EXPECT_EQ(files[0], std::pair((folder / "clip.wav").string(), Status{kNoErr}));
    // The number goes before the extension, and the first file keeps the name it was given.
    EXPECT_EQ(files[1], std::pair((folder / "clip 2.wav").string(), Status{kNoErr}));
    // Each file is decoded in its own format and must match its part completely, so no sample may
    // land on the wrong side of the change.
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "clip.wav") + " -f s16be"), first));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "clip 2.wav") + " -f s24be"), second));
}

// The converters' native float, one run for each channel in a buffer, goes into the file interleaved.
TEST(AudioFileOutput, PCMOfOneRunForEachChannelIsInterleaved) {
    TempDir folder;
    const AudioStreamBasicDescription planar =
        AudioStreamBasicDescription::PCM(48000, 2, 32, kAudioFormatFlagsCanonical);
    const Ref<OrbFormatDescription> description = OrbFormatDescription::CreateAudio(planar);
    Buffers buffers;
    Bytes interleaved;
    // Ten buffers of 500 frames. The largest value is 4999 / 10000, inside the range of -1 to 1,
    // and no value comes twice in a channel.
    for (int index = 0; index < 10; ++index) {
        std::vector<float> left(500), right(500);
        for (int i = 0; i < 500; ++i) {
            left[i] = static_cast<float>(index * 500 + i) / 10000;
            // The right channel is the negative of the left, so swapped or wrongly interleaved
            // channels don't match.
            right[i] = -left[i];
            // What the file should hold: left and right in turn, frame by frame.
            Append(interleaved, std::as_bytes(std::span(&left[i], 1)));
            Append(interleaved, std::as_bytes(std::span(&right[i], 1)));
        }
        // What the unit gets: all 500 left samples, then all 500 right ones. It still counts as
        // 500 samples of 4 bytes, because the size is that of one channel's run.
        Bytes runs;
        Append(runs, std::as_bytes(std::span(left)));
        Append(runs, std::as_bytes(std::span(right)));
        const OrbSampleTimingInfo timing{OrbTime::Make(1, 48000), OrbTime::Make(index * 500, 48000), {}};
        buffers.push_back(OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(runs),
                                                   .format = description,
                                                   .numSamples = 500,
                                                   .timing = One(timing),
                                                   .sizes = One(std::size_t{4}),
                                                   .sequenceNumber = static_cast<UInt64>(index)}));
    }
    FinishedFiles finished;
    WriteThroughAudioFileOutput(buffers, folder / "a.wav", kAudioFileWAVEType, finished);
    ASSERT_EQ(finished.WaitFor(1)[0].second, kNoErr);
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "a.wav") + " -f f32le"), interleaved));
}

// A host that lets go of a running unit without stopping it still gets its file, whole.
TEST(AudioFileOutput, UninitializeWithoutStopFinishesTheFile) {
    TempDir folder;
    const Bytes samples = RandomBytes(4 * 1000 * 5);
    FinishedFiles finished;
    const Ref<CairnUnit> output = OpenUnit(UnitKind::AudioFileOutput);
    ScriptedInput input(*output);
    // Only the five buffers are pushed, without an End, so the unit is not told that the data is
    // over.
    for (const Ref<OrbSampleBuffer>& buffer : PCMBuffers(samples, kStereo16BE, 1000)) input.Push(buffer);
    output->SetProperty(kCairnUnitProperty_FileWritingOptions,
                        Dictionary::Create({
                            {kCairnFileWritingOptionsKey_OutputFilePath, (folder / "a.wav").string()},
                            {kCairnFileWritingOptionsKey_AudioFileType, kAudioFileWAVEType},
                            {kCairnFileWritingOptionsKey_FileCompletionCallback,
                             Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
                        }));
    output->Initialize();
    output->Start();
    // One pull for each buffer pushed.
    for (int pull = 0; pull < 5; ++pull) output->Pull();
    // No Stop comes before this, so the report awaited below depends on Uninitialize finishing the
    // file.
    output->Uninitialize();
    output->Close();

    EXPECT_EQ(finished.WaitFor(1)[0], std::pair((folder / "a.wav").string(), Status{kNoErr}));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "a.wav") + " -f s16be"), samples));
}

// A host's own control callback: it starts at the first buffer, pauses at the fourth and resumes at the seventh.
struct PausingControl {
    // Runs once for each buffer reported to it. The count is read before it goes up, so index 3 is
    // the fourth buffer.
    static void Decide(void* refCon, UInt32, CairnFileWritingControlToken* token) {
        auto& self = *static_cast<PausingControl*>(refCon);
        const std::size_t index = self.reported++;
        if (index == 0) token->StartWriting(*self.options);
        // The decision holds for the buffer being reported: the fourth is already left out, and
        // the seventh is written again.
        if (index == 3) token->PauseWriting(0);
        if (index == 6) token->ResumeWriting();
    }

    Ref<Dictionary> options;
    std::size_t reported = 0;
};

TEST(AudioFileOutput, NothingIsWrittenWhilePaused) {
    TempDir folder;
    const Bytes samples = RandomBytes(4 * 1000 * 10);
    FinishedFiles finished;
    // `options` carries the path, type and completion callback that Decide hands over at
    // StartWriting; the unit itself only gets the control callback.
    PausingControl control{Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, (folder / "a.wav").string()},
        {kCairnFileWritingOptionsKey_AudioFileType, kAudioFileWAVEType},
        {kCairnFileWritingOptionsKey_FileCompletionCallback,
         Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
    })};
    Graph graph;
    CairnUnit& output = graph.Append(graph.Make<ListProducer>(PCMBuffers(samples, kStereo16BE, 1000)).GetOutput(),
                                     UnitKind::AudioFileOutput);
    output.SetProperty(kCairnUnitProperty_FileWritingControlCallback,
                       FileWritingControlCallback{PausingControl::Decide, &control});
    graph.Run();
    ASSERT_EQ(finished.WaitFor(1)[0].second, kNoErr);

    // Ten buffers of 1000 frames went in. Frames 0 to 2999 and 6000 to 9999 are expected, 7000 in
    // all, joined without a gap.
    Bytes expected(samples.begin(), samples.begin() + 4 * 3000);
    Append(expected, ByteSpan(samples).subspan(4 * 6000));
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "a.wav") + " -f s16be"), expected));
}

// A host's own control callback: it starts at the first buffer and stops at the third with these flags.
struct StoppingControl {
    static void Decide(void* refCon, UInt32, CairnFileWritingControlToken* token) {
        auto& self = *static_cast<StoppingControl*>(refCon);
        const std::size_t index = self.reported++;
        if (index == 0) token->StartWriting(*self.options);
        // `paths` is null when the file is cancelled, so that stop names no new place.
        if (index == 2) token->StopWriting(self.paths.Get(), self.flags);
    }

    Ref<Dictionary> options;
    Ref<Array> paths;
    UInt32 flags = 0;
    std::size_t reported = 0;
};

// A cancelled file is deleted and still reported; a stop that names another path moves the file there.
TEST(AudioFileOutput, AStopMovesTheFileOrThrowsItAwayAndReportsItEitherWay) {
    const Bytes samples = RandomBytes(4 * 1000 * 5);
    // The first pass stops with a new path, the second with the cancel flag, each in a folder of
    // its own so that no file is left from the other.
    for (const bool cancel : {false, true}) {
        TempDir folder;
        FinishedFiles finished;
        StoppingControl control{Dictionary::Create({
                                    {kCairnFileWritingOptionsKey_OutputFilePath, (folder / "a.wav").string()},
                                    {kCairnFileWritingOptionsKey_AudioFileType, kAudioFileWAVEType},
                                    {kCairnFileWritingOptionsKey_FileCompletionCallback,
                                     Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
                                }),
                                cancel ? nullptr : Array::Create({(folder / "moved.wav").string()}),
                                cancel ? kStopReason_End | kFileWritingFlag_Cancel : kStopReason_End};
        Graph graph;
        CairnUnit& output = graph.Append(graph.Make<ListProducer>(PCMBuffers(samples, kStereo16BE, 1000)).GetOutput(),
                                         UnitKind::AudioFileOutput);
        output.SetProperty(kCairnUnitProperty_FileWritingControlCallback,
                           FileWritingControlCallback{StoppingControl::Decide, &control});
        graph.Run();

        // A cancelled file is reported under the path it was started with, a moved one under its
        // new path.
        const Path path = folder / (cancel ? "a.wav" : "moved.wav");
        EXPECT_EQ(finished.WaitFor(1)[0], std::pair(path.string(), Status{kNoErr}));
        // This holds in both passes, once because the file was moved and once because it was
        // deleted.
        EXPECT_FALSE(std::filesystem::exists(folder / "a.wav"));
        if (!cancel) {
            // The buffer at which the stop is decided is still written, so three buffers, or 3000
            // frames, are in the file. A pause, by contrast, leaves out its own buffer.
            EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(path) + " -f s16be"), ByteSpan(samples).first(4 * 3000)));
        }
    }
}

// A host's control callback that is slow to decide: it starts at the first buffer and counts the reports.
struct SlowControl {
    static void Decide(void* refCon, UInt32, CairnFileWritingControlToken* token) {
        auto& self = *static_cast<SlowControl*>(refCon);
        // Five buffers take at least 100 ms to decide. A last pull that did not wait for them
        // would return with a lower count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (self.reported++ == 0) token->StartWriting(*self.options);
    }

    Ref<Dictionary> options;
    // Atomic because Decide counts on the writer's side while the test reads it from the pulling
    // thread.
    std::atomic<std::size_t> reported = 0;
};

// The pulling thread only queues, but the pull that brings the end of the data returns once the writer has handled
// every record before it, and the host may take the unit's state as final from then on.
TEST(AudioFileOutput, ThePullThatEndsTheDataReturnsOnceTheWriterHasHandledIt) {
    TempDir folder;
    FinishedFiles finished;
    SlowControl control{Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, (folder / "a.wav").string()},
        {kCairnFileWritingOptionsKey_AudioFileType, kAudioFileWAVEType},
        {kCairnFileWritingOptionsKey_FileCompletionCallback,
         Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
    })};
    const Buffers buffers = PCMBuffers(RandomBytes(4 * 1000 * 5), kStereo16BE, 1000);
    const Ref<CairnUnit> output = OpenUnit(UnitKind::AudioFileOutput);
    ScriptedInput input(*output);
    for (const Ref<OrbSampleBuffer>& buffer : buffers) input.Push(buffer);
    input.End();
    output->SetProperty(kCairnUnitProperty_FileWritingControlCallback,
                        FileWritingControlCallback{SlowControl::Decide, &control});
    output->Initialize();
    output->Start();
    UInt32 flags = 0;
    // Five buffers and the end take up to six pulls, hence `<=`. The loop leaves early once the
    // end is flagged, and the bound keeps a unit that never flags it from looping forever.
    for (std::size_t pull = 0; pull <= buffers.size() && !(flags & kEndOfStream); ++pull) flags = output->Pull();
    ASSERT_TRUE(flags & kEndOfStream);
    EXPECT_EQ(control.reported, buffers.size());
    // The end of the data doesn't end the file: the unit still counts as writing until Stop, and
    // the report is awaited after that.
    EXPECT_TRUE(output->GetProperty<UInt8>(kCairnUnitProperty_UnitIsWriting));

    output->Stop();
    EXPECT_EQ(finished.WaitFor(1)[0], std::pair((folder / "a.wav").string(), Status{kNoErr}));
    output->Uninitialize();
    output->Close();
}

TEST(AudioFileOutput, AFailedWriteIsTheFileStatus) {
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error that the unit can report.
    std::signal(SIGXFSZ, SIG_IGN);
    TempDir folder;
    const Bytes samples = RandomBytes(4 * 48000 * 2);
    // The samples take 384000 bytes, more than each limit, so the write fails at different points:
    // at 100 near the very start, at 380000 only close to the end.
    for (const rlim_t limit : {100, 50000, 200000, 380000}) {
        FinishedFiles finished;
        // Only the soft limit is lowered. With the hard limit left unlimited, the process may
        // raise the soft one again.
        const rlimit small{limit, RLIM_INFINITY};
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        WriteThroughAudioFileOutput(PCMBuffers(samples, kStereo16BE, 2000), folder / "a.caf", kAudioFileCAFType,
                                    finished);
        const auto files = finished.WaitFor(1);
        // The limit holds for the whole process and is lifted only after the report. Lifted
        // sooner, it could let a write still under way succeed.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        // Which error comes back is left open; it only must not be kNoErr.
        EXPECT_NE(files[0].second, kNoErr) << "limit " << limit;
    }
}

}  // namespace
}  // namespace Cairn::Testing
