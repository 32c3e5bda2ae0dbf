/*
 * Answers for each video sample whether it goes to the decoder, and tunes from reports how
 * generous that answer may be. ShouldDecode clamps mDecodeMode to the lower of the caller's limit
 * and mAdjustedMaximumMode, tries the allowance for late sync frames, then lets the case for the
 * current mode answer and possibly move the mode. The reports leave mDecodeMode alone: they move
 * mAdjustedMaximumMode, which takes effect at the next ShouldDecode. Reset derives the settle and
 * check lengths that the reports count against, so a new frame rate needs a new Reset.
 */
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video_DecodeMentor.h"

#include <algorithm>
#include <bit>

#include "Bundle/Utility/Logging.h"
#include "Platform/Video/CodecTypes.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

constexpr UInt32 kDroppable = mediaSampleIsNotDependedOnByOthers;  // 0x08000000

constexpr bool IsSync(UInt32 flags) {
    return !(flags & mediaSampleNotSync);
}
constexpr bool IsPartialSync(UInt32 flags) {
    return (flags & mediaSampleNotSync) && (flags & mediaSamplePartialSync);
}
constexpr bool IsSyncOrPartialSync(UInt32 flags) {
    return IsSync(flags) || IsPartialSync(flags);
}
constexpr bool IsDifference(UInt32 flags) {
    return (flags & mediaSampleNotSync) && !(flags & mediaSamplePartialSync);
}
constexpr bool IsDroppableDifference(UInt32 flags) {
    // Unlike IsDifference, this does not exclude partial sync: a partial sync frame with the
    // droppable bit counts as droppable here.
    return (flags & mediaSampleNotSync) && (flags & kDroppable);
}
constexpr bool IsReordered(UInt32 flags) {
    return IsDifference(flags) && (flags & mediaSampleEarlierDisplayTimesAllowed) && !(flags & kDroppable);
}
constexpr bool TossedInModesZeroAndOne(UInt32 flags) {
    return (flags & mediaSampleNotSync) && ((flags & kDroppable) || (!(flags & mediaSamplePartialSync) &&
                                                                     (flags & mediaSampleEarlierDisplayTimesAllowed)));
}

char Letter(UInt32 flags) {
    if (IsSync(flags)) return 'S';
    if (IsPartialSync(flags)) return 's';
    if (IsReordered(flags)) return 'P';
    return 'B';
}

}  // namespace

DecodeMentor::DecodeMentor() {
    Reset(30);
}

void DecodeMentor::Reset(UInt32 frameRate) {
    // At 30 frames a second this gives 90 for the check and 45 for settling, so 3 s and 1.5 s of
    // frames.
    mCheckIterations = 3 * frameRate;
    mSettleIterations = (3 * frameRate) >> 1;
    mSettled = false;
    mFrameRate = frameRate;
    // A count at the limit closes the allowance for late sync frames, so right after a reset such
    // a frame needs forceAllowance; a frame in time clears the count.
    mConsecutiveShortfalls = kConsecutiveShortfallLimit;
    // mDecodeMode itself survives a reset and both maxima start from it. After a fall to 1,
    // ShouldDecode cannot climb past 1 until UpdateAutoAdjustMaxDecodeType raises the adjusted
    // maximum.
    mAllowedMaximumMode = mDecodeMode.load();
    mAdjustedMaximumMode = mDecodeMode.load();
    SetIterationLevels(mDecodeMode);
    KEL_LOG(sLog, 1, "frame rate = %d, settle iteration = %d, check for upward adjustment iterations = %d",
            static_cast<int>(frameRate), static_cast<int>(mSettleIterations.load()),
            static_cast<int>(mCheckIterations.load()));
}

void DecodeMentor::SetIterationLevels(UInt32 mode) {
    // Below mode 2 both waits are halved, from 45 and 90 to 22 and 45 at 30 frames a second, so a
    // low maximum is reconsidered sooner.
    const bool halved = mode < kDecodeMode_SyncAndNonDroppableDifference;
    mUseSettleIterations = halved ? mSettleIterations >> 1 : mSettleIterations.load();
    mUseCheckIterations = halved ? mCheckIterations >> 1 : mCheckIterations.load();
    KEL_LOG(sLog, 1, "use settle iteration = %d, use check for upward adjustment iterations = %d",
            static_cast<int>(mUseSettleIterations.load()), static_cast<int>(mUseCheckIterations.load()));
}

void DecodeMentor::Shortfall(double timeUntilDecode) {
    if (mConsecutiveShortfalls == 0) mFirstShortfallTime = timeUntilDecode;
    ++mConsecutiveShortfalls;
}

