/*
 * Answers fixed questions about each compressed format from switch tables: the libav codec, the
 * frames in a packet, the size limit of a packet and the default bit rate. Beyond the tables, it
 * reads the layer out of an MPEG frame header, builds the ALAC decoder's extradata and turns a
 * channel layout into a libav speaker mask. Nothing here keeps state, so the calls may come in any
 * order. The size limits and the ALAC configuration are computed from the description passed in,
 * so its channel count and frames per packet must be filled in beforehand.
 */
#include "Platform/Audio/AudioConverterCodecs.h"

#include <algorithm>
#include <bit>

#include "Platform/Audio/AudioConverterCookies.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Bytes.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/channel_layout.h>
}

namespace Cairn::AudioConversion {
namespace {

// Center and Mono share one bit, so SpeakerMaskOf turns down a layout that names both as a repeat.
// A label with no speaker here gives 0, which also makes that function refuse the layout.
constexpr UInt64 SpeakerBit(AudioChannelLabel label) {
    switch (label) {
    case kAudioChannelLabel_Left: return AV_CH_FRONT_LEFT;
    case kAudioChannelLabel_Right: return AV_CH_FRONT_RIGHT;
    case kAudioChannelLabel_Center:
    case kAudioChannelLabel_Mono: return AV_CH_FRONT_CENTER;
    case kAudioChannelLabel_LFEScreen: return AV_CH_LOW_FREQUENCY;
    case kAudioChannelLabel_LeftSurround: return AV_CH_BACK_LEFT;
    case kAudioChannelLabel_RightSurround: return AV_CH_BACK_RIGHT;
    case kAudioChannelLabel_LeftCenter: return AV_CH_FRONT_LEFT_OF_CENTER;
    case kAudioChannelLabel_RightCenter: return AV_CH_FRONT_RIGHT_OF_CENTER;
    case kAudioChannelLabel_CenterSurround: return AV_CH_BACK_CENTER;
    case kAudioChannelLabel_LeftSurroundDirect: return AV_CH_SIDE_LEFT;
    case kAudioChannelLabel_RightSurroundDirect: return AV_CH_SIDE_RIGHT;
    default: return 0;
    }
}

// The speaker bits of a channel bitmap, which numbers its bits by label from 1.
constexpr UInt32 kLastBitmapLabel = 18;

}  // namespace

bool IsMPEGAudio(FourCC format) {
    return format == kAudioFormatMPEG || format == kAudioFormatMPEGLayer2 || format == kAudioFormatMPEGLayer3;
}

// kAudioFormatMPEG names no layer, so layer II is only an assumption here; MPEGAudioCodecOf can
// tell the real one from a packet.
int DecoderOf(FourCC format) {
    switch (format) {
    case kAudioFormatMPEG:
    case kAudioFormatMPEGLayer2: return AV_CODEC_ID_MP2;
    case kAudioFormatMPEGLayer3: return AV_CODEC_ID_MP3;
    case kAudioFormatAC3: return AV_CODEC_ID_AC3;
    case kAudioFormatAAC: return AV_CODEC_ID_AAC;
    case kAudioFormatALAC: return AV_CODEC_ID_ALAC;
    case kAudioFormatAMR: return AV_CODEC_ID_AMR_NB;
    default: return AV_CODEC_ID_NONE;
    }
}

// A format added here also needs a case in Encoder::Open, whose default branch sets up the sample
// format for layer II.
int EncoderOf(FourCC format) {
    switch (format) {
    case kAudioFormatMPEGLayer2: return AV_CODEC_ID_MP2;
    case kAudioFormatAAC: return AV_CODEC_ID_AAC;
    case kAudioFormatALAC: return AV_CODEC_ID_ALAC;
    default: return AV_CODEC_ID_NONE;
    }
}

int MPEGAudioCodecOf(ByteSpan packet, FourCC format) {
    // A frame header starts with eleven set bits: all of byte 0 and the top three of byte 1. The
    // size test must come first, since a packet may be empty.
    if (packet.size() >= 2 && std::to_integer<UInt8>(packet[0]) == 0xFF &&
        (std::to_integer<UInt8>(packet[1]) & 0xE0) == 0xE0) {
        // The two layer bits count downwards. A second byte of 0xFB gives 0xFB >> 1 & 3 = 1, layer
        // III, and 0xFD gives 2, layer II. The value 0 is reserved and falls through to the
        // format's own codec.
        switch (std::to_integer<UInt8>(packet[1]) >> 1 & 3) {
        case 3: return AV_CODEC_ID_MP1;
        case 2: return AV_CODEC_ID_MP2;
        case 1: return AV_CODEC_ID_MP3;
        default: break;
        }
    }
    return format == kAudioFormatMPEGLayer3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_MP2;
}

UInt32 FramesPerPacketOf(FourCC format) {
    switch (format) {
    case kAudioFormatMPEG:
    case kAudioFormatMPEGLayer2:
    case kAudioFormatMPEGLayer3: return 1152;
    case kAudioFormatAC3: return 1536;
    case kAudioFormatAAC: return 1024;
    case kAudioFormatALAC: return 4096;
    case kAudioFormatAMR: return 160;
    default: return 1;
    }
}

UInt32 MaximumDecoderPacketSize(const AudioStreamBasicDescription& format) {
    const UInt32 channels = format.mChannelsPerFrame;
    switch (format.mFormatID) {
    case kAudioFormatMPEG:
    // The plain MPEG name may turn out to be any layer, so it shares the larger limit of layer
    // III.
    case kAudioFormatMPEGLayer3: return 2881;  // layer III at 320 kb/s and 8 kHz, padded
    // A layer II frame takes 144 * bit rate / sample rate bytes: 144 * 384000 / 32000 = 1728, and
    // one byte of padding.
    case kAudioFormatMPEGLayer2: return 1729;  // 384 kb/s at 32 kHz, padded
    // 1536 frames at 32 kHz last 48 ms, which at 640 kb/s comes to 3840 bytes.
    case kAudioFormatAC3: return 3840;
    case kAudioFormatAAC: return 768 * channels;
    // Four bytes a sample and some room for headers: 4096 frames of stereo give 4096 * 2 * 4 + 64
    // = 32832. With frames per packet still 0, only the 64 would be left.
    case kAudioFormatALAC: return format.mFramesPerPacket * channels * 4 + 64;
    case kAudioFormatAMR: return 32;
    default: return 0;
    }
}

UInt32 MaximumEncoderPacketSize(const AudioStreamBasicDescription& format) {
    const UInt32 channels = format.mChannelsPerFrame;
    switch (format.mFormatID) {
    case kAudioFormatMPEGLayer2: return 1729;
    case kAudioFormatAAC: return 768 * channels;
    default: return format.mFramesPerPacket * channels * 4 + 64;  // a lossless packet stays below raw samples
    }
}

// Only two depths come out: 20 bits are flagged as 24, which matches the raw sample depth that
// Encoder::Open gives the codec.
UInt32 LosslessFlagForDepth(UInt32 bits) {
    return bits <= 16 ? kLosslessFormatFlag_16BitSourceData : kLosslessFormatFlag_24BitSourceData;
}

UInt32 DepthForLosslessFlag(UInt32 flags) {
    // The whole value is compared, not single bits, so a combination of flags gives 0 as well.
    switch (flags) {
    case kLosslessFormatFlag_16BitSourceData: return 16;
    case kLosslessFormatFlag_20BitSourceData: return 20;
    case kLosslessFormatFlag_24BitSourceData: return 24;
    case kLosslessFormatFlag_32BitSourceData: return 32;
    default: return 0;
    }
}

SInt64 DefaultBitRate(FourCC format, UInt32 channels, int sampleRate) {
    switch (format) {
    case kAudioFormatAAC:
        // The first two channels get 64 kb/s each and further ones 48: six channels make 128000 +
        // 4 * 48000 = 320000. The subtraction is signed because mono would otherwise wrap around
        // to a huge count.
        return 64'000 * std::min<SInt64>(channels, 2) + 48'000 * std::max<SInt64>(SInt64(channels) - 2, 0);
    case kAudioFormatMPEGLayer2:
        // Layer II goes no higher than 160 kb/s below 32 kHz.
        if (sampleRate < 32000) return 160'000;
        return channels >= 2 ? 384'000 : 192'000;
    default: return 0;
    }
}

std::vector<std::byte> ALACDecoderConfiguration(ByteSpan cookie, const AudioStreamBasicDescription& format) {
    std::vector<std::byte> config = ALACConfigFromCookie(cookie).value_or(std::vector<std::byte>{});
    if (config.empty()) {
        // Flags that name no depth give 0, which is raised to 16 here.
        config = MakeALACConfig({.frameLength = format.mFramesPerPacket,
                                 .bitDepth = UInt8(std::max<UInt32>(DepthForLosslessFlag(format.mFormatFlags), 16)),
                                 .channels = UInt8(format.mChannelsPerFrame),
                                 .sampleRate = UInt32(format.mSampleRate)});
    }
    constexpr std::size_t kAtomHeader = 12;  // size, 'alac', version and flags
    // The new bytes are zero, and that already is the version and flags field. With a config of 24
    // bytes the atom is 36 long.
    std::vector<std::byte> extradata(kAtomHeader + config.size());
    StoreBigEndian<UInt32>(extradata.data(), UInt32(extradata.size()));
    StoreBigEndian<UInt32>(extradata.data() + 4, "alac"_4cc);
    std::ranges::copy(config, extradata.begin() + kAtomHeader);
    return extradata;
}

std::optional<UInt64> SpeakerMaskOf(const std::optional<AudioChannelLayout>& layout, UInt32 channels) {
    if (!layout) return std::nullopt;
    UInt64 mask = 0;
    bool ordered = true;
    if (layout->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions) {
        std::size_t named = 0;
        for (const AudioChannelDescription& description : layout->mChannelDescriptions) {
            const UInt64 bit = SpeakerBit(static_cast<AudioChannelLabel>(description.mChannelLabel));
            // While bits arrive in rising order, each new one exceeds the sum of all before it. A
            // repeated, misplaced or unknown speaker (bit 0) fails the test: right before left
            // compares 1 with a mask of 2.
            ordered = ordered && bit > mask;
            mask |= bit;
            named += bit != 0;
        }
        ordered = ordered && named == layout->mChannelDescriptions.size();
    } else if (layout->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelBitmap) {
        // No order test is needed: channels of a bitmap follow its bits, and for the labels known
        // to SpeakerBit these rise in libav's order too.
        for (UInt32 label = 1; label <= kLastBitmapLabel; ++label)
            if (layout->mChannelBitmap >> (label - 1) & 1) mask |= SpeakerBit(static_cast<AudioChannelLabel>(label));
    }
    // The count catches bitmap bits without a speaker here, and layouts for another number of
    // channels. A layout given by any other tag leaves the mask 0 and ends here too.
    if (mask == 0 || !ordered || std::popcount(mask) != int(channels)) return std::nullopt;
    return mask;
}

}  // namespace Cairn::AudioConversion
