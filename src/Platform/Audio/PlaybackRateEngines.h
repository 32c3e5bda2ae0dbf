#pragma once

// The two kinds of playback-rate unit, behind one interface. Private to the platform.

#include "Platform/Audio/PlaybackRateUnit.h"

namespace Cairn {

// Asks for `frames` input frames, one plane a channel; throws the callback's failure, and then has taken nothing.
using PullInput = std::function<const std::vector<std::span<const float>>&(UInt32 frames)>;

class PlaybackRateUnit::Engine {
public:
    virtual ~Engine() = default;
    virtual void Reset() = 0;
    // Fills `frames` samples of each plane at `rate`.
    virtual void Render(UInt32 frames, double rate, const PullInput& pull, std::span<const std::span<float>> out) = 0;
    virtual UInt32 GetLatencyFrames() const = 0;
    virtual UInt32 GetTailFrames() const = 0;
};

std::unique_ptr<PlaybackRateUnit::Engine> MakeVarispeedEngine(UInt32 channels, UInt32 quality);
std::unique_ptr<PlaybackRateUnit::Engine> MakeTimePitchEngine(UInt32 channels, double sampleRate, UInt32 quality);

}  // namespace Cairn
