#include "Bundle/Utility/AUTimestampGenerator.h"

#include <cmath>

#include "Bundle/Utility/CAHostTimeBase.h"

namespace KEL {
namespace {

bool HasHostTime(const AudioTimeStamp& stamp) {
    return stamp.mFlags & kAudioTimeStampHostTimeValid;
}

double RateOf(const AudioTimeStamp& stamp) {
    return stamp.mFlags & kAudioTimeStampRateScalarValid ? stamp.mRateScalar : 1.0;
}

void SynthesizeHostTime(AudioTimeStamp& stamp, const AudioTimeStamp& previous, double sampleRate) {
    const double ticks =
        RateOf(stamp) * (stamp.mSampleTime - previous.mSampleTime) * CAHostTimeBase::GetFrequency() / sampleRate;
    if (!(std::abs(ticks) < 0x1p63)) return;
    stamp.mHostTime = previous.mHostTime + static_cast<SInt64>(std::floor(ticks));
    stamp.mFlags |= kAudioTimeStampHostTimeValid;
}

}  // namespace

void AUTimestampGenerator::AddOutputTime(const AudioTimeStamp& outputTime, double expectedDeltaFrames,
                                         double outputSampleRate, double rateScalarAdjustment) {
    mState.previousOutput = mState.currentOutput;
    AudioTimeStamp& output = mState.currentOutput = outputTime;

    if (!HasHostTime(output) && HasHostTime(mState.previousOutput)) {
        SynthesizeHostTime(output, mState.previousOutput, outputSampleRate);
    }
    if (rateScalarAdjustment != 1.0) {
        output.mRateScalar = RateOf(output) * rateScalarAdjustment;
        output.mFlags |= kAudioTimeStampRateScalarValid;
    }

    if (mState.firstTime && !mStartInputAtZero) mState.nextInputSampleTime = output.mSampleTime;
    mState.discontinuous = !mState.firstTime && output.mSampleTime != mState.nextOutputSampleTime;
    mState.firstTime = false;
    mState.nextOutputSampleTime = output.mSampleTime + expectedDeltaFrames;
}

const AudioTimeStamp& AUTimestampGenerator::GenerateInputTime(double framesToAdvance, double inputSampleRate) {
    const AudioTimeStamp& output = mState.currentOutput;
    double sampleTime = mState.nextInputSampleTime;
    if (mState.discontinuous && HasHostTime(output) && HasHostTime(mState.previousOutput)) {
        // Signed, since a source that starts over may step back in host time.
        const auto ticks = static_cast<SInt64>(output.mHostTime - mState.previousOutput.mHostTime);
        const double frames =
            static_cast<double>(ticks) / CAHostTimeBase::GetFrequency() * inputSampleRate / RateOf(output);
        sampleTime = mState.currentInput.mSampleTime + std::floor(frames + 0.5);
        mState.discontinuous = false;
    }

    // Every other field is carried over, and is as valid as it was.
    constexpr UInt32 kCarriedFlags = kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid |
                                     kAudioTimeStampWordClockTimeValid | kAudioTimeStampSMPTETimeValid;
    mState.currentInput = output;
    mState.currentInput.mFlags = kAudioTimeStampSampleTimeValid | (output.mFlags & kCarriedFlags);
    mState.currentInput.mSampleTime = sampleTime;
    mState.nextInputSampleTime = sampleTime + framesToAdvance;
    return mState.currentInput;
}

}  // namespace KEL
