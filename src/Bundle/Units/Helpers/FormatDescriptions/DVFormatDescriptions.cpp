/*
 * Builds one set of DV format descriptions from constant tables and lends pointers into it. A
 * frame, or the parameters parsed from it, is first turned into row numbers by getVideoIndex and
 * getAudioIndex; the rows then pick an object from the set and, by way of the codec type, a
 * nominal rate. Video and muxed descriptions are all made in Build and do not change afterwards,
 * so reading them takes no lock. Audio descriptions with channel labels are made on demand and
 * kept in a cache under a mutex. Getters reach the set through Set, which runs the build if
 * needed, so callers need no particular order.
 */
#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/CodecTypes.h"
#include "Platform/Video/ImageBufferKeys.h"

namespace KEL::Unit::Helpers {
namespace {

// One video row: what a description of that kind of DV says of its pictures. A 0 leaves a tag out.
struct CairnVideoStreamBasicDescription {
    FourCC codecType;
    SInt32 width;
    SInt32 height;
    const char* formatName;
    // A fraction, because the width is not always whole: 41472/59 is about 702.9 pixels.
    SInt32 cleanApertureWidth[2];   // numerator, denominator
    SInt32 cleanApertureHeight[2];  // numerator, denominator
    // Together with the clean aperture this gives the picture's shape: 704 * 10/11 = 640 to 480 is
    // 4:3, and 41472/59 * 118/81 = 1024 to 576 is 16:9. A change to one pair needs a matching
    // change to the other.
    SInt32 pixelAspect[2];          // horizontal, vertical spacing
    SInt32 fieldCount;
    // Null for the rows with a single field, which have no field order to state.
    const char* fieldDetail;
    const char* colorPrimaries;
    const char* transferFunction;
    const char* matrix;
};

constexpr const char* kVendor = "kvxm";
constexpr const char* kLate = kCVImageBufferFieldDetailSpatialFirstLineLate;
constexpr const char* k709 = kCVImageBufferColorPrimaries_ITU_R_709_2;
constexpr const char* kSMPTEC = kCVImageBufferColorPrimaries_SMPTE_C;
constexpr const char* kEBU = kCVImageBufferColorPrimaries_EBU_3213;
constexpr const char* k601Matrix = kCVImageBufferYCbCrMatrix_ITU_R_601_4;
constexpr const char* k709Matrix = kCVImageBufferYCbCrMatrix_ITU_R_709_2;

// clang-format off
constexpr CairnVideoStreamBasicDescription sVSBDs[kDVVideoIndexCount] = {
    {"dvc "_4cc, 720, 480, "DV/DVCPRO - NTSC",           {704, 1},    {480, 1},  {10, 11},  2, kLate,   kSMPTEC, k709, k601Matrix},
    {"dvc "_4cc, 720, 480, "DV/DVCPRO - NTSC (16:9)",    {704, 1},    {480, 1},  {40, 33},  2, kLate,   kSMPTEC, k709, k601Matrix},
    {"dvcp"_4cc, 720, 576, "DV - PAL",                   {41472, 59}, {576, 1},  {59, 54},  2, kLate,   kEBU,    k709, k601Matrix},
    {"dvcp"_4cc, 720, 576, "DV - PAL (16:9)",            {41472, 59}, {576, 1},  {118, 81}, 2, kLate,   kEBU,    k709, k601Matrix},
    {"dvpp"_4cc, 720, 576, "DVCPRO - PAL",               {41472, 59}, {576, 1},  {59, 54},  2, kLate,   kEBU,    k709, k601Matrix},
    {"dvpp"_4cc, 720, 576, "DVCPRO - PAL (16:9)",        {41472, 59}, {576, 1},  {118, 81}, 2, kLate,   kEBU,    k709, k601Matrix},
    {"dv5n"_4cc, 720, 480, "DVCPRO50 - NTSC",            {704, 1},    {480, 1},  {10, 11},  2, kLate,   kSMPTEC, k709, k601Matrix},
    {"dv5n"_4cc, 720, 480, "DVCPRO50 - NTSC (16:9)",     {704, 1},    {480, 1},  {40, 33},  2, kLate,   kSMPTEC, k709, k601Matrix},
    {"dv5p"_4cc, 720, 576, "DVCPRO50 - PAL",             {41472, 59}, {576, 1},  {59, 54},  2, kLate,   kEBU,    k709, k601Matrix},
    {"dv5p"_4cc, 720, 576, "DVCPRO50 - PAL (16:9)",      {41472, 59}, {576, 1},  {118, 81}, 2, kLate,   kEBU,    k709, k601Matrix},
    {"dvhp"_4cc, 960, 720, "DVCPRO HD 720p60",           {936, 1},    {702, 1},  {4, 3},    1, nullptr, k709,    k709, k709Matrix},
    {"dvhq"_4cc, 960, 720, "DVCPRO HD 720p50",           {936, 1},    {702, 1},  {4, 3},    1, nullptr, k709,    k709, k709Matrix},
    {"dvh6"_4cc, 1280, 1080, "DVCPRO HD 1080i60",        {3776, 3},   {1062, 1}, {3, 2},    2, kLate,   k709,    k709, k709Matrix},
    {"dvh3"_4cc, 1280, 1080, "DVCPRO HD 1080p30",        {3776, 3},   {1062, 1}, {3, 2},    1, nullptr, k709,    k709, k709Matrix},
    {"dvh5"_4cc, 1440, 1080, "DVCPRO HD 1080i50",        {1416, 1},   {1062, 1}, {4, 3},    2, kLate,   k709,    k709, k709Matrix},
    {"dvh2"_4cc, 1440, 1080, "DVCPRO HD 1080p25",        {1416, 1},   {1062, 1}, {4, 3},    1, nullptr, k709,    k709, k709Matrix},
};
// clang-format on

constexpr AudioStreamBasicDescription DVAudio(double rate, UInt32 channels) {
    return AudioStreamBasicDescription::PCM(rate, channels, 16, kAudioFormatFlagsBigEndianInteger);
}
// In the order of DVAudioIndex: AudioRow returns a position in this table, and the same number
// indexes the muxed descriptions and the cache key.
constexpr AudioStreamBasicDescription sASBDs[kDVAudioIndexCount] = {
    DVAudio(44100, 2), DVAudio(32000, 2), DVAudio(32000, 4), DVAudio(48000, 2), DVAudio(48000, 4), DVAudio(48000, 8),
};

// The labels of each channel-layout index that AAUX packs give, from 1.
enum : UInt32 {
    L = kAudioChannelLabel_Left,
    R = kAudioChannelLabel_Right,
    C = kAudioChannelLabel_Center,
    Cs = kAudioChannelLabel_CenterSurround,
    Ls = kAudioChannelLabel_LeftSurround,
    Rs = kAudioChannelLabel_RightSurround,
    M = kAudioChannelLabel_Mono,
    U = kAudioChannelLabel_Unused,
    X = kAudioChannelLabel_Unknown,
};
constexpr UInt32 kLastLayoutIndex = 27;
// Rows with fewer than eight labels are filled up with zeros, so only the first
// ChannelsOfLayoutIndex(index) entries of a row mean anything.
constexpr std::array<UInt32, 8> kLayoutLabels[kLastLayoutIndex + 1] = {
    {},
    {L, R},
    {M, M},
    {M, U},
    {X, X},
    {U, U},
    {L, R, L, R},
    {L, R, M, M},
    {L, R, M, U},
    {L, R, U, U},
    {M, M, L, R},
    {M, M, M, M},
    {M, M, M, U},
    {M, M, U, U},
    {M, U, L, R},
    {M, U, M, M},
    {M, U, M, U},
    {M, U, U, U},
    {L, R, C, Cs},
    {L, R, C, M},
    {L, R, C, U},
    {L, R, Ls, Rs},
    {X, X, X, X},
    {U, U, U, U},
    {C, C, C, C, C, C, C, C},
    {C, U, C, U, C, U, C, U},
    {U, C, U, C, U, C, U, C},
    {U, U, U, U, U, U, U, U},
};

// Follows the grouping of kLayoutLabels: 1 to 5 are pairs, 6 to 23 are fours, 24 to 27 are eights.
// It does not check the upper end, so the index must already be at most kLastLayoutIndex. Index 0
// stands for no layout and matches no format, as every format has at least two channels.
UInt32 ChannelsOfLayoutIndex(UInt32 index) {
    if (index == 0) return 0;
    return index <= 5 ? 2 : index <= 23 ? 4 : 8;
}

// Built once; lives as long as the process, so that lent descriptions never dangle.
struct DescriptionSet {
    std::array<Ref<OrbFormatDescription>, kDVVideoIndexCount> video;
    // Indexed by audio row first, then by video row.
    std::array<std::array<Ref<OrbFormatDescription>, kDVVideoIndexCount>, kDVAudioIndexCount> muxed;
    Ref<OrbFormatDescription> muxedWithoutConstituents;

