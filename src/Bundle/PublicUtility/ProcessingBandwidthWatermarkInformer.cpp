/*
 * Maps a processing level to a rung on a ladder of frame-drop values and posts a notification when
 * the rung changes. The constructor checks the ladder once and empties it if it is unusable, which
 * leaves nothing to post. CheckLevel compares a level with the watermarks handed to it and moves
 * mLevelIndex, while Reset goes back to the lowest rung. Both work under mStateMutex and report
 * through PostFrameDropValue.
 */
#include "Bundle/PublicUtility/ProcessingBandwidthWatermarkInformer.h"

#include <algorithm>

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"ProcessingBandwidthWatermarkInformer.Debug"};
// Atomic, so that informers made on several threads get different numbers, which tell them apart
// in the log.
std::atomic<SInt32> sInformersMade = 0;

}  // namespace

ProcessingBandwidthWatermarkInformer::ProcessingBandwidthWatermarkInformer(const CairnUnit* owner,
                                                                           std::span<const double> rising,
                                                                           std::span<const double> falling,
                                                                           std::span<const UInt32> frameDropValues)
    : mOwner(owner),
      mSerialNumber(++sInformersMade),
      mRising(rising.begin(), rising.end()),
      mFalling(falling.begin(), falling.end()),
      mFrameDropValues(frameDropValues.begin(), frameDropValues.end()) {
    if (IsLadderValid()) {
        // Has to follow the check, which wants three lists of equal length. The watermarks divide
        // the scale into one rung more than their count, and the top rung takes this value.
        mFrameDropValues.push_back(kMaximumFrameDrop);
    } else {
        mRising.clear();
        mFalling.clear();
        mFrameDropValues.clear();
    }
}

bool ProcessingBandwidthWatermarkInformer::IsLadderValid() const {
    const std::size_t count = mRising.size();
    // Equal counts let the checks below use one index for the three lists.
    if (count == 0 || mFalling.size() != count || mFrameDropValues.size() != count) {
        KEL_LOG(sLog, 1, "%d: no watermarks provided", mSerialNumber);
        return false;
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (!AreWatermarksInRange(index)) return false;
    }
    for (std::size_t index = 0; index + 1 < count; ++index) {
        if (!DoesLadderClimb(index)) return false;
    }
    return true;
}

bool ProcessingBandwidthWatermarkInformer::AreWatermarksInRange(std::size_t index) const {
    const double rising = mRising[index];
    const double falling = mFalling[index];
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too.
    if (!(rising > 0 && rising <= 1)) {
        KEL_LOG(sLog, 1, "%d: invalid value:  increasing watermark[%zu] = %lf", mSerialNumber, index, rising);
    } else if (!(falling > 0 && falling <= 1)) {
        KEL_LOG(sLog, 1, "%d: invalid value:  decreasing watermark[%zu] = %lf", mSerialNumber, index, falling);
    } else if (falling > rising) {
        // Equal marks are allowed. A falling mark below its rising one leaves a gap in which the
        // rung depends on the list used: at 0.7, a rising mark of 0.8 gives rung 0 and a falling
        // mark of 0.6 gives rung 1.
        KEL_LOG(sLog, 1, "%d: invalid value:  decreasing watermark[%zu] %lf > increasing watermark[%zu] %lf",
                mSerialNumber, index, falling, index, rising);
    } else {
        return true;
    }
    return false;
}

bool ProcessingBandwidthWatermarkInformer::DoesLadderClimb(std::size_t index) const {
    const std::size_t next = index + 1;
    // Strict, because the binary search in CheckLevel needs sorted marks and would never land on
    // the second of two equal ones.
    if (mRising[index] >= mRising[next]) {
        KEL_LOG(sLog, 1, "%d: invalid value:  increasing watermark[%zu] %lf >= increasing watermark[%zu] %lf",
                mSerialNumber, index, mRising[index], next, mRising[next]);
        return false;
    }
    if (mFalling[index] >= mFalling[next]) {
        KEL_LOG(sLog, 1, "%d: invalid value:  decreasing watermark[%zu] %lf >= decreasing watermark[%zu] %lf",
                mSerialNumber, index, mFalling[index], next, mFalling[next]);
        return false;
    }
    return mFrameDropValues[index] < mFrameDropValues[next];
}

void ProcessingBandwidthWatermarkInformer::Reset() {
    const CAMutex::Locker lock(mStateMutex);
    mLevelIndex = 0;
    mLastLevel = 0;
    // Posts even if the rung was 0 already. The test guards the indexing when the ladder has been
    // emptied.
    if (!mFrameDropValues.empty()) PostFrameDropValue();
}

std::optional<UInt32> ProcessingBandwidthWatermarkInformer::CheckLevel(double level,
                                                                       std::span<const double> watermarks) {
    const CAMutex::Locker lock(mStateMutex);
    // Stores the level in any case and ends here on a repeat. After Reset, a first level of 0
    // counts as one.
    if (std::exchange(mLastLevel, level) == level) return std::nullopt;

    // Finds the first mark that is not below the level: with 0.5 and 0.8, a level of 0.5 gives 0,
    // 0.6 gives 1 and 0.9 gives 2. The marks must be sorted and no more than the ladder has, or
    // the index would run past mFrameDropValues.
    const std::size_t index = std::ranges::lower_bound(watermarks, level) - watermarks.begin();
    if (index == mLevelIndex) return std::nullopt;
    KEL_LOG(sLog, 1, "%d: level index change from %zu to %zu (%lf)", mSerialNumber, mLevelIndex, index, level);
    // Set before the post, which looks its value up through mLevelIndex.
    mLevelIndex = index;
    PostFrameDropValue();
    return mFrameDropValues[index];
}

void ProcessingBandwidthWatermarkInformer::PostFrameDropValue() {
    // Both callers hold mStateMutex here, so the rung cannot move while its value is read.
    CairnGraphGetNotificationCenter().PostNotification(kCairnUnitNotification_ProcessingBandwithWatermarkReached,
                                                       mOwner, static_cast<SInt32>(mFrameDropValues[mLevelIndex]));
}

}  // namespace KEL::Unit
