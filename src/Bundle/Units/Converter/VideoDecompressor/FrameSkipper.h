#pragma once

#include <map>
#include <span>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

// Drops frames of intra-only video while a unit that depends on the decompressor is overloaded: it holds one frame,
// drops those that follow and sends the held one on in their place with their durations added to its own, so that the
// stream keeps its length in time. The rate follows the largest frame-drop value that the followed units report: with
// a value d, one frame in every d + 2 goes on. A skip modulus N > 1 keeps one frame in every N instead and turns the
// followed values off. Used under the unit's state lock.
class FrameSkipper {
public:
    enum class Verdict {
        kGoesOn,           // the frame goes on as it is
        kConsumed,         // the frame is held or dropped: nothing goes on
        kHeldFrameGoesOn,  // the frame is dropped and the held one goes on in its place (`TakeHeldFrame`)
    };
    // The held frame and the duration it goes on with.
    struct Resend {
        const OrbSampleBuffer& frame;
        OrbTime duration;
    };

    explicit FrameSkipper(UInt32 skipModulus) : mSkipModulusPreference(skipModulus) {}

    // Follows these units, each at frame-drop value 0, until `StopFollowing`.
    void Follow(std::span<const void* const> units);
    void StopFollowing();
    // A value reported by a followed unit; none when the report cannot be read. Others are only logged.
    void SetDropValue(const void* unit, std::optional<UInt32> value);

    UInt32 GetSkipModulusPreference() const { return mSkipModulusPreference; }

    // Both forget the held frame without sending it; a reset restarts the followed cycle as well as the fixed one.
    void Reset();
    void ForgetHeldFrame();

    // For a frame that may be skipped, with its timing.
    Verdict Decide(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing);
    // Called for every frame that goes on, skipped or not.
    void FrameWentOn() { mDynamicSkipCounter = 0; }

    const OrbSampleBuffer* GetHeldFrame() const { return mCycle.heldFrame.Get(); }
    // The held frame with its own duration, that of every frame dropped after it and `dropped`, which is this call's.
    // It stays held until `HeldFrameSent`.
    Resend TakeHeldFrame(const OrbTime& dropped);
    void HeldFrameSent();

private:
    // The frame that stands for those dropped after it.
    struct Cycle {
        Ref<OrbSampleBuffer> heldFrame;
        OrbTime heldDuration = kOrbTimeInvalid;
        OrbTime summedSkippedDuration = kOrbTimeZero;
    };

    UInt32 StaticSkipModulus() const { return mSkipModulusPreference == 0 ? 1 : mSkipModulusPreference; }
    void Hold(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing);
    Verdict Drop(const OrbSampleTimingInfo& timing);
    UInt32 LargestDropValue();

    const UInt32 mSkipModulusPreference;
    Cycle mCycle;
    UInt32 mStaticSkipCounter = 0;
    UInt32 mDynamicSkipCounter = 0;
    std::optional<std::map<const void*, UInt32>> mDropValues;  // by followed unit; none while following nobody
    UInt32 mLargestDropValue = 0;
    bool mDropValuesChanged = true;
};

}  // namespace KEL::Unit
