/*
 * Works out the format of a DV frame from its own bytes, and moves audio between the frame's
 * shuffled layout and interleaved big-endian 16-bit samples. The constructor runs the whole
 * inference once and trims the frame to the size it implies; the later calls rely on that system,
 * type and size. Extraction also keeps the last good sample of a channel in the object, so
 * concealment carries over from one call to the next. The mutable variant writes audio packs and
 * samples through a second view of the same bytes, in two separate steps, and does not repeat the
 * inference afterwards.
 */
#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"

#include <algorithm>
#include <cstdio>

#include "Bundle/Units/Helpers/FormatDescriptions/DVAudioShuffle.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"
#include "Platform/MediaCore/DIF.h"

namespace KEL::Unit::Helpers {
namespace {

using namespace DVAudio;

constinit LogModule sLog{"DVFrameMinder.Debug"};

// Packs are searched in the sequences of the first segment that both systems have.
constexpr std::size_t kSearchedSequences = 10;
// The AAUX scan looks for the second half's pack from here, in either system.
constexpr std::size_t kSecondHalfScanStart = 6;
// A pack found after this sequence counts as the second half's.
constexpr std::size_t kLastFirstHalfSequence = 4;

constexpr UInt8 kLockedAudioFlag = 0x80;  // LF, set for unlocked audio
constexpr UInt8 kAFSizeMask = 0x3F;
constexpr UInt8 kInterlaceFlag = 0x10;
constexpr SInt16 kErrorCode12 = -2048;

enum PackByte : std::size_t { PC0 = 0, PC1 = 1, PC2 = 2, PC3 = 3, PC4 = 4 };

// Only reports. It returns to the caller, which goes on with whatever fallback it has.
void AssertionFailure(const char* message, const char* condition) {
    std::fprintf(stderr, "DVFrameAccess assertion failure: %s (%s)\n", message, condition);
}

UInt8 Byte(const std::byte* pack, PackByte which) {
    return ToUInt8(pack[which]);
}

// The fixed part of the sample count of a frame; AF_SIZE adds the rest.
std::optional<unsigned> BaseSamples(DVFrameMinder::DVSampleRate rate, bool is525_60) {
    using enum DVFrameMinder::DVSampleRate;
    // With AF_SIZE 22, a 525/60 frame at 48 kHz holds 1580 + 22 = 1602 samples. A value outside
    // the enum has no base and gives nullopt.
    switch (rate) {
    case k48kHz: return is525_60 ? 1580 : 1896;
    case k44kHz: return is525_60 ? 1452 : 1742;
    case k32kHz: return is525_60 ? 1053 : 1264;
    }
    return std::nullopt;
}

// The codes are the indexes into kRates in InferAudio, so the two must stay in step.
std::optional<UInt8> SMPCode(DVFrameMinder::DVSampleRate rate) {
    using enum DVFrameMinder::DVSampleRate;
    switch (rate) {
    case k48kHz: return 0;
    case k44kHz: return 1;
    case k32kHz: return 2;
    }
    return std::nullopt;
}

// Called only for a frame with the DVCPRO marker, so an STYPE that is not listed falls back to
// DVCPro rather than DV.
DVFrameMinder::DVType TypeOfVideoSTYPE(UInt8 stype) {
    using enum DVFrameMinder::DVType;
    if (stype == DIF::kSTYPE_720) return DVCProHD720;
    if (stype == DIF::kSTYPE_1080 || stype == DIF::kSTYPE_1035) return DVCProHD1080;
    if (stype == DIF::kSTYPE_50Mbps) return DVCPro50;
    return DVCPro;
}

// The audio STYPE has one value for both HD types, and 1080 is reported for it. Without the
// marker, values other than 2 and 3 mean plain DV.
DVFrameMinder::DVType TypeOfAudioSTYPE(UInt8 stype, bool isDVCPro) {
    using enum DVFrameMinder::DVType;
    if (stype == 2) return DVCPro50;
    if (stype == 3) return DVCProHD1080;
    return isDVCPro ? DVCPro : DV;
}

// The size cannot tell 720 from 1080, so four segments are reported as 1080. GetVideoParameters
// can correct that from the previous frame.
DVFrameMinder::DVType TypeOfSegmentCount(std::size_t segments) {
    using enum DVFrameMinder::DVType;
    if (segments >= 4) return DVCProHD1080;
    if (segments >= 2) return DVCPro50;
    return DVCPro;
}

// The pair holds the audio mode of the frame's first half in the high nibble and that of the
// second half in the low one. Index 0 is kept out of the tables because it stands for no match.
struct LayoutEntry {
    UInt8 pair;
    UInt8 index;
};
constexpr LayoutEntry kStereoLayouts[] = {{0x01, 1}, {0x22, 2}, {0x2F, 3}, {0xEE, 4}, {0xFF, 5}};
constexpr LayoutEntry kFourChannelLayouts[] = {{0x00, 6},  {0x02, 7},  {0x01, 8},  {0x0F, 9},  {0x20, 10}, {0x22, 11},
                                               {0x21, 12}, {0x2F, 13}, {0x10, 14}, {0x12, 15}, {0x11, 16}, {0x1F, 17},
                                               {0x04, 18}, {0x06, 19}, {0x05, 20}, {0x03, 21}, {0xEE, 22}, {0xFF, 23}};
constexpr LayoutEntry kEightChannelLayouts[] = {{0x01, 24}, {0x0F, 25}, {0xF1, 26}, {0xFF, 27}};

// The same pair means different layouts at different channel counts: 0x01 is 1 for two channels, 8
// for four and 24 for eight. Another count leaves the span empty, so the search ends at once with
// 0.
unsigned LayoutIndex(unsigned channels, UInt8 pair) {
    std::span<const LayoutEntry> entries;
    if (channels == 2) entries = kStereoLayouts;
    if (channels == 4) entries = kFourChannelLayouts;
    if (channels == 8) entries = kEightChannelLayouts;
    const auto entry = std::ranges::find(entries, pair, &LayoutEntry::pair);
    return entry == entries.end() ? 0 : entry->index;
}

// Where sample n lies: shuffle[n] is its byte offset for the first channel of the first segment,
// and the two distances are added to reach the other channels. The length of the shuffle table is
// the largest number of samples a frame can carry.
struct AudioGeometry {
    std::span<const UInt32> shuffle;
    std::size_t pairDistance;  // from a pair's first channel to its second
    std::size_t segmentSize;   // from one pair to the next
    std::size_t width;         // of a sample, or of a pair of 12-bit samples
};

AudioGeometry GeometryFor(unsigned bits, bool is525_60) {
    const std::size_t segment = DIF::SegmentSize(is525_60);
    // In 12-bit audio one group of three bytes holds two channels, so here the half-segment
    // distance leads from channels 0 and 1 to channels 2 and 3. A depth other than 12 is treated
    // as 16.
    if (bits == 12) {
        return {is525_60 ? std::span<const UInt32>(DV_AUDIO_PACKING_12BIT_NTSC) : DV_AUDIO_PACKING_12BIT_PAL,
                segment / 2, segment, 3};
    }
    return {is525_60 ? std::span<const UInt32>(DV_AUDIO_PACKING_16BIT_NTSC) : DV_AUDIO_PACKING_16BIT_PAL, segment / 2,
            segment, 2};
}

// Repeats the channel's last good sample in place of an error. The stored sample is not changed by
// an error, so a run of errors holds one level instead of clicking.
SInt16 Conceal(SInt16 value, bool isError, SInt16& lastGood) {
    if (isError) return lastGood;
    lastGood = value;
    return value;
}

}  // namespace

DVFrameMinder::DVFrameMinder(ByteSpan frame) : mFrame(frame) {
    // A frame shorter than the implied size keeps its length, which is why the accessors check
    // offsets against the real size. An unknown audio sample rate yields size 0 and so leaves an
    // empty frame.
    const std::size_t size = InferFrameInfo();
    if (mFrame.size() > size) mFrame = mFrame.first(size);
}

std::optional<DVFrameMinder::VideoParameters> DVFrameMinder::GetVideoParameters() const {
    // Without the source control pack, the aspect ratio and the interlacing are unknown even if
    // the type was found.
    if (!mHasVideoControl) return std::nullopt;
    return mVideo;
}

DVFrameMinder::VideoParameters DVFrameMinder::GetVideoParameters(const std::optional<VideoParameters>& last) const {
    if (mHasVideoControl) return mVideo;
    VideoParameters video = mVideo;
    // Fills what the frame does not tell from the previous frame, or with 4:3 interlaced when
    // there is none.
    video.is4x3 = last ? last->is4x3 : true;
    video.interlaced = last ? last->interlaced : true;
    // When only the frame's size gave the type, 1080 may stand for either HD type, so a previous
    // 720 frame decides. A type read from packs is left as it is.
    if (!mTypeFromPacks && last && video.type == DVType::DVCProHD1080 && last->type == DVType::DVCProHD720) {
        video.type = DVType::DVCProHD720;
    }
    return video;
}

std::size_t DVFrameMinder::GetSegmentCount() const {
    switch (mVideo.type) {
    case DVType::DVCPro50: return 2;
    case DVType::DVCProHD720:
    case DVType::DVCProHD1080: return 4;
    default: return 1;
    }
}

std::size_t DVFrameMinder::GetImpliedSize() const {
    return DIF::SegmentSize(mVideo.is525_60) * GetSegmentCount();
}

// A pack that does not fit in the frame looks the same as a missing one, so a truncated frame
// needs no special handling in the searches.
const std::byte* DVFrameMinder::PackAt(std::size_t offset, UInt8 type) const {
    if (offset + DIF::kPackSize > mFrame.size() || ToUInt8(mFrame[offset]) != type) return nullptr;
    return mFrame.data() + offset;
}

// One differing application ID is enough to lose the marker, and the frame is then taken as DV
// unless an audio pack says otherwise.
bool DVFrameMinder::HasDVCProMarker() const {
    if (mFrame.size() < DIF::kApplicationIDOffset + DIF::kApplicationIDCount) return false;
    return std::ranges::all_of(mFrame.subspan(DIF::kApplicationIDOffset, DIF::kApplicationIDCount),
                               [](std::byte id) { return (ToUInt8(id) & DIF::kApplicationIDMask) == 1; });
}

std::size_t DVFrameMinder::InferFrameInfo() {
    // Sources are tried in order of detail: the video source pack, then the audio source pack,
    // then the header and the size. Both pack readings and the fallback need the marker, so it is
    // read first.
    const bool isDVCPro = HasDVCProMarker();

    const std::byte* videoSource = nullptr;
    // The first match wins. The pack's place within a sequence depends on the sequence number,
    // hence the offset taken from s.
    for (std::size_t s = 0; s < kSearchedSequences && !videoSource; ++s) {
        videoSource = PackAt(s * DIF::kSequenceSize + DIF::VAUXSourcePackOffset(s), DIF::kVAUXSourcePack);
    }
    if (videoSource) {
        mVideo.is525_60 = !(Byte(videoSource, PC3) & DIF::kSource625_50);
        // STYPE is consulted only with the marker; without it the type is DV whatever the pack
        // says.
        mVideo.type = isDVCPro ? TypeOfVideoSTYPE(Byte(videoSource, PC3) & DIF::kSTYPEMask) : DVType::DV;
        mTypeFromPacks = true;
    }

    const std::byte* videoControl = nullptr;
    for (std::size_t s = 0; s < kSearchedSequences && !videoControl; ++s) {
        videoControl =
            PackAt(s * DIF::kSequenceSize + DIF::VAUXSourceControlPackOffset(s), DIF::kVAUXSourceControlPack);
    }
    if (videoControl) {
        mHasVideoControl = true;
        const UInt8 disp = Byte(videoControl, PC2) & 0x07;
        const UInt8 bcsys = Byte(videoControl, PC3) & 0x03;
        // Two combinations mean widescreen: display code 2 in system 0 and display code 7 in
        // system 1. The others count as 4:3.
        mVideo.is4x3 = !((bcsys == 0 && disp == 2) || (bcsys == 1 && disp == 7));
        mVideo.interlaced = Byte(videoControl, PC3) & kInterlaceFlag;
    }

    const std::byte* source = nullptr;
    const std::byte* firstHalf = nullptr;
    const std::byte* secondHalf = nullptr;
    const std::byte* control = nullptr;
    // The loop steps itself because a hit in the first half jumps ahead. With packs in every
    // sequence, s = 0 gives the first half's pack, s becomes 6, and that sequence gives the second
    // half's pack and ends the scan. If the first hit comes after sequence 4, firstHalf stays null
    // and the layout is later reported as unknown.
    for (std::size_t s = 0; s < kSearchedSequences;) {
        const std::size_t sequence = s * DIF::kSequenceSize;
        // Looked for before the source pack, since a hit below leaves the loop or skips sequences.
        if (!control) control = PackAt(sequence + DIF::AAUXSourceControlPackOffset(s), DIF::kAAUXSourceControlPack);
        if (const std::byte* pack = PackAt(sequence + DIF::AAUXSourcePackOffset(s), DIF::kAAUXSourcePack)) {
            if (!source) source = pack;
            if (s > kLastFirstHalfSequence) {
                secondHalf = pack;
                break;
            }
            firstHalf = pack;
            s = kSecondHalfScanStart;
            continue;
        }
        ++s;
    }
    mHasAudioSourceControl = control != nullptr;
    mSpeedByte = control ? Byte(control, PC3) : kNoSpeedByte;

    // The audio pack is used only if the video pack is missing, so the two cannot overrule each
    // other.
    if (!videoSource && source) {
        mVideo.is525_60 = !(Byte(source, PC3) & DIF::kSource625_50);
        mVideo.type = TypeOfAudioSTYPE(Byte(source, PC3) & DIF::kSTYPEMask, isDVCPro);
        mTypeFromPacks = true;
    } else if (!videoSource) {
        // Only the header block and the frame's size are left to tell: the DSF bit gives the system, the application
        // IDs DVCPRO, and the number of segments its bit rate.
        mVideo.is525_60 = mFrame.size() <= DIF::kDSFOffset || !(ToUInt8(mFrame[DIF::kDSFOffset]) & DIF::kDSF625_50);
        mVideo.type = isDVCPro ? TypeOfSegmentCount(mFrame.size() / DIF::SegmentSize(mVideo.is525_60)) : DVType::DV;
    }
    // Must come before InferAudio and GetImpliedSize, which both depend on the system: the sample
    // base and the segment size differ between 525/60 and 625/50.
    TrustHeaderOverDamagedPack();

    if (source) {
        const UInt8 smp = Byte(source, PC4) >> 3 & 0x07;
        // Only codes 0 to 2 have a rate. This check also keeps InferAudio's index inside its
        // three-entry table. Returning 0 makes the constructor empty the frame.
        if (smp > 2) {
            AssertionFailure("unknown sample rate", "false");
            return 0;
        }
        InferAudio(source, firstHalf, secondHalf);
    }
    return GetImpliedSize();
}

// The header block's DSF bit sized the frame. A pack that names the other system, where the frame's length is whole
// segments of the header's system only, is damaged: one such pack would shorten the frame and change its format.
void DVFrameMinder::TrustHeaderOverDamagedPack() {
    if (mFrame.size() <= DIF::kDSFOffset) return;
    const bool header525_60 = !(ToUInt8(mFrame[DIF::kDSFOffset]) & DIF::kDSF625_50);
    // A frame of 144,000 bytes is one 625/50 segment but not a whole number of 120,000-byte 525/60
    // segments, so a pack that claims 525/60 is overruled there. At 720,000 bytes both divide
    // evenly, the length proves nothing and the pack stands.
    const auto isWholeSegments = [&](bool is525_60) { return mFrame.size() % DIF::SegmentSize(is525_60) == 0; };
    if (mVideo.is525_60 != header525_60 && isWholeSegments(header525_60) && !isWholeSegments(mVideo.is525_60)) {
        mVideo.is525_60 = header525_60;
    }
}

// Needs the final system and type in mVideo and a source pack whose rate code has been checked.
// The two halves' packs may be null.
void DVFrameMinder::InferAudio(const std::byte* source, const std::byte* firstHalf, const std::byte* secondHalf) {
    AudioParameters audio;
    audio.locked = !(Byte(source, PC1) & kLockedAudioFlag);
    audio.bits = Byte(source, PC4) & 0x01 ? 12 : 16;
    constexpr DVSampleRate kRates[] = {DVSampleRate::k48kHz, DVSampleRate::k44kHz, DVSampleRate::k32kHz};
    audio.rate = kRates[Byte(source, PC4) >> 3 & 0x07];
    audio.samples = *BaseSamples(audio.rate, mVideo.is525_60) + (Byte(source, PC1) & kAFSizeMask);
    // 12-bit audio counts as four channels whatever the type; at 16 bits there are two channels to
    // a segment.
    if (audio.bits == 12 || mVideo.type == DVType::DVCPro50) {
        audio.channels = 4;
    } else if (mVideo.type == DVType::DVCProHD720 || mVideo.type == DVType::DVCProHD1080) {
        audio.channels = 8;
    } else {
        audio.channels = 2;
    }

    // Known means that both halves had a pack, not that the layout was recognized; that is told by
    // a nonzero index.
    audio.layoutKnown = firstHalf && secondHalf;
    if (audio.layoutKnown) {
        const UInt8 chn = Byte(firstHalf, PC2) >> 5 & 0x03;
        // Only four channels at 32 kHz are expected to carry CHN 1. A mismatch skips the lookup
        // without logging, while a pair missing from the tables is logged below. For two channels,
        // modes 0 and 1 form pair 0x01, which is layout 1.
        const UInt8 expectedCHN = audio.channels == 4 && audio.rate == DVSampleRate::k32kHz ? 1 : 0;
        const UInt8 firstMode = Byte(firstHalf, PC2) & 0x0F;
        const UInt8 secondMode = Byte(secondHalf, PC2) & 0x0F;
        const auto pair = static_cast<UInt8>(firstMode << 4 | secondMode);
        if (chn == expectedCHN) audio.layoutIndex = LayoutIndex(audio.channels, pair);
        if (chn == expectedCHN && audio.layoutIndex == 0) {
            const auto bit = [](UInt8 mode, int n) { return static_cast<signed char>(mode >> n & 1); };
            KEL_LOG(sLog, 1, "*** Unrecognized audioModePair");
            KEL_LOG(sLog, 1,
                    "*** The troublemaker: chnsPerAudioBlockMode = %hhd, pairBit = %hhd, audioMode = "
                    "[%hhd%hhd%hhd%hhd %hhd%hhd%hhd%hhd]",
                    static_cast<signed char>(chn), static_cast<signed char>(Byte(firstHalf, PC2) >> 4 & 1),
                    bit(firstMode, 3), bit(firstMode, 2), bit(firstMode, 1), bit(firstMode, 0), bit(secondMode, 3),
                    bit(secondMode, 2), bit(secondMode, 1), bit(secondMode, 0));
        }
    }
    mAudio = audio;
}

void DVFrameMinder::ExtractAudio(MutableByteSpan destination, unsigned bits, unsigned channels, unsigned samples) {
    constexpr std::size_t kSampleSize = 2;
    Require(destination.size() >= std::size_t{samples} * channels * kSampleSize, kErr_Param);
    // The report does not stop the extraction: an odd count is still served, with silence in
    // channels that the frame's segments do not supply.
    if (bits != 12 && channels != 2 && channels != 4 && channels != 8) {
        AssertionFailure("channel count is neither 2, 4 nor 8!",
                         "((channels == 2) || (channels == 4) || (channels == 8))");
    }

    const AudioGeometry geometry = GeometryFor(bits, mVideo.is525_60);
    const auto fits = [&](std::size_t offset) { return offset + geometry.width <= mFrame.size(); };
    const auto read16 = [&](std::size_t offset) { return LoadBigEndian<SInt16>(mFrame.data() + offset); };

    for (std::size_t n = 0; n < samples; ++n) {
        // Cleared for each sample, so whatever cannot be read comes out as silence. That covers
        // samples past the end of the shuffle table and offsets beyond a short frame, and neither
        // touches the last good samples.
        std::array<SInt16, 8> values{};
        if (n < geometry.shuffle.size()) {
            const std::size_t o = geometry.shuffle[n];
            const std::size_t h = geometry.pairDistance;
            const std::size_t g = geometry.segmentSize;
            if (bits == 12) {
                // Checks the farther group, which covers the nearer one too.
                if (fits(o + h)) {
                    for (const std::size_t pair : {0u, 1u}) {
                        const std::byte* group = mFrame.data() + o + pair * h;
                        // The third byte carries the low nibbles of both codes. Bytes 0x12 0x34
                        // 0x56 give 0x125 and 0x346.
                        const UInt16 first = static_cast<UInt16>(ToUInt8(group[0]) << 4 | ToUInt8(group[2]) >> 4);
                        const UInt16 second = static_cast<UInt16>(ToUInt8(group[1]) << 4 | (ToUInt8(group[2]) & 0x0F));
                        // The raw code is tested for the error value, as the table turns it into
                        // an ordinary-looking sample.
                        values[2 * pair] =
                            Conceal(kAudioU12ToS16Table[first], first == kErrorSample12, mLastGoodSamples[2 * pair]);
                        values[2 * pair + 1] = Conceal(kAudioU12ToS16Table[second], second == kErrorSample12,
                                                       mLastGoodSamples[2 * pair + 1]);
                    }
                }
            } else {
                // Segment k carries channels 2k and 2k + 1, so eight channels need four segments,
                // four to seven use two, and fewer use one.
                const std::size_t segments = channels > 7 ? 4 : channels > 3 ? 2 : 1;
                for (std::size_t segment = 0; segment < segments; ++segment) {
                    const std::size_t first = o + segment * g;
                    if (!fits(first + h)) continue;
                    for (const std::size_t channel : {2 * segment, 2 * segment + 1}) {
                        const SInt16 value = read16(first + (channel % 2) * h);
                        values[channel] =
                            Conceal(value, static_cast<UInt16>(value) == kErrorSample16, mLastGoodSamples[channel]);
                    }
                }
            }
        }
        // Keeps the index inside the values that were filled: four for 12-bit, eight otherwise.
        // Further channels get zeros.
        const std::size_t written = std::min<std::size_t>(channels, bits == 12 ? 4 : values.size());
        std::byte* frameOut = destination.data() + n * channels * kSampleSize;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            StoreBigEndian<SInt16>(frameOut + channel * kSampleSize, channel < written ? values[channel] : 0);
        }
    }
}

