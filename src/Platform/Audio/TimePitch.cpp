// Tempo without pitch, through SoundTouch's overlap-add. SoundTouch takes what it is given and hands out what it has
// finished, in whole sequences, so the engine starts it on a run of silence as long as its own buffering: from then on
// a render mostly finds finished frames waiting, and the silence is the latency that a caller discards.

#include <SoundTouch.h>

#include <cmath>

#include "Platform/Audio/PlaybackRateEngines.h"

namespace Cairn {
namespace {

class TimePitchEngine final : public PlaybackRateUnit::Engine {
public:
    TimePitchEngine(UInt32 channels, double sampleRate, UInt32 quality) : mChannels(channels) {
        mStretch.setSampleRate(static_cast<UInt32>(std::lround(sampleRate)));
        mStretch.setChannels(channels);
        mStretch.setSetting(SETTING_USE_QUICKSEEK, quality < kRenderQuality_Medium ? 1 : 0);
        Reset();
    }

    void Reset() override {
        mStretch.clear();
        mStretch.setTempo(1.0);
        mPriming = static_cast<UInt32>(std::max(0, mStretch.getSetting(SETTING_INITIAL_LATENCY)));
        mInterleaved.assign(std::size_t{mPriming} * mChannels, 0.0F);
        mStretch.putSamples(mInterleaved.data(), mPriming);
    }

    UInt32 GetLatencyFrames() const override { return mPriming; }
    UInt32 GetTailFrames() const override { return mPriming; }

    void Render(UInt32 frames, double rate, const PullInput& pull, std::span<const std::span<float>> out) override {
        mStretch.setTempo(rate);
        // Every round gives SoundTouch what the missing frames take at this tempo, and at least a quarter of a
        // sequence, since it finishes whole sequences only.
        constexpr int kMaximumRounds = 16;
        for (int round = 0; mStretch.numSamples() < frames; ++round) {
            if (round == kMaximumRounds) Throw(kAudioUnitErr_CannotDoInCurrentContext);
            const UInt32 missing = frames - mStretch.numSamples();
            Feed(pull, std::max(static_cast<UInt32>(std::ceil(missing * rate)), MinimumFeed()));
        }
        mInterleaved.resize(std::size_t{frames} * mChannels);
        const UInt32 received = mStretch.receiveSamples(mInterleaved.data(), frames);
        for (UInt32 channel = 0; channel < mChannels; ++channel) {
            for (UInt32 k = 0; k < received; ++k) out[channel][k] = mInterleaved[std::size_t{k} * mChannels + channel];
        }
    }

private:
    UInt32 MinimumFeed() {
        return static_cast<UInt32>(std::max(1, mStretch.getSetting(SETTING_NOMINAL_INPUT_SEQUENCE) / 4));
    }

    void Feed(const PullInput& pull, UInt32 frames) {
        const std::vector<std::span<const float>>& planes = pull(frames);
        mInterleaved.resize(std::size_t{frames} * mChannels);
        for (UInt32 channel = 0; channel < mChannels; ++channel) {
            for (UInt32 k = 0; k < frames; ++k) mInterleaved[std::size_t{k} * mChannels + channel] = planes[channel][k];
        }
        mStretch.putSamples(mInterleaved.data(), frames);
    }

    const UInt32 mChannels;
    soundtouch::SoundTouch mStretch;
    UInt32 mPriming = 0;
    std::vector<float> mInterleaved;
};

}  // namespace

std::unique_ptr<PlaybackRateUnit::Engine> MakeTimePitchEngine(UInt32 channels, double sampleRate, UInt32 quality) {
    return std::make_unique<TimePitchEngine>(channels, sampleRate, quality);
}

}  // namespace Cairn
