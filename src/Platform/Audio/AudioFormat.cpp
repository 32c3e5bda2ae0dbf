/*
 * Works out facts about audio formats and channel layouts from their descriptions alone, without
 * touching samples. One part peels the wrappers off an ALAC cookie and turns the configuration
 * inside into a PCM description; another tells whether a format's packets need outside
 * descriptions to be found. The rest turns a layout, given as a tag, a bitmap or a list of
 * descriptions, into one description per channel. Tags go through a fixed table first and then
 * through two families whose tags carry only a channel count. Nothing here keeps state between
 * calls, and a layout that cannot be expanded is reported by throwing.
 */
#include "Platform/Audio/AudioFormat.h"

#include <algorithm>
#include <bit>

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

// Labels that movies and CAF files store, beyond those that AudioTypes.h names.
enum : UInt32 {
    kLabel_RearSurroundLeft = 33,
    kLabel_RearSurroundRight = 34,
    kLabel_LeftTotal = 38,
    kLabel_RightTotal = 39,
    kLabel_HeadphonesLeft = 301,
    kLabel_HeadphonesRight = 302,
};

// Puts the layout's number in the upper 16 bits and its channel count in the lower 16: Tag(121, 6)
// is 0x00790006. The count can therefore be masked out of a tag without looking the layout up,
// which AudioFormatGetNumberOfChannelsForLayout relies on.
constexpr UInt32 Tag(UInt32 number, UInt32 channels) {
    return number << 16 | channels;
}

enum : UInt32 {
    L = kAudioChannelLabel_Left,
    R = kAudioChannelLabel_Right,
    C = kAudioChannelLabel_Center,
    LFE = kAudioChannelLabel_LFEScreen,
    Ls = kAudioChannelLabel_LeftSurround,
    Rs = kAudioChannelLabel_RightSurround,
    Cs = kAudioChannelLabel_CenterSurround,
    Rls = kLabel_RearSurroundLeft,
    Rrs = kLabel_RearSurroundRight,
    Lc = kAudioChannelLabel_LeftCenter,
    Rc = kAudioChannelLabel_RightCenter,
};

// The number of labels must equal the count in the tag's lower half, or the expanded layout and
// the channel count would disagree. An initializer_list does not own its elements; they last here
// because the table is initialized in place with static lifetime.
struct NamedLayout {
    UInt32 tag;
    std::initializer_list<UInt32> labels;
};

// The named layouts that codecs and files use here, with the speakers in the order of their channels.
const NamedLayout kNamedLayouts[] = {
    {kAudioChannelLayoutTag_Mono, {kAudioChannelLabel_Mono}},
    {kAudioChannelLayoutTag_Stereo, {L, R}},
    {Tag(102, 2), {kLabel_HeadphonesLeft, kLabel_HeadphonesRight}},  // stereo headphones
    {Tag(103, 2), {kLabel_LeftTotal, kLabel_RightTotal}},            // matrix stereo
    {Tag(108, 4), {L, R, Ls, Rs}},                                   // quadraphonic
    {Tag(113, 3), {L, R, C}},                                        // MPEG 3.0 A
    {Tag(115, 4), {L, R, C, Cs}},                                    // MPEG 4.0 A
    {Tag(117, 5), {L, R, C, Ls, Rs}},                                // MPEG 5.0 A
    {Tag(121, 6), {L, R, C, LFE, Ls, Rs}},                           // MPEG 5.1 A
    {Tag(125, 7), {L, R, C, LFE, Ls, Rs, Cs}},                       // MPEG 6.1 A
    {Tag(126, 8), {L, R, C, LFE, Ls, Rs, Lc, Rc}},                   // MPEG 7.1 A
    {Tag(128, 8), {L, R, C, LFE, Ls, Rs, Rls, Rrs}},                 // MPEG 7.1 C
    {Tag(131, 3), {L, R, Cs}},                                       // ITU 2.1
    {Tag(132, 4), {L, R, Ls, Rs}},                                   // ITU 2.2
};

