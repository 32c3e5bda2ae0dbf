/*
 * Checks the decision taken for each device cycle and the flag set it is taken from. DecideCycle
 * gets a snapshot of the flags and a view of the queue and returns an action together with
 * requests such as flushing or dropping elements. PlayState holds the flags and changes them by
 * setting, clearing or taking.
 */
#include "Bundle/Units/Output/Audio/PlayState.h"

#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

using enum PlayFlag;
using enum CycleAction;

constexpr PlayFlags kPlaying = kRunning | kCoordinatorGreenLight;

// The device side's decision for each state it meets: stopped, held by the coordinator, run dry, filling, full and
// primed, each where the states before it in the order do not hold.
TEST(PlayState, EachCycleDecidesFromTheFlagsAndTheQueueInOrder) {
    // Fields left out keep their defaults and the decision is compared whole, so a case also fails
    // on a request it doesn't list. An empty decision means the default action with nothing asked.
    const struct {
        const char* what;
        PlayFlags flags;
        CycleView view;
        CycleDecision decision;
    } cases[] = {
        {"reconfiguring beats all",
         kPlaying | kReconfiguringForDefaultDeviceChange,
         {.fill = 0.5F},
         {.action = kSilenceWhileReconfiguring}},
        {"stopped with the green light skips",
         kCoordinatorGreenLight,
         {.fill = 0.5F},
         {.action = kSilenceWhileStopped, .skipOne = true}},
        {"stopped while held skips nothing", kFlushQueues, {.fill = 0.5F}, {.action = kSilenceWhileStopped}},
        {"held", PlayFlags(kRunning), {.fill = 0.5F}, {.action = kSilenceWhileHeld}},
        {"held and flushing", kRunning | kFlushQueues, {.fill = 0.5F}, {.action = kSilenceWhileHeld, .flush = true}},
        {"ran dry alone", kPlaying, {}, {.action = kSilenceRanDry}},
        {"ran dry under a coordinator asks a reset",
         kPlaying,
         {.coordinated = true},
         {.action = kSilenceRanDry, .askReset = true}},
        {"ran dry again asks nothing more",
         kPlaying | kWaitingForQueueToFill,
         {.coordinated = true},
         {.action = kSilenceRanDry}},
        {"an element begun is no dry run", kPlaying, {.playing = true}, {}},
        {"filling", kPlaying | kWaitingForQueueToFill, {.fill = 0.04F}, {.action = kSilenceWhileFilling}},
        {"filled", kPlaying | kWaitingForQueueToFill, {.fill = kResumeFill}, {.stopWaiting = true}},
        {"full drops", kPlaying, {.fill = 1.0F}, {.dropToResume = true}},
        {"full in real time keeps all", kPlaying | kRealTimeMode, {.fill = 1.0F}, {}},
        {"primed",
         kPlaying | kSendPrimedNoteOnFirstPlay,
         {.fill = 0.5F, .messageChannelOpen = true},
         {.sendPrimed = true}},
        {"primed with no channel after filling and dropping",
         kPlaying | kSendPrimedNoteOnFirstPlay | kWaitingForQueueToFill,
         {.fill = 1.0F},
         {.action = kSilenceUnprimed, .stopWaiting = true, .dropToResume = true}},
    };
    // The last case shows how the steps add up: a fill of 1.0 has reached kResumeFill, so waiting
    // stops; the queue is full outside real time, so it drops; and with no open message channel
    // for the primed note the cycle is still silent.
    for (const auto& c : cases) EXPECT_EQ(DecideCycle(c.flags, c.view), c.decision) << c.what;
}

TEST(PlayState, ChangesSeveralFlagsAtOnceAndTakesOneBack) {
    PlayState state(kCoordinatorGreenLight | kWaitingForQueueToFill);
    // The first argument is set and the second cleared in one call, so nothing of the starting
    // pair is left.
    state.Change(kFlushQueues | kRunning, kCoordinatorGreenLight | kWaitingForQueueToFill);
    EXPECT_EQ(state.Load(), kFlushQueues | kRunning);
    // Take clears the flag and returns whether it was set, so a second Take of the same flag gets
    // false.
    EXPECT_TRUE(state.Take(kRunning));
    EXPECT_FALSE(state.Take(kRunning));
    EXPECT_EQ(state.Load(), PlayFlags(kFlushQueues));
    state.Assign(kRealTimeMode, true);
    state.Assign(kFlushQueues, false);
    EXPECT_EQ(state.Load(), PlayFlags(kRealTimeMode));
}

}  // namespace
}  // namespace KEL::Unit
