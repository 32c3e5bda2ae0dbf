#pragma once

// What can be known about an audio format or a channel layout without any of its samples.

#include <optional>

#include "Platform/Core/Status.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn {

enum : Status {
    kAudioErr_BadFormat = -206,  // the data is not of the format that was announced
    kAudioErr_FormatNotSupported = "fmt?"_4cc,
    kAudioErr_UnknownChannelLayout = "lay?"_4cc,
    kAudioErr_BadPacket = "bada"_4cc,
};

inline constexpr FourCC kAudioFormatFLAC = "flac"_4cc;

// The format flags of a lossless codec give the depth of what it holds.
enum LosslessFormatFlag : UInt32 {
    kLosslessFormatFlag_16BitSourceData = 1,
    kLosslessFormatFlag_20BitSourceData = 2,
    kLosslessFormatFlag_24BitSourceData = 3,
    kLosslessFormatFlag_32BitSourceData = 4,
};

struct AudioFormatListItem {
    AudioStreamBasicDescription mASBD;
    UInt32 mChannelLayoutTag = 0;
};

// The forms that a stream decodes to, where its cookie says more than its description: the PCM inside an 'alac'
// stream. Empty for every other stream.
std::vector<AudioFormatListItem> AudioFormatGetFormatList(const AudioStreamBasicDescription& format,
                                                          ByteSpan magicCookie = {});

// Whether packets can be told apart only with packet descriptions.
bool AudioFormatIsExternallyFramed(const AudioStreamBasicDescription& format);

// Layouts of channel descriptions. kAudioErr_UnknownChannelLayout for a tag or a bit without a meaning.
AudioChannelLayout AudioFormatGetChannelLayoutForTag(UInt32 tag);
AudioChannelLayout AudioFormatGetChannelLayoutForBitmap(UInt32 bitmap);
// Whichever of the two the layout asks for; a layout of descriptions as it is.
AudioChannelLayout AudioFormatExpandChannelLayout(const AudioChannelLayout& layout);

UInt32 AudioFormatGetNumberOfChannelsForLayout(const AudioChannelLayout& layout);

}  // namespace Cairn
