#pragma once

// What the audio units share.

#include "Bundle/Utility/KEL.h"
#include "Platform/Audio/SoundDescription.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit::Helpers::Audio {

// In the timescale of the buffer's sample rate, rounded up. Invalid unless it is audio with a duration.
OrbTime GetOrbAudioSampleBufferDuration(const OrbSampleBuffer& buffer);

// A view of the buffer's data. kCairnErr_BadInputData unless it is audio, kOrbErr_BufferHasNoData without data.
OrbSampleBuffer::RetainedAudioBufferList CreateAudioBufferListForOrbSampleBuffer(const OrbSampleBuffer& buffer);

struct ConformedFormat {
    AudioStreamBasicDescription format;
    UInt32 layoutTag = 0;  // when the codec dictates the channels
};

// A unit's output format: each field of the rules that is not 0, and the input's for the rest. Rules of 'lpcm' with
// kCairnAudioFormatFlags_DerivedPCM ask for the best PCM form of the source, which is the input when null.
// kCairnErr_BadInputData for an input without a rate, a format or channels.
ConformedFormat ConformOutputASBDToInputASBDWithRules(const AudioStreamBasicDescription& input,
                                                      const AudioStreamBasicDescription& rules,
                                                      const AudioStreamBasicDescription* source = nullptr,
                                                      ByteSpan sourceCookie = {});

SoundDescription CreateSoundDescriptionHandle(const OrbFormatDescription& description);

inline constexpr UInt32 kFallbackMaximumBytesPerPacket = 8192;
// The largest packet of the format: its fixed size, or what its encoder or decoder says. When packets vary in size and
// no codec knows the format, `maximum` becomes kFallbackMaximumBytesPerPacket and the codec's failure is thrown, so
// that a caller can go on with that guess.
void GetMaximumBytesPerPacketForFormat(const OrbFormatDescription& description, UInt32& maximum);
// The same for a caller that stops at the failure.
UInt32 GetMaximumBytesPerPacketForFormat(const OrbFormatDescription& description);

bool AudioStreamBasicDescriptionsAreEqual(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);
bool MagicCookiesAreEqual(ByteSpan a, ByteSpan b);

// The layout as channel descriptions. Throws for an unknown tag, and kErr_Param for a tag or bitmap without channels.
AudioChannelLayout ExpandAudioChannelLayout(const AudioChannelLayout& layout);
// False for no layout and for one that cannot be expanded.
bool AudioChannelLayoutContainsDuplicateDescriptions(const std::optional<AudioChannelLayout>& layout);

}  // namespace KEL::Unit::Helpers::Audio
