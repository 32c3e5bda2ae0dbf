/*
 * Runs the master demultiplexer on transport streams, DV, separate pictures and sound, and an
 * unknown format, and checks what leaves its muxed, video and audio outputs. Most tests build a
 * Graph in which a list or file source feeds the master and collectors gather the outputs. The
 * tests of refusal and of queue limits drive the unit by hand instead: connect an output,
 * initialize, render, uninitialize, close. The vendor test shares a render counter and an entry
 * pointer with the component entry it registers, so the pointer has to be set before that entry is
 * called.
 */
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/UnitSelectors.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// 3760 bytes, twenty whole packets of 188, so a cut at a multiple of this size never splits a
// packet.
constexpr std::size_t kChunk = 188 * 20;

// With a null vendor the extension is left out altogether, not set to an empty text.
Ref<OrbFormatDescription> TransportStream(const char* vendor = nullptr) {
    Ref<Dictionary> extensions = Dictionary::Create();
    if (vendor) extensions->Set(kOrbFormatDescriptionExtension_Vendor, vendor);
    return OrbFormatDescription::CreateMuxed(kMuxedStreamType_MPEG2Transport, extensions.Get());
}

// The pointers own nothing: they refer to collectors made in a Graph and are not to be used once
// it is gone.
struct Outputs {
    const Collector* muxed;
    const Collector* video;
    const Collector* audio;
};

Outputs Wire(Graph& graph, Buffers input) {
    CairnUnit& master = graph.Add(UnitKind::MasterDemux);
    graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), master);
    // Filled by position, so the order has to stay that of the fields in Outputs; swapping two
    // lines would compile and exchange the streams.
    return {&graph.Make<Collector>(Port{master, kDemuxBus_Muxed}),
            &graph.Make<Collector>(Port{master, kDemuxBus_Video}),
            &graph.Make<Collector>(Port{master, kDemuxBus_Audio})};
}

TEST(MasterDemux, SplitsATransportStreamThroughItsDemultiplexerAndDoesSoAgainAfterAReset) {
    const Path file = HDVFixture("hdv.m2t");
    const Bytes stream = ReadFile(file);
    Graph graph;
    const Outputs out = Wire(graph, MakeChunks(stream, kChunk, TransportStream()));

    // The second round uses the same units after Reset, so state left over from the first would
    // show as a difference in bytes or numbering.
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(graph.Run()) << run;
        EXPECT_TRUE(SameBytes(BytesOf(out.muxed->buffers), stream)) << run;
        EXPECT_TRUE(SameBytes(BytesOf(out.video->buffers), HDVVideoByFFmpeg(file))) << run;
        EXPECT_TRUE(SameBytes(BytesOf(out.audio->buffers), HDVAudioByFFmpeg(file))) << run;
        // Holds in both rounds, so the numbering has to start again from zero after the reset.
        EXPECT_EQ(out.video->buffers.at(0)->GetSequenceNumber(), 0u);
        // Emptied so that the next round is compared with its own buffers alone; Outputs holds
        // pointers to const, hence the casts.
        const_cast<Collector*>(out.muxed)->buffers.clear();
        const_cast<Collector*>(out.video)->buffers.clear();
        const_cast<Collector*>(out.audio)->buffers.clear();
        graph.Reset();
    }
}

TEST(MasterDemux, SendsPicturesAndSoundThatAreNotMuxedToTheGenericDemultiplexer) {
    const Ref<OrbFormatDescription> video = OrbFormatDescription::CreateVideo("mp2v"_4cc, {1440, 1080});
    const Ref<OrbFormatDescription> sound = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger));
    Buffers input;
    // Each buffer carries its own index as its one byte, so the outputs show both the routing and
    // the order. Indices 2 and 5 leave a remainder of 2 and are sound; 0, 1, 3 and 4 are video.
    for (int i = 0; i < 6; ++i) input.push_back(MakeBuffer(MakeBytes({i}), i % 3 == 2 ? sound : video, i));

    Graph graph;
    const Outputs out = Wire(graph, input);
    ASSERT_TRUE(graph.Run());
    EXPECT_TRUE(out.muxed->buffers.empty());
    EXPECT_EQ(BytesOf(out.video->buffers), MakeBytes({0, 1, 3, 4}));
    EXPECT_EQ(BytesOf(out.audio->buffers), MakeBytes({2, 5}));
}

