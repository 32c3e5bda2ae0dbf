#pragma once

// What the converter knows of each compressed format, and how it names formats and speakers to libav, whose codec IDs
// and speaker bits are plain numbers here. Internal to the platform layer.

#include <optional>
#include <vector>

#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn::AudioConversion {

// MPEG-1 audio of any layer, whichever of the three names it goes by.
bool IsMPEGAudio(FourCC format);

// libav's codec that decodes or encodes the format; 0 (no codec) for one that we do not convert.
int DecoderOf(FourCC format);
int EncoderOf(FourCC format);
// The codec of the layer that an MPEG audio frame header names, or the format's own when the packet has no header.
int MPEGAudioCodecOf(ByteSpan packet, FourCC format);

// The sample frames of one packet, for a description that leaves them out.
UInt32 FramesPerPacketOf(FourCC format);
// The largest packet that a decoder may be given, and that an encoder may make.
UInt32 MaximumDecoderPacketSize(const AudioStreamBasicDescription& format);
UInt32 MaximumEncoderPacketSize(const AudioStreamBasicDescription& format);

// A lossless format's flags and the depth of the samples it holds; 0 for flags that name no depth.
UInt32 LosslessFlagForDepth(UInt32 bits);
UInt32 DepthForLosslessFlag(UInt32 flags);

// In bits a second, for an encoder that is given no rate.
SInt64 DefaultBitRate(FourCC format, UInt32 channels, int sampleRate);

// What the ALAC decoder takes as its configuration: the cookie's, or one made from the description when the cookie
// holds none, behind an atom header.
std::vector<std::byte> ALACDecoderConfiguration(ByteSpan cookie, const AudioStreamBasicDescription& format);

// libav's speakers of a layout, when it names each of `channels` channels once and in libav's order; otherwise empty,
// and the usual speakers for that many channels serve.
std::optional<UInt64> SpeakerMaskOf(const std::optional<AudioChannelLayout>& layout, UInt32 channels);

}  // namespace Cairn::AudioConversion
