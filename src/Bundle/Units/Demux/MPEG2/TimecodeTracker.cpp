/*
 * Turns timecode sources into the SMPTE time of each picture by keeping one reference and counting
 * from it in presentation time. SetUp fixes the timecode type and the two ratios; Stamp then
 * renews the reference from at most one source and lets StampFromReference work out the output.
 * Frame indexes run at the picture rate and counters at the timecode rate, and the ratios lead
 * from one to the other. The number of pictures stamped since the last pack reference shows
 * whether the next pack carries the count on.
 */
#include "Bundle/Units/Demux/MPEG2/TimecodeTracker.h"

#include <cmath>

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Utility/SMPTETimeBase.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kLargestCorrection = 11;  // pictures between a reference and a picture that counts from it

// An SMPTE type with the rate its labels advance at, which serves to work out the ratios.
struct TimecodeRate {
    UInt32 type;
    double rate;
};

// Drop frame matters for codes 4, 5, 7 and the default; 24, 25 and 50 have no such type here. Code
// 1 takes the type of 24 but the rate 23.976, so that pictures at 23.976 give a ratio of exactly
// 1.
TimecodeRate TimecodeRateOfCode(SInt32 code, bool dropFrame) {
    switch (code) {
    case 1: return {kSMPTETimeType24, 23.976};
    case 2: return {kSMPTETimeType24, 24.0};
    case 3: return {kSMPTETimeType25, 25.0};
    case 4: return {dropFrame ? kSMPTETimeType2997Drop : kSMPTETimeType2997, 29.97};
    case 5: return {dropFrame ? kSMPTETimeType30Drop : kSMPTETimeType30, 30.0};
    case 6: return {kSMPTETimeType50, 50.0};
    case 7: return {dropFrame ? kSMPTETimeType5994Drop : kSMPTETimeType5994, 59.94};
    default: return {dropFrame ? kSMPTETimeType60Drop : kSMPTETimeType60, 60.0};
    }
}

// Relies on the numbering of the type constants, in which the rates up to 30 end at 29.97 drop
// frame. The -1 in force before SetUp answers false, so no source is taken then.
bool IsAtMost30(SInt32 type) {
    return type >= 0 && type <= static_cast<SInt32>(kSMPTETimeType2997Drop);
}

// Halves go away from zero: 97.5 becomes 98.
SInt32 Round(double value) {
    return static_cast<SInt32>(std::lround(value));
}

// Works from the labels and the type, so both must be set before.
void CountFrom(SMPTETime& time) {
    time.mCounter = SMPTETimeBase::CalculateSMPTECounterFromHMSFs(time);
}

}  // namespace

bool TimecodeTracker::SetUp(double frameRate, UInt32 frameRateCode, bool dropFrame) {
    const UInt32 drop = dropFrame ? 1 : 0;
    // Called before each picture, so unchanged rates must leave the running count alone.
    if (frameRate == mFrameRate && static_cast<SInt32>(frameRateCode) == mFrameRateCode && drop == mDropFrame) {
        return false;
    }
    mFrameRate = frameRate;
    mFrameRateCode = static_cast<SInt32>(frameRateCode);
    mDropFrame = drop;
    const TimecodeRate timecode = TimecodeRateOfCode(mFrameRateCode, drop != 0);
    mSMPTEType = static_cast<SInt32>(timecode.type);
    // With nothing counted, the next pack's own index is taken instead of a count made at the
    // former rate.
    mFramesSinceReference = 0;
    mSMPTEHourOffset = kFirstHourOffset;
    // Pictures at 23.976 under code 4 give 0.8 and 1.25: counter 100 is picture 80, and picture 80
    // is counter 100. Equal rates give 1 for both, which is how the code below tells that the two
    // indexes are the same.
    mFrameToTimecodeRatio = frameRate / timecode.rate;
    mTimecodeToFrameRatio = timecode.rate / frameRate;
    KEL_LOG(sMPEG2DemuxLog, 1,
            "video frame rate = %lf, timecode rate = %lf, ratio = %lf, use drop frame TC = %ld, SMPTE type = %ld",
            frameRate, timecode.rate, mFrameToTimecodeRatio, static_cast<long>(drop), static_cast<long>(mSMPTEType));
    return true;
}

