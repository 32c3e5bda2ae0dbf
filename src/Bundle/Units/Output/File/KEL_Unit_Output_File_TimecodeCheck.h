#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

// Watches the timecode of a file output's video, one buffer after another, and tells where it starts, stops or jumps.
// One per unit, used on the writer thread only.
class TimecodeDiscontinuityCheck {
public:
    // The flags with kDiscontinuity_TimecodeJump added when the timecode does not follow on. bufferFrameRate is the
    // buffer's own rate, in frames a second. A native frame count attached to the buffer wins over the counter.
    UInt32 Check(const OrbSampleBuffer& buffer, const SMPTETime& smpte, double bufferFrameRate, UInt32 flags);

    // As at the start of a stream. The rate ratio and the rollover limit stay; they are set again with the next
    // timecode.
    void Reset();

private:
    UInt32 CountFromCounter(UInt32 counter, const char* what) const;
    void LearnRate(UInt32 type, double bufferFrameRate);

    static constexpr UInt32 kNoCount = 0xFFFFFFFF;

    double mFrameCountRatio = 1.0;
    UInt32 mRolloverLimit = 0;  // frames in 24 hours at the timecode's rate
    UInt32 mLastFrameCount = kNoCount;
    bool mRateIsUnity = true;
    bool mWasPresent = false;
};

// The buffer's timecode when it is attached, exactly 24 bytes long and valid; otherwise one whose flags are 0.
SMPTETime GetValidSMPTETime(const OrbSampleBuffer& buffer);

}  // namespace KEL::Unit
