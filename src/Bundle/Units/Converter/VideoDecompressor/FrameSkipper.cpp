#include "Bundle/Units/Converter/VideoDecompressor/FrameSkipper.h"

#include <algorithm>

#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"

namespace KEL::Unit {

void FrameSkipper::Follow(std::span<const void* const> units) {
    mDropValues.emplace();
    for (const void* unit : units) (*mDropValues)[unit] = 0;
}

void FrameSkipper::StopFollowing() {
    mDropValues.reset();
}

void FrameSkipper::SetDropValue(const void* unit, std::optional<UInt32> reported) {
    if (!mDropValues) {
        KEL_LOG(sDecompressorLog, 1, "no lookup dictionary!!!");
        return;
    }
    const auto entry = mDropValues->find(unit);
    if (entry == mDropValues->end()) {
        KEL_LOG(sDecompressorLog, 1, "received notification for unknown object %p!!!", unit);
        return;
    }
    if (!reported) return;
    const UInt32 value = *reported;
    if (value == entry->second) {
        KEL_LOG(sDecompressorLog, 1, "received frame drop value %d but we are already %d", value, entry->second);
        return;
    }
    KEL_LOG(sDecompressorLog, 1, "changing frame drop value from %d to %d", entry->second, value);
    entry->second = value;
    mDropValuesChanged = true;
}

void FrameSkipper::Reset() {
    mCycle = {};
    mStaticSkipCounter = mDynamicSkipCounter = 0;
    mLargestDropValue = 0;
    mDropValuesChanged = true;
}

void FrameSkipper::ForgetHeldFrame() {
    mCycle = {};
    mStaticSkipCounter = 0;
}

void FrameSkipper::Hold(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing) {
    mCycle = {.heldFrame = Retain(&input), .heldDuration = timing.duration};
}

FrameSkipper::Verdict FrameSkipper::Drop(const OrbSampleTimingInfo& timing) {
    mCycle.summedSkippedDuration = mCycle.summedSkippedDuration + timing.duration;
    return Verdict::kConsumed;
}

UInt32 FrameSkipper::LargestDropValue() {
    if (mDropValuesChanged) {
        mLargestDropValue = 0;
        for (const auto& [unit, value] : *mDropValues) mLargestDropValue = std::max(mLargestDropValue, value);
        mDropValuesChanged = false;
    }
    return mLargestDropValue;
}

FrameSkipper::Verdict FrameSkipper::Decide(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing) {
    if (StaticSkipModulus() > 1) {
        if (!GetHeldFrame()) {
            Hold(input, timing);
            mStaticSkipCounter = 0;
            return Verdict::kConsumed;
        }
        ++mStaticSkipCounter;
        if (mStaticSkipCounter >= StaticSkipModulus() - 1) {
            mStaticSkipCounter = 0;
            return Verdict::kHeldFrameGoesOn;
        }
        return Drop(timing);
    }
    if (mSkipModulusPreference != 0 || !mDropValues) return Verdict::kGoesOn;

    if (mDynamicSkipCounter < LargestDropValue()) {
        if (!GetHeldFrame()) {
            Hold(input, timing);
            mDynamicSkipCounter = 0;
            return Verdict::kConsumed;
        }
        ++mDynamicSkipCounter;
        return Drop(timing);
    }
    return GetHeldFrame() ? Verdict::kHeldFrameGoesOn : Verdict::kGoesOn;
}

FrameSkipper::Resend FrameSkipper::TakeHeldFrame(const OrbTime& dropped) {
    mCycle.summedSkippedDuration = mCycle.summedSkippedDuration + dropped;
    return {*mCycle.heldFrame, mCycle.heldDuration + mCycle.summedSkippedDuration};
}

void FrameSkipper::HeldFrameSent() {
    mCycle.heldFrame = nullptr;
    mDynamicSkipCounter = 0;
}

}  // namespace KEL::Unit
