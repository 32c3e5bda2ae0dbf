/*
 * Steps an output coordinator through its start-up on a manual clock and checks which
 * notifications it posts, in which state, and where its output timebase ends up. Reset enters
 * state 1, notes from synchronizers and outputs record what has primed, and Idle takes the step
 * that those notes and the elapsed time allow, up to state 5. The fixture's listener stores each
 * post with the state at that moment. Time passes only through Advance, so waits and time-outs are
 * tested to the millisecond.
 */
#include "Platform/Host/OutputCoordinator.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/Host/GraphNotifications.h"
#include "Platform/Host/Unit.h"
#include "Platform/MediaCore/ManualClock.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

using Medium = CairnOutputCoordinator::Medium;

OrbTime Ms(SInt64 milliseconds) {
    return OrbTime::Make(milliseconds, 1000);
}

// A unit that answers every request with success: the coordinator only compares handles.
Ref<CairnUnit> MakeHandle() {
    static const auto entry = [](ComponentParameters*, void*) -> Status { return kNoErr; };
    return CairnUnit::Create({{kCairnUnitType_Output, "test"_4cc, kCairnManufacturer}, entry, "handle"});
}

struct Heard {
    std::string name;
    UInt32 state;  // the coordinator's, while the post is delivered
    bool operator==(const Heard&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Heard;
// without it a failed comparison would not print the name and state readably.
void PrintTo(const Heard& heard, std::ostream* stream) {
    *stream << heard.name << " in state " << heard.state;
}

// The number is the state the coordinator already reports while the post is delivered, so these
// values also check that the state changes before the post.
const Heard kReset{kCairnOutputCoordinatorNotification_Reset.GetName(), 1};
const Heard kVideoSynchronizersPrimed{kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed.GetName(),
                                      2};
const Heard kVideoOutputsPrimed{kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed.GetName(), 3};
const Heard kStartingToRun{kCairnOutputCoordinatorNotification_StartingToRun.GetName(), 4};
const Heard kStartupComplete{kCairnOutputCoordinatorNotification_StartupComplete.GetName(), 5};

class OutputCoordinatorTest : public testing::Test {
protected:
    OutputCoordinatorTest() {
        // No name is given, so all names are heard, but just for this coordinator.
        mListener = CairnGraphGetNotificationCenter().AddListener(std::nullopt, coordinator.Get(), [this](auto& note) {
            heard.push_back({note.name.GetName(), coordinator->GetState()});
            // Runs after the post is stored. If onPost calls Reset, the nested post then lands
            // behind the one that caused it, and the state stored for the first is the one from
            // before the Reset.
            if (onPost) onPost(note.name);
        });
    }

    void RegisterVideo() { coordinator->RegisterOutput(Medium::Video, *videoSynchronizer, *videoOutput); }
    void RegisterAudio() { coordinator->RegisterOutput(Medium::Audio, *audioSynchronizer, *audioOutput); }
    void Advance(SInt64 milliseconds) { clock->Advance(Ms(milliseconds)); }
    // Empties the list as it returns it, so the next check sees only later posts.
    std::vector<Heard> TakeHeard() { return std::exchange(heard, {}); }
    // Where C stands after the clock moves on that far.
    OrbTime OutputTimeIn(SInt64 milliseconds) {
        // The clock itself does not move. The result is invalid while the timebase stands still,
        // since no reading of it then matches a given clock time.
        return OrbSyncConvertTime(clock->GetTime() + Ms(milliseconds), *clock,
                                  *coordinator->GetCoordinatedOutputTimebase());
    }

    // Starting at 100 s keeps clock times well apart from the presentation times used below, so a
    // mix-up of the two would show.
    const Ref<OrbManualClock> clock = OrbManualClock::Create(OrbTime::Make(100, 1));
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    const Ref<CairnUnit> videoSynchronizer = MakeHandle(), videoOutput = MakeHandle();
    const Ref<CairnUnit> audioSynchronizer = MakeHandle(), audioOutput = MakeHandle();
    std::vector<Heard> heard;
    std::function<void(Key)> onPost;

private:
    // Declared last and so destroyed first, before `heard` and `onPost`, which its callback uses.
    OrbNotificationCenter::Listener mListener;
};

TEST_F(OutputCoordinatorTest, WithNoMediumStillPostsEveryStepInOrderWithTheStateAlreadySet) {
    coordinator->Reset();
    EXPECT_EQ(TakeHeard(), std::vector{kReset});
    // Three calls already reach state 5, the third going from 3 through 4; the fourth finds
    // nothing left to do and must post nothing.
    for (int i = 0; i < 4; ++i) coordinator->Idle();  // one step an Idle, and 4 to 5 at once
    EXPECT_EQ(TakeHeard(),
              (std::vector{kVideoSynchronizersPrimed, kVideoOutputsPrimed, kStartingToRun, kStartupComplete}));
    EXPECT_FALSE(coordinator->GetEarliestVideoPresentationTime().IsValid());
    EXPECT_EQ(coordinator->GetNumberOfAudioOuputUnitsBeingCoordinated(), 0u);
    EXPECT_EQ(coordinator->GetCoordinatedOutputTimebase()->GetRate(), 1);
}

TEST_F(OutputCoordinatorTest, VideoAloneStartsAtTheLeastNotedTimeATenthOfASecondFromNow) {
    const Ref<CairnUnit> secondSynchronizer = MakeHandle(), secondOutput = MakeHandle();
    RegisterVideo();
    coordinator->RegisterOutput(Medium::Video, *secondSynchronizer, *secondOutput);
    EXPECT_EQ(coordinator->GetOutputUnitForSynchronizerUnit(secondSynchronizer.Get()), secondOutput.Get());
    EXPECT_FALSE(OutputTimeIn(0).IsValid()) << "C stands still until the start";

    coordinator->Reset();
    TakeHeard();
    coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), Ms(3000));
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 1u) << "the second synchronizer has not primed";
    // Noted second but earlier than the 3000 ms of the first, so the result has to be the least
    // time and not the first or the last one noted.
    coordinator->NoteVideoOutputSynchronizerPrimed(secondSynchronizer.Get(), Ms(2960));
    EXPECT_TRUE(heard.empty()) << "a note only records";
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), std::vector{kVideoSynchronizersPrimed});
    EXPECT_EQ(coordinator->GetEarliestVideoPresentationTime(), Ms(2960));

    coordinator->NoteVideoOutputPrimed(videoOutput.Get());
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 2u);
    coordinator->NoteVideoOutputPrimed(secondOutput.Get());
    EXPECT_TRUE(heard.empty());
    coordinator->Idle();
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), (std::vector{kVideoOutputsPrimed, kStartingToRun, kStartupComplete}));
    // The timebase already runs at this point, reading 2860 ms, and reaches the first frame's 2960
    // ms when the 100 ms are over.
    EXPECT_EQ(OutputTimeIn(100), Ms(2960));
}