    // Guards audioCache alone. The members above are written only before the set is published, and
    // are read without it.
    std::mutex audioCacheMutex;
    std::map<UInt32, Ref<OrbFormatDescription>> audioCache;  // audio row << 16 | layout index
};

// Set at the end of Build and never deleted, so no destructor at process exit can pull
// descriptions away from a thread that still uses them.
DescriptionSet* sSet = nullptr;
std::once_flag sRegisterDVFormatDescriptionsOnce;

Ref<Array> RationalArray(const SInt32 (&rational)[2]) {
    return Array::Create({rational[0], rational[1]});
}

// Turns one table row into extensions and a description. Optional tags are added afterwards, so
// that a zero or null in the row leaves the key out instead of storing an empty value.
Ref<OrbFormatDescription> CreateVideoDescription(const CairnVideoStreamBasicDescription& row) {
    Ref<Dictionary> extensions = Dictionary::Create({
        {kOrbFormatDescriptionExtension_FormatName, row.formatName},
        {kOrbFormatDescriptionExtension_Vendor, kVendor},
        {kCVImageBufferColorPrimariesKey, row.colorPrimaries},
        {kCVImageBufferTransferFunctionKey, row.transferFunction},
        {kCVImageBufferYCbCrMatrixKey, row.matrix},
        {kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true},
    });
    // The numerator alone decides; the denominator is not looked at.
    if (row.cleanApertureWidth[0] != 0) {
        extensions->Set(kCVImageBufferCleanApertureKey,
                        Dictionary::Create({
                            {kCVImageBufferCleanApertureWidthAsRationalKey, RationalArray(row.cleanApertureWidth)},
                            {kCVImageBufferCleanApertureHeightAsRationalKey, RationalArray(row.cleanApertureHeight)},
                            {kCVImageBufferCleanApertureHorizontalOffsetKey, 0},
                            {kCVImageBufferCleanApertureVerticalOffsetKey, 0},
                        }));
    }
    if (row.pixelAspect[0] != 0) {
        extensions->Set(kCVImageBufferPixelAspectRatioKey,
                        Dictionary::Create({
                            {kCVImageBufferPixelAspectRatioHorizontalSpacingKey, row.pixelAspect[0]},
                            {kCVImageBufferPixelAspectRatioVerticalSpacingKey, row.pixelAspect[1]},
                        }));
    }
    if (row.fieldCount != 0) extensions->Set(kCVImageBufferFieldCountKey, row.fieldCount);
    if (row.fieldDetail) extensions->Set(kCVImageBufferFieldDetailKey, row.fieldDetail);
    return OrbFormatDescription::CreateVideo(row.codecType, {row.width, row.height}, extensions.Get());
}

// Both constituents may be null, which is how the description without constituents is made.
Ref<OrbFormatDescription> CreateMuxedDescription(Ref<OrbFormatDescription> audio, Ref<OrbFormatDescription> video) {
    Ref<Dictionary> extensions = Dictionary::Create({
        {kOrbFormatDescriptionExtension_Vendor, kVendor},
        {kCairnFormatDescriptionExtensionKey_MuxedAudioConstituentDescription, std::move(audio)},
        {kCairnFormatDescriptionExtensionKey_MuxedVideoConstituentDescription, std::move(video)},
    });
    return OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV, extensions.Get());
}

// Runs under call_once. The set is filled while a unique_ptr owns it and published last: if a step
// throws, the partial set is freed, sSet stays null, and the next caller runs the build again.
void Build() {
    auto set = std::make_unique<DescriptionSet>();
    for (UInt32 row = 0; row < kDVVideoIndexCount; ++row) set->video[row] = CreateVideoDescription(sVSBDs[row]);
    for (UInt32 audio = 0; audio < kDVAudioIndexCount; ++audio) {
        // Made without a channel layout and shared by the muxed descriptions of this audio row.
        // Six audio rows by sixteen video rows give 96 muxed descriptions.
        const Ref<OrbFormatDescription> audioDescription = OrbFormatDescription::CreateAudio(sASBDs[audio]);
        for (UInt32 video = 0; video < kDVVideoIndexCount; ++video) {
            set->muxed[audio][video] = CreateMuxedDescription(audioDescription, set->video[video]);
        }
    }
    set->muxedWithoutConstituents = CreateMuxedDescription(nullptr, nullptr);
    sSet = set.release();
}

// The one way to the set. When call_once returns, the finished build is visible to the calling
// thread, so sSet can be read without a lock and is not null.
DescriptionSet& Set() {
    DVFormatDescriptions::BuildDescriptions();
    return *sSet;
}

// Goes by codec type, so the 4:3 and 16:9 rows of one format share a rate. A codec not listed
// gives 0, which means unknown.
double NominalRate(FourCC codecType) {
    switch (codecType) {
    case kCodecType_DVNTSC:
    case kCodecType_DVCPro50NTSC:
    case kCodecType_DVCProHD1080i60: return 29.97;
    case kCodecType_DVPAL:
    case kCodecType_DVCProPAL:
    case kCodecType_DVCPro50PAL:
    case kCodecType_DVCProHD1080i50: return 25.0;
    case kCodecType_DVCProHD720p60: return 59.94;
    case kCodecType_DVCProHD720p50: return 50.0;
    default: return 0;
    }
}

std::optional<UInt32> AudioRow(UInt32 sampleRate, UInt32 channels) {
    // The rate is compared exactly, which works because these whole numbers have exact double
    // values. A pair that is not in the table, such as 32000 Hz with eight channels, finds
    // nothing.
    const auto row = std::ranges::find_if(sASBDs, [&](const AudioStreamBasicDescription& format) {
        return format.mSampleRate == sampleRate && format.mChannelsPerFrame == channels;
    });
    if (row == std::end(sASBDs)) return std::nullopt;
    return static_cast<UInt32>(row - std::begin(sASBDs));
}

}  // namespace

