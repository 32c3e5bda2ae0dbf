/*
 * Plays scripted runs of buffers into a tracker and checks, after each one, the verdict that came
 * back and the mode the tracker was left in. The mode carries over from row to row, so a row's
 * expected verdict depends on the rows before it in the same case.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/PlayModeTracker.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit::Output::Video {
namespace {

using Verdict = PlayModeTracker::Verdict;
constexpr UInt32 kTrick = kDiscontinuity_TrickPlay;

// The first two fields are what Follow is given; the last two are the verdict it must return and
// the mode it must leave behind.
struct Buffer {
    UInt32 flags;
    bool hasData;
    Verdict verdict;
    PlayMode after;
};

// The same flag can give different verdicts: kDiscontinuity_DataLost resets the decoder in normal
// play, keeps it when it comes together with kTrick during trick play, and is only a gap when the
// buffer has no data.
TEST(PlayModeTracker, ResetsTheDecoderAtHardDiscontinuitiesAndOnceIntoAndOutOfTrickPlay) {
    const struct {
        const char* name;
        std::vector<Buffer> buffers;
    } cases[] = {
        {"soft flags are no discontinuity",
         {{0, true, Verdict::KeepDecoder, PlayMode::Normal},
          {kDiscontinuity_TimecodeJump, true, Verdict::KeepDecoder, PlayMode::Normal},
          {kDiscontinuity_Soft, true, Verdict::KeepDecoder, PlayMode::Normal},
          {kDiscontinuity_DataLost, true, Verdict::ResetDecoder, PlayMode::Normal}}},
        {"into trick play once, out with the first buffer without the flag",
         {{kTrick, true, Verdict::ResetDecoder, PlayMode::TrickPlay},
          {kTrick, true, Verdict::KeepDecoder, PlayMode::TrickPlay},
          {kTrick | kDiscontinuity_DataLost, true, Verdict::KeepDecoder, PlayMode::TrickPlay},
          {0, true, Verdict::ResetDecoder, PlayMode::Normal},
          {0, true, Verdict::KeepDecoder, PlayMode::Normal}}},
        {"out of trick play at a hard discontinuity",
         {{kTrick, true, Verdict::ResetDecoder, PlayMode::TrickPlay},
          {kDiscontinuity_StreamBreak, true, Verdict::ResetDecoder, PlayMode::Normal}}},
        {"a gap without data changes nothing",
         {{kTrick, true, Verdict::ResetDecoder, PlayMode::TrickPlay},
          {kDiscontinuity_NoDataMarker, false, Verdict::Gap, PlayMode::TrickPlay},
          {kDiscontinuity_DataLost, false, Verdict::Gap, PlayMode::TrickPlay},
          {kTrick, true, Verdict::KeepDecoder, PlayMode::TrickPlay}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new tracker, as a mode left over from the case before would
        // change its first verdict.
        PlayModeTracker tracker;
        for (std::size_t i = 0; i < c.buffers.size(); ++i) {
            const Buffer& buffer = c.buffers[i];
            EXPECT_EQ(tracker.Follow(buffer.flags, buffer.hasData, nullptr), buffer.verdict) << i;
            EXPECT_EQ(tracker.GetMode(), buffer.after) << i;
        }
    }
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
