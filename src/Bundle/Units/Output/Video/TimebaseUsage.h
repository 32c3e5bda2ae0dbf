#pragma once

// Whether a video output under a coordinator schedules its frames on the coordinated timebase, or shows them as they
// are decoded. The host asks for a usage; it comes into force with the next decoder, whose codec and the coordinator's
// outputs then decide. Intra-only video needs no decoding ahead, so it can go as it comes.
//
// On the pull and property threads, under the unit's lock.

#include "Bundle/Utility/KEL.h"

namespace Cairn {
class CairnOutputCoordinator;
}

namespace KEL::Unit::Output::Video {

enum TimebaseUsageMode : UInt32 {
    kTimebaseUsage_Always = 1,  // and every value not below
    kTimebaseUsage_NotForIntraOnlyWithoutSound = 2,
    kTimebaseUsage_NotForIntraOnly = 3,
    kTimebaseUsage_Never = 4,

    kTimebaseUsage_Default = kTimebaseUsage_NotForIntraOnlyWithoutSound,
};

class TimebaseUsage {
public:
    explicit TimebaseUsage(UInt32 requested = kTimebaseUsage_Default) : mRequested(requested), mInForce(requested) {}

    UInt32 GetRequested() const { return mRequested; }
    void Request(UInt32 usage) { mRequested = usage; }
    UInt32 GetInForce() const { return mInForce; }
    // A usage asked for since the current decoder was made: the next frame needs a new decoder.
    bool IsChangeWaiting() const { return mInForce != mRequested; }

    // At each new decoder: puts the requested usage in force and decides for the codec (`intraOnly`) and the
    // coordinator, none when the unit has none.
    void PutInForce(const CairnOutputCoordinator* coordinator, bool intraOnly);
    bool UsesTimebase() const { return mUsesTimebase; }

private:
    UInt32 mRequested;
    UInt32 mInForce;
    bool mUsesTimebase = true;
};

}  // namespace KEL::Unit::Output::Video