UInt32 DVFrameMinder::GetHertz(DVSampleRate rate) {
    switch (rate) {
    case DVSampleRate::k48kHz: return 48000;
    case DVSampleRate::k44kHz: return 44100;
    case DVSampleRate::k32kHz: return 32000;
    }
    return 0;
}

// At 25 frames a second the count is constant, 48000 / 25 = 1920, and the counter is left alone.
// At 525/60 the average is not whole, about 1601.6 at 48 kHz, so the counts follow a cycle and the
// caller must keep the counter from frame to frame.
unsigned DVFrameMinder::GetNumSampleFrames(DVSampleRate rate, bool is525_60, UInt16& counter) {
    std::span<const UInt16> cycle;
    switch (rate) {
    case DVSampleRate::k48kHz:
        if (!is525_60) return 1920;
        cycle = SAMPLE_COUNT_TABLE_48K;
        break;
    case DVSampleRate::k44kHz:
        if (!is525_60) return 1764;
        cycle = SAMPLE_COUNT_TABLE_44K;
        break;
    case DVSampleRate::k32kHz:
        if (!is525_60) return 1280;
        cycle = SAMPLE_COUNT_TABLE_32K;
        break;
    default: AssertionFailure("unreasonable sample rate", "false"); return 0;
    }
    // The remainder keeps the index valid even if the counter last served a longer cycle or was
    // never reset.
    const unsigned samples = cycle[counter % cycle.size()];
    counter = static_cast<UInt16>((counter + 1) % cycle.size());
    return samples;
}