// Every buffer of a format that no demultiplexer serves is refused, not only the first.
TEST(MasterDemux, RefusesEachBufferOfAFormatThatNothingServes) {
    const Ref<CairnUnit> master = OpenUnit(UnitKind::MasterDemux);
    ScriptedInput input(*master);
    const Ref<OrbFormatDescription> unknown = OrbFormatDescription::CreateMuxed("xyzw"_4cc);
    for (int i = 0; i < 2; ++i) input.Push(MakeBuffer(MakeBytes({i}), unknown, i));
    master->SetOutputConnectionState(kDemuxBus_Muxed, true);
    master->Initialize();
    EXPECT_STATUS(kCairnErr_BadInputData, master->Render(kDemuxBus_Muxed));
    EXPECT_STATUS(kCairnErr_BadInputData, master->Render(kDemuxBus_Muxed));
    // Both buffers have been taken from the input, so a refused buffer is not left there to be
    // offered again.
    EXPECT_EQ(input.GetWaitingCount(), 0u);
    master->Uninitialize();
    master->Close();
}

// Stands for a demultiplexer of another maker: the MPEG-2 one under another manufacturer, counting its renders.
std::atomic<int> sOtherMakerRenders = 0;
ComponentEntry sMPEG2Entry = nullptr;

// Counts the render calls and forwards every call, renders included, to the real entry, so both
// components split a stream alike and only the counter tells which one ran.
Status OtherMakerEntry(ComponentParameters* parameters, void* storage) {
    if (parameters->what == kCairnUnitRenderSelect) ++sOtherMakerRenders;
    return sMPEG2Entry(parameters, storage);
}

TEST(MasterDemux, PrefersTheDemultiplexerOfTheStreamsVendor) {
    ASSERT_TRUE(HasUnit(UnitKind::MPEG2Demux));
    const ComponentDescription mpeg2{kCairnUnitType_Demux, kMuxedStreamType_MPEG2Transport, kCairnManufacturer};
    // The manufacturer in the description picks out the entry to forward to. It is stored before
    // the registration below, as OtherMakerEntry calls through it without a check for null.
    sMPEG2Entry = FindComponents(mpeg2).at(0).entry;
    RegisterComponent({{kCairnUnitType_Demux, kMuxedStreamType_MPEG2Transport, "abcd"_4cc}, OtherMakerEntry, "Other"});

    const Path file = HDVFixture("hdv.m2t");
    const Bytes stream = ReadFile(file);
    // Only the last name matches the component registered above. The other two must still give the
    // full video, without a render by that component.
    for (const char* vendor : {"kvxm", "nobody", "abcd"}) {
        sOtherMakerRenders = 0;
        Graph graph;
        const Outputs out = Wire(graph, MakeChunks(stream, kChunk, TransportStream(vendor)));
        ASSERT_TRUE(graph.Run()) << vendor;
        EXPECT_TRUE(SameBytes(BytesOf(out.video->buffers), HDVVideoByFFmpeg(file))) << vendor;
        // Compares two truth values, so it fails both when the matching vendor goes unused and
        // when another vendor reaches it.
        EXPECT_EQ(sOtherMakerRenders > 0, std::string_view(vendor) == "abcd") << vendor;
    }
    UnregisterComponent({kCairnUnitType_Demux, kMuxedStreamType_MPEG2Transport, "abcd"_4cc});
}

