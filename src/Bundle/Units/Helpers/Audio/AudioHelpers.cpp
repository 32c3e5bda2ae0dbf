/*
 * Works out audio formats, packet sizes and layouts for the units, and compares them, as free
 * functions that keep no state between calls. The largest part derives an output format from an
 * input and a set of rules: channels first, then rate and format, then depth, and last the PCM
 * byte sizes, which depend on all of those. Packet sizes come from the format itself or from a
 * converter made just for the question. Bad input is mostly thrown as a status, while the duration
 * and duplicate queries answer with an invalid time or false.
 */
#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"

#include <algorithm>
#include <cstring>

#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFormat.h"

namespace KEL::Unit::Helpers::Audio {
namespace {

constexpr UInt32 kDerivedPCMFlags = 0x80000000;  // rules of 'lpcm' with these ask for the source's best PCM
constexpr UInt32 kPCMFlagsBigEndianInteger = kAudioFormatFlagsBigEndianInteger;                     // 14
constexpr UInt32 kPCMFlagsBigEndianFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian |  // 11
                                           kAudioFormatFlagIsPacked;
constexpr UInt32 kPCMFlagsNonInterleavedFloat = kPCMFlagsBigEndianFloat | kAudioFormatFlagIsNonInterleaved;  // 0x2B

bool IsAudio(const OrbSampleBuffer& buffer) {
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    return format && format->GetMediaType() == kMediaType_Audio;
}

// A tag from the codec wins. Without one, one and two channels have an obvious layout, but six
// could be arranged in several ways, so the answer is then 0, for no layout known.
UInt32 LayoutTagFor(UInt32 tag, UInt32 channels) {
    if (tag != 0) return tag;
    if (channels == 2) return kAudioChannelLayoutTag_Stereo;
    if (channels == 1) return kAudioChannelLayoutTag_Mono;
    return 0;
}

struct Depth {
    UInt32 bits = 0;
    UInt32 flags = 0;
};

// The deepest PCM that a compressed source holds, by its format list, or by the flags of a lossless codec.
Depth DeepestPCMOf(const AudioStreamBasicDescription& source, ByteSpan cookie) {
    Depth depth;
    const std::vector<AudioFormatListItem> list = AudioFormatGetFormatList(source, cookie);
    for (const AudioFormatListItem& item : list) {
        // The strict comparison keeps the first of several equally deep items. Items with 0 bits
        // never win, so a list made up of them leaves the depth at 0 and the caller picks its
        // default.
        if (item.mASBD.mBitsPerChannel > depth.bits) depth = {item.mASBD.mBitsPerChannel, item.mASBD.mFormatFlags};
    }
    // Lossless codecs carry the depth of their source in the format flags, which are read here
    // when there is no list to go by. A 20-bit source is given 24 bits, the next whole number of
    // bytes.
    if (list.empty() && (source.mFormatID == kAudioFormatALAC || source.mFormatID == kAudioFormatFLAC)) {
        switch (source.mFormatFlags) {
        case kLosslessFormatFlag_16BitSourceData: depth = {16, kPCMFlagsBigEndianInteger}; break;
        case kLosslessFormatFlag_20BitSourceData:
        case kLosslessFormatFlag_24BitSourceData: depth = {24, kPCMFlagsBigEndianInteger}; break;
        case kLosslessFormatFlag_32BitSourceData: depth = {32, kPCMFlagsBigEndianFloat}; break;
        default: break;
        }
    }
    return depth;
}

// A PCM source without its non-interleaving, whole bytes deep.
Depth PCMDepthOf(const AudioStreamBasicDescription& source) {
    Depth depth{source.mBitsPerChannel, source.mFormatFlags & ~kAudioFormatFlagIsNonInterleaved};
    if (depth.bits % 8 != 0) {
        // Rounds up to whole bytes: 20 bits become (20 + 7) / 8 * 8 = 24, and 12 become 16. The
        // samples then fill their bytes, so the flags must say packed and no longer aligned high.
        depth.bits = (depth.bits + 7) / 8 * 8;
        depth.flags &= ~(kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsNonInterleaved);
        depth.flags |= kAudioFormatFlagIsPacked;
        // Integers wider than one byte are marked signed here. A source rounded up to 8 bits, such
        // as a 4-bit one, keeps the signedness it came with.
        if (depth.bits > 8 && !(source.mFormatFlags & kAudioFormatFlagIsFloat)) {
            depth.flags |= kAudioFormatFlagIsSignedInteger;
        }
    }
    return depth;
}

}  // namespace

OrbTime GetOrbAudioSampleBufferDuration(const OrbSampleBuffer& buffer) {
    if (!IsAudio(buffer)) return kOrbTimeInvalid;
    const OrbTime duration = buffer.GetDuration();
    const auto rate = static_cast<SInt32>(buffer.GetFormatDescription()->GetStreamBasicDescription().mSampleRate);
    // The rate serves as the timescale below, so it must be a positive whole number. The cast has
    // already dropped a fraction of it.
    if (!duration.IsValid() || rate <= 0) return kOrbTimeInvalid;
    // For example, 1001/30000 s at 48000 Hz is 1601.6 samples and becomes 1602/48000, so the
    // result never falls short of the buffer.
    return duration.timescale == rate ? duration : duration.ConvertScale(rate, Rounding::AwayFromZero);
}

OrbSampleBuffer::RetainedAudioBufferList CreateAudioBufferListForOrbSampleBuffer(const OrbSampleBuffer& buffer) {
    // The type is checked before the data, so a buffer that is neither audio nor filled reports
    // bad input rather than missing data.
    Require(IsAudio(buffer), kCairnErr_BadInputData);
    Require(buffer.GetDataBuffer() != nullptr, kOrbErr_BufferHasNoData);
    return buffer.GetAudioBufferListWithRetainedBlockBuffer();
}

ConformedFormat ConformOutputASBDToInputASBDWithRules(const AudioStreamBasicDescription& input,
                                                      const AudioStreamBasicDescription& rules,
                                                      const AudioStreamBasicDescription* source,
                                                      ByteSpan sourceCookie) {
    // These three fields are what the output falls back on when the rules leave them at 0, so an
    // input without them could not complete it.
    Require(input.mSampleRate != 0 && input.mFormatID != 0 && input.mChannelsPerFrame != 0, kCairnErr_BadInputData);
    ConformedFormat result{};
    AudioStreamBasicDescription& output = result.format;

    // A codec may decide the channels, whatever the rules ask for.
    UInt32 channels = rules.mChannelsPerFrame;
    if (!input.IsPCM()) {
        for (const AudioFormatListItem& item : AudioFormatGetFormatList(input)) {
            const UInt32 count = item.mASBD.mChannelsPerFrame;
            // The comparison is with the running count, not with the rules. When the rules ask for
            // 6 and the list holds 2 and then 1, the count goes from 6 to 2 to 1, and the layout
            // tag follows the item that changed it last.
            if (count == 0 || count == channels) continue;
            channels = count;
            result.layoutTag = LayoutTagFor(item.mChannelLayoutTag, count);
        }
    }

    output.mSampleRate = rules.mSampleRate != 0 ? rules.mSampleRate : input.mSampleRate;
    const bool takesRules = rules.mFormatID != 0;
    // Identifier and flags are taken as a pair, since flags have no meaning without their format.
    // Flags of 0 beside a format in the rules therefore stay 0, and flags without a format are
    // ignored.
    output.mFormatID = takesRules ? rules.mFormatID : input.mFormatID;
    output.mFormatFlags = takesRules ? rules.mFormatFlags : input.mFormatFlags;
    const bool derived = rules.mFormatID == kAudioFormatLinearPCM && rules.mFormatFlags == kDerivedPCMFlags;
    // The source matters for the derived depth alone. Rate, channels and inherited sizes still
    // come from the input.
    const AudioStreamBasicDescription& from = source ? *source : input;
    output.mChannelsPerFrame = channels != 0 ? channels : input.mChannelsPerFrame;

    if (derived) {
        const Depth depth = from.IsPCM() ? PCMDepthOf(from) : DeepestPCMOf(from, sourceCookie);
        output.mBitsPerChannel = depth.bits;
        output.mFormatFlags = depth.flags;
        // A compressed source may reveal no depth, or flags that are 0 or have the top bit set,
        // which the signed cast turns negative. Neither describes usable PCM, so 16-bit big-endian
        // integers stand in. A PCM source skips this, as its own description is the answer.
        if (!from.IsPCM() && (depth.bits == 0 || static_cast<SInt32>(depth.flags) <= 0)) {
            output.mBitsPerChannel = 16;
            output.mFormatFlags = kPCMFlagsBigEndianInteger;
        }
    } else {
        // The input's sizes carry over when the rules name PCM or no format at all. For another
        // format the rules' values stand even at 0, because the frames and bytes per packet of the
        // input would not describe it.
        const bool inheritsSizes = rules.mFormatID == kAudioFormatLinearPCM || rules.mFormatID == 0;
        const auto pick = [&](UInt32 rule, UInt32 inherited) { return rule != 0 || !inheritsSizes ? rule : inherited; };
        output.mBitsPerChannel = pick(rules.mBitsPerChannel, input.mBitsPerChannel);
        output.mBytesPerFrame = pick(rules.mBytesPerFrame, input.mBytesPerFrame);
        output.mFramesPerPacket = pick(rules.mFramesPerPacket, input.mFramesPerPacket);
        output.mBytesPerPacket = pick(rules.mBytesPerPacket, input.mBytesPerPacket);
    }

    // PCM sizes follow from depth, channels and flags, so they replace most of what was picked
    // above, and they are the first sizes a derived format gets.
    if (output.mFormatID == kAudioFormatLinearPCM) {
        output.mFramesPerPacket = 1;
        // In non-interleaved PCM a frame covers one channel, since each channel has its own
        // buffer.
        const UInt32 perFrame = output.mFormatFlags & kAudioFormatFlagIsNonInterleaved ? 1 : output.mChannelsPerFrame;
        const bool unpackedHigh =
            (output.mFormatFlags & kAudioFormatFlagIsAlignedHigh) && !(output.mFormatFlags & kAudioFormatFlagIsPacked);
        // Packed stereo of 24 bits gives 24 * 2 / 8 = 6 bytes a frame. Aligned high without
        // packing, the sample sits in a container one byte wider, so the same stereo takes (24 +
        // 8) * 2 / 8 = 8. At a depth that is not whole bytes, the frame size picked from rules or
        // input stays.
        if (!unpackedHigh) {
            output.mBytesPerFrame = output.mBitsPerChannel * perFrame / 8;
        } else if (output.mBitsPerChannel % 8 == 0) {
            output.mBytesPerFrame = (output.mBitsPerChannel + 8) * perFrame / 8;
        }
        output.mBytesPerPacket = output.mBytesPerFrame;
    }
    return result;
}

SoundDescription CreateSoundDescriptionHandle(const OrbFormatDescription& description) {
    return QTSoundDescriptionCreate(description.GetStreamBasicDescription(), description.GetChannelLayout(),
                                    description.GetMagicCookie());
}

void GetMaximumBytesPerPacketForFormat(const OrbFormatDescription& description, UInt32& maximum) {
    // Cleared first, so that after a throw 0 means no estimate, as opposed to the fallback size
    // set further down.
    maximum = 0;
    if (description.GetMediaType() != kMediaType_Audio) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(kErr_Param));
        Throw(kErr_Param);
    }
    const AudioStreamBasicDescription& format = description.GetStreamBasicDescription();
    // PCM and other formats with packets of one size end here, without the cost of making a
    // converter.
    if (format.mBytesPerPacket != 0) {
        maximum = format.mBytesPerPacket;
        return;
    }

    // The PCM side has the format's own rate and channels, so the converter has neither to
    // resample nor to mix.
    const auto pcm = AudioStreamBasicDescription::PCM(format.mSampleRate, format.mChannelsPerFrame, 32,
                                                      kPCMFlagsNonInterleavedFloat);
    const ByteSpan cookie = description.GetMagicCookie();
    Ref<AudioConverter> encoder;
    // The catch covers creation alone. If the encoder exists but rejects the cookie or the size
    // query, that failure goes straight to the caller, and the decoder is not tried.
    if (CatchStatus([&] { encoder = AudioConverter::Create(pcm, format); }) == kNoErr) {
        // The cookie goes in before the question, because a codec's settings can affect its
        // largest packet.
        if (!cookie.empty()) encoder->SetCompressionMagicCookie(cookie);
        maximum = encoder->GetMaximumOutputPacketSize();
        return;
    }
    Ref<AudioConverter> decoder;
    if (const Status status = CatchStatus([&] { decoder = AudioConverter::Create(format, pcm); })) {
        // Must be set before the throw, as the reference is how the guess reaches a caller that
        // catches the failure.
        maximum = kFallbackMaximumBytesPerPacket;
        Throw(status);
    }
    if (!cookie.empty()) decoder->SetDecompressionMagicCookie(cookie);
    maximum = decoder->GetMaximumInputPacketSize();
}

