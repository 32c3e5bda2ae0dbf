/*
 * Feeds frames to a DecodeMentor and checks which it lets through to the decoder and how its mode
 * moves. The mode runs from SomeSync (0) through SyncOnly (1) and SyncAndNonDroppableDifference
 * (2) to All (3); lateness or too many frames in flight can lower it, and sync frames in time
 * raise it by a step. It is capped by the maximum the caller allows and by one the mentor adjusts
 * itself from counts of emitted and released frames. Mode, shortfalls and settling carry over from
 * call to call, so the order of calls in each test matters.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video_DecodeMentor.h"
#include "Platform/Video/CodecTypes.h"

namespace KEL::Unit::Output::Video {
namespace {

using namespace Cairn;

constexpr UInt32 kSync = mediaSampleIsDependedOnByOthers;
constexpr UInt32 kReordered =
    mediaSampleNotSync | mediaSampleIsDependedOnByOthers | mediaSampleEarlierDisplayTimesAllowed;
constexpr UInt32 kDroppable = mediaSampleNotSync | mediaSampleIsNotDependedOnByOthers;
constexpr SInt32 kScale = 1000;

// A frame whose decode time is `seconds` away.
bool Decide(DecodeMentor& mentor, double seconds, UInt32 flags, UInt32 allowed = 3, bool force = false) {
    // Now is 0 in ticks of 1/1000 s, so a negative `seconds` is a frame already late: -0.3 becomes
    // a decode time of -300.
    return mentor.ShouldDecode(static_cast<SInt64>(seconds * kScale), 0, kScale, flags, allowed, force);
}

TEST(DecodeMentor, LetsThreeLateSyncFramesThroughAndThenFollowsItsMode) {
    DecodeMentor mentor;
    ASSERT_TRUE(Decide(mentor, 0.1, kSync));
    EXPECT_EQ(mentor.GetConsecutiveShortfalls(), 0u);
    // Each late frame adds one to the shortfalls and is let through on the allowance up to the
    // third; the fourth passes on account of mode 3 alone.
    for (UInt32 count = 1; count <= 3; ++count) {
        EXPECT_TRUE(Decide(mentor, -0.3, kSync));
        EXPECT_EQ(mentor.GetConsecutiveShortfalls(), count);
    }
    EXPECT_TRUE(Decide(mentor, -0.3, kSync)) << "late but must be decoded, in mode 3";
    EXPECT_EQ(mentor.GetConsecutiveShortfalls(), 4u);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_All);
}

TEST(DecodeMentor, GivesAHalfSecondLateFrameNoAllowanceUnlessForced) {
    DecodeMentor mentor;
    ASSERT_TRUE(Decide(mentor, 0.1, kSync, 1));  // mode 1, where a late frame that is not allowed is dropped
    EXPECT_FALSE(Decide(mentor, -0.5, kSync, 1));
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SomeSync);

    DecodeMentor forced;
    ASSERT_TRUE(Decide(forced, 0.1, kSync, 1));
    EXPECT_TRUE(Decide(forced, -0.5, kSync, 1, true));
    // Forcing decodes the frame yet still uses up the allowance at once, as the count goes from 0
    // to 4, and it leaves the mode at 1.
    EXPECT_EQ(forced.GetConsecutiveShortfalls(), 4u);
    EXPECT_EQ(forced.GetDecodeMode(), kDecodeMode_SyncOnly);
}

TEST(DecodeMentor, CountsTheFramesThatTheDecoderDugOut) {
    DecodeMentor mentor;
    ASSERT_TRUE(Decide(mentor, 0.1, kSync));
    ASSERT_TRUE(Decide(mentor, -0.2, kSync));
    ASSERT_TRUE(Decide(mentor, -0.2, kSync));
    ASSERT_EQ(mentor.GetConsecutiveShortfalls(), 2u);
    // Going from 0.2 s late to 0.05 s late gains 0.15 s, which is 4.5 frames at 30 a second, cut
    // to 4; the count stops at 0 and this frame, still late, adds 1.
    EXPECT_TRUE(Decide(mentor, -0.05, kSync));  // 4 frames at 30 dug out: 2 becomes 0, then 1
    EXPECT_EQ(mentor.GetConsecutiveShortfalls(), 1u);
}

TEST(DecodeMentor, DropsLateFramesByItsMode) {
    const struct {
        UInt32 allowed;  // brings the mode down to this
        UInt32 flags;
        bool decoded;
        UInt32 modeAfter;
    } cases[] = {
        {3, kDroppable, false, kDecodeMode_All},
        {3, kReordered, true, kDecodeMode_All},
        {2, kReordered, false, kDecodeMode_SyncAndNonDroppableDifference},
        {2, kDroppable, false, kDecodeMode_SyncAndNonDroppableDifference},
        {1, kSync, false, kDecodeMode_SomeSync},
        {0, kSync, false, kDecodeMode_SomeSync},
    };
    for (const auto& c : cases) {
        // A new mentor for each case, since mode and shortfalls would carry over.
        DecodeMentor mentor;
        Decide(mentor, 0.1, kSync, c.allowed);
        for (int i = 0; i < 3; ++i) Decide(mentor, -0.6, kDroppable, c.allowed);  // use up the allowance
        EXPECT_EQ(Decide(mentor, -0.1, c.flags, c.allowed), c.decoded) << c.allowed << " " << c.flags;
        EXPECT_EQ(mentor.GetDecodeMode(), c.modeAfter) << c.allowed << " " << c.flags;
    }
}

TEST(DecodeMentor, ClimbsOneModePerFrameInTimeUpToTheAllowedMaximum) {
    DecodeMentor mentor;
    Decide(mentor, 0.1, kSync, 0);
    ASSERT_EQ(mentor.GetDecodeMode(), kDecodeMode_SomeSync);
    EXPECT_FALSE(Decide(mentor, 0.1, kDroppable, 1)) << "tossed in SOME SYNC";
    Decide(mentor, 0.1, kSync, 1);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncOnly);
    Decide(mentor, 0.1, kSync, 1);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncOnly) << "never above the allowed maximum";
    Decide(mentor, 0.1, kSync, 3);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncAndNonDroppableDifference);
    EXPECT_TRUE(Decide(mentor, 0.1, kReordered, 3)) << "a difference frame does not climb to ALL";
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncAndNonDroppableDifference);
    Decide(mentor, 0.1, kSync, 3);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_All);
}

TEST(DecodeMentor, JudgesUncoordinatedFramesByTheFramesInFlight) {
    DecodeMentor mentor;
    EXPECT_TRUE(mentor.ShouldDecodeTrickPlaySource(kSync, 14, 0));
    // With 15 frames in flight even a sync frame is refused; a difference frame is refused with
    // none, while a partial sync frame passes.
    EXPECT_FALSE(mentor.ShouldDecodeTrickPlaySource(kSync, 15, 0));
    EXPECT_FALSE(mentor.ShouldDecodeTrickPlaySource(kReordered, 0, 0));
    EXPECT_TRUE(mentor.ShouldDecodeTrickPlaySource(mediaSampleNotSync | mediaSamplePartialSync, 0, 0));

    EXPECT_FALSE(mentor.ShouldDecodeNonRealtimeSource(kSync, 15, 0));
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SomeSync);
    // Three in flight is few enough, but the refusal above left the mode at SomeSync, which shuts
    // out this difference frame until two sync frames have raised the mode to 2.
    EXPECT_FALSE(mentor.ShouldDecodeNonRealtimeSource(kReordered, 3, 0));
    EXPECT_TRUE(mentor.ShouldDecodeNonRealtimeSource(kSync, 3, 0));
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncOnly);
    EXPECT_TRUE(mentor.ShouldDecodeNonRealtimeSource(kSync, 3, 0));
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncAndNonDroppableDifference);
    EXPECT_TRUE(mentor.ShouldDecodeNonRealtimeSource(kReordered, 3, 0));
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncAndNonDroppableDifference);
    EXPECT_FALSE(mentor.ShouldDecodeNonRealtimeSource(kDroppable, 0, 0));
}

TEST(DecodeMentor, SettlesForOneAndAHalfSecondsOfFrames) {
    DecodeMentor mentor;
    mentor.Reset(25);
    // At 25 frames a second, 1.5 s is 37.5, cut to 37, and the check span of 3 s is 75.
    EXPECT_EQ(mentor.GetSettleIterations(), 37u);
    EXPECT_EQ(mentor.GetCheckIterations(), 75u);
    Decide(mentor, 0.1, kSync, 1);
    mentor.Reset(25);
    // After a frame has been decided on, the second Reset gives half of each span: 37 / 2 is 18
    // and 75 / 2 is 37.
    EXPECT_EQ(mentor.GetSettleIterations(), 18u);
    EXPECT_EQ(mentor.GetCheckIterations(), 37u);
}

// Settles, then reports 64 releases of which `drops` came without a picture.
UInt32 AdjustedAfterDrops(int drops) {
    DecodeMentor mentor;
    std::atomic<UInt32> emitted = 0, released = 0;
    // While the mentor settles it clears the counts it is handed, so both are passed as the live
    // atomics and not as copies.
    while (!mentor.IsSettled()) {
        ++emitted;
        ++released;
        mentor.UpdateAutoAdjustMaxDecodeType(emitted, released);
    }
    for (int i = 0; i < 64; ++i) {
        if (i >= drops) ++emitted;
        ++released;
        mentor.UpdateAutoAdjustMaxDecodeType(emitted, released);
        // Stops at the first lowering, so that later releases cannot move the maximum again before
        // it is read.
        if (mentor.GetAdjustedMaximumMode() != kDecodeMode_All) break;
    }
    return mentor.GetAdjustedMaximumMode();
}

TEST(DecodeMentor, LowersItsMaximumAfter26DropsIn64Releases) {
    EXPECT_EQ(AdjustedAfterDrops(25), kDecodeMode_All);
    EXPECT_EQ(AdjustedAfterDrops(26), kDecodeMode_SyncAndNonDroppableDifference);
}

TEST(DecodeMentor, RaisesItsMaximumAgainAfterThreeSecondsWithoutADrop) {
    DecodeMentor mentor;
    std::atomic<UInt32> emitted = 0, released = 0;
    const auto release = [&](bool shown) {
        if (shown) ++emitted;
        ++released;
        mentor.UpdateAutoAdjustMaxDecodeType(emitted, released);
    };
    while (!mentor.IsSettled()) release(true);
    for (int i = 0; i < 26; ++i) release(false);
    ASSERT_EQ(mentor.GetAdjustedMaximumMode(), kDecodeMode_SyncAndNonDroppableDifference);
    Decide(mentor, 0.1, kSync);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_SyncAndNonDroppableDifference) << "follows the maximum down";

    int releases = 0;
    // The bound ends the loop should the maximum fail to rise. At 30 frames a second, 45 releases
    // are 1.5 s and 90 are 3 s.
    while (mentor.GetAdjustedMaximumMode() != kDecodeMode_All && releases < 1000) {
        release(true);
        ++releases;
    }
    EXPECT_EQ(releases, 46 + 90) << "a settling of 45, then 90 without a change";
    Decide(mentor, 0.1, kSync);
    EXPECT_EQ(mentor.GetDecodeMode(), kDecodeMode_All);
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