TEST(MasterDemux, HandsItsQueueLimitsToTheSubordinate) {
    const Ref<CairnUnit> master = OpenUnit(UnitKind::MasterDemux);
    const CairnUnitQueueLimit suggested{OrbTime::Make(2, 1), 10};
    const PropertyAddress suggestedOfVideo{kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, kDemuxBus_Video};
    const PropertyAddress videoLimit{kCairnUnitProperty_QueueLimit, Scope::Output, kDemuxBus_Video};
    master->SetProperty(suggestedOfVideo, suggested);
    // Before any input has told the format, the limit reads back as the suggestion.
    EXPECT_EQ(master->GetProperty<CairnUnitQueueLimit>(videoLimit), suggested);

    ScriptedInput input(*master);
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    input.Push(MakeBuffer(ByteSpan(stream).first(kChunk), TransportStream()));
    master->SetOutputConnectionState(kDemuxBus_Muxed, true);
    master->Initialize();
    // The status is not looked at; the render is there to make the master take the buffer and
    // learn its format.
    master->Render(kDemuxBus_Muxed);
    // The suggested count was 10, so 19 shows that the master no longer just echoes the
    // suggestion.
    EXPECT_EQ(master->GetProperty<CairnUnitQueueLimit>(videoLimit).maximumCount, 19u);
    master->Uninitialize();
    master->Close();
}

}  // namespace
}  // namespace Cairn::Testing

#include <thread>

#include "Support/DVFixtures.h"

