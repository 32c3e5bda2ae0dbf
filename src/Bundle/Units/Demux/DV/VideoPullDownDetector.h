#pragma once

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit {

// Locks onto the cadence of DVCPRO HD recorded below the tape's rate: 30 or 25 pictures a second inside 60 or 50, each
// twice, or 24 inside 60 in a five-picture cycle with two new pictures. The packs say which pictures are new (active);
// the phase, in pictures of the tape's rate, is how far the first kept picture lies from the cycle's start.
class VideoPullDownDetector {
public:
    // 0 when the frame carries none. A 720p picture is half a frame.
    static UInt32 GetShootingRate(ByteSpan frame, FourCC codec);
    static bool IsFrameActive(ByteSpan picture, FourCC codec);

    // Feeds one picture to the lock; a locked detector only counts.
    void TellFrameActive(UInt32 shootingRate, UInt32 frameRate, bool active);

    bool IsLocked() const { return mLocked; }
    double GetPhase() const { return mPhase; }
    UInt32 GetPattern() const { return mPattern; }
    UInt32 GetPicturesTold() const { return mPicturesTold; }

private:
    UInt32 mPicturesTold = 0;
    UInt32 mPattern = 0;  // a bit for each picture told, 1 when active, the earliest highest
    bool mLocked = false;
    double mPhase = 0;
};

}  // namespace KEL::Unit