bool DecodeMentor::ShouldDecode(SInt64 targetValue, SInt64 nowValue, SInt32 timescale, UInt32 flags,
                                UInt32 allowedMaximumMode, bool forceAllowance) {
    mAllowedMaximumMode = allowedMaximumMode;
    const UInt32 adjusted = mAdjustedMaximumMode;
    const UInt32 maximum = std::min(allowedMaximumMode, adjusted);
    if (allowedMaximumMode < adjusted) {
        KEL_LOG(sLog, 5, "using allowed max decode mode %d instead of auto mode of %d", int(allowedMaximumMode),
                int(adjusted));
    } else {
        KEL_LOG(sLog, 5, "using auto decode mode %d instead of allowed max of %d", int(adjusted),
                int(allowedMaximumMode));
    }
    if (maximum < mDecodeMode) {
        KEL_LOG(sLog, 1, "resetting decode mode from %d to maximum level of %d", int(mDecodeMode.load()), int(maximum));
        mDecodeMode = maximum;
    }

    // Seconds left until the decode time, negative when late: target 900 and now 1200 at timescale
    // 600 give -0.5, which just meets the test below and uses up the allowance.
    const double t = static_cast<double>(targetValue - nowValue) / timescale;
    if (t <= -0.5) {
        KEL_LOG(sLog, 1,
                "overriding shortfall logic; timeUntilDecode = %ldms (%ld consecutive shortfalls of %ld received so "
                "far)",
                static_cast<long>(t * 1000), static_cast<long>(mConsecutiveShortfalls),
                static_cast<long>(kConsecutiveShortfallLimit));
        mConsecutiveShortfalls = kConsecutiveShortfallLimit;
    }

    // A late sync or partial sync frame can pass here whatever the mode; the switch is not reached
    // and mDecodeMode stays as it is. With forceAllowance the count may go past the limit.
    if (t < 0 && IsSyncOrPartialSync(flags) &&
        (mConsecutiveShortfalls < kConsecutiveShortfallLimit || forceAllowance)) {
        if (mConsecutiveShortfalls == 0) {
            mFirstShortfallTime = t;
        } else {
            // Lateness made up since the first shortfall is credited in whole frames. From -0.25
            // to -0.125 at 30 frames a second, 0.125 * 30 = 3.75 gives 3, so a count of 2 falls to
            // 0 and the increment below makes it 1.
            const auto caughtUp = static_cast<SInt64>((t - mFirstShortfallTime) * mFrameRate.load());
            if (caughtUp > 0) {
                mConsecutiveShortfalls =
                    static_cast<UInt32>(std::max<SInt64>(0, SInt64{mConsecutiveShortfalls} - caughtUp));
                KEL_LOG(sLog, 1, "dug out %ld frames (%lf, frame time = %lf)", static_cast<long>(caughtUp),
                        t - mFirstShortfallTime, 1.0 / mFrameRate.load());
                // Moving the mark keeps the same gain from being credited twice.
                mFirstShortfallTime = t;
            }
        }
        KEL_LOG(sLog, 1, "allowing short timeUntilDecode = %ldms (%ld of max %ld consecutive shortfalls)",
                static_cast<long>(t * 1000), static_cast<long>(mConsecutiveShortfalls),
                static_cast<long>(kConsecutiveShortfallLimit));
        ++mConsecutiveShortfalls;
        return true;
    }

    // The switch works on this copy, so a change of mDecodeMode below applies from the next frame
    // on, and one call climbs at most one mode.
    const UInt32 mode = mDecodeMode;
    const char letter = Letter(flags);
    const auto inTime = [&] {
        KEL_LOG(sLog, 3, "%d: %c-Frame in time:  %lf", int(mode), letter, t);
        mConsecutiveShortfalls = 0;
        return true;
    };
    // A frame tossed for its kind counts as a shortfall even with time to spare, so a run of them
    // uses up the allowance for late sync frames.
    const auto toss = [&] {
        KEL_LOG(sLog, 3, "%d: Tossing %c-Frame:  %lf", int(mode), letter, t);
        Shortfall(t);
        return false;
    };
    const auto lateButDecoded = [&] {
        KEL_LOG(sLog, 3, "%d: %c-Frame late but must be decoded:  %lf", int(mode), letter, t);
        return true;
    };
    const auto tooLate = [&] {
        KEL_LOG(sLog, 3, "%d: %c-Frame too late:  %lf", int(mode), letter, t);
        return false;
    };

    switch (mode) {
    case kDecodeMode_All:
        if (t >= 0) return inTime();
        // Lateness does not lower the mode here; only the maximum does. Late frames that others
        // depend on are still decoded, because later pictures are built on them.
        Shortfall(t);
        return IsDroppableDifference(flags) ? tooLate() : lateButDecoded();
    case kDecodeMode_SyncAndNonDroppableDifference:
        if (IsDroppableDifference(flags)) return toss();
        if (t >= 0) {
            // ALL is entered only at a sync or partial sync frame, while the lower modes climb at
            // any frame in time that they keep.
            if (IsSyncOrPartialSync(flags) && maximum == kDecodeMode_All) {
                KEL_LOG(sLog, 1, "%d: going from SYNC/Non-Droppable-Difference to ALL", int(mode));
                mDecodeMode = kDecodeMode_All;
            }
            return inTime();
        }
        Shortfall(t);
        return IsReordered(flags) ? tooLate() : lateButDecoded();
    case kDecodeMode_SyncOnly:
        if (TossedInModesZeroAndOne(flags)) return toss();
        if (t >= 0) {
            if (maximum > kDecodeMode_SyncOnly) {
                KEL_LOG(sLog, 1, "%d: going from SYNC ONLY to SYNC/Non-droppable-difference", int(mode));
                mDecodeMode = kDecodeMode_SyncAndNonDroppableDifference;
            }
            return inTime();
        }
        // One late frame is enough to fall to SOME SYNC; two kept frames in time then lead back to
        // mode 2 if the maximum allows it.
        Shortfall(t);
        mDecodeMode = kDecodeMode_SomeSync;
        return tooLate();
    default:
        if (TossedInModesZeroAndOne(flags)) return toss();
        if (t >= 0) {
            if (maximum != kDecodeMode_SomeSync) {
                KEL_LOG(sLog, 1, "%d: going from SOME SYNC to SYNC ONLY", int(mode));
                mDecodeMode = kDecodeMode_SyncOnly;
            }
            return inTime();
        }
        Shortfall(t);
        return tooLate();
    }
}

