/*
 * Plays small generated VOB files through the OFRInput unit and checks what arrives on its
 * outputs. Some tests let a Graph pull the unit into a Collector per output until the end or an
 * error, with FailingStream in place of the file to cause that error. Others call Render
 * themselves, after setting the file, marking the outputs connected, initializing and starting, in
 * that order. RealTimeUnit does this at speed 1 on a manual clock, so a test decides by advancing
 * the clock which buffers are due. The unit reads ahead on a thread of its own, so a listener may
 * be called from there.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/MediaCore/ByteStream.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// 60 s of pictures at 25 a second, and 5 s of 44.1 kHz MPEG audio.
Path LongVideoShortAudio() {
    // The video goes on for 55 s after the last audio, so one output falls silent long before the
    // other ends.
    return Fixture("long-video-short-audio.vob",
                   "-f lavfi -i testsrc=size=64x48:rate=25:duration=60 -f lavfi -i sine=sample_rate=44100:duration=5 "
                   "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 128k -f vob");
}

// Counts one entry for each packet that FFprobe lists. The unit is expected to make one buffer of
// each packet, so the two counts can be compared.
std::size_t CountPackets(const Path& file, const char* stream) {
    return FFprobe(std::string("-select_streams ") + stream + " -show_entries packet=size", file).size();
}

TEST(OFRInput, BothTracksArriveWholeThoughTheAudioEndsEarlyAndNoAudioBufferIsMarkedAJump) {
    const Path vob = LongVideoShortAudio();
    Graph graph;
    CairnUnit& source = graph.Add(UnitKind::OFRInput, {.outputs = 2});
    // Made before the path is set, because setting it opens the file and changes the number of
    // outputs.
    AnnouncementCounter busCountChanged(source, kCairnUnitProperty_BusCountChanged);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(vob.string()));
    EXPECT_EQ(busCountChanged.GetCount(), 1);
    // The tracks are known as soon as the path is set, before the graph has run.
    EXPECT_EQ(source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0}),
              (std::vector<FourCC>{kMediaType_Video, kMediaType_Audio}));
    EXPECT_EQ(source.GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 1}), kMediaType_Audio);
    const Collector& video = graph.Make<Collector>(Port{source, 0});
    const Collector& audio = graph.Make<Collector>(Port{source, 1});
    ASSERT_TRUE(graph.Run());

    EXPECT_EQ(video.buffers.size(), CountPackets(vob, "v"));
    EXPECT_EQ(audio.buffers.size(), CountPackets(vob, "a"));
    for (std::size_t i = 0; i < audio.buffers.size(); ++i) {
        // In 90 kHz ticks a buffer lasts 1152 x 90000 / 44100 = 2351.02, so it ends a fraction of
        // a tick after the next one's stamp. That overlap must not count as a jump.
        EXPECT_EQ(audio.buffers[i]->GetSequenceNumber(), i);
        // 1152 frames at 44.1 kHz are a little more than the 2351 ticks that the stamps step by.
        EXPECT_EQ(audio.buffers[i]->GetDiscontinuityFlags(), 0u) << i;
    }
}

TEST(OFRInput, AMapChoosesTheTrackOfEachBusAndRefusesATrackTwice) {
    const Path vob = LongVideoShortAudio();
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::OFRInput);
    unit->SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(vob.string()));
    // The index is the bus and the value is its track, so this would give track 0 to both buses.
    const std::vector<UInt32> same = {0, 0};
    EXPECT_STATUS(kCairnErr_InvalidValue, unit->SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0},
                                                                 std::as_bytes(std::span(same))));
    // A map of one entry leaves one bus, and puts track 1, the audio, on it.
    const UInt32 audioOnly = 1;
    unit->SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}, std::as_bytes(One(audioOnly)));
    EXPECT_EQ(unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 0}), kMediaType_Audio);
    EXPECT_EQ(unit->GetPropertyArray<UInt32>({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}),
              std::vector<UInt32>{1});
}

// Fails every read that reaches past an offset, as a disk does.
class FailingStream final : public OrbByteStream {
public:
    FailingStream(const Path& file, SInt64 failFrom) : mFile(CreateForFile(file)), mFailFrom(failFrom) {}
    // The whole read fails before a byte is copied; it is not cut short. With a limit of 1572864,
    // 4096 bytes at 1568768 end exactly on it and are read, and one byte further on they fail.
    std::size_t Read(SInt64 offset, MutableByteSpan destination) const override {
        Require(offset + static_cast<SInt64>(destination.size()) <= mFailFrom, kFileErr_IO);
        return mFile->Read(offset, destination);
    }
    // Passed on, so the unit learns the same about this stream as about the real file and meets
    // the failure in its reads.
    Value CopyProperty(Key key) const override { return mFile->CopyProperty(key); }

private:
    Ref<OrbByteStream> mFile;
    SInt64 mFailFrom;
};

TEST(OFRInput, AReadErrorEndsTheRunAsAFailureAfterWhatWasReadWithOneBusOrTwo) {
    const Path vob = Fixture("big-av.vob",
                             "-f lavfi -i testsrc=size=320x240:rate=25:duration=30 -f lavfi -i sine "
                             "-t 30 -c:v mpeg2video -b:v 2M -c:a mp2 -f vob");
    for (const UInt32 buses : {1u, 2u}) {
        Graph graph;
        CairnUnit& source = graph.Add(UnitKind::OFRInput, {.outputs = buses});
        // 3 << 19 is 1.5 MiB. At a nominal 2 Mbit/s that is about six seconds, or some 150
        // pictures, of a file of 30 s, so the failure comes well before the end and after more
        // than the 100 buffers asked for below.
        const Ref<OrbByteStream> stream = MakeRef<FailingStream>(vob, 3 << 19);
        source.SetProperty({kCairnUnitProperty_ByteStream, Scope::Input, 0}, stream);
        const Collector& video = graph.Make<Collector>(Port{source, 0});
        if (buses == 2) graph.Make<Collector>(Port{source, 1});
        try {
            graph.Run();
            ADD_FAILURE() << "the failed read looked like the end of the file, with " << buses << " buses";
        } catch (const GraphError& error) {
            EXPECT_EQ(error.GetStatus(), kFileErr_IO);
        }
        // The graph lives outside the try block, so its collector can still be read after the
        // error.
        EXPECT_GT(video.buffers.size(), 100u) << "what came before the failure arrived";
    }
}

TEST(OFRInput, AResetWhileStartedBeginsAgainFromTheFirstSample) {
    const Path vob = Fixture("paced.vob", "-f lavfi -i testsrc=size=64x48:rate=25 -t 4 -c:v mpeg2video -f vob");
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::OFRInput);
    unit->SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(vob.string()));
    // There is no graph to connect the output, so the test marks it connected itself.
    unit->SetOutputConnectionState(0, true);
    unit->Initialize();
    unit->Start();
    // The read-ahead thread announces what it queues.
    HostEvent queued;
    const auto signal = [](void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        static_cast<HostEvent*>(refCon)->Signal();
    };
    unit->AddPropertyListener(kCairnUnitProperty_RenderRequested, signal, &queued);
    // Renders first and waits just when there is neither a buffer nor a flag. An end without a
    // buffer and a wait of ten seconds both come back as null, so the ASSERT at the caller fails
    // instead of the test hanging.
    const auto next = [&] {
        while (true) {
            if (RenderResult result = unit->Render(0); result.buffer || result.flags) return result.buffer;
            if (!queued.WaitFor(10 * kNanosecondsPerSecond)) return Ref<OrbSampleBuffer>();
        }
    };
    const Ref<OrbSampleBuffer> first = next();
    ASSERT_NE(first, nullptr);
    // Moves 31 buffers into a file of 100 pictures, so that going back to the start can be told
    // from going on.
    for (int i = 0; i < 30; ++i) ASSERT_NE(next(), nullptr);
    unit->Reset();
    const Ref<OrbSampleBuffer> again = next();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetSequenceNumber(), 0u);
    // The number alone could restart while the data went on from the read-ahead, so the bytes are
    // compared as well.
    EXPECT_EQ(BytesOf(*again), BytesOf(*first));
    unit->Stop();
    // The event is declared after the unit and so is destroyed before it; the listener must not
    // keep a pointer to it.
    unit->RemovePropertyListener(kCairnUnitProperty_RenderRequested, signal);
    unit->Uninitialize();
}

// The unit by hand, on a clock that moves only when told.
struct RealTimeUnit {
    explicit RealTimeUnit(const Path& file, UInt32 buses = 1) : unit(OpenUnit(UnitKind::OFRInput)) {
        unit->SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(file.string()));
        unit->SetProperty<SInt32>({kCairnUnitProperty_PlaySpeed, Scope::Global, 0}, 1);
        // Set before the loop, which addresses every bus up to this count.
        unit->SetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Output, 0}, buses);
        for (UInt32 bus = 0; bus < buses; ++bus) unit->SetOutputConnectionState(bus, true);
        unit->Initialize();
        unit->Start();
    }
    ~RealTimeUnit() {
        unit->Stop();
        unit->Uninitialize();
    }
    // May be called while the unit runs: 0 pauses it and 1 plays in real time.
    void SetSpeed(SInt32 speed) { unit->SetProperty<SInt32>({kCairnUnitProperty_PlaySpeed, Scope::Global, 0}, speed); }

    ManualHostClock clock;  // made first, so that the timeline starts on it
    Ref<CairnUnit> unit;
};

TEST(OFRInput, InRealTimeBuffersComeNoEarlierThanTheirTimeAndAPauseGivesOneMarker) {
    const Path vob = Fixture("paced.vob", "-f lavfi -i testsrc=size=64x48:rate=25 -t 4 -c:v mpeg2video -f vob");
    RealTimeUnit fixture(vob);
    CairnUnit& unit = *fixture.unit;

    const Readiness early = unit.SourceCanRenderNow();
    EXPECT_FALSE(early.canRender);
    // The hint is a millisecond more than the wait, so a host that sleeps for that long finds the
    // buffer due.
    EXPECT_EQ(early.retryHint, 201u) << "the first buffer is due 200 ms after Start";

    std::vector<UInt64> sequence;
    const auto renderDue = [&] {
        const UInt64 now = GetHostTime();
        RenderResult result = unit.Render(0);
        if (result.buffer) {
            // The time is read before the render. A buffer with no host time attached counts as
            // never due and fails here too.
            EXPECT_LE(GetAttachedHostTime(*result.buffer).value_or(kHostTimeNever), now);
            sequence.push_back(result.buffer->GetSequenceNumber());
        }
        return result;
    };
    EXPECT_EQ(renderDue().buffer, nullptr) << "not yet due";
    fixture.clock.Advance(200 * kNanosecondsPerMillisecond);
    // Picture n is due at 200 + 40 n ms. The loop delivers 0 to 9 and leaves the clock at 600 ms,
    // where picture 10 is due but not yet fetched.
    for (int picture = 0; picture < 10; ++picture) {
        ASSERT_NE(renderDue().buffer, nullptr) << picture;
        EXPECT_EQ(renderDue().buffer, nullptr) << "the next is 40 ms away";
        fixture.clock.Advance(40 * kNanosecondsPerMillisecond);
    }

    fixture.SetSpeed(0);
    const RenderResult marker = unit.Render(0);
    ASSERT_NE(marker.buffer, nullptr);
    EXPECT_EQ(GetNoDataReason(*marker.buffer), kNoDataReason_NoData);
    EXPECT_EQ(marker.buffer->GetDiscontinuityFlags(), kDiscontinuity_NoDataMarker);
    // The marker carries the number that comes next but does not use it up: the first picture
    // after the pause has 10 as well.
    EXPECT_EQ(marker.buffer->GetSequenceNumber(), 10u);
    fixture.clock.Advance(kNanosecondsPerSecond);
    EXPECT_EQ(unit.Render(0).buffer, nullptr) << "one marker, then nothing";

    // The read-ahead thread announces what it queues, too; only the change of speed announces on this one.
    struct Listener {
        // Taken when heard is built, so it is the test's thread, which is also the one that
        // changes the speed below.
        std::thread::id thread = std::this_thread::get_id();
        std::atomic<int> count = 0;
        static void Heard(void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
            auto& listener = *static_cast<Listener*>(refCon);
            if (std::this_thread::get_id() == listener.thread) ++listener.count;
        }
    } heard;
    unit.AddPropertyListener(kCairnUnitProperty_RenderRequested, Listener::Heard, &heard);
    fixture.SetSpeed(1);
    unit.RemovePropertyListener(kCairnUnitProperty_RenderRequested, Listener::Heard);
    EXPECT_EQ(heard.count, 1) << "the change from 0 tells the host that there may be data";
    const RenderResult resumed = unit.Render(0);
    ASSERT_NE(resumed.buffer, nullptr) << "due at once on the new timeline";
    EXPECT_EQ(resumed.buffer->GetSequenceNumber(), 10u) << "nothing lost over the pause";
    // Tested as a bit, so other flags may be set beside it.
    EXPECT_TRUE(resumed.buffer->GetDiscontinuityFlags() & kDiscontinuity_TimebaseJumped);
}

TEST(OFRInput, InRealTimeAPauseGivesOneMarkerOnEachBusAndResumingLosesNothing) {
    const Path vob = Fixture("paced-av.vob",
                             "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
                             "-c:v mpeg2video -c:a mp2 -f vob");
    RealTimeUnit fixture(vob, 2);
    CairnUnit& unit = *fixture.unit;
    std::vector<UInt64> delivered[2];
    // Markers are returned but not recorded, so delivered holds the numbers of real data alone.
    const auto renderDue = [&](UInt32 bus) {
        const UInt64 now = GetHostTime();
        const RenderResult result = unit.Render(bus);
        if (result.buffer && !GetNoDataReason(*result.buffer)) {
            EXPECT_LE(GetAttachedHostTime(*result.buffer).value_or(kHostTimeNever), now) << bus;
            delivered[bus].push_back(result.buffer->GetSequenceNumber());
        }
        return result.buffer;
    };
    fixture.clock.Advance(200 * kNanosecondsPerMillisecond);
    // Twenty steps of 20 ms cover 400 ms. Pictures come 40 ms apart and audio buffers of 1152
    // frames 24 ms apart, so a step may bring nothing on a bus; the inner loop takes whatever is
    // due.
    for (int step = 0; step < 20; ++step) {
        for (UInt32 bus : {0u, 1u}) {
            while (renderDue(bus)) {
            }
        }
        fixture.clock.Advance(20 * kNanosecondsPerMillisecond);
    }
    ASSERT_FALSE(delivered[0].empty());
    ASSERT_FALSE(delivered[1].empty());

    fixture.SetSpeed(0);
    int markers[2] = {0, 0};
    // The first round should bring the marker of each bus and the other three, a second apart,
    // nothing. A data buffer during the pause fails the ASSERT.
    for (int round = 0; round < 4; ++round) {
        for (UInt32 bus : {0u, 1u}) {
            const RenderResult result = unit.Render(bus);
            if (!result.buffer) continue;
            ASSERT_EQ(GetNoDataReason(*result.buffer), kNoDataReason_NoData) << bus;
            EXPECT_EQ(result.buffer->GetSequenceNumber(), delivered[bus].back() + 1) << bus;
            ++markers[bus];
        }
        fixture.clock.Advance(kNanosecondsPerSecond);
    }
    EXPECT_EQ(markers[0], 1);
    EXPECT_EQ(markers[1], 1);

    fixture.SetSpeed(1);
    // Taken before the first render after the pause, so that growth beyond it proves that the bus
    // resumed.
    const std::size_t before[2] = {delivered[0].size(), delivered[1].size()};
    for (int step = 0; step < 20; ++step) {
        for (UInt32 bus : {0u, 1u}) {
            while (renderDue(bus)) {
            }
        }
        fixture.clock.Advance(20 * kNanosecondsPerMillisecond);
    }
    for (UInt32 bus : {0u, 1u}) {
        ASSERT_GT(delivered[bus].size(), before[bus]) << bus;
        // Runs over the numbers from before and after the pause together, so a buffer lost at the
        // join, or a number used up by the marker, shows as a step of more than one.
        for (std::size_t i = 1; i < delivered[bus].size(); ++i) {
            EXPECT_EQ(delivered[bus][i], delivered[bus][i - 1] + 1) << "bus " << bus << ", buffer " << i;
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing
