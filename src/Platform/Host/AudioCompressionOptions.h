#pragma once

// The value of kCairnUnitProperty_AudioCompressionOptions: what a unit is to make of its audio.

#include "Platform/Core/Value.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn {

// As the flags of 'lpcm': the PCM form that loses nothing of the source.
inline constexpr UInt32 kCairnAudioFormatFlags_DerivedPCM = 0x80000000;

// In the settings: an encoder's bits per second, for all channels together.
inline const Key kCairnAudioSettingsKey_BitRate{"BitRate"};

struct AudioCompressionOptions {
    AudioStreamBasicDescription format;  // a field of 0 takes the input's value
    std::optional<AudioChannelLayout> layout;
    Ref<Dictionary> settings;
    std::vector<std::byte> magicCookie;
};

Ref<Dictionary> CairnUnitUtilityCreateAudioCompressionOptionsDictionary(const AudioCompressionOptions& options);
// kErr_Param for null, and for a dictionary that the call above did not make.
AudioCompressionOptions CairnUnitUtilityGetAudioCompressionOptionsDictionaryFields(const Dictionary* dictionary);

}  // namespace Cairn
