#pragma once

// Magic cookies as movies and audio files store them, and the codec configurations inside them.
//
//     'aac '  an MPEG-4 ES descriptor (tag 3) holding the AudioSpecificConfig, as an 'esds' atom holds it after its
//             version; a whole 'esds' atom, or a bare AudioSpecificConfig, is read as well
//     'alac'  the 24-byte ALAC specific config; one behind 'frma' and 'alac' atoms is read as well

#include <optional>
#include <vector>

#include "Platform/Core/Types.h"

namespace Cairn::AudioConversion {

std::vector<std::byte> AudioSpecificConfigFromCookie(ByteSpan cookie);
std::vector<std::byte> MakeESDescriptorCookie(ByteSpan audioSpecificConfig, UInt32 averageBitRate,
                                              UInt32 maximumBitRate, UInt32 bufferSize);

inline constexpr std::size_t kALACConfigSize = 24;

struct ALACConfig {
    UInt32 frameLength = 4096;
    UInt8 bitDepth = 16;
    UInt8 channels = 2;
    UInt32 sampleRate = 44100;
};

// The 24 bytes of the config, or empty when the cookie holds none.
std::optional<std::vector<std::byte>> ALACConfigFromCookie(ByteSpan cookie);
std::vector<std::byte> MakeALACConfig(const ALACConfig& config);

}  // namespace Cairn::AudioConversion
