/*
 * Runs a whole graph, from source through synchronizer to video output, on a clock that moves only
 * when the test advances it, and compares the pictures shown with the clip. The loop pushes frames
 * as their decode times come, pulls the output and advances the clock, while the Screen records
 * each picture with the coordinated time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "Graph/Clients.h"
#include "VideoOutputHarness.h"

namespace Cairn::Testing {
namespace {

// One turn of the loop. It has to stay below the 2 ms tolerance of the timing check, as nothing is
// pulled between two steps.
constexpr OrbTime kStep = OrbTime::Make(1, 1000);

// A source on the manual clock that gives what was pushed, one frame a pull.
class PacedSource : public Producer {
public:
    PacedSource(Graph& graph, Ref<OrbClock> clock) : Producer(graph), mClock(std::move(clock)) {}

    void Push(Ref<OrbSampleBuffer> buffer) { mWaiting.push_back(std::move(buffer)); }
    Ref<OrbClock> Clock() override { return mClock; }
    // Having nothing to give is normal here: the pull returns null, and a later pull finds the
    // frame once the loop has pushed it.
    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32&) override {
        if (mWaiting.empty()) return nullptr;
        Ref<OrbSampleBuffer> buffer = std::move(mWaiting.front());
        mWaiting.pop_front();
        return buffer;
    }

private:
    const Ref<OrbClock> mClock;
    std::deque<Ref<OrbSampleBuffer>> mWaiting;
};

// A source whose frames come when the graph's timebase reaches their decode times, through the output-side video
// synchronizer, into the video output, as a host presents video without sound.
TEST(VideoOutputChain, ShowsEveryPictureOfAPacedSourceOnceInOrderWithin2msOfItsTime) {
    const Buffers frames = NumberedFrames(90);
    // Declared outside the block because the output holds a pointer to it for its display
    // callback. The units and the graph are destroyed at the block's end, before the retain counts
    // are checked.
    Screen screen;
    {
        const Ref<OrbManualClock> clock = OrbManualClock::Create(OrbTime::Make(1000, 1));
        const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
        // The clock starts at 1000 s but the timebase is anchored to read zero at that moment, so
        // code that mixed up the two times would be far off.
        timebase->SetRateAndAnchorTime(1, kOrbTimeZero, clock->GetTime());  // as the master synchronizer does
        const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
        screen.timeline = coordinator->GetCoordinatedOutputTimebase();

        Graph graph;
        PacedSource& source = graph.Make<PacedSource>(clock);
        CairnUnit& synchronizer = graph.Append(source.GetOutput(), UnitKind::VideoSynchronizer);
        CairnUnit& output = graph.Append(synchronizer, UnitKind::VideoOutput);
        coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, synchronizer, output);
        synchronizer.SetProperty(kCairnUnitProperty_SynchronizerDirection, UInt32{1});
        synchronizer.SetProperty(kCairnUnitProperty_ClockSourceUnit, &output);
        for (CairnUnit* unit : {&synchronizer, &output}) {
            unit->SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
            unit->SetProperty(kCairnUnitProperty_Timebase, timebase);
        }
        output.SetProperty(kCairnUnitProperty_DisplayCallback, screen.Callback());
        source.GetOutput().unit->Initialize();
        output.Initialize();
        synchronizer.Initialize();
        coordinator->Reset();
        output.Start();
        synchronizer.Start();

        std::size_t next = 0;
        // The extra half second lets the last pictures, which are shown after they are decoded,
        // reach the screen before the units stop.
        const OrbTime end = frames.back()->GetPresentationTimeStamp() + OrbTime::Make(1, 2);
        while (timebase->GetTime() < end) {
            while (next < frames.size() && frames[next]->GetDecodeTimeStamp() <= timebase->GetTime()) {
                source.Push(frames[next++]);
            }
            // Pulls for as long as the output asks for more, but at most 100 times, so that a unit
            // that never stops asking cannot hang the test.
            for (int pulls = 0; (output.Pull() & kPullAgain) && pulls < 100; ++pulls) {
            }
            clock->Advance(kStep);
        }
        output.Stop();
        synchronizer.Stop();
    }

    const std::vector<ShownPicture> shown = screen.GetShown();
    std::vector<int> expected;
    for (std::size_t i = 0; i < frames.size(); ++i) expected.push_back(int(NumberedClip()[i].displayIndex));
    // The frames are in decode order, so their display indexes must be sorted to give the order on
    // screen. Comparing whole lists catches a missing, repeated or misplaced picture alike.
    std::ranges::sort(expected);
    std::vector<int> numbers;
    numbers.reserve(shown.size());
    for (const ShownPicture& picture : shown) numbers.push_back(picture.number);
    EXPECT_EQ(numbers, expected);
    // Starts at 1, so the first picture is checked for its number but not for its time.
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_NEAR(shown[i].at, DisplayTimeOf(shown[i].number), 0.002) << "picture " << shown[i].number;
    }
    // The one reference left is the test's own in frames; a higher count would mean that the
    // source or a unit had kept a frame.
    for (const auto& frame : frames) EXPECT_EQ(frame->GetRetainCount(), 1);
}

}  // namespace
}  // namespace Cairn::Testing