TEST_F(OutputCoordinatorTest, WithAudioWaitsAQuarterOfASecondAfterTheLastAskForVAndStartsWhenTheSoundIsHeard) {
    RegisterVideo();
    RegisterAudio();
    EXPECT_EQ(coordinator->GetOutputUnitForSynchronizerUnit(audioSynchronizer.Get()), audioOutput.Get());
    EXPECT_EQ(coordinator->GetNumberOfAudioOuputUnitsBeingCoordinated(), 1u);
    // Asking for this time is how an audio synchronizer shows that it is aligning, so the call
    // matters for its side effect and the result is dropped.
    coordinator->GetEarliestVideoPresentationTime();  // before the Reset: does not count
    coordinator->Reset();
    coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), Ms(5000));
    coordinator->Idle();
    coordinator->NoteVideoOutputPrimed(videoOutput.Get());
    // Longer than the 250 ms wait, so it is the absence of a question, not the time passed, that
    // holds the state at 2.
    Advance(300);
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 2u) << "the audio synchronizer has not asked for V since the Reset";

    EXPECT_EQ(coordinator->GetEarliestVideoPresentationTime(), Ms(5000));
    Advance(100);
    EXPECT_EQ(coordinator->GetEarliestVideoPresentationTime(), Ms(5000)) << "it aligned again";
    // This is 349 ms after the first question but 249 ms after the second. Staying in state 2
    // shows that a new question restarts the wait; one more millisecond ends it.
    Advance(249);
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 2u);
    Advance(1);
    coordinator->NoteAudioOutputPrimed(audioOutput.Get(), Ms(50));  // not its state yet: ignored
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 3u);

    Advance(20);
    // 4800 samples at 48000 Hz are 100 ms. Noted 670 ms after the Reset, the sound is heard at 770
    // ms.
    coordinator->NoteAudioOutputPrimed(audioOutput.Get(), OrbTime::Make(4800, 48000));
    Advance(30);  // the first sound is heard 100 ms after the note, whenever the next Idle comes
    TakeHeard();
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), (std::vector{kStartingToRun, kStartupComplete}));
    // It is now 700 ms after the Reset, so the sound is 70 ms away and the timebase must read the
    // first frame's 5000 ms just then. Counting from the Idle instead of the note would put it 30
    // ms late.
    EXPECT_EQ(OutputTimeIn(70), Ms(5000));
}