// Both constants have an empty lower half, so a tag is compared with them only after its channel
// count is masked off.
constexpr UInt32 kTagDiscreteInOrder = 147 << 16;
constexpr UInt32 kTagUnknown = 0xFFFF0000;

AudioChannelLayout FromLabels(std::initializer_list<UInt32> labels) {
    AudioChannelLayout layout;
    for (const UInt32 label : labels) layout.mChannelDescriptions.push_back({.mChannelLabel = label});
    return layout;
}

// The PCM inside an ALAC stream, from the configuration that its cookie holds alone or in atoms.
std::optional<AudioFormatListItem> ALACContents(const AudioStreamBasicDescription& format, ByteSpan cookie) {
    // Each pass removes one wrapper. A 48-byte cookie with a 12-byte 'frma' atom and a 36-byte
    // 'alac' atom loses the first 12 bytes, then narrows to the 24 bytes after the 'alac' header.
    // A bare configuration matches no branch and leaves the loop untouched. Every branch checks
    // the stated size against what remains, so subspan stays in range.
    constexpr std::size_t kConfigSize = 24;
    constexpr std::size_t kAtomHeader = 8;
    constexpr std::size_t kFullAtomHeader = 12;
    for (int atoms = 0; atoms < 4 && cookie.size() >= kAtomHeader; ++atoms) {
        ByteReader atom(cookie);
        const UInt32 size = atom.Read<UInt32>();
        const FourCC type = atom.Read<FourCC>();
        if (type == "frma"_4cc && size >= kAtomHeader && size <= cookie.size()) {
            cookie = cookie.subspan(size);
        } else if (type == kAudioFormatALAC && size >= kFullAtomHeader + kConfigSize && size <= cookie.size()) {
            cookie = cookie.subspan(kFullAtomHeader, kConfigSize);
        } else if (type == "wave"_4cc && size >= kAtomHeader && size <= cookie.size()) {
            // A 'wave' atom is a container, so its contents are kept and searched next, while
            // 'frma' above is stepped over whole.
            cookie = cookie.subspan(kAtomHeader, size - kAtomHeader);
        } else {
            break;
        }
    }
    // The reads below take 4 + 1 + 1 + 3 + 1 + 10 + 4 = 24 bytes, exactly what this check
    // guarantees.
    if (cookie.size() < kConfigSize) return std::nullopt;

    ByteReader config(cookie);
    const UInt32 frameLength = config.Read<UInt32>();
    config.Skip(1);  // compatible version
    const UInt8 bitDepth = config.Read<UInt8>();
    config.Skip(3);  // the adaptive coding's parameters
    const UInt8 channels = config.Read<UInt8>();
    config.Skip(10);  // the longest run, the largest frame and the average rate
    const UInt32 sampleRate = config.Read<UInt32>();
    if (channels == 0 || frameLength == 0 || (bitDepth != 16 && bitDepth != 20 && bitDepth != 24 && bitDepth != 32)) {
        return std::nullopt;
    }

    AudioFormatListItem item;
    // A rate of zero in the configuration falls back to the rate of the stream's own description.
    item.mASBD = AudioStreamBasicDescription::PCM(sampleRate ? double(sampleRate) : format.mSampleRate, channels,
                                                  bitDepth, kAudioFormatFlagsBigEndianInteger);
    // With more than two channels the tag stays 0, so the caller learns the channel count but no
    // speaker order.
    if (channels == 1) item.mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
    if (channels == 2) item.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
    return item;
}

}  // namespace

std::vector<AudioFormatListItem> AudioFormatGetFormatList(const AudioStreamBasicDescription& format,
                                                          ByteSpan magicCookie) {
    // An unreadable cookie gives the same empty list as a format other than ALAC; it is not an
    // error.
    if (format.mFormatID != kAudioFormatALAC) return {};
    const std::optional<AudioFormatListItem> contents = ALACContents(format, magicCookie);
    if (!contents) return {};
    return {*contents};
}