// Compresses 16 bits to 12: values from -512 to 511 stay exact, and each doubling of the level
// beyond that loses one more bit. The offsets join the ranges without a gap: 511 stays 511 and 512
// becomes 256 + 256 = 512. 1000 becomes 500 + 256 = 756, and 32767 becomes 511 + 1536 = 2047.
SInt16 DVFrameMinder::ConvertTo12Bit(SInt16 sample) {
    const int s = sample;
    const auto segment = [s](int shift, int offset) { return static_cast<SInt16>((s >> shift) + offset); };
    if (s >= -512 && s <= 511) return sample;
    if (s >= 0) {
        if (s <= 1023) return segment(1, 256);
        if (s <= 2047) return segment(2, 512);
        if (s <= 4095) return segment(3, 768);
        if (s <= 8191) return segment(4, 1024);
        if (s <= 16383) return segment(5, 1280);
        return segment(6, 1536);
    }
    // Shifting a negative value rounds down, so -513 becomes -257 - 256 = -513 and continues from
    // -512. The lowest samples, such as -32768, reach -2048, which is the error code; the packing
    // code has to step around it.
    if (s >= -1024) return segment(1, -256);
    if (s >= -2048) return segment(2, -512);
    if (s >= -4096) return segment(3, -768);
    if (s >= -8192) return segment(4, -1024);
    if (s >= -16384) return segment(5, -1280);
    return segment(6, -1536);
}