// A source is taken only where the timecode's rate can carry it.
std::optional<SInt32> TimecodeTracker::Stamp(const Sources& sources, const OrbSampleTimingInfo& timing) {
    // All ones lies further from an ordinary count than the tolerance, so the next chunk's count
    // is taken as it is.
    if (sources.discontinuity) mExpectedChunkFrameIndex = ~UInt32{0};

    const SInt32 type = mSMPTEType;
    // VAUX goes before HDV-1, and HDV-1 before the chunk. Only HDV-1 also serves 50 and 59.94; the
    // types of 60 take no source.
    const bool fromVAUX = sources.vaux && IsAtMost30(type);
    const bool fromHDV1 = !fromVAUX && sources.hdv1 &&
                          (IsAtMost30(type) || type == SInt32{kSMPTETimeType5994} ||
                           type == SInt32{kSMPTETimeType5994Drop} || type == SInt32{kSMPTETimeType50});
    const bool fromChunk = !fromVAUX && !fromHDV1 && sources.chunk && IsAtMost30(type);
    std::optional<SInt32> nativeFrameIndex;
    if (fromVAUX || fromHDV1 || fromChunk) {
        // The reference gets this picture's own time, so StampFromReference finds it equal and
        // gives out the reference itself.
        mReferenceTiming = timing;
        mReferenceFrameRate = mFrameRate;
        mReferenceSMPTETime.mType = static_cast<UInt32>(type);
        mReferenceSMPTETime.mFlags = kSMPTETimeValid;
        // True means that the labels no longer follow from the index and must be worked out again
        // below. A chunk brings a count without labels, so it always needs this.
        bool indexChanged = fromChunk ? TakeChunkReference(*sources.chunk, sources.framesInGroup)
                                      : TakePackReference(fromVAUX ? *sources.vaux : *sources.hdv1);
        // The pack names the group's first picture in display order; the reference picture is shown last.
        if (sources.framesInGroup > 1) {
            mReferenceFrameIndex += static_cast<SInt32>(sources.framesInGroup - 1);
            indexChanged = true;
        }
        if (indexChanged) {
            mReferenceSMPTETime.mCounter = static_cast<UInt32>(Round(mReferenceFrameIndex * mTimecodeToFrameRatio));
            SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(mReferenceSMPTETime, true);
        }
        // StampFromReference answers nothing for the reference picture itself, so its index at the
        // picture rate is kept here for the return.
        if (mFrameToTimecodeRatio != mTimecodeToFrameRatio) nativeFrameIndex = mReferenceFrameIndex;
    }
    const std::optional<SInt32> counted = StampFromReference(sources, timing);
    return counted ? counted : nativeFrameIndex;
}

// Answers whether the index was changed from the pack's: a count that runs on from the last reference within a
// picture is kept.
bool TimecodeTracker::TakePackReference(const HDVTime& source) {
    // Keeps the reference rising over midnight: after 23:59 at offset 24 the hours stand at 47,
    // and a source hour of 0 raises the offset to 48, giving 48 instead of 24.
    if (mReferenceSMPTETime.mHours % 24 == 23 && source.hours == 0) {
        KEL_LOG(sMPEG2DemuxLog, 1,
                "SMPTE hours rolled from %ld to %ld, so incrementing SMPTEHourOffset from %ld to %ld",
                static_cast<long>(mReferenceSMPTETime.mHours), 0L, static_cast<long>(mSMPTEHourOffset),
                static_cast<long>(mSMPTEHourOffset + 24));
        mSMPTEHourOffset += 24;
    }
    mReferenceSMPTETime.mHours = static_cast<SInt16>(source.hours + mSMPTEHourOffset);
    mReferenceSMPTETime.mMinutes = source.minutes;
    mReferenceSMPTETime.mSeconds = source.seconds;
    mReferenceSMPTETime.mFrames = source.frames;
    CountFrom(mReferenceSMPTETime);
    mReferenceFrameIndex = Round(mReferenceSMPTETime.mCounter * mFrameToTimecodeRatio);

    // The previous index is that of the last group's first picture, so adding the pictures stamped
    // since gives this group's first. At a ratio of 0.8, previous 80 and 3 pictures give 83; a
    // pack counter of 103 rounds to 82, one off, and 83 is kept. A wider gap takes the pack's
    // index.
    const SInt32 counted = mPreviousReferenceFrameIndex + mFramesSinceReference;
    const bool runsOn =
        mFramesSinceReference != 0 && counted - mReferenceFrameIndex >= -1 && counted - mReferenceFrameIndex <= 1;
    if (runsOn) mReferenceFrameIndex = counted;
    mFramesSinceReference = 0;
    // Stored before Stamp moves the index on to the reference picture, since the sum above starts
    // from the group's first.
    mPreviousReferenceFrameIndex = mReferenceFrameIndex;
    return runsOn;
}

