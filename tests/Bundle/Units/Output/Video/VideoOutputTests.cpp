/*
 * Plays numbered pictures through a coordinated video output and checks which ones reached the
 * screen, in what order and when. Each test hands its frames to a Presentation, steps or runs it,
 * and reads the screen's record of numbers and times. Expected numbers come from the clip's
 * display indexes, because frames are fed in decode order. Where retain counts are checked, the
 * presentation sits in an inner block, so that it is gone before the frames are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Support/DVFixtures.h"
#include "VideoOutputHarness.h"

namespace Cairn::Testing {
namespace {

// The display indexes of the first frames in decode order, in display order.
std::vector<int> DisplayedIndexes(std::size_t count) {
    // The first frames in decode order need not be the first to display: a reference may come
    // before B pictures that show ahead of it. So the numbers are read from the clip and sorted,
    // not counted from 0 to count - 1.
    std::vector<int> numbers;
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(int(NumberedClip()[i].displayIndex));
    std::ranges::sort(numbers);
    return numbers;
}

// Joins the numbers so that a failed comparison prints both whole lists: {3, 5} becomes "3 5 ",
// and an empty list becomes an empty string.
std::string Text(const std::vector<int>& numbers) {
    std::string text;
    for (const int number : numbers) text += std::to_string(number) + " ";
    return text;
}

// A count of 1 means that only the vector itself still holds the frame. Call it after the
// presentation has gone, whose own references would otherwise count too.
void ExpectEachReleased(const Buffers& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->GetRetainCount(), 1) << "frame " << i;
}

TEST(VideoOutput, ShowsEveryPictureOnceInOrderWithin2msOfItsTime) {
    const struct {
        const char* name;
        PresentationSetup setup;
    } cases[] = {
        {"on a display procedure", {}},
        {"in a visual context", {.visualContext = true}},
        {"with sound heard at once", {.latency = kOrbTimeZero}},
        {"with sound heard after 100 ms", {.latency = OrbTime::Make(1, 10)}},
    };
    for (const auto& c : cases) {
        // New frames for each case, so that a reference kept in one case cannot upset the counts
        // of the next.
        const Buffers frames = NumberedFrames(90);
        {
            Presentation presentation(frames, c.setup);
            presentation.RunToEnd();

            const std::vector<ShownPicture> shown = presentation.screen.GetShown();
            EXPECT_EQ(Text(presentation.screen.GetNumbers()), Text(DisplayedIndexes(90))) << c.name;
            // The first picture shows at once when the output primes, before its time.
            ASSERT_FALSE(shown.empty()) << c.name;
            EXPECT_LT(shown[0].at, DisplayTimeOf(0)) << c.name;
            // Starts at 1 because the first picture is early by design. The due time is looked up
            // by the picture's number, not by its place in the record.
            for (std::size_t i = 1; i < shown.size(); ++i) {
                EXPECT_NEAR(shown[i].at, DisplayTimeOf(shown[i].number), 0.002)
                    << c.name << ", picture " << shown[i].number;
            }
            // The display procedure is told each picture's own time, the first included.
            for (const ShownPicture& picture : c.setup.visualContext ? std::vector<ShownPicture>{} : shown) {
                // The time told is the picture's own and must match exactly, while the moment of
                // showing may be 2 ms off. In a visual context no procedure is told anything, so
                // the loop runs over an empty list.
                EXPECT_DOUBLE_EQ(picture.told, DisplayTimeOf(picture.number))
                    << c.name << ", picture " << picture.number;
            }
        }
        ExpectEachReleased(frames);
    }
}

TEST(VideoOutput, PrimesAgainAfterACoordinatorResetAndShowsNothingFromBeforeIt) {
    const Buffers frames = NumberedFrames(150);
    {
        Presentation presentation(frames);
        while (presentation.Now().GetSeconds() < 1.5) presentation.Step();
        // Splits the record in two: entries below this index were shown before the reset, the rest
        // after it.
        const std::size_t before = presentation.screen.GetShown().size();
        presentation.RestartAtNextSyncFrame();
        // The next frame to be fed is now a sync frame, and its display index is the lowest number
        // that may still appear.
        const int restart = int(NumberedClip()[presentation.next].displayIndex);
        presentation.RunToEnd();

        const std::vector<ShownPicture> all = presentation.screen.GetShown();
        // Without enough pictures from before the reset, the loop below would check next to
        // nothing and still pass.
        ASSERT_GT(before, 30u);
        for (std::size_t i = 0; i < before; ++i) EXPECT_LT(all[i].number, restart);
        std::vector<int> after;
        for (std::size_t i = before; i < all.size(); ++i) {
            after.push_back(all[i].number);
            // The first picture after the restart is held to 2 ms as well, unlike the first of a
            // new presentation.
            EXPECT_NEAR(all[i].at, DisplayTimeOf(all[i].number), 0.002) << "picture " << all[i].number;
        }
        // The open GOP's leading B pictures lost their reference with the old decoder.
        std::vector<int> expected;
        for (const int number : DisplayedIndexes(frames.size())) {
            // If the sync frame displays as 32 and pictures 30 and 31 follow it in decode order,
            // those two are not expected.
            if (number >= restart) expected.push_back(number);
        }
        EXPECT_EQ(Text(after), Text(expected));
    }
    ExpectEachReleased(frames);
}

// DV without sound shows each picture as it comes, unless 6025 asks for the timebase (1) as for every other stream.
TEST(VideoOutput, ShowsIntraOnlyVideoWithoutSoundAsItComesUnlessToldToUseTheTimebase) {
    const Path file = DVFixture(kDVNTSC, {.frames = 60});
    const Buffers frames =
        IntraBuffers(ReadDVFrames(file, kDVNTSC.frameSize), OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480}));
    for (const UInt32 usage : {1u, 2u}) {
        Presentation presentation(frames);
        presentation.output->Stop();
        presentation.output->SetProperty(kCairnUnitProperty_TimebaseUsage, usage);
        presentation.output->Start();
        presentation.RunToEnd();

        const std::vector<ShownPicture> shown = presentation.screen.GetShown();
        ASSERT_EQ(shown.size(), frames.size()) << "usage " << usage;
        for (std::size_t i = 1; i < shown.size(); ++i) {
            // Every frame is intra coded, so decode order is display order, and with equal sizes
            // asserted above, entry i of the record belongs to frame i.
            const double due = frames[i]->GetPresentationTimeStamp().GetSeconds();
            if (usage == 1) {
                EXPECT_NEAR(shown[i].at, due, 0.002) << "picture " << i;
            } else if (presentation.coordinator->GetState() == CairnOutputCoordinator::kState_Running && due > 0.5) {
                // The first half second is left out as start-up. After it, each picture must come
                // at least 30 ms early, close to the length of one NTSC frame.
                EXPECT_LT(shown[i].at, due - 0.03) << "picture " << i << ", as soon as it came";
            }
        }
    }
}

// Closing the unit while the decoder still holds scheduled frames, in each of the ways a host may end.
TEST(VideoOutput, ReleasesEveryWaitingFrameOnceWhenItGoes) {
    // Close comes last in every case; the flags say which of the calls before it are left out, so
    // Close alone must also give up the waiting frames.
    const struct {
        const char* name;
        bool stop;
        bool uninitialize;
    } cases[] = {{"stopped and uninitialized", true, true}, {"uninitialized", false, true}, {"closed", false, false}};
    for (const auto& c : cases) {
        const Buffers frames = NumberedFrames(90);
        {
            Presentation presentation(frames);
            while (presentation.coordinator->GetState() < CairnOutputCoordinator::kState_Running) presentation.Step();
            presentation.Feed(frames.size());  // far ahead of their times
            if (c.stop) presentation.output->Stop();
            if (c.uninitialize) presentation.output->Uninitialize();
            presentation.output->Close();
        }
        // Repeats the check of ExpectEachReleased in order to name the case in the message.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->GetRetainCount(), 1) << c.name << ", frame " << i;
        }
    }
}

// Each picture shown costs the decoder that much of the clock, which the host's loop then moves on at once.
class SlowScreen : Pinned {
public:
    // Showing a picture only notes a debt; the host's next step takes the whole debt with one
    // exchange and advances the clock by it, so that no debt is paid twice. Both hooks hold this
    // object's address, so it must stay in place while the presentation steps.
    explicit SlowScreen(Presentation& presentation) {
        presentation.screen.afterShowing = [this](int) { mOwed = mOwed + mCost; };
        presentation.beforeStep = [this, &presentation] {
            if (const double owed = mOwed.exchange(0); owed > 0) {
                // Converted in microseconds: a debt of 0.08 s moves the clock by 80,000 of them.
                presentation.clock->Advance(OrbTime::MakeWithSeconds(owed, 1'000'000));
            }
        };
    }

    // Applies from the next picture shown; a debt already noted is still paid after the cost
    // returns to 0.
    void SetCost(double seconds) { mCost = seconds; }

private:
    std::atomic<double> mCost = 0;
    std::atomic<double> mOwed = 0;
};

TEST(VideoOutput, ASlowDecoderLosesBPicturesFirstAndRecovers) {
    const Buffers frames = NumberedFrames(660);
    // Keyed by display index, since lost pictures are known only by the number they would have
    // shown.
    std::map<int, char> typeOf;
    for (std::size_t i = 0; i < frames.size(); ++i)
        typeOf[int(NumberedClip()[i].displayIndex)] = NumberedClip()[i].type;
    {
        Presentation presentation(frames);
        SlowScreen slow(presentation);
        const auto runUntil = [&](double seconds) {
            while (presentation.Now().GetSeconds() < seconds) presentation.Step();
        };
        runUntil(2);
        slow.SetCost(0.08);  // a picture takes well over two frames
        runUntil(5);
        slow.SetCost(0);
        presentation.RunToEnd();

        const std::vector<int> shown = presentation.screen.GetNumbers();
        EXPECT_TRUE(std::ranges::is_sorted(shown)) << Text(shown);
        // A sorted list may still hold equal neighbours, so repeats need a check of their own.
        EXPECT_EQ(std::ranges::adjacent_find(shown), shown.end()) << "a picture shown twice: " << Text(shown);
        std::vector<int> lost;
        std::ranges::set_difference(DisplayedIndexes(frames.size()), shown, std::back_inserter(lost));
        // If nothing were lost, the slowdown would have had no effect and the loop below would
        // prove nothing.
        EXPECT_FALSE(lost.empty());
        for (const int number : lost) {
            EXPECT_EQ(typeOf[number], 'B') << "picture " << number << " was lost";
            EXPECT_GT(DisplayTimeOf(number), 2.0) << "picture " << number << " was lost before the decoder slowed";
        }
        // Back to every picture, B included, once the mentor trusts the decoder again.
        const std::vector<int> all = DisplayedIndexes(frames.size());
        // Compares only numbers from 600 on, about the last 60 of the 660, which leaves the output
        // time to recover after the cost ends at 5 s.
        const std::vector<int> shownAtEnd(std::ranges::lower_bound(shown, 600), shown.end());
        const std::vector<int> allAtEnd(std::ranges::lower_bound(all, 600), all.end());
        EXPECT_EQ(Text(shownAtEnd), Text(allAtEnd));
    }
    ExpectEachReleased(frames);
}

}  // namespace
}  // namespace Cairn::Testing