SInt16 DVFrameMinder::ConvertFrom12Bit(UInt16 code) {
    return kAudioU12ToS16Table[code & 0x0FFF];
}

void DVFrameMinder::ConvertSamplesTo12BitCombined(SInt16 first, SInt16 second, std::span<std::byte, 3> destination) {
    const auto code = [](SInt16 sample) {
        // A genuine sample that lands on the error code is raised by one, to -2047, or a reader
        // would conceal it. The mask then leaves the twelve-bit two's complement form: -756
        // becomes 0xD0C.
        const SInt16 value = ConvertTo12Bit(sample);
        return static_cast<UInt16>((value == kErrorCode12 ? kErrorCode12 + 1 : value) & 0x0FFF);
    };
    const UInt16 a = code(first);
    const UInt16 b = code(second);
    destination[0] = ToByte(a >> 4);
    destination[1] = ToByte(b >> 4);
    destination[2] = ToByte((a & 0x0F) << 4 | (b & 0x0F));
}

MutableDVFrameMinder::MutableDVFrameMinder(MutableByteSpan frame) : DVFrameMinder(frame) {
    // Limits writing to the trimmed frame, so bytes after the implied size are not touched.
    mBytes = frame.first(GetFrame().size());
}

unsigned DVFrameMinder::GetChannelCapacity(DVSampleRate rate, unsigned bits) const {
    const std::size_t segments = GetSegmentCount();
    // Four channels fit in a single segment only as 12-bit audio at 32 kHz. Otherwise a segment
    // takes two, which gives 4 for DVCPRO50 and 8 for the HD types.
    if (segments == 1 && bits == 12 && rate == DVSampleRate::k32kHz) return 4;
    return static_cast<unsigned>(2 * segments);
}