bool DecodeMentor::ShouldDecodeTrickPlaySource(UInt32 flags, UInt32 framesSent, UInt32 framesReleased) {
    // Unsigned subtraction stays right when framesSent wraps: 2 - 0xFFFFFFFE is 4. framesReleased
    // must not pass framesSent, or the result is huge and the frame is refused.
    const UInt32 inFlight = framesSent - framesReleased;
    if (inFlight >= 15) {
        KEL_LOG(sLog, 1, "dropping because %ld frames are in the queue", static_cast<long>(inFlight));
        return false;
    }
    return !IsDifference(flags);
}

bool DecodeMentor::ShouldDecodeNonRealtimeSource(UInt32 flags, UInt32 framesSent, UInt32 framesReleased) {
    if (IsDroppableDifference(flags)) return false;
    if (mDecodeMode < kDecodeMode_SyncAndNonDroppableDifference && IsReordered(flags)) return false;
    const UInt32 inFlight = framesSent - framesReleased;
    if (inFlight >= 15) {
        KEL_LOG(sLog, 1, "dropping because %ld frames are in the queue", static_cast<long>(inFlight));
        if (mDecodeMode != kDecodeMode_SomeSync) {
            KEL_LOG(sLog, 1, "resetting decode mode to maximum level of SOME SYNC");
            mDecodeMode = kDecodeMode_SomeSync;
        }
        return false;
    }
    // From 6 to 14 frames in flight the mode holds, which keeps it from swinging with each frame.
    // Below 6 it climbs one mode per accepted frame, up to mode 2, without consulting either
    // maximum.
    if (inFlight >= 6) return true;
    if (mDecodeMode == kDecodeMode_SyncOnly) {
        KEL_LOG(sLog, 1, "going from SYNC ONLY to SYNC/Non-Droppable-Difference");
        mDecodeMode = kDecodeMode_SyncAndNonDroppableDifference;
    } else if (mDecodeMode == kDecodeMode_SomeSync) {
        KEL_LOG(sLog, 1, "going from SOME SYNC to SYNC ONLY");
        mDecodeMode = kDecodeMode_SyncOnly;
    }
    return true;
}

void DecodeMentor::Resettle(std::atomic<UInt32>& emitted, std::atomic<UInt32>& released) {
    // The caller already holds mReportMutex, so this must not lock it again. Unsettling and
    // zeroing the counts lets the new maximum be judged from scratch.
    mSettled = false;
    emitted = 0;
    released = 0;
    SetIterationLevels(mAdjustedMaximumMode);
}

namespace {

// The last 64 frames of a count's difference: the sum tells in how many of them it changed. The decode side's window
// is the report thread's own; the visual context's is atomic, since the decode side reads its sum.
template <typename Last, typename Sum, typename History>
void NoteDifference(UInt32 difference, Last& last, Sum& sum, History& history) {
    // One bit enters at the bottom and the oldest leaves from bit 63, so the sum equals the number
    // of set bits in history. A difference going from 2 to 3 adds 1, which is taken off again 64
    // reports later.
    const UInt64 bit = difference != last ? 1 : 0;
    last = difference;
    const UInt64 before = history;
    sum = sum + static_cast<UInt32>(bit) - static_cast<UInt32>(before >> 63);
    history = (before << 1) | bit;
}

template <typename Last, typename Sum, typename History>
void ClearDifferences(Last& last, Sum& sum, History& history) {
    last = 0;
    sum = 0;
    history = 0;
}

}  // namespace