TEST_F(OutputCoordinatorTest, GoesOnWithoutAudioThatHasNotPrimedInTimeAndStartsAgainWhenItDoes) {
    RegisterVideo();
    RegisterAudio();
    coordinator->Reset();
    coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), Ms(1000));
    coordinator->Idle();
    coordinator->NoteVideoOutputPrimed(videoOutput.Get());
    // The audio synchronizer has not asked for the video time, so the 250 ms wait cannot end. Only
    // the 900 ms time-out lets the coordinator go on.
    Advance(899);
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 2u);
    Advance(1);
    TakeHeard();
    coordinator->Idle();
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), (std::vector{kVideoOutputsPrimed, kStartingToRun, kStartupComplete}));
    // With no audio note to go by, the start falls back to the 100 ms lead used for video alone.
    EXPECT_EQ(OutputTimeIn(100), Ms(1000));

    coordinator->Idle();
    EXPECT_TRUE(heard.empty());
    // Audio that comes after the start was left out of it, so the next Idle begins again with a
    // Reset to bring it in.
    coordinator->NoteAudioOutputPrimed(audioOutput.Get(), Ms(20));
    EXPECT_TRUE(heard.empty()) << "a note never posts";
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), std::vector{kReset});
}

TEST_F(OutputCoordinatorTest, TheAudioTimeOutAlsoCoversAnOutputThatNeverPlays) {
    RegisterAudio();
    coordinator->Reset();
    coordinator->Idle();
    coordinator->GetEarliestVideoPresentationTime();
    Advance(250);
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 3u);
    // 250 + 649 = 899 ms. The time-out is not restarted on entering state 3: it covers the wait
    // for the question and the wait for the sound together.
    Advance(649);
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 3u);
    Advance(1);
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 5u);
}

TEST_F(OutputCoordinatorTest, IgnoresNotesOutsideTheirStateAndResetForgetsThem) {
    RegisterVideo();
    coordinator->Reset();
    coordinator->NoteVideoOutputPrimed(videoOutput.Get());                            // in state 1
    coordinator->NoteVideoOutputSynchronizerPrimed(audioSynchronizer.Get(), Ms(10));  // not a video synchronizer
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 1u);
    coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), Ms(700));
    coordinator->Idle();
    // Still state 2, so the output's note from state 1 was dropped and not kept for later.
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 2u);

    coordinator->Reset();
    EXPECT_FALSE(coordinator->GetEarliestVideoPresentationTime().IsValid());
    coordinator->Idle();
    EXPECT_EQ(coordinator->GetState(), 1u) << "the synchronizer's note went with the Reset";
}

