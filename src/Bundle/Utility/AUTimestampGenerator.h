#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace KEL {

// Carries time stamps across a change of sample rate. It is fed the "output" side's stamps and generates the "input"
// side's: sample times advance by the frames consumed, and a jump in the fed ones is bridged by the host time elapsed.
class AUTimestampGenerator {
public:
    // When off, the first generated sample time is the first fed one. Reset leaves it alone.
    void SetStartInputAtZero(bool atZero) { mStartInputAtZero = atZero; }
    void Reset() { mState = {}; }

    void AddOutputTime(const AudioTimeStamp& outputTime, double expectedDeltaFrames, double outputSampleRate,
                       double rateScalarAdjustment = 1.0);
    const AudioTimeStamp& GenerateInputTime(double framesToAdvance, double inputSampleRate);

    double GetCurrentInputSampleTime() const { return mState.currentInput.mSampleTime; }
    void SetCurrentInputSampleTime(double sampleTime) { mState.currentInput.mSampleTime = sampleTime; }
    double GetNextInputSampleTime() const { return mState.nextInputSampleTime; }
    void SetNextInputSampleTime(double sampleTime) { mState.nextInputSampleTime = sampleTime; }

private:
    struct State {
        AudioTimeStamp currentInput;
        AudioTimeStamp previousOutput;
        AudioTimeStamp currentOutput;
        double nextInputSampleTime = 0;
        double nextOutputSampleTime = 0;
        bool firstTime = true;
        bool discontinuous = false;
    };

    State mState;
    bool mStartInputAtZero = true;
};

}  // namespace KEL
