#pragma once

// Advises the video output which frames to decode when decoding cannot keep up. It works with four decode modes:
//
//     0 SOME SYNC                      as 1, but a late frame is always dropped
//     1 SYNC ONLY                      sync frames, and difference frames that are neither droppable nor reordered
//     2 SYNC/Non-Droppable-Difference  every frame but droppable difference frames
//     3 ALL                            every frame
//
// ShouldDecode judges a scheduled frame by the time left until its decode time, climbs one mode per frame in time and
// falls on late ones, and lets a few late sync frames through. The two uncoordinated advisers judge by the frames in
// flight. Independently, the decoder's and the visual context's reports (UpdateAutoAdjustMaxDecodeType,
// UpdateVCStatistics) lower the highest mode that ShouldDecode may use after frequent drops, and raise it after a
// long stretch without one.
//
// The advisers and Reset run on the pull thread under the unit's lock; the two reports on the decoder's threads, with
// no lock of the unit's: a lock of the mentor's own keeps two decoder threads apart, and what both sides share is
// atomic.

#include <atomic>
#include <mutex>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Output::Video {

enum DecodeMode : UInt32 {
    kDecodeMode_SomeSync = 0,
    kDecodeMode_SyncOnly = 1,
    kDecodeMode_SyncAndNonDroppableDifference = 2,
    kDecodeMode_All = 3,
};

class DecodeMentor {
public:
    static constexpr UInt32 kConsecutiveShortfallLimit = 3;

    DecodeMentor();
    virtual ~DecodeMentor() = default;

    void Reset(UInt32 frameRate);
    void SetIterationLevels(UInt32 mode);

    // True to decode. Times are in the timescale's units.
    bool ShouldDecode(SInt64 targetValue, SInt64 nowValue, SInt32 timescale, UInt32 sampleFlags,
                      UInt32 allowedMaximumMode, bool forceAllowance);
    bool ShouldDecodeTrickPlaySource(UInt32 sampleFlags, UInt32 framesSent, UInt32 framesReleased);
    bool ShouldDecodeNonRealtimeSource(UInt32 sampleFlags, UInt32 framesSent, UInt32 framesReleased);

    // After every tracked release by the decoder, and every event of the visual context. Either may clear the counts.
    void UpdateAutoAdjustMaxDecodeType(std::atomic<UInt32>& emitted, std::atomic<UInt32>& released);
    void UpdateVCStatistics(std::atomic<UInt32>& displayed, std::atomic<UInt32>& released);

    UInt32 GetDecodeMode() const { return mDecodeMode; }
    UInt32 GetAdjustedMaximumMode() const { return mAdjustedMaximumMode; }
    UInt32 GetConsecutiveShortfalls() const { return mConsecutiveShortfalls; }
    bool IsSettled() const { return mSettled; }
    UInt32 GetSettleIterations() const { return mUseSettleIterations; }
    UInt32 GetCheckIterations() const { return mUseCheckIterations; }

private:
    void Shortfall(double timeUntilDecode);
    void Resettle(std::atomic<UInt32>& emitted, std::atomic<UInt32>& released);

    std::mutex mReportMutex;  // serialises the two reports
    double mFirstShortfallTime = 0;
    UInt64 mDecodeHistory = 0;
    std::atomic<UInt64> mVCHistory = 0;
    UInt32 mConsecutiveShortfalls = kConsecutiveShortfallLimit;
    UInt32 mLastDecodeDifference = 0;
    UInt32 mDecodeChangeSum = 0;
    UInt32 mStableCount = 0;
    std::atomic<UInt32> mLastVCDifference = 0;
    std::atomic<UInt32> mVCChangeSum = 0;
    std::atomic<UInt32> mFrameRate = 30;
    std::atomic<UInt32> mSettleIterations = 0;
    std::atomic<UInt32> mCheckIterations = 0;
    std::atomic<UInt32> mUseSettleIterations = 0;
    std::atomic<UInt32> mUseCheckIterations = 0;
    std::atomic<UInt32> mDecodeMode = kDecodeMode_All;
    std::atomic<UInt32> mAllowedMaximumMode = kDecodeMode_All;
    std::atomic<UInt32> mAdjustedMaximumMode = kDecodeMode_All;
    std::atomic<bool> mSettled = false;
};

}  // namespace KEL::Unit::Output::Video