TEST_F(OutputCoordinatorTest, IgnoresResetFromTheSourcesEndUntilStop) {
    coordinator->Reset();
    for (int i = 0; i < 3; ++i) coordinator->Idle();
    TakeHeard();
    coordinator->NoteSourceEnded();
    // Refused without a post or a change of state, because the source has ended; NoteStopped lifts
    // this, and the same call works again below.
    coordinator->Reset();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(coordinator->GetState(), 5u);
    coordinator->NoteStopped();
    coordinator->Reset();
    EXPECT_EQ(TakeHeard(), std::vector{kReset});
}

TEST_F(OutputCoordinatorTest, AResetHeardWhileStartingToRunIsNotFollowedByStartupComplete) {
    // Resets from inside the delivery of the post. The step from 4 to 5 has to notice that the
    // state has changed under it, or it would report a finished start-up after the Reset.
    onPost = [&](Key name) {
        if (name == kCairnOutputCoordinatorNotification_StartingToRun) coordinator->Reset();
    };
    coordinator->Reset();
    // With no medium registered, two Idles lead to state 3, so the one after TakeHeard posts
    // StartingToRun.
    coordinator->Idle();
    coordinator->Idle();
    TakeHeard();
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), (std::vector{kStartingToRun, kReset}));
    EXPECT_EQ(coordinator->GetState(), 1u);
}

TEST_F(OutputCoordinatorTest, ASyncFrameFarBehindTheOutputTimebaseStartsAgainAtTheNextIdle) {
    RegisterVideo();
    coordinator->Reset();
    coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), Ms(0));
    coordinator->Idle();
    coordinator->NoteVideoOutputPrimed(videoOutput.Get());
    coordinator->Idle();
    coordinator->Idle();
    ASSERT_EQ(coordinator->GetState(), 5u);
    TakeHeard();

    const auto frameAt = [](SInt64 ms) {
        const OrbSampleTimingInfo timing{.presentationTimeStamp = Ms(ms)};
        return OrbSampleBuffer::Create({.numSamples = 1, .timing = One(timing)});
    };
    // The start lay 100 ms ahead with a first frame at 0 ms, hence 1100 - 100 = 1000 ms.
    Advance(1100);  // C reads 1000 ms
    coordinator->CheckOutputTimebaseRate(*frameAt(0));
    coordinator->Idle();
    EXPECT_TRUE(heard.empty()) << "a second late is still caught up";
    // 1001 ms behind, just past the limit of one second. The check itself only records this; the
    // post comes from the Idle.
    coordinator->CheckOutputTimebaseRate(*frameAt(-1));
    coordinator->Idle();
    EXPECT_EQ(TakeHeard(), std::vector{kReset});
}

TEST_F(OutputCoordinatorTest, TakesNotesFromOtherThreadsWhileTheGraphThreadStepsAndResets) {
    RegisterVideo();
    RegisterAudio();
    std::atomic<bool> done = false;
    // Repeats its notes without pause, so many land in a state that ignores them and some land
    // right in a Reset or a step.
    std::thread messageThread([&] {
        while (!done) {
            coordinator->NoteAudioOutputPrimed(audioOutput.Get(), Ms(10));
            coordinator->NoteVideoOutputPrimed(videoOutput.Get());
        }
    });
    for (int round = 0; round < 200; ++round) {
        coordinator->Reset();
        coordinator->NoteVideoOutputSynchronizerPrimed(videoSynchronizer.Get(), Ms(round));
        coordinator->Idle();
        coordinator->GetEarliestVideoPresentationTime();
        // Ends the 250 ms wait but stays below the 900 ms time-out, so a round can finish only
        // once the other thread's audio note has been taken.
        Advance(300);
        // The other thread's notes land whenever it runs; each Idle takes the step they allow.
        for (int i = 0; i < 1000000 && coordinator->GetState() != 5; ++i) {
            coordinator->Idle();
            std::this_thread::yield();
        }
        ASSERT_EQ(coordinator->GetState(), 5u) << round;
    }
    done = true;
    messageThread.join();
}

}  // namespace
}  // namespace Cairn
