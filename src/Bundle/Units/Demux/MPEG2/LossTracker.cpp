#include "Bundle/Units/Demux/MPEG2/LossTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KEL::Unit {
namespace {

constexpr SInt64 kTicksPerSecond = 90000;
constexpr SInt64 kSoundFrameTicks = 2160;  // 1152 samples at 48 kHz
constexpr SInt64 kTolerance = 90;          // a millisecond

}  // namespace

void LossTracker::PictureGiven(SInt64 pts, double frameRate) {
    const SInt64 end = pts + std::llround(static_cast<double>(kTicksPerSecond) / frameRate);
    mShownUntil = std::max(mShownUntil.value_or(end), end);
}

void LossTracker::SoundGiven(SInt64 dts) {
    mNextSoundDTS = dts + kSoundFrameTicks;
    mNextDroppedSoundDTS.reset();
}

bool LossTracker::FollowsSoundGiven(SInt64 dts) const {
    return mNextSoundDTS && std::abs(dts - *mNextSoundDTS) <= kTolerance;
}

bool LossTracker::PlaysUnderShownPictures(SInt64 dts) const {
    return FollowsSoundGiven(dts) && mShownUntil && dts < *mShownUntil;
}

void LossTracker::SoundDropped(SInt64 dts) {
    const std::optional<SInt64> expected = mNextDroppedSoundDTS ? mNextDroppedSoundDTS : mNextSoundDTS;
    if (expected && std::abs(dts - *expected) > kTolerance) {
        ++mLost.soundLeftOut;
        return;
    }
    ++mLost.sound;
    mNextDroppedSoundDTS = dts + kSoundFrameTicks;
}

UInt64 LossTracker::TakeLost(Kind kind, bool isSilence) {
    UInt64& lost = kind == Kind::Pictures ? mLost.pictures : mLost.sound;
    if (isSilence) ++lost;
    return std::exchange(lost, 0);
}

}  // namespace KEL::Unit