namespace Cairn::Testing {
namespace {

// The pictures and sound lend the demultiplexers' memory, which must outlive them and may come back on any thread.
TEST(MasterDemux, BuffersReleasedAfterTheUnitsAreClosedDoNoHarm) {
    const struct {
        Path file;
        FourCC type;
    } cases[] = {{HDVFixture("hdv.m2t"), kMuxedStreamType_MPEG2Transport}, {DVFixture(kDVPAL), kMuxedStreamType_DV}};
    for (const auto& c : cases) {
        const Bytes stream = ReadFile(c.file);
        // Declared outside the block below so that the buffers outlive the graph and its units.
        Buffers kept;
        {
            Graph graph;
            // 15040 bytes are 80 packets of 188 and also 188 blocks of 80, so one chunk size cuts
            // both kinds of stream at whole units.
            const Outputs out = Wire(graph, MakeChunks(stream, 188 * 80, OrbFormatDescription::CreateMuxed(c.type)));
            ASSERT_TRUE(graph.Run());
            kept = out.video->buffers;
            kept.insert(kept.end(), out.audio->buffers.begin(), out.audio->buffers.end());
        }
        ASSERT_FALSE(kept.empty());
        const Bytes first = BytesOf(*kept.front());
        // The move leaves the thread's list with the references kept here, so clearing it releases
        // them on that thread; join waits until that is done.
        std::thread([buffers = std::move(kept)]() mutable { buffers.clear(); }).join();
        EXPECT_FALSE(first.empty());
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// The file input gives 174 packets a buffer, of either packet size; the master takes them to the MPEG-2 unit.
TEST(MasterDemux, SplitsTransportStreamFilesOfBothPacketSizes) {
    for (const char* extra : {"", "-mpegts_m2ts_mode 1"}) {
        const Path file = HDVFixture(*extra ? "hdv.m2ts" : "hdv.m2t", extra);
        Graph graph;
        CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
        source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(file.string()));
        CairnUnit& master = graph.Append(source, UnitKind::MasterDemux);
        // The muxed output gets no collector here; the other two must be complete without it.
        const auto& video = graph.Make<Collector>(Port{master, kDemuxBus_Video});
        const auto& audio = graph.Make<Collector>(Port{master, kDemuxBus_Audio});
        ASSERT_TRUE(graph.Run()) << extra;
        EXPECT_TRUE(SameBytes(BytesOf(video.buffers), HDVVideoByFFmpeg(file))) << extra;
        EXPECT_TRUE(SameBytes(BytesOf(audio.buffers), HDVAudioByFFmpeg(file))) << extra;
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// Damage of any kind costs what it touches, and nothing reads outside the data.
TEST(MasterDemux, DamagedStreamsAreSplitAsFarAsTheyGo) {
    const struct {
        Path file;
        FourCC type;
        std::size_t unit;
    } cases[] = {{HDVFixture("hdv.m2t"), kMuxedStreamType_MPEG2Transport, 188},
                 {DVFixture(kDVPAL), kMuxedStreamType_DV, 80}};
    for (const auto& c : cases) {
        for (const UInt32 seed : {1u, 2u, 3u}) {
            Bytes stream = ReadFile(c.file);
            const Bytes noise = RandomBytes(stream.size() / 50, seed);
            for (std::size_t i = 0; i < noise.size(); ++i) {
                // Spreads the noise over the stream in the same way on every run. With seed 1 the
                // first position is 1 and the next 395951, wrapped to the stream's length; another
                // seed shifts them all.
                const std::size_t at = (i * 7919 * 50 + seed) % stream.size();
                if (at % c.unit != 0) stream[at] = noise[i];  // the sync bytes stay, so packets are still packets
            }
            Graph graph;
            const Outputs out = Wire(graph, MakeChunks(stream, 188 * 80, OrbFormatDescription::CreateMuxed(c.type)));
            // Damage must not make the run itself fail, whatever is lost from the outputs.
            EXPECT_TRUE(graph.Run()) << seed;
            if (c.type == kMuxedStreamType_MPEG2Transport) {
                EXPECT_TRUE(SameBytes(BytesOf(out.muxed->buffers), stream)) << seed;  // passed on as it came
            } else {
                // An upper bound only: frames may be missing, but damage must not produce extra
                // ones.
                EXPECT_LE(out.muxed->buffers.size(), 5u) << seed;
            }
        }
    }
}

// The counts at clean-up show that every packet taken onto a list went back to the demuxer, once the last buffer that
// holds it is gone, also for an output that nobody took.
TEST(MasterDemux, GivesEveryPacketBackAndSaysSoWhenItsDebugLevelIsSet) {
    // With a result in hand, this branch only reads what the rerun printed and returns. Without
    // one, the test goes on to the work below, which produces that output.
    if (const auto run = RerunWithPreferences("Debug = 1\nKEL_Unit_Demux_MPEG2.Debug = 1")) {
        // Takes the last value printed under a name, as a count may be printed more than once. The
        // 3 skips the " = ": for sVideoPESBuffersRetained, 24 characters long, the number starts
        // 27 after the match. A missing name fails the test and gives -1.
        const auto last = [&](const std::string& name) {
            const std::size_t at = run->err.rfind(name + " = ");
            EXPECT_NE(at, std::string::npos) << name;
            return at == std::string::npos ? -1 : std::stol(run->err.substr(at + name.size() + 3));
        };
        // The same 90 as the video buffers collected at the end of this test, one retained for
        // each.
        EXPECT_EQ(last("sVideoPESBuffersRetained"), 90);
        EXPECT_EQ(last("sVideoPESBuffersReleased"), 90);
        EXPECT_GT(last("sAudioPESBuffersRetained"), 100);
        EXPECT_EQ(last("sAudioPESBuffersReleased"), last("sAudioPESBuffersRetained"));
        EXPECT_GT(last("sMaxVideoPESBuffersInRetension"), 0);
        EXPECT_NE(run->err.find("V - pesPacketBuf = "), std::string::npos);
        return;
    }
    const Bytes stream = ReadFile(HDVFixture("hdv.m2t"));
    {
        Graph graph;
        CairnUnit& master = graph.Add(UnitKind::MasterDemux);
        graph.Connect(graph.Make<ListProducer>(MakeChunks(stream, kChunk, TransportStream())).GetOutput(), master);
        const auto& video = graph.Make<Collector>(Port{master, kDemuxBus_Video});
        graph.Make<Collector>(Port{master, kDemuxBus_Audio});
        ASSERT_TRUE(graph.Run());
        EXPECT_EQ(video.buffers.size(), 90u);
    }
    // Its clean-up tells the counts once the buffers of the first are gone.
    OpenUnit(UnitKind::MPEG2Demux)->Close();
}

}  // namespace
}  // namespace Cairn::Testing
