/*
 * Drives the native file output with packets of known bytes and compares what reaches the disk,
 * which files are reported finished and what the unit's history counts. A pull on the test's
 * thread queues a record in the unit, and a writer thread takes records from there to the file, so
 * most tests wait for that thread before they look at results. Where a test needs the writer to
 * stand still, the destination is a FIFO: opening it for writing blocks until someone opens it for
 * reading. The helpers at the top build options, run a whole graph and wait for the writer; tests
 * of single pulls, watermarks and teardown drive a bare unit through a ScriptedInput instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "Platform/Files/FileSystem.h"
#include "Platform/Host/FileWritingControlToken.h"
#include "Platform/Host/GraphNotifications.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// The size of one MPEG transport-stream packet. Most tests use it just as a convenient buffer size
// filled with random bytes; the transport-stream test alone depends on real packet boundaries.
constexpr std::size_t kPacket = 188;

// Collects what the file-completion callback reports. The options hold a bare pointer to this
// object, so it must stay alive until the writer has made its last report.
struct FinishedFiles {
    // Static, because the callback is a plain function with a refCon that carries the object. The
    // two arrays run in parallel: the status at index i belongs to the path at index i.
    static void Record(void* refCon, Array* paths, Array* statuses) {
        auto& self = *static_cast<FinishedFiles*>(refCon);
        const std::lock_guard lock(self.mutex);
        for (std::size_t i = 0; i < paths->GetCount(); ++i) {
            self.files.emplace_back(*paths->Get(i).AsString(), static_cast<Status>(*statuses->Get(i).AsInteger()));
        }
    }

    // Guards the list while reports come in. The tests read the list without it, which holds
    // because they do so after the writer has ended.
    std::mutex mutex;
    std::vector<std::pair<std::string, Status>> files;
};

// Stores the address of finished in the options without owning it, so the caller keeps that object
// alive for as long as the unit may still finish a file.
Ref<Dictionary> OptionsFor(const Path& path, FinishedFiles& finished) {
    return Dictionary::Create({
        {kCairnFileWritingOptionsKey_OutputFilePath, path.string()},
        {kCairnFileWritingOptionsKey_FileCompletionCallback,
         Value::FromRecord(FileCompletionCallback{FinishedFiles::Record, &finished})},
    });
}

// Until the writer thread has finished its last file.
void WaitForWriter(CairnUnit& output) {
    // Lives on this stack frame and is handed to the listener by address, so the listener has to
    // be removed before the function returns.
    HostEvent writerEnded;
    const auto signal = [](void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        static_cast<HostEvent*>(refCon)->Signal();
    };
    // The listener goes in before the property is first read. The other way round, a writer that
    // ended between the read and the registration would signal nobody and the wait would never
    // return. The loop reads the property again after each signal, because a signal says that the
    // property changed and not what it changed to.
    output.AddPropertyListener(kCairnUnitProperty_WriterThreadActive, signal, &writerEnded);
    while (output.GetProperty<UInt8>(kCairnUnitProperty_WriterThreadActive)) writerEnded.Wait();
    output.RemovePropertyListener(kCairnUnitProperty_WriterThreadActive, signal);
}

// A native file output after the buffers, with these options. It answers once the writer has finished.
void WriteThroughNativeOutput(Buffers buffers, const Ref<Dictionary>& options, bool realTime = false,
                              const std::function<void(CairnUnit&)>& whileRunning = {}) {
    // Real time needs two settings that must agree: the pace of the test graph here and the
    // RealTimeGraph property of the unit below.
    Graph graph(realTime ? Graph::Pace::RealTime : Graph::Pace::Offline);
    auto& producer = graph.Make<ListProducer>(std::move(buffers));
    CairnUnit& output = graph.Append(producer.GetOutput(), UnitKind::NativeFileOutput);
    if (realTime) output.SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
    graph.Start();
    // Runs after Start and before the first pull, so a caller can hold back the data until some
    // state of the running unit has been reached.
    if (whileRunning) whileRunning(output);
    while (graph.PullRound() != Graph::Round::Ended) graph.WaitForWork();
    graph.Stop();

    // Stopping the graph does not mean that the file is finished. Without this wait the graph, and
    // the unit in it, would go away at the closing brace while callers go on to compare the file.
    WaitForWriter(output);
}

// Numbers the buffers upwards from 0 and skips one number before each index in gapsBefore. With
// ten buffers and {6} the numbers are 0 to 5, then 7 to 10.
Buffers Numbered(Buffers buffers, std::initializer_list<UInt64> gapsBefore) {
    UInt64 number = 0;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // The extra step comes before the number is assigned, so the gap lies in front of buffer i
        // and buffer i is the first one after it.
        if (std::ranges::count(gapsBefore, i) > 0) ++number;
        buffers[i]->SetSequenceNumber(number++);
    }
    return buffers;
}

TEST(NativeFileOutput, WritesEveryBufferAndReportsTheFinishedFile) {
    TempDir folder;
    FinishedFiles finished;
    const Bytes bytes = RandomBytes(100 * kPacket);
    // Seven does not divide 100, so 14 full buffers leave 2 packets over, and these must arrive
    // too. The folders a and b are not made by the test; the output has to create them.
    WriteThroughNativeOutput(MakeChunks(bytes, 7 * kPacket), OptionsFor(folder / "a/b/clip.ts", finished));

    EXPECT_TRUE(SameBytes(ReadFile(folder / "a/b/clip.ts"), bytes));
    ASSERT_EQ(finished.files.size(), 1u);
    EXPECT_EQ(finished.files[0].first, (folder / "a/b/clip.ts").string());
    EXPECT_EQ(finished.files[0].second, kNoErr);
}

TEST(NativeFileOutput, ASequenceGapContinuesInANumberedFileThatStartsWithTheBufferAfterIt) {
    TempDir folder;
    FinishedFiles finished;
    const Bytes bytes = RandomBytes(10 * kPacket);
    // The missing number 6 lies between the sixth and the seventh buffer, so six packets belong to
    // the first file and the remaining four to the second.
    WriteThroughNativeOutput(Numbered(MakeChunks(bytes, kPacket), {6}), OptionsFor(folder / "clip.ts", finished));

    const Bytes first = ReadFile(folder / "clip.ts");
    const Bytes second = ReadFile(folder / "clip 2.ts");
    EXPECT_TRUE(SameBytes(first, ByteSpan(bytes).first(6 * kPacket)));
    EXPECT_TRUE(SameBytes(second, ByteSpan(bytes).subspan(6 * kPacket)));
    // Both parts are reported, in the order in which they were written, so index 1 is the numbered
    // file.
    ASSERT_EQ(finished.files.size(), 2u);
    EXPECT_EQ(finished.files[1].first, (folder / "clip 2.ts").string());
}

// The file holds the buffers that fit, and no more: also when one buffer more than fits was already taken.
TEST(NativeFileOutput, TheMaximumSizeEndsTheRecordingAfterTheLastBufferThatFits) {
    constexpr std::size_t kChunk = 5 * kPacket;
    const Bytes bytes = RandomBytes(30 * kChunk);
    // With chunks of 940 bytes the limits are 940, 1040, 1879, 1880 and 6680, which leave room for
    // 1, 1, 1, 2 and 7 buffers. They cover an exact fit, a little more than a fit and one byte
    // short of the next.
    for (const std::size_t limit : {kChunk, kChunk + 100, 2 * kChunk - 1, 2 * kChunk, 7 * kChunk + 100}) {
        TempDir folder;
        FinishedFiles finished;
        const Ref<Dictionary> options = OptionsFor(folder / "clip.ts", finished);
        options->Set(kCairnFileWritingOptionsKey_MaximumFileSize, static_cast<SInt64>(limit));
        Graph graph;
        CairnUnit& output =
            graph.Append(graph.Make<ListProducer>(MakeChunks(bytes, kChunk)).GetOutput(), UnitKind::NativeFileOutput);
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
        graph.Run();
        WaitForWriter(output);

        // Integer division drops the part of a buffer that does not fit: 1879 / 940 is 1, so 940
        // bytes are expected.
        const std::size_t fits = limit / kChunk * kChunk;
        EXPECT_TRUE(SameBytes(ReadFile(folder / "clip.ts"), ByteSpan(bytes).first(fits))) << "limit " << limit;
        // Unlike a sequence gap, a full file ends the recording and does not go on in a numbered
        // file.
        EXPECT_FALSE(std::filesystem::exists(folder / "clip 2.ts"));
        const Ref<FileWritingHistory> history = CairnFileWritingControlToken::CopyHistoryOfUnit(output);
        const std::optional<FileWritingEvent> last = history->GetLastEvent();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->cause, FileWritingEvent::Cause::MaximumFileSize);
        EXPECT_EQ(history->GetTotals().written, fits / kChunk) << "limit " << limit;
        // The graph runs to its end after the recording has stopped, and the buffers that still
        // arrive are counted as left out. For the limit of 6680 bytes that is 7 written and 23
        // left out.
        EXPECT_EQ(history->GetTotals().leftOut, 30 - fits / kChunk) << "limit " << limit;
    }
}

// A host's own control callback: it starts at the first buffer and stops at the fourth as it is told.
struct StoppingControl {
    // Counts its own calls to know which buffer it is asked about: the first call has index 0, the
    // fourth has index 3. The other calls leave the token alone, so the recording goes on as it
    // was.
    static void Decide(void* refCon, UInt32, CairnFileWritingControlToken* token) {
        auto& self = *static_cast<StoppingControl*>(refCon);
        const std::size_t index = self.reported++;
        if (index == 0) token->StartWriting(*self.options);
        if (index == 3) token->StopWriting(self.paths.Get(), self.flags);
    }

    // Dereferenced at the first report, so it must be set before the graph runs.
    Ref<Dictionary> options;
    // Null leaves the file under the name it was started with; otherwise it names where the file
    // goes when it is stopped.
    Ref<Array> paths;
    UInt32 flags = 0;
    std::size_t reported = 0;
};

TEST(NativeFileOutput, AStopEndsAfterItsBufferOrBeforeItMovesTheFileOrThrowsItAway) {
    const Bytes bytes = RandomBytes(6 * kPacket);
    // The stop comes at the fourth buffer. With AfterBuffer that buffer still goes into the file,
    // which makes 4; without the flag the file ends in front of it, which makes 3. Cancel removes
    // the file, whatever it held.
    const struct {
        UInt32 flags;
        bool elsewhere;
        std::size_t kept;  // buffers, none when the file is thrown away
    } cases[] = {
        {kFileWritingFlag_AfterBuffer, false, 4},
        {0, true, 3},
        {kFileWritingFlag_AfterBuffer | kFileWritingFlag_Cancel, false, 0},
    };
    for (const auto& c : cases) {
        TempDir folder;
        FinishedFiles finished;
        // Declared before the graph and so destroyed after it, because the unit holds a bare
        // pointer to this control as its refCon.
        StoppingControl control{OptionsFor(folder / "clip.ts", finished),
                                c.elsewhere ? Array::Create({(folder / "moved.ts").string()}) : nullptr, c.flags};
        Graph graph;
        CairnUnit& output =
            graph.Append(graph.Make<ListProducer>(MakeChunks(bytes, kPacket)).GetOutput(), UnitKind::NativeFileOutput);
        output.SetProperty(kCairnUnitProperty_FileWritingControlCallback,
                           FileWritingControlCallback{StoppingControl::Decide, &control});
        graph.Run();
        WaitForWriter(output);

        const Path path = folder / (c.elsewhere ? "moved.ts" : "clip.ts");
        if (c.kept == 0) {
            EXPECT_TRUE(finished.files.empty()) << "a file thrown away is not reported";
            // An empty folder shows more than a missing clip.ts: no partial file under another
            // name may stay behind either.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Get()), {}), 0);
            continue;
        }
        EXPECT_TRUE(SameBytes(ReadFile(path), ByteSpan(bytes).first(c.kept * kPacket))) << path;
        ASSERT_EQ(finished.files.size(), 1u);
        EXPECT_EQ(finished.files[0], std::pair(path.string(), Status{kNoErr}));
        // One entry means that a moved file has left nothing under its first name.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Get()), {}), 1) << path;
    }
}

// The first packet read from the FIFO shows that the file has begun.
TEST(NativeFileOutput, NullOptionsStopTheRecordingForGood) {
    TempDir folder;
    // The writer blocks when it opens this FIFO, so the rounds below queue their buffers before a
    // byte is written.
    ASSERT_EQ(mkfifo((folder / "clip.ts").c_str(), 0600), 0);
    FinishedFiles finished;
    const Bytes bytes = RandomBytes(30 * kPacket);
    Graph graph;
    CairnUnit& output =
        graph.Append(graph.Make<ListProducer>(MakeChunks(bytes, kPacket)).GetOutput(), UnitKind::NativeFileOutput);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(folder / "clip.ts", finished));
    graph.Start();
    for (int round = 0; round < 10; ++round) graph.PullRound();

    const int fifo = open((folder / "clip.ts").c_str(), O_RDONLY);
    Bytes written(kPacket);
    // This read returns when the writer has written, so the null options below meet a file that is
    // open and has data in it, not one that is about to start.
    ASSERT_EQ(read(fifo, written.data(), kPacket), static_cast<ssize_t>(kPacket));
    // The cast gives the null pointer a type, from which SetProperty learns that a dictionary is
    // being set.
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, static_cast<Dictionary*>(nullptr));
    std::byte chunk[4096];
    // Reads until the writer closes its end. No buffer is pulled meanwhile, so the null options
    // alone must bring the file to its end; if it stayed open, this loop would block.
    for (ssize_t got; (got = read(fifo, chunk, sizeof(chunk))) > 0;) Append(written, ByteSpan(chunk, got));
    close(fifo);
    while (graph.PullRound() != Graph::Round::Ended) graph.WaitForWork();
    graph.Stop();
    WaitForWriter(output);

    ASSERT_EQ(finished.files.size(), 1u);
    // How many of the ten queued packets still get written is left open. What was written has to
    // be an unbroken run from the start, which the next check compares.
    EXPECT_LE(written.size(), 10 * kPacket);
    EXPECT_TRUE(SameBytes(written, ByteSpan(bytes).first(written.size())));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Get()), std::filesystem::directory_iterator()),
              1)
        << "nothing starts again";
}

TEST(NativeFileOutput, OptionsTakenBackBeforeAnyBufferStartNothing) {
    TempDir folder;
    FinishedFiles finished;
    Graph graph;
    CairnUnit& output =
        graph.Append(graph.Make<ListProducer>(MakeChunks(RandomBytes(5 * kPacket), kPacket)).GetOutput(),
                     UnitKind::NativeFileOutput);
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(folder / "clip.ts", finished));
    // Set before the graph runs, so the unit never sees a buffer while it has options. A file
    // created as early as the setting of the options would show up in the last check.
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, static_cast<Dictionary*>(nullptr));
    graph.Run();
    WaitForWriter(output);
    EXPECT_TRUE(finished.files.empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "clip.ts"));
}

// The first file is a FIFO that nobody reads yet, so the writer stands still while every buffer is queued.
TEST(NativeFileOutput, AFormatChangeSplitsAtThatBufferAlsoWhenTheQueueIsBackedUp) {
    TempDir folder;
    ASSERT_EQ(mkfifo((folder / "clip.ts").c_str(), 0600), 0);
    const Bytes bytes = RandomBytes(40 * kPacket);
    Buffers buffers = MakeChunks(bytes, kPacket, OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV));
    // Buffers 0 to 24 stay DV and 25 to 39 become transport stream with the same bytes. The split
    // is therefore expected after 25 packets, with 15 in the second file.
    for (std::size_t i = 25; i < buffers.size(); ++i) {
        buffers[i] =
            MakeBuffer(BytesOf(*buffers[i]), OrbFormatDescription::CreateMuxed(kMuxedStreamType_MPEG2Transport), i);
    }

    Bytes fromFIFO;
    // Needs a thread of its own, since the main thread is busy with the graph and returns from it
    // only when the writer is done, which takes a reader. The loop ends when the writer closes the
    // first file.
    std::thread reader([&] {
        const int fifo = open((folder / "clip.ts").c_str(), O_RDONLY);
        std::byte chunk[4096];
        for (ssize_t got; (got = read(fifo, chunk, sizeof(chunk))) > 0;) Append(fromFIFO, ByteSpan(chunk, got));
        close(fifo);
    });
    FinishedFiles finished;
    WriteThroughNativeOutput(buffers, OptionsFor(folder / "clip.ts", finished));
    // Joined before fromFIFO is looked at, because the reader thread still appends to it until
    // then.
    reader.join();

    EXPECT_TRUE(SameBytes(fromFIFO, ByteSpan(bytes).first(25 * kPacket)));
    EXPECT_TRUE(SameBytes(ReadFile(folder / "clip 2.ts"), ByteSpan(bytes).subspan(25 * kPacket)));
    EXPECT_EQ(GetFileKind(folder / "clip.ts"), FileKind::Special) << "a FIFO is never replaced";
}

// Offline, the transport-stream input gives buffers as fast as it can; the reader of the FIFO takes them slowly, so
// the queue fills and the host waits. 192-byte packets lose their prefix; a part of a packet at the end is left out.
TEST(NativeFileOutput, ATransportStreamComesOutAsItsPacketsFlatOutAgainstASlowWriter) {
    TempDir folder;
    Bytes packets = RandomBytes(20000 * kPacket);  // 115 buffers, more than the queue holds
    Bytes file;
    for (std::size_t at = 0; at < packets.size(); at += kPacket) {
        // Each packet has to begin with the sync byte 0x47, which random bytes would not give. The
        // four bytes put in front of it make 192 bytes per packet in the input file, and the
        // expected output is the packets without them.
        packets[at] = std::byte{0x47};
        Append(file, MakeBytes({0x11, 0x22, 0x33, 0x44}));
        Append(file, ByteSpan(packets).subspan(at, kPacket));
    }
    // A prefix, a sync byte and three more bytes: the start of a packet that never ends. It is not
    // added to packets, so the comparison fails if any of it comes out.
    Append(file, MakeBytes({0x11, 0x22, 0x33, 0x44, 0x47, 1, 2, 3}));
    WriteFile(folder / "in.m2ts", file);
    ASSERT_EQ(mkfifo((folder / "out.ts").c_str(), 0600), 0);

    Bytes fromFIFO;
    std::thread reader([&] {
        const int fifo = open((folder / "out.ts").c_str(), O_RDONLY);
        std::byte chunk[8192];
        for (ssize_t got; (got = read(fifo, chunk, sizeof(chunk))) > 0;) {
            Append(fromFIFO, ByteSpan(chunk, got));
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow disk, not a wait for a result
        }
        close(fifo);
    });
    Graph graph;
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    // The path belongs to the input scope of the source, unlike the options of the output, which
    // are set with the property alone.
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create((folder / "in.m2ts").string()));
    CairnUnit& output = graph.Append(source, UnitKind::NativeFileOutput);
    FinishedFiles finished;
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(folder / "out.ts", finished));
    // Must succeed although the queue fills on the way: a full queue makes the host wait and is
    // not an error that ends the run.
    EXPECT_TRUE(graph.Run());
    WaitForWriter(output);
    reader.join();

    EXPECT_TRUE(SameBytes(fromFIFO, packets));
    ASSERT_EQ(finished.files.size(), 1u);
    EXPECT_EQ(finished.files[0].second, kNoErr);
}

// The writer stands still at a FIFO that nobody reads, so 50 pulls fill the pool.
TEST(NativeFileOutput, AFullPoolRefusesPullsUntilTheWriterGivesARecordBack) {
    TempDir folder;
    ASSERT_EQ(mkfifo((folder / "clip.ts").c_str(), 0600), 0);
    const Ref<CairnUnit> output = OpenUnit(UnitKind::NativeFileOutput);
    ScriptedInput input(*output);
    // Sixty buffers are more than the fifty that the pool takes, so the refusal below cannot come
    // from an input that has run dry.
    for (const Ref<OrbSampleBuffer>& buffer : MakeChunks(RandomBytes(60 * kPacket), kPacket)) input.Push(buffer);
    input.End();
    FinishedFiles finished;
    output->SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(folder / "clip.ts", finished));
    output->Initialize();
    output->Start();

    for (int pull = 0; pull < 50; ++pull) output->Pull();
    // The unit says in advance that it cannot render, and a host that pulls all the same gets an
    // error instead of a blocked call.
    const Readiness full = output->SinkCanRenderNow();
    EXPECT_FALSE(full.canRender);
    EXPECT_EQ(full.retryHint, 1u);
    EXPECT_STATUS(kCairnErr_PoolExhausted, output->Pull());

    const int fifo = open((folder / "clip.ts").c_str(), O_RDONLY);
    Bytes first(kPacket);
    // Opening the FIFO releases the writer, and a packet that arrives proves that it is working
    // through its records.
    ASSERT_EQ(read(fifo, first.data(), kPacket), static_cast<ssize_t>(kPacket));
    // Comes before the draining loop, because that loop ends when the file is closed. Without the
    // stop, the writer would keep the FIFO open and the loop would block once the queue was empty.
    output->Stop();
    std::byte chunk[4096];
    while (read(fifo, chunk, sizeof(chunk)) > 0) {
    }
    close(fifo);
    WaitForWriter(*output);
    // Checked after the writer has ended, when the records it held have gone back to the pool.
    EXPECT_TRUE(output->SinkCanRenderNow().canRender);
    output->Uninitialize();
    output->Close();
}

// Thirteen of the fifty records wait behind a writer that is held: the level rises to 1. The writer's report of the
// next record already hears the level fall, since it falls as the writer takes the record that leaves twelve.
TEST(NativeFileOutput, TheWatermarkFallsAsTheWriterTakesARecord) {
    // One record is held by the writer in its first report and thirteen wait behind it, which is
    // just enough to raise the level.
    constexpr int kRecords = 14;
    const Ref<CairnUnit> output = OpenUnit(UnitKind::NativeFileOutput);
    ScriptedInput input(*output);
    for (const Ref<OrbSampleBuffer>& buffer : MakeChunks(RandomBytes(kRecords * kPacket), kPacket)) input.Push(buffer);

    struct Watch {
        // Starts at -1, which is neither of the levels the test expects, so a missing notification
        // cannot pass for one. Atomic, because the test's thread and the writer both use it.
        std::atomic<int> level = -1;
        HostEvent release, reported;
        std::mutex mutex;
        std::vector<int> heard;  // the level at each report

        static void Report(void* refCon, UInt32, CairnFileWritingControlToken*) {
            auto& self = *static_cast<Watch*>(refCon);
            // Taken inside the lock and used after it. The wait below must not hold the mutex, or
            // nobody else could look at the list while the first report is held.
            std::size_t reports = 0;
            {
                const std::lock_guard lock(self.mutex);
                self.heard.push_back(self.level);
                reports = self.heard.size();
            }
            self.reported.Signal();
            // Holds the first report alone. Later ones pass straight through, so a single release
            // lets the writer run on.
            if (reports == 1) self.release.Wait();
        }
    } watch;
    const OrbNotificationCenter::Listener listener = CairnGraphGetNotificationCenter().AddListener(
        kCairnUnitNotification_ProcessingBandwithWatermarkReached, output.Get(),
        [&](const OrbNotificationCenter::Notification& note) {
            watch.level = static_cast<int>(note.payload.AsInteger().value_or(-1));
        });
    // No options are set and the callback starts nothing, so no file is written; the records are
    // just reported and given back.
    output->SetProperty({kCairnUnitProperty_FileWritingControlCallback, Scope::Global, 0},
                        FileWritingControlCallback{Watch::Report, &watch});
    output->Initialize();
    output->Start();
    for (int pull = 0; pull < kRecords; ++pull) output->Pull();
    // Read right after the last pull, so the rise must have been announced by the time Pull
    // returns.
    EXPECT_EQ(watch.level, 1);

    watch.release.Signal();
    for (;;) {
        {
            const std::lock_guard lock(watch.mutex);
            // The count is checked under the lock before each wait, because the signal of the
            // first report may still be pending and would wake the test too early.
            if (watch.heard.size() >= 2) break;
        }
        watch.reported.Wait();
    }
    output->Stop();
    WaitForWriter(*output);
    // The second report is the one that counts. Taking its record leaves 12 of the 13 waiting, and
    // the level has to be down before the report is made.
    EXPECT_EQ(watch.heard.at(1), 0);
    output->Uninitialize();
    output->Close();
}

// A host that lets go of a running unit without stopping it still gets its file, whole.
TEST(NativeFileOutput, UninitializeOrCloseWithoutStopFinishesTheFile) {
    for (const bool uninitialize : {true, false}) {
        TempDir folder;
        const Bytes bytes = RandomBytes(6 * kPacket);
        FinishedFiles finished;
        const Ref<CairnUnit> output = OpenUnit(UnitKind::NativeFileOutput);
        ScriptedInput input(*output);
        // The input is never ended and the unit is not stopped, so nothing but the teardown below
        // can finish the file.
        for (const Ref<OrbSampleBuffer>& buffer : MakeChunks(bytes, kPacket)) input.Push(buffer);
        output->SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(folder / "clip.ts", finished));
        output->Initialize();
        output->Start();
        for (int pull = 0; pull < 6; ++pull) output->Pull();
        if (uninitialize) output->Uninitialize();
        output->Close();

        // There is no wait for the writer here on purpose: when Close returns, the file must be
        // complete and reported, whether or not Uninitialize came first.
        ASSERT_EQ(finished.files.size(), 1u) << "uninitialize " << uninitialize;
        EXPECT_EQ(finished.files[0], std::pair((folder / "clip.ts").string(), Status{kNoErr}));
        EXPECT_TRUE(SameBytes(ReadFile(folder / "clip.ts"), bytes));
    }
}

TEST(NativeFileOutput, PropertiesCheckTheirElementsAndKeepCopies) {
    const Ref<CairnUnit> output = OpenUnit(UnitKind::NativeFileOutput);
    // A value other than 0 is stored as 1, so 7 reads back as 1.
    output->SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 7);
    EXPECT_EQ(output->GetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph), 1);
    // The value 1 is fine, but the property is a UInt8 and a UInt32 has the wrong size for it.
    EXPECT_STATUS(kCairnErr_InvalidValue, output->SetProperty<UInt32>(kCairnUnitProperty_RealTimeGraph, 1));
    EXPECT_STATUS(kCairnErr_NotWritable, output->SetProperty<UInt8>(kCairnUnitProperty_WriterThreadActive, 1));
    EXPECT_EQ(output->GetProperty<UInt8>(kCairnUnitProperty_UnitIsWriting), 0);

    const FileWritingControlCallback callback{[](void*, UInt32, CairnFileWritingControlToken*) {}, nullptr};
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  output->SetProperty({kCairnUnitProperty_FileWritingControlCallback, Scope::Global, 5}, callback));
    EXPECT_STATUS(kCairnErr_InvalidScope,
                  output->SetProperty({kCairnUnitProperty_FileWritingOptions, Scope::Input, 0}, Dictionary::Create()));

    const Ref<Array> volumes = Array::Create({"/mnt/a"});
    output->SetProperty(kCairnUnitProperty_ExcludedVolumes, volumes);
    // Changes the caller's array after it was set. The unit must still give back one volume, not
    // two.
    volumes->Append("/mnt/b");
    const Ref<Array> kept = output->CopyProperty<Array>(kCairnUnitProperty_ExcludedVolumes);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetCount(), 1u) << "the unit keeps a copy";

    const Ref<Dictionary> options = Dictionary::Create({{kCairnFileWritingOptionsKey_OutputFilePath, "/x/clip.ts"}});
    output->SetProperty(kCairnUnitProperty_FileWritingOptions, options);
    const Ref<Dictionary> read = output->CopyProperty<Dictionary>(kCairnUnitProperty_FileWritingOptions);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Get(kCairnFileWritingOptionsKey_OutputFilePath).AsString(), "/x/clip.ts");
    output->Close();
}

// The writer is told to stop while records are still queued: they are written before the file is finished.
TEST(NativeFileOutput, StopWritesWhatWasQueuedBeforeTheFileEnds) {
    TempDir folder;
    ASSERT_EQ(mkfifo((folder / "clip.ts").c_str(), 0600), 0);
    const Bytes bytes = RandomBytes(30 * kPacket);
    Graph graph;
    CairnUnit& output =
        graph.Append(graph.Make<ListProducer>(MakeChunks(bytes, kPacket)).GetOutput(), UnitKind::NativeFileOutput);
    FinishedFiles finished;
    output.SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(folder / "clip.ts", finished));
    graph.Start();
    // Nobody reads the FIFO yet, so these twenty rounds put their buffers in the queue while the
    // writer is stuck at opening the file.
    for (int round = 0; round < 20; ++round) graph.PullRound();
    // Called before the FIFO has a reader, so Stop must return without waiting for the writer. If
    // it waited, the line that opens the FIFO for reading would never be reached.
    graph.Stop();

    Bytes fromFIFO;
    const int fifo = open((folder / "clip.ts").c_str(), O_RDONLY);
    std::byte chunk[4096];
    for (ssize_t got; (got = read(fifo, chunk, sizeof(chunk))) > 0;) Append(fromFIFO, ByteSpan(chunk, got));
    close(fifo);
    // The object finished is declared after the graph and so is destroyed before it. After this
    // wait the writer has no report left to make to it.
    WaitForWriter(output);
    EXPECT_TRUE(SameBytes(fromFIFO, ByteSpan(bytes).first(20 * kPacket)));
}

// Writes beyond the file-size limit fail with EFBIG, which no one is spared, root included.
TEST(NativeFileOutput, AFailedWriteFailsTheFileAndAnOlderFileUnderATemporaryNameSurvives) {
    // By default the signal ends the process. When it is ignored, the write returns an error
    // instead, which is what the output has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const Bytes older = RandomBytes(1000, 7);
    const Bytes bytes = RandomBytes(5 * kPacket);
    for (std::size_t failing = 1; failing <= 5; ++failing) {
        for (const std::string name : {"clip.ts", "a name long enough to be written under another.ts"}) {
            TempDir folder;
            // Written before the limit is lowered: its 1000 bytes are more than even the largest
            // limit used here, 846 bytes.
            WriteFile(folder / name, older);
            FinishedFiles finished;
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            // Puts the limit in the middle of the packet that is to fail. For failing 3 it is 2 *
            // 188 + 94 = 470 bytes: two packets fit and the third does not. Only the soft limit is
            // lowered, so that it can be raised again without privileges.
            const rlimit limit{(failing - 1) * kPacket + kPacket / 2, RLIM_INFINITY};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            WriteThroughNativeOutput(MakeChunks(bytes, kPacket), OptionsFor(folder / name, finished));
            // Raised again as soon as the writer has ended, because the limit applies to the whole
            // process and would hit later tests too.
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);

            ASSERT_EQ(finished.files.size(), 1u) << name;
            EXPECT_NE(finished.files[0].second, kNoErr) << name << ", write " << failing;
            // The long name is the one written under another name first, so an older file can be
            // expected to survive there. For clip.ts the failure alone is checked.
            if (name != "clip.ts") {
                EXPECT_TRUE(SameBytes(ReadFile(folder / name), older)) << "write " << failing;
                EXPECT_NE(finished.files[0].first, (folder / name).string()) << "the data is elsewhere";
            }
        }
    }
}

TEST(NativeFileOutput, AStartWithoutAFileFailsAndTheHostHearsOfIt) {
    TempDir folder;
    WriteFile(folder / "plain", MakeBytes({1}));
    // Both starts fail, but only the first has a path that a completion callback could name. The
    // host learns of the second through the history.
    const struct {
        Path path;
        Status status;
        bool toldAsAFile;
    } cases[] = {
        {folder / "plain/clip.ts", kFileErr_Locked, true},  // a parent that is a file
        {"", kCairnErr_NoOutputPaths, false},
    };
    for (const auto& c : cases) {
        FinishedFiles finished;
        Graph graph;
        CairnUnit& output =
            graph.Append(graph.Make<ListProducer>(MakeChunks(RandomBytes(3 * kPacket), kPacket)).GetOutput(),
                         UnitKind::NativeFileOutput);
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(c.path, finished));
        graph.Run();
        WaitForWriter(output);

        const Ref<FileWritingHistory> history = CairnFileWritingControlToken::CopyHistoryOfUnit(output);
        ASSERT_TRUE(history);
        // The failed start is kept apart from the events: the list of events stays empty and all
        // three buffers count as left out.
        EXPECT_EQ(history->GetLastStartFailure(), c.status) << c.path;
        EXPECT_TRUE(history->GetEvents().empty()) << c.path;
        EXPECT_EQ(history->GetTotals().leftOut, 3u) << c.path;
        // An assertion that ends the test, since the check below reads the first element of the
        // list.
        ASSERT_EQ(finished.files.empty(), !c.toldAsAFile) << c.path;
        if (c.toldAsAFile) {
            EXPECT_EQ(finished.files[0].second, c.status);
        }
    }
}

// Waits for files to appear in a folder, by the kernel's word.
class FolderWatch : Pinned {
public:
    // The watch is set up here, so the object has to exist before the files it waits for are made.
    // The folder must exist already.
    explicit FolderWatch(const Path& folder) : mFolder(folder), mWatch(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(mWatch, folder.c_str(), IN_CLOSE_WRITE | IN_CREATE);
    }
    ~FolderWatch() { close(mWatch); }

    std::size_t CountFiles() const {
        return std::distance(std::filesystem::directory_iterator(mFolder), std::filesystem::directory_iterator());
    }
    // Counts first and blocks afterwards. A file that appears between the two is not missed,
    // because the kernel keeps its event for the next read. The events themselves are not looked
    // at; each one just causes a new count.
    void WaitForFiles(std::size_t count) {
        // Aligned for inotify_event, the structure that the kernel writes into the buffer, and
        // large enough for several events with their names.
        alignas(inotify_event) char events[4096];
        while (CountFiles() < count) ASSERT_GT(read(mWatch, events, sizeof(events)), 0);
    }

private:
    Path mFolder;
    int mWatch;
};

// A file made ahead could never take the place of a FIFO, so a real-time graph writes into the FIFO itself.
TEST(NativeFileOutput, ARealTimeGraphWritesIntoAFIFOAsItIs) {
    TempDir temporary;
    // Set before the unit exists, so that its files made ahead land in a folder that belongs to
    // this test.
    setenv("TMPDIR", temporary.Get().c_str(), 1);
    const Path madeAhead = temporary / (".cairn-" + std::to_string(geteuid()));
    // Made by the test itself, because the watch can only be placed on a folder that is already
    // there.
    ASSERT_EQ(mkdir(madeAhead.c_str(), 0700), 0);
    FolderWatch watch(madeAhead);
    TempDir folder;
    ASSERT_EQ(mkfifo((folder / "out.ts").c_str(), 0600), 0);
    const Bytes bytes = RandomBytes(20 * kPacket);
    Bytes fromFIFO;
    std::thread reader([&] {
        const int fifo = open((folder / "out.ts").c_str(), O_RDONLY);
        std::byte chunk[4096];
        for (ssize_t got; (got = read(fifo, chunk, sizeof(chunk))) > 0;) Append(fromFIFO, ByteSpan(chunk, got));
        close(fifo);
    });
    FinishedFiles finished;
    // Holds back the pulls until two files made ahead are ready. The unit then has a file it could
    // have used and must still write into the FIFO.
    WriteThroughNativeOutput(MakeChunks(bytes, kPacket), OptionsFor(folder / "out.ts", finished), true,
                             [&](CairnUnit&) { watch.WaitForFiles(2); });
    reader.join();
    EXPECT_TRUE(SameBytes(fromFIFO, bytes));
    ASSERT_EQ(finished.files.size(), 1u);
    EXPECT_EQ(finished.files[0], std::pair((folder / "out.ts").string(), Status{kNoErr}));
}

TEST(NativeFileOutput, ARealTimeGraphHasFilesMadeAheadWhileItRunsAndNoneAfterUninitialize) {
    TempDir temporary;
    setenv("TMPDIR", temporary.Get().c_str(), 1);
    const Path folder = temporary / (".cairn-" + std::to_string(geteuid()));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    FolderWatch watch(folder);

    TempDir destination;
    FinishedFiles finished;
    const Bytes bytes = RandomBytes(10 * kPacket);
    {
        Graph graph(Graph::Pace::RealTime);
        CairnUnit& output =
            graph.Append(graph.Make<ListProducer>(MakeChunks(bytes, kPacket)).GetOutput(), UnitKind::NativeFileOutput);
        output.SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, 1);
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, OptionsFor(destination / "clip.ts", finished));
        // Initialize alone has to bring the files made ahead; the graph has not been started when
        // the test waits for them.
        graph.Initialize();
        watch.WaitForFiles(2);
        // The files are made before their destination is known to matter, so they are empty and
        // end in .mov although the output is a .ts file.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_TRUE(entry.path().filename().string().ends_with(".mov")) << entry.path();
            EXPECT_EQ(entry.file_size(), 0u);
        }
        graph.Run();
        output.Uninitialize();
        // Checked directly after Uninitialize, while the unit still exists, so the cleaning up may
        // not be left to its destruction.
        EXPECT_EQ(watch.CountFiles(), 0u) << "no file made ahead is left behind";
    }
    // The file was made ahead, in the temporary folder, and then took its name.
    EXPECT_TRUE(SameBytes(ReadFile(destination / "clip.ts"), bytes));
    ASSERT_EQ(finished.files.size(), 1u);
    EXPECT_EQ(finished.files[0], std::pair((destination / "clip.ts").string(), Status{kNoErr}));
}

}  // namespace
}  // namespace Cairn::Testing