void DecodeMentor::UpdateAutoAdjustMaxDecodeType(std::atomic<UInt32>& emitted, std::atomic<UInt32>& released) {
    const std::lock_guard lock(mReportMutex);
    if (!mSettled) {
        KEL_LOG(sLog, 3, "settling;  frame  %ld of %ld", static_cast<long>(released.load()),
                static_cast<long>(mUseSettleIterations.load()));
        // With a limit of 45, a count of 46 ends the settling. That report only clears the
        // numbers; measuring starts with the next one.
        if (released > mUseSettleIterations) {
            mSettled = true;
            emitted = 0;
            released = 0;
            mStableCount = 0;
            ClearDifferences(mLastDecodeDifference, mDecodeChangeSum, mDecodeHistory);
        }
        return;
    }

    // Only a change of this value matters: a steady gap, however large, means that no further
    // frames were dropped.
    const UInt32 difference = released - emitted;
    NoteDifference(difference, mLastDecodeDifference, mDecodeChangeSum, mDecodeHistory);
    KEL_LOG(sLog, 3, "ICM: emit = %ld, rel = %ld, dd = %ld, sum = %ld, vcSum = %ld", static_cast<long>(emitted.load()),
            static_cast<long>(released.load()), static_cast<long>(difference), static_cast<long>(mDecodeChangeSum),
            static_cast<long>(mVCChangeSum.load()));

    const UInt32 adjusted = mAdjustedMaximumMode;
    if (mDecodeChangeSum == 0 && mVCChangeSum == 0) {
        ++mStableCount;
        // mStableCount goes on growing while the maximum already equals the allowed one, so once
        // ShouldDecode stores a higher limit, the next quiet report may raise it at once.
        if (adjusted < mAllowedMaximumMode && mStableCount >= mUseCheckIterations) {
            mAdjustedMaximumMode = adjusted + 1;
            static constexpr const char* kUp[] = {
                "", "resetting adjusted decode mode up to maximum level of SYNC ONLY (%d)",
                "resetting adjusted decode mode up to maximum level of SYNC/Non-Droppable-Difference (%d)",
                "resetting adjusted decode mode up to maximum level of ALL (%d)"};
            if (adjusted + 1 <= 3) KEL_LOG(sLog, 1, kUp[adjusted + 1], int(adjusted + 1));
            Resettle(emitted, released);
        }
        return;
    }

    mStableCount = 0;
    // Up to 25 changes in the last 64 reports only restart the quiet stretch; 26 on either side
    // lower the maximum by one mode, unless it is already at the bottom.
    if (adjusted == kDecodeMode_SomeSync || (mDecodeChangeSum <= 25 && mVCChangeSum <= 25)) return;
    if (adjusted == kDecodeMode_All) {
        mAdjustedMaximumMode = kDecodeMode_SyncAndNonDroppableDifference;
        KEL_LOG(sLog, 1, "resetting adjusted decode mode down to maximum level of SYNC/Non-Droppable-Difference (%d)",
                int(mAdjustedMaximumMode.load()));
    } else if (adjusted == kDecodeMode_SyncAndNonDroppableDifference) {
        mAdjustedMaximumMode = kDecodeMode_SyncOnly;
        KEL_LOG(sLog, 1, "resetting adjusted decode mode down to maximum level of SYNC ONLY (%d)",
                int(mAdjustedMaximumMode.load()));
    } else {
        mAdjustedMaximumMode = kDecodeMode_SomeSync;
        KEL_LOG(sLog, 1, "resetting adjusted decode mode down to maximum level of SOME SYNC (%d)",
                int(mAdjustedMaximumMode.load()));
    }
    Resettle(emitted, released);
}

void DecodeMentor::UpdateVCStatistics(std::atomic<UInt32>& displayed, std::atomic<UInt32>& released) {
    const std::lock_guard lock(mReportMutex);
    if (!mSettled) {
        // Until the decode side has settled, events only wipe these counts and the window, so
        // earlier drops do not weigh on the new maximum.
        if (released != 0) {
            displayed = 0;
            released = 0;
            ClearDifferences(mLastVCDifference, mVCChangeSum, mVCHistory);
        }
        return;
    }
    NoteDifference(released - displayed, mLastVCDifference, mVCChangeSum, mVCHistory);
}

}  // namespace KEL::Unit::Output::Video
