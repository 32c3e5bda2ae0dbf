/*
 * Measures the true rate of unlocked DV audio and resamples it to the nominal rate. Measure
 * gathers sample counts and decides once whether tuning is needed; Tune then appends each frame's
 * samples to mInput and has Convert pull them through the converter, which fetches its input by
 * calling back into ACComplexInputHandler. mReadOffset marks how far the converter has read into
 * mInput, and mPosition which locked count comes next. All of this state lasts until Reset.
 */
#include "Bundle/Units/Demux/DV/AudioSampleRateTuner.h"

#include <array>

namespace KEL::Unit {
namespace {

using Helpers::DVFrameMinder;

constexpr std::size_t kBytesPerSample = 2;
constexpr UInt32 kLargestRequest = 100;
// The input handler returns this code when it has run dry, and Convert looks for it in the fill
// result, so that running dry differs from both success and failure.
constexpr Status kNoMoreInputNow = static_cast<Status>("NONE"_4cc);

// One cycle holds 8008 samples, or 1601.6 a frame, which at 30000/1001 frames a second is exactly
// 48000 a second.
constexpr std::array<UInt16, 5> k48000NTSCLockedAudioSampleCountArray{1600, 1602, 1602, 1602, 1602};
constexpr std::array<UInt16, 1> k48000PALLockedAudioSampleCountArray{1920};
constexpr std::array<UInt16, 15> k44100NTSCLockedAudioSampleCountArray{1471, 1472, 1471, 1472, 1471, 1472, 1471, 1472,
                                                                       1471, 1472, 1471, 1472, 1471, 1472, 1471};
constexpr std::array<UInt16, 1> k44100PALLockedAudioSampleCountArray{1764};
constexpr std::array<UInt16, 15> k32000NTSCLockedAudioSampleCountArray{1066, 1068, 1068, 1068, 1068, 1068, 1068, 1066,
                                                                       1068, 1068, 1068, 1068, 1068, 1068, 1068};
constexpr std::array<UInt16, 1> k32000PALLockedAudioSampleCountArray{1280};

std::span<const UInt16> LockedCounts(UInt32 rate, bool is525_60) {
    switch (rate) {
    case 48000:
        return is525_60 ? std::span<const UInt16>(k48000NTSCLockedAudioSampleCountArray)
                        : std::span<const UInt16>(k48000PALLockedAudioSampleCountArray);
    case 44100:
        return is525_60 ? std::span<const UInt16>(k44100NTSCLockedAudioSampleCountArray)
                        : std::span<const UInt16>(k44100PALLockedAudioSampleCountArray);
    default:
        return is525_60 ? std::span<const UInt16>(k32000NTSCLockedAudioSampleCountArray)
                        : std::span<const UInt16>(k32000PALLockedAudioSampleCountArray);
    }
}

AudioStreamBasicDescription BigEndianPCM(double rate, UInt32 channels) {
    return AudioStreamBasicDescription::PCM(rate, channels, 16, kAudioFormatFlagsBigEndianInteger);
}

}  // namespace

void AudioSampleRateTuner::Reset() {
    mTuning = false;
    mFramesMeasured = mSamplesMeasured = 0;
    mMeasuredRate = 0;
    mLockedCounts = {};
    mPosition = 0;
    mConverter = nullptr;
    mEndOfInput = false;
    mChannels = mRate = 0;
    mIs525_60 = true;
    // Clearing goes with zeroing mReadOffset, which counts bytes into mInput: a stale offset would
    // make the erase in Tune run past the end.
    mInput.clear();
    mReadOffset = 0;
}

void AudioSampleRateTuner::Cleanup() {
    Reset();
    mInput = {};
}

void AudioSampleRateTuner::Measure(UInt32 sampleCount, bool is525_60, UInt32 nominalRate) {
    // The verdict is reached once, at the 120th frame, and stands until Reset.
    if (mFramesMeasured >= kFramesToMeasure) return;
    ++mFramesMeasured;
    mSamplesMeasured += sampleCount;
    if (mFramesMeasured != kFramesToMeasure) return;

    const double frameRate = is525_60 ? 30000.0 / 1001.0 : 25.0;
    mMeasuredRate = static_cast<float>(frameRate * mSamplesMeasured / mFramesMeasured);
    // The cast cuts toward zero, so 230388 samples in 120 frames of 625/50 give 47997.5 Hz, a
    // difference of -2 and no tuning, while 1602 samples in each 525/60 frame give about 48012 Hz,
    // 11 too many, and tuning.
    const auto difference = static_cast<SInt32>(mMeasuredRate - static_cast<float>(nominalRate));
    mTuning = std::abs(difference) >= kThresholdHz;
}

void AudioSampleRateTuner::NewAudioConverter(bool is525_60, UInt32 channels, UInt32 rate) {
    mConverter = AudioConverter::Create(BigEndianPCM(mMeasuredRate, channels), BigEndianPCM(rate, channels));
    mLockedCounts = LockedCounts(rate, is525_60);
    mPosition = 0;
}

std::optional<AudioSampleRateTuner::Output> AudioSampleRateTuner::Tune(DVFrameMinder* frame) {
    if (!frame) {
        if (!mConverter) return std::nullopt;
        // With this set, the handler answers an empty input with success and no packets, which the
        // converter takes as the end.
        mEndOfInput = true;
        Output drained = Convert(0, true);
        if (drained.sampleCount == 0) return std::nullopt;
        return drained;
    }

    const auto& audio = frame->GetAudioParameters();
    if (!audio) return std::nullopt;
    const UInt32 rate = DVFrameMinder::GetHertz(audio->rate);
    Require(rate == 32000 || rate == 44100 || rate == 48000, kCairnErr_BadInputData);
    mRate = rate;
    mIs525_60 = frame->Is525_60();
    mChannels = audio->channels;
    if (!mConverter) NewAudioConverter(mIs525_60, mChannels, mRate);

    // The samples not yet taken move to the front, and the frame's go behind them.
    mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(mReadOffset));
    mReadOffset = 0;
    const std::size_t waiting = mInput.size();
    mInput.resize(waiting + kBytesPerSample * mChannels * audio->samples);
    frame->ExtractAudio(MutableByteSpan(mInput).subspan(waiting), audio->bits, mChannels, audio->samples);
    mEndOfInput = false;

