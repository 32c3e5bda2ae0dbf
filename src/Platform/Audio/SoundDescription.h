#pragma once

// A sound description is one entry of a movie's 'stsd' atom, from its size to the end of its extensions, big-endian,
// with data-reference index 1. A media sample under it is one packet, which for PCM is one frame.

#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn {

using SoundDescription = std::vector<std::byte>;

// In the lowest version that can hold the format. 'mpeg' is written as '.mp2'. kAudioErr_FormatNotSupported for what
// a movie cannot hold, such as PCM that is not interleaved or 'alac' without its cookie.
SoundDescription QTSoundDescriptionCreate(const AudioStreamBasicDescription& format,
                                          const std::optional<AudioChannelLayout>& layout, ByteSpan magicCookie);

// kAudioErr_BadFormat for bytes that are cut short.
Ref<OrbFormatDescription> OrbAudioFormatDescriptionCreateFromBigEndianSoundDescriptionData(ByteSpan description);

}  // namespace Cairn
