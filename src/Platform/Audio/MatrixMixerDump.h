#pragma once

// Prints how a matrix mixer is set up, for debugging. Both only read from the mixer.

#include <cstdio>

#include "Platform/Audio/MatrixMixer.h"

namespace Cairn {

// "\t<name> Elements:" and then, for each bus of the scope, its number and channel count: "0:[2, T]" when the bus is
// enabled, "0:{2, F}" when it is not. Answers the first failure to read the mixer; what was printed stays.
Status PrintBuses(std::FILE* stream, const char* name, const MatrixMixer& mixer, AudioUnitScope scope);

// The channel counts, both scopes' buses, the master volume, one row for each input channel (its volume, then its
// crosspoints in parentheses) and a row of the output volumes.
void PrintMatrixMixerVolumes(std::FILE* stream, const MatrixMixer& mixer);

}  // namespace Cairn
