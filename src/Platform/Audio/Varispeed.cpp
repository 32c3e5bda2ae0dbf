// Band-limited interpolation at a varying step. Each channel's input is one stream whose first `H` samples are
// silence; output frame k stands at stream position t_k, with t_{k+1} = t_k + rate, and is the sum of the 2H stream
// samples around it weighted by a windowed sinc. The position carries on across renders and rate changes, so the
// phase never jumps. At a position that falls on a sample (rate 1, say) the kernel is 1 there and 0 at every other
// sample, so the input comes out unchanged, H frames late: that is the latency. Above rate 1 the cutoff falls to
// 1 / rate, which keeps the output free of aliases.

#include <cmath>
#include <numbers>

#include "Platform/Audio/PlaybackRateEngines.h"

namespace Cairn {
namespace {

UInt32 HalfWidthFor(UInt32 quality) {
    if (quality >= kRenderQuality_High) return 32;
    if (quality >= kRenderQuality_Low) return 16;
    return 8;
}

// Blackman window over [-1, 1].
double Window(double x) {
    const double phase = std::numbers::pi * (x + 1);
    return 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2 * phase);
}

double Sinc(double x) {
    if (std::abs(x) < 1e-12) return 1;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

class VarispeedEngine final : public PlaybackRateUnit::Engine {
public:
    VarispeedEngine(UInt32 channels, UInt32 quality)
        : mHalfWidth(HalfWidthFor(quality)), mHistory(channels), mWeights(std::size_t{2} * mHalfWidth) {
        mTable.resize(std::size_t{mHalfWidth} * kTableSteps + 2);
        for (std::size_t i = 0; i < mTable.size(); ++i) {
            const double distance = static_cast<double>(i) / kTableSteps;
            mTable[i] = distance >= mHalfWidth ? 0 : Kernel(distance, 1.0);
        }
        Reset();
    }

    void Reset() override {
        for (std::vector<float>& history : mHistory) history.assign(mHalfWidth, 0.0F);
        mHistoryStart = 0;
        mPosition = 0;
        mFraction = 0;
    }

    UInt32 GetLatencyFrames() const override { return mHalfWidth; }
    UInt32 GetTailFrames() const override { return mHalfWidth; }

    void Render(UInt32 frames, double rate, const PullInput& pull, std::span<const std::span<float>> out) override {
        if (frames == 0) return;
        Append(pull, FramesToRequest(frames, rate));
        const SInt64 width = mHalfWidth;
        const double cutoff = std::min(1.0, 1.0 / rate);
        for (UInt32 k = 0; k < frames; ++k) {
            ComputeWeights(cutoff);
            const SInt64 first = mPosition - width + 1 - mHistoryStart;
            for (std::size_t channel = 0; channel < mHistory.size(); ++channel) {
                const std::vector<float>& history = mHistory[channel];
                double sum = 0;
                for (SInt64 j = 0; j < 2 * width; ++j) {
                    const SInt64 index = first + j;
                    if (index >= 0) sum += mWeights[j] * history[index];
                }
                out[channel][k] = static_cast<float>(sum);
            }
            Step(rate);
        }
        Trim();
    }

private:
    // The stream samples that the last output frame needs, beyond those held.
    UInt32 FramesToRequest(UInt32 frames, double rate) const {
        const double last = mFraction + (frames - 1) * rate;
        const SInt64 needed = mPosition + static_cast<SInt64>(std::floor(last)) + mHalfWidth + 1;
        const SInt64 held = mHistoryStart + static_cast<SInt64>(mHistory.front().size());
        return needed > held ? static_cast<UInt32>(needed - held) : 0;
    }

    void Append(const PullInput& pull, UInt32 frames) {
        if (frames == 0) return;
        const std::vector<std::span<const float>>& planes = pull(frames);
        for (std::size_t channel = 0; channel < mHistory.size(); ++channel) {
            mHistory[channel].insert(mHistory[channel].end(), planes[channel].begin(), planes[channel].end());
        }
    }

    double Kernel(double distance, double cutoff) const {
        return Sinc(cutoff * distance) * Window(distance / mHalfWidth);
    }

    // Full band: from the table, between its steps.
    double TableKernel(double distance) const {
        const double at = std::abs(distance) * kTableSteps;
        const auto index = static_cast<std::size_t>(at);
        if (index + 1 >= mTable.size()) return 0;
        const double part = at - static_cast<double>(index);
        return mTable[index] + part * (mTable[index + 1] - mTable[index]);
    }

    // Weights of the stream samples from position - H + 1 to position + H, summing to 1.
    void ComputeWeights(double cutoff) {
        double total = 0;
        for (UInt32 j = 0; j < mWeights.size(); ++j) {
            const double distance = static_cast<double>(j) - (mHalfWidth - 1) - mFraction;
            const double weight = cutoff < kFullBand ? Kernel(distance, cutoff) : TableKernel(distance);
            mWeights[j] = weight;
            total += weight;
        }
        for (double& weight : mWeights) weight /= total;
    }

    void Step(double rate) {
        mFraction += rate;
        const double whole = std::floor(mFraction);
        mPosition += static_cast<SInt64>(whole);
        mFraction -= whole;
    }

    // Drops what no later frame reaches.
    void Trim() {
        const SInt64 keepFrom = mPosition - mHalfWidth + 1;
        if (keepFrom <= mHistoryStart) return;
        const auto drop = static_cast<std::size_t>(
            std::min<SInt64>(keepFrom - mHistoryStart, static_cast<SInt64>(mHistory.front().size())));
        for (std::vector<float>& history : mHistory) history.erase(history.begin(), history.begin() + drop);
        mHistoryStart += static_cast<SInt64>(drop);
    }

    // Steps of the kernel's table in one sample, and the cutoff from which the band counts as full: what a rate just
    // above 1 would fold back lies in the last few hertz below the Nyquist frequency.
    static constexpr UInt32 kTableSteps = 1024;
    static constexpr double kFullBand = 0.98;

    const UInt32 mHalfWidth;
    std::vector<double> mTable;                // the full-band kernel at distances 0, 1 / kTableSteps, ...
    std::vector<std::vector<float>> mHistory;  // stream samples from mHistoryStart on
    SInt64 mHistoryStart = 0;
    SInt64 mPosition = 0;  // whole part of the next output frame's position
    double mFraction = 0;  // and its fraction, in [0, 1)
    std::vector<double> mWeights;
};

}  // namespace

std::unique_ptr<PlaybackRateUnit::Engine> MakeVarispeedEngine(UInt32 channels, UInt32 quality) {
    return std::make_unique<VarispeedEngine>(channels, quality);
}

}  // namespace Cairn