void MutableDVFrameMinder::SetupAudioParameters(DVSampleRate rate, unsigned bits, unsigned channels, unsigned samples) {
    Require(channels <= GetChannelCapacity(rate, bits), kErr_Param);
    std::optional<unsigned> base = BaseSamples(rate, Is525_60());
    std::optional<UInt8> smp = SMPCode(rate);
    if (!base || !smp) {
        AssertionFailure("unreasonable sample rate", "false");
        // Makes the size field come out as 0 for an unknown rate, and the rate is then written
        // with the 48 kHz code.
        base = samples;
        smp = 0;
    }
    // 1602 samples at 48 kHz in 525/60 give 1602 - 1580 = 22. Fewer samples than the base wrap
    // around, so 1579 gives 0xFF and is reported, as is any excess over 63.
    const auto afSize = static_cast<UInt8>((samples - *base) & 0xFF);
    if ((afSize & kAFSizeMask) != afSize) AssertionFailure("size modulo too big", "(afsize & 0x3f) == afsize");

    const DVType type = GetType();
    const bool isWide = type == DVType::DVCPro50 || type == DVType::DVCProHD720 || type == DVType::DVCProHD1080;
    // The values that TypeOfAudioSTYPE reads back.
    const UInt8 stype = type == DVType::DVCPro50 ? 2 : isWide ? 3 : 0;
    const std::size_t sequences = DIF::SequencesPerSegment(Is525_60()) * GetSegmentCount();
    // The audio mode is 0 in the first half of the sequences and 1 in the rest. A 16-bit 525/60
    // frame with one segment gets 0 in sequences 0 to 4 and 1 in 5 to 9, which InferAudio reads as
    // pair 0x01.
    for (std::size_t i = 0; i < sequences; ++i) {
        const std::size_t sequence = i * DIF::kSequenceSize;
        // An AF_SIZE past six bits would spill into the locked-audio flag.
        const UInt8 sourcePack[DIF::kPackSize] = {
            DIF::kAAUXSourcePack,
            static_cast<UInt8>(0x40 | (afSize & kAFSizeMask)),
            static_cast<UInt8>(bits == 12 ? 0x30 : (isWide ? 0x10 : 0x00) | (i >= sequences / 2 ? 1 : 0)),
            static_cast<UInt8>(0xC0 | (Is525_60() ? 0 : DIF::kSource625_50) | stype),
            static_cast<UInt8>(0xC0 | *smp << 3 | (bits == 16 ? 0 : 1)),
        };
        // The fourth byte, PC3, is the one that InferFrameInfo stores as the speed byte.
        const UInt8 controlPack[DIF::kPackSize] = {
            DIF::kAAUXSourceControlPack,
            static_cast<UInt8>(isWide ? 0x3C : 0x03),
            0xCF,
            static_cast<UInt8>(type == DVType::DV ? 0xA0
                               : Is525_60()       ? 0xF8
                                                  : 0xE4),
            0xFF,
        };
        for (const auto& [offset, pack] : {std::pair{sequence + DIF::AAUXSourcePackOffset(i), sourcePack},
                                           std::pair{sequence + DIF::AAUXSourceControlPackOffset(i), controlPack}}) {
            if (offset + DIF::kPackSize > mBytes.size()) continue;
            // The arrays decay to pointers inside the pairs, so the length has to be given here.
            std::ranges::copy(std::as_bytes(std::span(pack, DIF::kPackSize)), mBytes.begin() + offset);
        }
    }
}