bool AudioFormatIsExternallyFramed(const AudioStreamBasicDescription& format) {
    // With a constant packet size, packet n starts at n * mBytesPerPacket, so no descriptions are
    // needed.
    if (format.IsPCM() || format.mBytesPerPacket != 0) return false;
    // These formats mark where each of their frames begins.
    constexpr FourCC kSelfFramed[] = {kAudioFormatMPEG,       ".mp1"_4cc,      kAudioFormatMPEGLayer2,
                                      kAudioFormatMPEGLayer3, kAudioFormatAC3, kAudioFormatAMR};
    return std::ranges::count(kSelfFramed, format.mFormatID) == 0;
}

AudioChannelLayout AudioFormatGetChannelLayoutForTag(UInt32 tag) {
    const auto named = std::ranges::find(kNamedLayouts, tag, &NamedLayout::tag);
    if (named != std::end(kNamedLayouts)) {
        AudioChannelLayout layout = FromLabels(named->labels);
        return layout;
    }
    // These tags name no speakers, so the labels are generated from the count: 0x00930003 gives
    // Discrete_0, Discrete_0 + 1 and Discrete_0 + 2. A count of zero gives an empty layout.
    if ((tag & 0xFFFF0000) == kTagDiscreteInOrder || (tag & 0xFFFF0000) == kTagUnknown) {
        AudioChannelLayout layout;
        for (UInt32 channel = 0; channel < (tag & 0xFFFF); ++channel) {
            const bool discrete = (tag & 0xFFFF0000) == kTagDiscreteInOrder;
            layout.mChannelDescriptions.push_back(
                {.mChannelLabel = discrete ? kAudioChannelLabel_Discrete_0 + channel : kAudioChannelLabel_Unknown});
        }
        return layout;
    }
    Throw(kAudioErr_UnknownChannelLayout);
}

AudioChannelLayout AudioFormatGetChannelLayoutForBitmap(UInt32 bitmap) {
    // A bit at or above LastSpeaker has no label; refusing it here means the loop below cannot
    // drop a channel silently.
    if (bitmap >> kAudioChannelLabel_LastSpeaker) Throw(kAudioErr_UnknownChannelLayout);
    AudioChannelLayout layout;
    for (UInt32 bit = 0; bit < kAudioChannelLabel_LastSpeaker; ++bit) {
        // Labels run one ahead of bits, so bitmap 0x3 gives labels 1 and 2. Channels come out in
        // ascending bit order, whatever the caller had in mind.
        if (bitmap & 1u << bit) layout.mChannelDescriptions.push_back({.mChannelLabel = bit + 1});
    }
    return layout;
}

AudioChannelLayout AudioFormatExpandChannelLayout(const AudioChannelLayout& layout) {
    switch (layout.mChannelLayoutTag) {
    case kAudioChannelLayoutTag_UseChannelDescriptions: return layout;
    case kAudioChannelLayoutTag_UseChannelBitmap: return AudioFormatGetChannelLayoutForBitmap(layout.mChannelBitmap);
    default: return AudioFormatGetChannelLayoutForTag(layout.mChannelLayoutTag);
    }
}

// Counts without expanding, so a tag that AudioFormatGetChannelLayoutForTag would refuse still
// yields the number in its lower half.
UInt32 AudioFormatGetNumberOfChannelsForLayout(const AudioChannelLayout& layout) {
    switch (layout.mChannelLayoutTag) {
    case kAudioChannelLayoutTag_UseChannelDescriptions: return static_cast<UInt32>(layout.mChannelDescriptions.size());
    case kAudioChannelLayoutTag_UseChannelBitmap: return static_cast<UInt32>(std::popcount(layout.mChannelBitmap));
    default: return layout.mChannelLayoutTag & 0xFFFF;
    }
}

}  // namespace Cairn