    // The targets cycle, so at 48000 Hz in 525/60 they run 1600, 1602, 1602, 1602, 1602 and then
    // 1600 again.
    const UInt32 target = mLockedCounts[mPosition];
    mPosition = (mPosition + 1) % mLockedCounts.size();
    return Convert(target, false);
}

AudioSampleRateTuner::Output AudioSampleRateTuner::Convert(UInt32 target, bool draining) {
    const std::size_t frameSize = kBytesPerSample * mChannels;
    Output output{.channels = mChannels, .rate = mRate};
    const auto input = [this](AudioConverterInput& request) { return ACComplexInputHandler(request); };

    while (draining || output.sampleCount < target) {
        const UInt32 wanted = draining ? kLargestRequest : std::min(target - output.sampleCount, kLargestRequest);
        const std::size_t at = output.samples.size();
        output.samples.resize(at + wanted * frameSize);
        AudioBufferList buffers{{mChannels, MutableByteSpan(output.samples).subspan(at)}};
        const AudioConverter::FillResult result = mConverter->FillComplexBuffer(input, wanted, buffers);
        // The output grew by the full request so that the converter could write in place; here it
        // shrinks to what arrived. A target of 1602 takes sixteen requests of 100 and one of 2.
        output.samples.resize(at + result.packetCount * frameSize);
        output.sampleCount += result.packetCount;
        // Running dry must be tested before Check, since it only leaves this output short.
        if (result.status == kNoMoreInputNow || result.packetCount == 0) break;
        Check(result.status);
    }
    return output;
}

// Nothing waiting is "no more for now", unless the input has ended, which lets the converter give up what it holds.
Status AudioSampleRateTuner::ACComplexInputHandler(AudioConverterInput& input) {
    Require(input.buffers.size() == 1, kErr_Param);
    const std::size_t frameSize = kBytesPerSample * mChannels;
    const std::size_t waiting = (mInput.size() - mReadOffset) / frameSize;
    if (waiting == 0) {
        input.packetCount = 0;
        input.buffers[0] = {mChannels, {}};
        return mEndOfInput ? kNoErr : kNoMoreInputNow;
    }
    const std::size_t given = std::min<std::size_t>(input.packetCount, waiting);
    // The converter gets a view into mInput, not a copy, so mInput must not be resized while
    // Convert runs.
    input.buffers[0] = {mChannels, MutableByteSpan(mInput).subspan(mReadOffset, given * frameSize)};
    input.packetCount = static_cast<UInt32>(given);
    mReadOffset += given * frameSize;
    return kNoErr;
}

}  // namespace KEL::Unit
