/*
 * Checks how input time stamps at one sample rate are derived from output stamps at another. Each
 * AddOutputTime gives the generator the latest output stamp, and GenerateInputTime then makes the
 * input stamp for it and moves the input position on by the input frames. While the output runs on
 * without a break, input times follow end to end; at a jump the host time elapsed decides the
 * step. The stamps' host times run at the output rate from kStart, in nanoseconds.
 */
#include "Bundle/Utility/AUTimestampGenerator.h"

#include <gtest/gtest.h>

#include <vector>

namespace KEL {
namespace {

constexpr double kOutputRate = 48000;
constexpr double kInputRate = 44100;
constexpr double kOutputFrames = 512;
constexpr double kInputFrames = 470.4;  // 512 at 48 kHz is 470.4 at 44.1 kHz
constexpr UInt64 kStart = 5'000'000'000;

UInt64 HostTimeOf(double sampleTime) {
    return kStart + static_cast<UInt64>(sampleTime * 1e9 / kOutputRate);
}

AudioTimeStamp Stamp(double sampleTime, bool withHostTime = true) {
    AudioTimeStamp stamp;
    stamp.mSampleTime = sampleTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    if (withHostTime) {
        stamp.mHostTime = HostTimeOf(sampleTime);
        stamp.mFlags |= kAudioTimeStampHostTimeValid;
    }
    return stamp;
}

// The input sample times generated for output stamps at these sample times.
std::vector<double> Generate(AUTimestampGenerator& generator, std::initializer_list<double> outputSampleTimes) {
    std::vector<double> generated;
    for (const double sampleTime : outputSampleTimes) {
        generator.AddOutputTime(Stamp(sampleTime), kOutputFrames, kOutputRate);
        generated.push_back(generator.GenerateInputTime(kInputFrames, kInputRate).mSampleTime);
    }
    return generated;
}

TEST(AUTimestampGenerator, ContinuousOutputGivesContinuousInputFromZero) {
    AUTimestampGenerator generator;
    EXPECT_EQ(Generate(generator, {1024, 1536, 2048}), (std::vector{0.0, 470.4, 940.8}));
    // A further call without a new output stamp still moves on: this stamp is at 3 * 470.4 and the
    // next at 4 * 470.4, while the host time remains that of output 2048.
    const AudioTimeStamp& input = generator.GenerateInputTime(kInputFrames, kInputRate);
    EXPECT_EQ(input.mFlags, kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);
    EXPECT_EQ(input.mHostTime, HostTimeOf(2048));
    EXPECT_DOUBLE_EQ(generator.GetNextInputSampleTime(), 3 * 470.4 + 470.4);
}

TEST(AUTimestampGenerator, JumpInTheOutputIsBridgedByTheHostTimeElapsed) {
    AUTimestampGenerator generator;
    // 512 to 5120 is a jump, as 1024 was due. The step is counted from the last input time, 470.4,
    // not from the 940.8 that would have come next, and the 4233.6 frames are rounded to 4234.
    const std::vector<double> generated = Generate(generator, {0, 512, 5120, 5632});
    // 4608 frames at 48 kHz are 96 ms, which are 4233.6 frames at 44.1 kHz.
    EXPECT_EQ(generated, (std::vector{0.0, 470.4, 470.4 + 4234, 470.4 + 4234 + 470.4}));
}

TEST(AUTimestampGenerator, StartsAtTheFirstOutputSampleTimeWhenAskedAndResetStartsOver) {
    AUTimestampGenerator generator;
    generator.SetStartInputAtZero(false);
    EXPECT_EQ(Generate(generator, {1024, 1536}), (std::vector{1024.0, 1024 + 470.4}));

    // Reset clears both positions but keeps the choice not to start at zero, so the next run
    // starts at its own first output time, 8192.
    generator.Reset();
    EXPECT_EQ(generator.GetCurrentInputSampleTime(), 0);
    EXPECT_EQ(generator.GetNextInputSampleTime(), 0);
    EXPECT_EQ(Generate(generator, {8192, 8704}), (std::vector{8192.0, 8192 + 470.4}));

    // Output 9216 follows 8704 without a break, so the 100 comes from the position set here;
    // otherwise the times would have run on from 8192.
    generator.SetNextInputSampleTime(100);
    EXPECT_EQ(Generate(generator, {9216}), (std::vector{100.0}));
    generator.SetCurrentInputSampleTime(7);
    EXPECT_EQ(generator.GetCurrentInputSampleTime(), 7);
}

TEST(AUTimestampGenerator, StampWithoutHostTimeGetsOneFromThePreviousStamp) {
    AUTimestampGenerator generator;
    generator.AddOutputTime(Stamp(0), kOutputFrames, kOutputRate);
    generator.AddOutputTime(Stamp(4800, false), kOutputFrames, kOutputRate);
    const AudioTimeStamp& input = generator.GenerateInputTime(kInputFrames, kInputRate);
    EXPECT_TRUE(input.mFlags & kAudioTimeStampHostTimeValid);
    EXPECT_EQ(input.mHostTime, kStart + 100'000'000);  // 4800 frames are 100 ms

    // Synthesised host times saturate rather than wrap.
    AudioTimeStamp late = Stamp(0);
    // 100 ms is 100'000'000 ns, far more than the 10 left below the largest value, so the sum
    // stops at that value.
    late.mHostTime = ~UInt64{0} - 10;
    generator.AddOutputTime(late, kOutputFrames, kOutputRate);
    generator.AddOutputTime(Stamp(4800, false), kOutputFrames, kOutputRate);
    EXPECT_EQ(generator.GenerateInputTime(kInputFrames, kInputRate).mHostTime, ~UInt64{0});
    AudioTimeStamp early = Stamp(4800);
    // The next stamp lies 4800 frames back, so 100 ms would be taken from 10; the result stops at
    // 0.
    early.mHostTime = 10;
    generator.AddOutputTime(early, kOutputFrames, kOutputRate);
    generator.AddOutputTime(Stamp(0, false), kOutputFrames, kOutputRate);
    EXPECT_EQ(generator.GenerateInputTime(kInputFrames, kInputRate).mHostTime, 0);
}

TEST(AUTimestampGenerator, RateAdjustmentScalesTheRateOnlyWhenNotOne) {
    // A rate of 2.0 is scaled to 3.0 by 1.5. Without a valid rate the adjustment itself becomes
    // the rate, 1.5, and an adjustment of 1 leaves the rate flag unset.
    const struct {
        bool rateValid;
        double adjustment;
        bool generatedValid;
        double generatedRate;
    } cases[] = {{false, 1.0, false, 0}, {true, 1.0, true, 2.0}, {false, 1.5, true, 1.5}, {true, 1.5, true, 3.0}};
    for (const auto& c : cases) {
        // A new generator for each case, so that no earlier stamp or rate can affect the result.
        AUTimestampGenerator generator;
        AudioTimeStamp stamp = Stamp(0);
        if (c.rateValid) {
            stamp.mRateScalar = 2.0;
            stamp.mFlags |= kAudioTimeStampRateScalarValid;
        }
        generator.AddOutputTime(stamp, kOutputFrames, kOutputRate, c.adjustment);
        const AudioTimeStamp& input = generator.GenerateInputTime(kInputFrames, kInputRate);
        EXPECT_EQ(bool(input.mFlags & kAudioTimeStampRateScalarValid), c.generatedValid) << c.adjustment;
        if (c.generatedValid) {
            EXPECT_EQ(input.mRateScalar, c.generatedRate) << c.adjustment;
        }
    }
}

}  // namespace
}  // namespace KEL
