#pragma once

#include <optional>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace KEL::Unit {

// A layout of `channels` channels, each with `label`.
AudioChannelLayout ChannelsLabelled(UInt32 channels, UInt32 label);

// The gains of the mixer's crosspoints, `outputs` a row, one row for each of the `inputs` channels. A channel goes to
// the device's channels that its label maps to; an input without a layout is all Center, a device without one Left and
// Right when it has two channels, else Center on its first. An input channel whose label maps nowhere goes to the
// device channel of its discrete number, or of its own index, but an Unused one goes nowhere and an Unknown one is
// tried as Center first.
std::vector<float> CrosspointMatrix(const std::optional<AudioChannelLayout>& inputLayout, UInt32 inputs,
                                    const std::optional<AudioChannelLayout>& deviceLayout, UInt32 outputs);

}  // namespace KEL::Unit