std::optional<UInt32> getVideoIndex(const DVFrameMinder::VideoParameters& video) {
    // Must come before the lookup, since the type is used directly as the row of kRows.
    if (video.type > DVFrameMinder::DVType::DVCProHD1080) return std::nullopt;
    // By DV type: 525/60 4:3 and 16:9, then 625/50 4:3 and 16:9.
    constexpr UInt32 kRows[5][4] = {{0, 1, 2, 3}, {0, 1, 4, 5}, {6, 7, 8, 9}, {10, 10, 11, 11}, {12, 12, 14, 14}};
    // The column is 0 or 2 for the system plus 0 or 1 for the shape: type 1 at 625/50 and 16:9
    // gives column 3, so row 5. The HD types repeat their rows because the shape makes no
    // difference there. Rows 13 and 15, the 1080p ones, are never chosen here and are reached only
    // by index.
    return kRows[static_cast<UInt32>(video.type)][(video.is525_60 ? 0 : 2) + (video.is4x3 ? 0 : 1)];
}

std::optional<UInt32> getVideoIndex(ByteSpan frame) {
    const auto video = DVFrameMinder(frame).GetVideoParameters();
    if (!video) return std::nullopt;
    return getVideoIndex(*video);
}

std::optional<DVFrameAudioIndex> getAudioIndex(const DVFrameMinder::AudioParameters& audio) {
    const std::optional<UInt32> row = AudioRow(DVFrameMinder::GetHertz(audio.rate), audio.channels);
    if (!row) return std::nullopt;
    // The layout index is passed on unchecked; GetAudioDescriptionByIndeces tests its range.
    return DVFrameAudioIndex{*row, audio.layoutIndex};
}

