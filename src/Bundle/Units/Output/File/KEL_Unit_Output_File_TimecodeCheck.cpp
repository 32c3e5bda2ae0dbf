/*
 * Finds timecode jumps by comparing each buffer's frame count with the previous count plus one.
 * Check takes the count from the native attachment, or else scales the SMPTE counter with the
 * ratio that LearnRate set when timecode last appeared. The last count and the presence flag carry
 * over between calls, so buffers must be passed in stream order, and Reset begins a new sequence.
 * A jump is added to the flags that the caller passes in.
 */
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_TimecodeCheck.h"

#include <cmath>

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_Base.Debug"};

struct TimecodeRate {
    double framesPerSecond;
    UInt32 framesPerDay;
};

// By SMPTE type. Type 2 counts 29.97 frames a second with the drop-frame day.
constexpr TimecodeRate kTimecodeRates[] = {
    {24, 2073600}, {25, 2160000},    {29.97, 2589408}, {30, 2592000},    {29.97, 2592000}, {29.97, 2589408},
    {60, 5184000}, {59.94, 5184000}, {59.94, 5178816}, {59.94, 5178816}, {50, 4320000},
};

constexpr double kUnityTolerance = 0.0001;

}  // namespace

SMPTETime GetValidSMPTETime(const OrbSampleBuffer& buffer) {
    const std::optional<SMPTETime> time = GetAttachedSMPTETime(buffer);
    if (time && (time->mFlags & kSMPTETimeValid)) return *time;
    return {};
}

void TimecodeDiscontinuityCheck::Reset() {
    mRateIsUnity = true;
    // kNoCount marks that no timecode was seen yet, so the first one after a reset is not reported
    // as a jump.
    mLastFrameCount = kNoCount;
    mWasPresent = false;
}

UInt32 TimecodeDiscontinuityCheck::CountFromCounter(UInt32 counter, const char* what) const {
    // A counter at 25 frames a second with buffers at 50 has the ratio 2, so 100 becomes 200. The
    // limit is subtracted at most once: with 2160000, a count of 2160005 becomes 5.
    auto count = static_cast<UInt32>(std::lround(counter * mFrameCountRatio));
    if (count >= mRolloverLimit && mRolloverLimit > 0) {
        KEL_LOG(sLog, 1, "%s %u >= rollover limit %u, so resetting back to %u", what, count, mRolloverLimit,
                count - mRolloverLimit);
        count -= mRolloverLimit;
    }
    return count;
}

void TimecodeDiscontinuityCheck::LearnRate(UInt32 type, double bufferFrameRate) {
    double rate = bufferFrameRate;
    if (type < std::size(kTimecodeRates)) {
        rate = kTimecodeRates[type].framesPerSecond;
        mRolloverLimit = kTimecodeRates[type].framesPerDay;
    } else {
        KEL_LOG(sLog, 1, "can't compute frame counter rollover limit because unexpected timecode type %u", type);
    }
    mFrameCountRatio = bufferFrameRate / rate;
    mRateIsUnity = std::abs(bufferFrameRate - rate) < kUnityTolerance;
    // An exact 1 keeps large counters from drifting: at 30 frames a second, a rate difference of
    // 0.00009 would move a count of 2500000 by about 7 frames.
    if (mRateIsUnity) mFrameCountRatio = 1.0;
}

UInt32 TimecodeDiscontinuityCheck::Check(const OrbSampleBuffer& buffer, const SMPTETime& smpte, double bufferFrameRate,
                                         UInt32 flags) {
    if (!(smpte.mFlags & kSMPTETimeValid)) {
        if (mWasPresent) {
            KEL_LOG(sLog, 1, "timecode went away");
            flags |= kDiscontinuity_TimecodeJump;
        }
        // mLastFrameCount is kept, so the return of timecode is reported as a jump too. With the
        // flag cleared, further buffers without timecode report nothing.
        mWasPresent = false;
        return flags;
    }

    const std::optional<SInt64> native =
        buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount).AsInteger();
    // An attached count outside the signed 32-bit range is ignored and the counter is used.
    const bool computed = !native || !std::in_range<SInt32>(*native);
    UInt32 count = computed ? CountFromCounter(smpte.mCounter, "framecount") : static_cast<UInt32>(*native);

    if (!mWasPresent) {
        if (mLastFrameCount != kNoCount) {
            KEL_LOG(sLog, 1, "timecode started showing up");
            flags |= kDiscontinuity_TimecodeJump;
        }
        LearnRate(smpte.mType, bufferFrameRate);
        // The first computation used the ratio from before LearnRate, so it is repeated, or the
        // next buffer would be compared with a count on another scale.
        if (computed) count = CountFromCounter(smpte.mCounter, "framecount");
    } else {
        UInt32 expected = mLastFrameCount + 1;
        if (computed && expected >= mRolloverLimit && mRolloverLimit > 0) {
            KEL_LOG(sLog, 1, "expected framecount %u >= rollover limit %u, so resetting back to %u", expected,
                    mRolloverLimit, expected - mRolloverLimit);
            expected -= mRolloverLimit;
        }
        // Rounding a scaled counter can repeat or skip a count. With ratio 0.96, counters 12 and
        // 13 both give 12, so 13 is expected and the difference of 1 is let through.
        const UInt32 tolerance = computed && !mRateIsUnity ? 1 : 0;
        UInt32 difference = expected > count ? expected - count : count - expected;
        // With a limit of 2160000, expecting 2159999 and getting 0 differs by 2159999, which this
        // turns into 1.
        if (tolerance == 1 && mRolloverLimit > 0 && difference >= mRolloverLimit - 1) {
            difference = mRolloverLimit - difference;  // across midnight
        }
        if (difference > tolerance) {
            KEL_LOG(sLog, 1, "timecode discontinuity, expected %u, got %u", expected, count);
            flags |= kDiscontinuity_TimecodeJump;
        }
    }
    // The new count is the base even after a jump, so a single break is reported once.
    mLastFrameCount = count;
    mWasPresent = true;
    return flags;
}

}  // namespace KEL::Unit
