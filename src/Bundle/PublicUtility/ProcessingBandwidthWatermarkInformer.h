#pragma once

#include <optional>
#include <vector>

#include "Bundle/Utility/CAMutex.h"

namespace Cairn {
class CairnUnit;
}

namespace KEL::Unit {

// Lets a unit that falls behind ask the units upstream to lighten its load. The load, from 0 to 1, is placed on a
// ladder of watermarks with hysteresis, and each change of rung posts
// kCairnUnitNotification_ProcessingBandwithWatermarkReached with the rung's frame-drop value.
// Safe on any thread. It posts with its lock held, so a listener must not call back into it.
class ProcessingBandwidthWatermarkInformer : Pinned {
public:
    // The frame-drop value above the last watermark; it is posted as -1.
    static constexpr UInt32 kMaximumFrameDrop = 0xFFFFFFFF;

    // The three lists have one length and increase strictly; watermarks lie in (0, 1], and no falling one is above its
    // rising partner. Any other ladder gives an informer that never posts.
    ProcessingBandwidthWatermarkInformer(const CairnUnit* owner, std::span<const double> rising,
                                         std::span<const double> falling, std::span<const UInt32> frameDropValues);

    // Goes back to the lowest rung, and always posts its value.
    void Reset();

    // For a load that has grown, and for one that has shrunk. They answer the frame-drop value if the rung changed.
    std::optional<UInt32> CheckRisingLevel(double level) { return CheckLevel(level, mRising); }
    std::optional<UInt32> CheckFallingLevel(double level) { return CheckLevel(level, mFalling); }

private:
    bool IsLadderValid() const;
    bool AreWatermarksInRange(std::size_t index) const;
    bool DoesLadderClimb(std::size_t index) const;
    std::optional<UInt32> CheckLevel(double level, std::span<const double> watermarks);
    void PostFrameDropValue();

    const CairnUnit* const mOwner;
    const SInt32 mSerialNumber;
    // All empty when the ladder was refused.
    std::vector<double> mRising;
    std::vector<double> mFalling;
    std::vector<UInt32> mFrameDropValues;  // one more than there are watermarks

    CAMutex mStateMutex{"ProcessingBandwidthWatermarkInformerStateMutex"};
    double mLastLevel = 0;
    std::size_t mLevelIndex = 0;
};

}  // namespace KEL::Unit