void MutableDVFrameMinder::PackAudio(ByteSpan source, unsigned bits, unsigned channels, unsigned samples) {
    Require(source.size() >= std::size_t{samples} * channels * 2, kErr_Param);
    if (bits == 12) {
        Pack12Bit(source, channels, samples);
    } else {
        Pack16Bit(source, channels, samples, GetSegmentCount());
    }
}

namespace {

// Sample n of a channel from interleaved big-endian input; silence for a channel it lacks.
SInt16 InputSample(ByteSpan source, unsigned channels, std::size_t n, std::size_t channel) {
    if (channel >= channels) return 0;
    return LoadBigEndian<SInt16>(source.data() + (n * channels + channel) * 2);
}

}  // namespace

void MutableDVFrameMinder::Pack16Bit(ByteSpan source, unsigned channels, unsigned samples, std::size_t segments) {
    std::size_t packedSegments = 1;
    // Four channels fill two segments, and in a four-segment frame the other two are silenced
    // below. More than four channels in a two-segment frame lose those past the fourth.
    if (channels > 2 && segments > 1) packedSegments = channels > 4 && segments == 4 ? 4 : 2;

    const AudioGeometry geometry = GeometryFor(16, Is525_60());
    // Samples beyond the table are dropped. With fewer samples than the table holds, the remaining
    // positions keep their old bytes.
    const std::size_t count = std::min<std::size_t>(samples, geometry.shuffle.size());
    for (std::size_t n = 0; n < count; ++n) {
        for (std::size_t channel = 0; channel < 2 * packedSegments; ++channel) {
            const std::size_t offset =
                geometry.shuffle[n] + channel / 2 * geometry.segmentSize + channel % 2 * geometry.pairDistance;
            if (offset + 2 > mBytes.size()) continue;
            // The error code is never written.
            const SInt16 value = std::max<SInt16>(InputSample(source, channels, n, channel), -32767);
            StoreBigEndian<SInt16>(mBytes.data() + offset, value);
        }
    }
    for (std::size_t segment = packedSegments; segment < segments; ++segment) {
        PackSilentAudioSingleFrame2Channel16Bit(segment, samples);
    }
}