// The device's count stands only where it strays from the count of the groups by more than its tolerance.
bool TimecodeTracker::TakeChunkReference(const Sources::Chunk& chunk, UInt32 framesInGroup) {
    auto index = static_cast<UInt32>(Round(chunk.frameCount * mFrameToTimecodeRatio));
    if (index == mExpectedChunkFrameIndex) {
        KEL_LOG(sMPEG2DemuxLog, 1, "Delta is 0, expected value %ld is actual value",
                static_cast<long>(mExpectedChunkFrameIndex));
    } else {
        // Taking the smaller from the larger keeps the unsigned difference from wrapping. With
        // 1003 expected and a tolerance of 3, a count of 1005 gives 2 and 1003 is used; 1010 gives
        // 7 and becomes the new expectation.
        const UInt32 delta =
            index > mExpectedChunkFrameIndex ? index - mExpectedChunkFrameIndex : mExpectedChunkFrameIndex - index;
        if (delta > chunk.tolerance) {
            KEL_LOG(sMPEG2DemuxLog, 1, "Delta %ld > Tolerance %ld, resetting expected value %ld to %ld",
                    static_cast<long>(delta), static_cast<long>(chunk.tolerance),
                    static_cast<long>(mExpectedChunkFrameIndex), static_cast<long>(index));
            mExpectedChunkFrameIndex = index;
        } else {
            KEL_LOG(sMPEG2DemuxLog, 1, "Delta %ld <= Tolerance %ld, using expected value %ld in place of %ld",
                    static_cast<long>(delta), static_cast<long>(chunk.tolerance),
                    static_cast<long>(mExpectedChunkFrameIndex), static_cast<long>(index));
            index = mExpectedChunkFrameIndex;
            // Records the largest stray that was still within tolerance.
            if (static_cast<SInt32>(delta) > sMPEG2DemuxCounters.largestValidCounterDelta) {
                KEL_LOG(sMPEG2DemuxLog, 1, "new largest valid counter delta %ld", static_cast<long>(delta));
                MPEG2DemuxCounters::Raise(sMPEG2DemuxCounters.largestValidCounterDelta, static_cast<SInt32>(delta));
            }
        }
    }
    // Here the index equals the expectation on every path; adding the group's pictures foretells
    // the next chunk: 1003 and 3 make 1006.
    mExpectedChunkFrameIndex += framesInGroup;
    mReferenceFrameIndex = static_cast<SInt32>(index);
    return true;
}

// A picture shown up to 11 pictures from the reference counts from it; it answers the index it counted.
std::optional<SInt32> TimecodeTracker::StampFromReference(const Sources& sources, const OrbSampleTimingInfo& timing) {
    // Cleared first, so that an early return leaves the picture without a valid timecode.
    mOutput.mFlags = 0;
    const OrbTime& referenceTime = mReferenceTiming.presentationTimeStamp;
    if (!referenceTime.IsNumeric()) {
        KEL_LOG(sMPEG2DemuxLog, 1, "no timecode available for DTS %lld", static_cast<long long>(sources.dts));
        return std::nullopt;
    }
    const OrbTime& time = timing.presentationTimeStamp;
    if (time == referenceTime) {
        // The reference keeps its hours from 24 up; the output is brought back under 24, and its
        // counter must be worked out again to match.
        mOutput = mReferenceSMPTETime;
        mOutput.mHours %= 24;
        CountFrom(mOutput);
        KEL_LOG(sMPEG2DemuxLog, 1,
                "using VAUX time code for      DTS %lld,                 %2ld : %2ld : %2ld . %2ld (%ld)",
                static_cast<long long>(sources.dts), static_cast<long>(mOutput.mHours),
                static_cast<long>(mOutput.mMinutes), static_cast<long>(mOutput.mSeconds),
                static_cast<long>(mOutput.mFrames), static_cast<long>(mOutput.mCounter));
        ++mFramesSinceReference;
        return std::nullopt;
    }

    // Ticks become pictures at the rate the reference was taken at: 6006 ticks of 90000 at 29.97
    // make 2. Only the reference's timescale is used, so both times must share it.
    const double distance = static_cast<double>(time.value - referenceTime.value) * mReferenceFrameRate /
                            static_cast<double>(referenceTime.timescale);
    const SInt32 correction = distance < 0 ? -Round(-distance) : Round(distance);
    // The last condition refuses counting back past zero, which the unsigned counter could not
    // hold: a correction of -3 from counter 2.
    if (correction < -kLargestCorrection || correction > kLargestCorrection ||
        (correction <= 0 && static_cast<UInt32>(-correction) > mReferenceSMPTETime.mCounter)) {
        KEL_LOG(sMPEG2DemuxLog, 1, "cannot use calculated time code at DTS %lld (correction %ld)",
                static_cast<long long>(sources.dts), static_cast<long>(correction));
        // The count is broken, so the next pack must stand on its own index.
        mFramesSinceReference = 0;
        return std::nullopt;
    }
    // The sum is made at the picture rate and then converted: reference 80 with correction -2 is
    // picture 78, which at 1.25 gives 97.5 and so counter 98.
    SMPTETime output{
        .mCounter = static_cast<UInt32>(Round((correction + mReferenceFrameIndex) * mTimecodeToFrameRatio)),
        .mType = mReferenceSMPTETime.mType,
        .mFlags = kSMPTETimeValid};
    SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(output, true);
    output.mHours %= 24;
    CountFrom(output);
    mOutput = output;
    KEL_LOG(sMPEG2DemuxLog, 1,
            "using calculated time code at DTS %lld (correction %ld), %2ld : %2ld : %2ld . %2ld (%ld)",
            static_cast<long long>(sources.dts), static_cast<long>(correction), static_cast<long>(output.mHours),
            static_cast<long>(output.mMinutes), static_cast<long>(output.mSeconds), static_cast<long>(output.mFrames),
            static_cast<long>(output.mCounter));
    ++mFramesSinceReference;
    // With both ratios equal the counter already tells the index, so none is given.
    if (mFrameToTimecodeRatio == mTimecodeToFrameRatio) return std::nullopt;
    return correction + mReferenceFrameIndex;
}

}  // namespace KEL::Unit
