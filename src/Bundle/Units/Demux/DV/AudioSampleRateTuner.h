#pragma once

#include <vector>

#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Platform/Audio/AudioConverter.h"

namespace KEL::Unit {

// Unlocked DV audio wanders around its rate, and its real rate may lie beside the nominal one. The tuner measures the
// first 120 frames of unlocked audio; when they are 3 Hz or more off, it resamples from then on and asks, for each
// frame, for the count that locked audio of the nominal rate would have. Samples are 16-bit big-endian, interleaved.
// Used on the render thread only.
class AudioSampleRateTuner {
public:
    struct Output {
        std::vector<std::byte> samples;
        UInt32 sampleCount = 0;
        UInt32 channels = 0;
        UInt32 rate = 0;
    };

    // Forgets the measurement, the converter and the samples that wait; the input memory stays.
    void Reset();
    void Cleanup();
    void ReserveInput(std::size_t bytes) { mInput.reserve(bytes); }

    bool IsTuning() const { return mTuning; }
    // For a frame of unlocked audio, before its audio is taken.
    void Measure(UInt32 sampleCount, bool is525_60, UInt32 nominalRate);

    // One frame's audio through the converter; empty without an AAUX source pack. Without a frame, it gives up what
    // the converter holds.
    std::optional<Output> Tune(Helpers::DVFrameMinder* frame);

private:
    void NewAudioConverter(bool is525_60, UInt32 channels, UInt32 rate);
    Status ACComplexInputHandler(AudioConverterInput& input);
    Output Convert(UInt32 target, bool draining);

    static constexpr UInt32 kFramesToMeasure = 120;
    static constexpr UInt16 kThresholdHz = 3;

    bool mTuning = false;
    UInt32 mFramesMeasured = 0;
    UInt32 mSamplesMeasured = 0;
    float mMeasuredRate = 0;
    std::span<const UInt16> mLockedCounts;
    std::size_t mPosition = 0;
    Ref<AudioConverter> mConverter;
    std::vector<std::byte> mInput;  // what waits for the converter, from mReadOffset on
    std::size_t mReadOffset = 0;
    bool mIs525_60 = true;
    UInt32 mChannels = 0;
    UInt32 mRate = 0;
    bool mEndOfInput = false;
};

}  // namespace KEL::Unit