std::optional<DVFrameAudioIndex> getAudioIndex(ByteSpan frame) {
    const auto audio = DVFrameMinder(frame).GetAudioParameters();
    if (!audio) return std::nullopt;
    return getAudioIndex(*audio);
}

void DVFormatDescriptions::BuildDescriptions() {
    std::call_once(sRegisterDVFormatDescriptionsOnce, Build);
}

OrbFormatDescription* DVFormatDescriptions::GetMuxedDescription() {
    return Set().muxedWithoutConstituents.Get();
}

// Needs both packs: a frame with readable video but no usable audio gives nothing here, though
// GetVideoDescription may still accept it.
std::optional<DVFormatDescriptions::FrameFormat> DVFormatDescriptions::GetMuxedDescription(ByteSpan frame) {
    const std::optional<DVFrameAudioIndex> audio = getAudioIndex(frame);
    if (!audio) return std::nullopt;
    const std::optional<UInt32> video = getVideoIndex(frame);
    if (!video) return std::nullopt;
    const FourCC codec = sVSBDs[*video].codecType;
    // Only the audio row is used and the layout index is dropped, so frames that differ just in
    // their channel labels share one muxed description.
    return FrameFormat{GetMuxedDescriptionByIndex(audio->audioIndex, *video), codec, NominalRate(codec)};
}