UInt32 GetMaximumBytesPerPacketForFormat(const OrbFormatDescription& description) {
    UInt32 maximum = 0;
    // When this throws, the local goes with it, so the fallback size does not reach the caller of
    // this overload.
    GetMaximumBytesPerPacketForFormat(description, maximum);
    return maximum;
}

bool AudioStreamBasicDescriptionsAreEqual(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    // An exact match of fields: a 0 is compared like any other value and is no wildcard, unlike in
    // the rules of the conforming function above.
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel &&
           a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerPacket == b.mBytesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame;
}

bool MagicCookiesAreEqual(ByteSpan a, ByteSpan b) {
    if (a.size() != b.size()) return false;
    // The sizes are equal here. Two null spans match, while a null span and an empty one that
    // points somewhere do not. It also keeps null away from memcmp.
    if (!a.data() || !b.data()) return a.data() == b.data();
    return a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0;
}

AudioChannelLayout ExpandAudioChannelLayout(const AudioChannelLayout& layout) {
    AudioChannelLayout expanded = AudioFormatExpandChannelLayout(layout);
    // An empty result is accepted from a layout that lists its own channels, since it may simply
    // list none. From a tag or a bitmap it means that nothing could be expanded.
    Require(!expanded.mChannelDescriptions.empty() ||
                layout.mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions,
            kErr_Param);
    return expanded;
}

bool AudioChannelLayoutContainsDuplicateDescriptions(const std::optional<AudioChannelLayout>& layout) {
    if (!layout) return false;
    AudioChannelLayout expanded;
    // Expansion turns tags and bitmaps into labels, so that all kinds of layout go through the one
    // comparison below.
    if (CatchStatus([&] { expanded = ExpandAudioChannelLayout(*layout); }) != kNoErr) return false;
    const auto& channels = expanded.mChannelDescriptions;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // Starting at i + 1 compares each pair once and no channel with itself. Left, right, left
        // is found at i = 0, j = 2.
        for (std::size_t j = i + 1; j < channels.size(); ++j) {
            if (channels[i].mChannelLabel != channels[j].mChannelLabel) continue;
            // A repeated label is a duplicate in itself, except for the one that says the position
            // is in the coordinates. Several channels may share that label, and they clash when
            // flags and coordinates match exactly.
            if (channels[i].mChannelLabel != kAudioChannelLabel_UseCoordinates) return true;
            if (channels[i].mChannelFlags == channels[j].mChannelFlags &&
                std::ranges::equal(channels[i].mCoordinates, channels[j].mCoordinates)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace KEL::Unit::Helpers::Audio