void MutableDVFrameMinder::Pack12Bit(ByteSpan source, unsigned channels, unsigned samples) {
    const AudioGeometry geometry = GeometryFor(12, Is525_60());
    const std::size_t count = std::min<std::size_t>(samples, geometry.shuffle.size());
    for (std::size_t n = 0; n < count; ++n) {
        // Only the first segment is written, as 12-bit audio does not use the others.
        for (const std::size_t pair : {0u, 1u}) {
            const std::size_t offset = geometry.shuffle[n] + pair * geometry.pairDistance;
            if (offset + 3 > mBytes.size()) continue;
            const std::span<std::byte, 3> group(mBytes.data() + offset, 3);
            // With one or two channels the second pair is plain zeros; with three, InputSample
            // supplies silence for the fourth.
            if (pair == 1 && channels <= 2) {
                std::ranges::fill(group, std::byte{0});
            } else {
                ConvertSamplesTo12BitCombined(InputSample(source, channels, n, 2 * pair),
                                              InputSample(source, channels, n, 2 * pair + 1), group);
            }
        }
    }
}

// Uses the same offsets as Pack16Bit, so it clears exactly the positions that audio in this
// segment would take for the given sample count.
void MutableDVFrameMinder::PackSilentAudioSingleFrame2Channel16Bit(std::size_t segment, unsigned samples) {
    const AudioGeometry geometry = GeometryFor(16, Is525_60());
    const std::size_t count = std::min<std::size_t>(samples, geometry.shuffle.size());
    for (std::size_t n = 0; n < count; ++n) {
        for (const std::size_t second : {0u, 1u}) {
            const std::size_t offset =
                segment * geometry.segmentSize + geometry.shuffle[n] + second * geometry.pairDistance;
            if (offset + 2 <= mBytes.size()) StoreBigEndian<SInt16>(mBytes.data() + offset, 0);
        }
    }
}

}  // namespace KEL::Unit::Helpers