OrbFormatDescription* DVFormatDescriptions::GetMuxedDescriptionByIndex(UInt32 audioIndex, UInt32 videoIndex) {
    // Tested before Set, so a bad index neither reads past the arrays nor starts the build.
    if (audioIndex >= kDVAudioIndexCount || videoIndex >= kDVVideoIndexCount) return nullptr;
    return Set().muxed[audioIndex][videoIndex].Get();
}

// Gives the same result as the overload for a frame, but the video and audio parameters may come
// from different places.
std::optional<DVFormatDescriptions::FrameFormat> DVFormatDescriptions::GetMuxedDescription(
    const DVFrameMinder::VideoParameters& video, const DVFrameMinder::AudioParameters& audio) {
    const std::optional<DVFrameAudioIndex> audioIndex = getAudioIndex(audio);
    const std::optional<UInt32> row = getVideoIndex(video);
    if (!audioIndex || !row) return std::nullopt;
    const FourCC codec = sVSBDs[*row].codecType;
    return FrameFormat{GetMuxedDescriptionByIndex(audioIndex->audioIndex, *row), codec, NominalRate(codec)};
}

namespace {

// Passes an empty row through as an empty result, which lets both GetVideoDescription overloads
// hand over their lookup untested.
std::optional<DVFormatDescriptions::FrameFormat> VideoFormatOfRow(std::optional<UInt32> row) {
    if (!row) return std::nullopt;
    const FourCC codec = sVSBDs[*row].codecType;
    return DVFormatDescriptions::FrameFormat{DVFormatDescriptions::GetVideoDescriptionByIndex(*row), codec,
                                             NominalRate(codec)};
}

}  // namespace

std::optional<DVFormatDescriptions::FrameFormat> DVFormatDescriptions::GetVideoDescription(ByteSpan frame) {
    return VideoFormatOfRow(getVideoIndex(frame));
}

std::optional<DVFormatDescriptions::FrameFormat> DVFormatDescriptions::GetVideoDescription(
    const DVFrameMinder::VideoParameters& video) {
    return VideoFormatOfRow(getVideoIndex(video));
}

OrbFormatDescription* DVFormatDescriptions::GetVideoDescriptionByIndex(UInt32 videoIndex) {
    if (videoIndex >= kDVVideoIndexCount) return nullptr;
    return Set().video[videoIndex].Get();
}

OrbFormatDescription* DVFormatDescriptions::GetAudioDescription(UInt32 sampleRate, UInt32 channels,
                                                                UInt32 layoutIndex) {
    const std::optional<UInt32> row = AudioRow(sampleRate, channels);
    return row ? GetAudioDescriptionByIndeces(*row, layoutIndex) : nullptr;
}

OrbFormatDescription* DVFormatDescriptions::GetAudioDescriptionByIndeces(UInt32 audioIndex, UInt32 layoutIndex) {
    if (audioIndex >= kDVAudioIndexCount || layoutIndex > kLastLayoutIndex) return nullptr;
    DescriptionSet& set = Set();
    // Held through both lookup and creation, so two threads that ask for the same format get the
    // same object. The pointer stays valid after unlocking because a filled entry is neither
    // replaced nor removed.
    const std::lock_guard lock(set.audioCacheMutex);
    // The layout index is at most 27 and so stays clear of the audio row in the upper half: row 4
    // with layout 18 gives key 262162. A new key starts with a null entry, which is filled below;
    // if creation throws, the entry stays null and the next call tries again.
    Ref<OrbFormatDescription>& cached = set.audioCache[audioIndex << 16 | layoutIndex];
    if (!cached) {
        const AudioStreamBasicDescription& format = sASBDs[audioIndex];
        std::optional<AudioChannelLayout> layout;
        // Labels are attached only when their number fits the format. Row 4, 48 kHz with four
        // channels, and layout 18 give left, right, center and center surround; row 3, which is
        // stereo, with layout 18 gives a description without a layout, not a failure.
        if (ChannelsOfLayoutIndex(layoutIndex) == format.mChannelsPerFrame) {
            layout.emplace();
            for (UInt32 channel = 0; channel < format.mChannelsPerFrame; ++channel) {
                layout->mChannelDescriptions.push_back({.mChannelLabel = kLayoutLabels[layoutIndex][channel]});
            }
        }
        cached = OrbFormatDescription::CreateAudio(format, std::move(layout));
    }
    return cached.Get();
}

}  // namespace KEL::Unit::Helpers
