/*
 * Turns stamps counted at one sample rate into stamps counted at another. AddOutputTime records a
 * stamp, completes it and checks it against the sample time predicted by the call before;
 * GenerateInputTime then derives the matching stamp. The two share mState, so a stamp has to be
 * added before the one generated from it. Normally the sample time simply runs on, and host time
 * is consulted only after a jump.
 */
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

// Host time moved on by a signed number of ticks. The result saturates at both ends of the range.
UInt64 AdvanceHostTime(UInt64 hostTime, double ticks) {
    constexpr UInt64 kLatest = ~UInt64{0};
    // Converting a double of 2^64 or more to UInt64 is undefined, so such values are capped before
    // the cast.
    const auto magnitude = [](double value) { return value >= 0x1p64 ? kLatest : static_cast<UInt64>(value); };
    if (ticks >= 0) {
        const UInt64 later = hostTime + magnitude(ticks);
        // An unsigned sum smaller than its operand has wrapped round.
        return later < hostTime ? kLatest : later;
    }
    if (ticks < 0) {
        const UInt64 back = magnitude(-ticks);
        return back > hostTime ? 0 : hostTime - back;
    }
    return hostTime;  // not a number
}

// Where the samples since the previous stamp put the host clock.
void SynthesizeHostTime(AudioTimeStamp& stamp, const AudioTimeStamp& previous, double sampleRate) {
    // At rate 1, 480 samples at 48000 Hz are 10 ms, or 10,000,000 ticks. A stamp that steps back
    // gives a negative count.
    const double ticks =
        RateOf(stamp) * (stamp.mSampleTime - previous.mSampleTime) * CAHostTimeBase::GetFrequency() / sampleRate;
    stamp.mHostTime = AdvanceHostTime(previous.mHostTime, ticks);
    stamp.mFlags |= kAudioTimeStampHostTimeValid;
}

}  // namespace

void AUTimestampGenerator::AddOutputTime(const AudioTimeStamp& outputTime, double expectedDeltaFrames,
                                         double outputSampleRate, double rateScalarAdjustment) {
    // The old stamp has to be saved before it is overwritten, since both the host time below and
    // the bridging of a jump measure from it.
    mState.previousOutput = mState.currentOutput;
    AudioTimeStamp& output = mState.currentOutput = outputTime;

    if (!HasHostTime(output) && HasHostTime(mState.previousOutput)) {
        SynthesizeHostTime(output, mState.previousOutput, outputSampleRate);
    }
    if (rateScalarAdjustment != 1.0) {
        // A stamp without a valid rate counts as 1, so the adjustment alone becomes its rate. This
        // follows the host time synthesis, which therefore uses the unadjusted rate.
        output.mRateScalar = RateOf(output) * rateScalarAdjustment;
        output.mFlags |= kAudioTimeStampRateScalarValid;
    }

    if (mState.firstTime && !mStartInputAtZero) mState.nextInputSampleTime = output.mSampleTime;
    // The comparison is exact. After a stamp at 0 with 512 expected frames, one at 512 is
    // continuous and one at 1024 is a jump.
    mState.discontinuous = !mState.firstTime && output.mSampleTime != mState.nextOutputSampleTime;
    mState.firstTime = false;
    mState.nextOutputSampleTime = output.mSampleTime + expectedDeltaFrames;
}

// The result refers to the generator's own state, so the next call overwrites it.
const AudioTimeStamp& AUTimestampGenerator::GenerateInputTime(double framesToAdvance, double inputSampleRate) {
    const AudioTimeStamp& output = mState.currentOutput;
    AudioTimeStamp& input = mState.currentInput;
    double sampleTime = mState.nextInputSampleTime;
    // Without host times on both stamps the jump cannot be measured, and the sample time runs on
    // as predicted.
    if (mState.discontinuous && HasHostTime(output) && HasHostTime(mState.previousOutput)) {
        // Signed, since a source that starts over may step back in host time.
        const auto ticks = static_cast<SInt64>(output.mHostTime - mState.previousOutput.mHostTime);
        // At rate 1, 20,000,000 ticks are 20 ms, which at 44100 Hz makes 882 frames.
        const double frames =
            static_cast<double>(ticks) / CAHostTimeBase::GetFrequency() * inputSampleRate / RateOf(output);
        // Counted from the last generated stamp, not from the predicted one, and rounded to a
        // whole frame.
        sampleTime = input.mSampleTime + std::floor(frames + 0.5);
        // Cleared so that another call for the same output stamp does not bridge the gap twice.
        mState.discontinuous = false;
    }

    // The other fields are carried over where they are valid; the rest keep what they held.
    input.mFlags = kAudioTimeStampSampleTimeValid;
    if (output.mFlags & kAudioTimeStampRateScalarValid) {
        input.mRateScalar = output.mRateScalar;
        input.mFlags |= kAudioTimeStampRateScalarValid;
    }
    if (HasHostTime(output)) {
        input.mHostTime = output.mHostTime;
        input.mFlags |= kAudioTimeStampHostTimeValid;
    }
    if (output.mFlags & kAudioTimeStampWordClockTimeValid) {
        input.mWordClockTime = output.mWordClockTime;
        input.mFlags |= kAudioTimeStampWordClockTimeValid;
    }
    if (output.mFlags & kAudioTimeStampSMPTETimeValid) {
        input.mSMPTETime = output.mSMPTETime;
        input.mFlags |= kAudioTimeStampSMPTETimeValid;
    }
    input.mSampleTime = sampleTime;
    mState.nextInputSampleTime = sampleTime + framesToAdvance;
    return input;
}

}  // namespace KEL
