/*
 * Builds format descriptions for MPEG-2 video, layer II audio and transport streams, and keeps one
 * process-wide set of them behind a mutex. For video, the data is searched for a sequence header,
 * whose size and frame rate code, with the caller's traits, choose a format code. That code
 * selects a table row with the name, conformance key and image tags. The result is stored under
 * the header bytes and traits, so that the same stream gets the same object again.
 * BuildDescriptions must run before the muxed and proxy getters return anything, while the full
 * descriptions are made on demand.
 */
#include "Bundle/Units/Helpers/FormatDescriptions/MPEG2FormatDescriptions.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/CodecTypes.h"
#include "Platform/Video/ImageBufferKeys.h"

namespace KEL::Unit::Helpers {
namespace {

constexpr const char* kVendor = "kvxm";
constexpr const char* kGenericFormatName = "MPEG-2";
constexpr VideoDimensions kGenericVideoDimensions{720, 480};

enum class ImageSet { None, Progressive720, Interlaced1080, Progressive1080 };

// One row of the table below. The conformance key becomes an extension set to true, and the image
// set picks the aperture, aspect and field tags.
struct VideoFormat {
    FourCC code;
    const char* name;
    const char* conformanceKey;
    ImageSet images;
};

// Each code that ChooseVideoFormat can return, other than the plain MPEG-2 one, needs a row here.
// Without one its description would silently fall back to the generic name and have no tags.
constexpr VideoFormat kVideoFormats[] = {
    {"hdv1"_4cc, "HDV 720p30", "ConformsTo_HDV_720p30", ImageSet::Progressive720},
    {"hdv2"_4cc, "HDV 1080i60", "ConformsTo_HDV_1080i60", ImageSet::Interlaced1080},
    {"hdv3"_4cc, "HDV 1080i50", "ConformsTo_HDV_1080i50", ImageSet::Interlaced1080},
    {"hdv4"_4cc, "HDV 720p24", "ConformsTo_HDV_720p24", ImageSet::Progressive720},
    {"hdv5"_4cc, "HDV 720p25", "ConformsTo_HDV_720p25", ImageSet::Progressive720},
    {"hdv6"_4cc, "HDV 1080p24", "ConformsTo_HDV_1080p24", ImageSet::Progressive1080},
    {"hdv7"_4cc, "HDV 1080p25", "ConformsTo_HDV_1080p25", ImageSet::Progressive1080},
    {"hdv8"_4cc, "HDV 1080p30", "ConformsTo_HDV_1080p30", ImageSet::Progressive1080},
    {"hdv9"_4cc, "HDV 720p60", "ConformsTo_HDV_720p60", ImageSet::Progressive720},
    {"hdva"_4cc, "HDV 720p50", "ConformsTo_HDV_720p50", ImageSet::Progressive720},
    {"xdv2"_4cc, "HDV 1080i60 VBR 35mbps", "ConformsTo_XDCAM_HD_1080i60_VBR35", ImageSet::Interlaced1080},
    {"xdv3"_4cc, "HDV 1080i50 VBR 35mbps", "ConformsTo_XDCAM_HD_1080i50_VBR35", ImageSet::Interlaced1080},
    {"xdv6"_4cc, "HDV 1080p24 VBR 35mbps", "ConformsTo_XDCAM_HD_1080p24_VBR35", ImageSet::Progressive1080},
    {"xdv7"_4cc, "HDV 1080p25 VBR 35mbps", "ConformsTo_XDCAM_HD_1080p25_VBR35", ImageSet::Progressive1080},
    {"xdv8"_4cc, "HDV 1080p30 VBR 35mbps", "ConformsTo_XDCAM_HD_1080p30_VBR35", ImageSet::Progressive1080},
};

// Null means a code without a row, the plain MPEG-2 code among them, and the caller then builds a
// generic description.
const VideoFormat* FindVideoFormat(FourCC code) {
    for (const VideoFormat& format : kVideoFormats)
        if (format.code == code) return &format;
    return nullptr;
}

// Both 1080 sets share one geometry and differ only in their fields. The clean aperture trims each
// side in proportion: 1248 x 702 is 97.5 % of 1280 x 720, and 1416 x 1062 is 98.3 % of 1440 x
// 1080.
void AddImageTags(Dictionary& extensions, ImageSet images) {
    const bool is720 = images == ImageSet::Progressive720;
    extensions.Set(kCVImageBufferCleanApertureKey,
                   Dictionary::Create({{kCVImageBufferCleanApertureWidthKey, SInt32{is720 ? 1248 : 1416}},
                                       {kCVImageBufferCleanApertureHeightKey, SInt32{is720 ? 702 : 1062}},
                                       {kCVImageBufferCleanApertureHorizontalOffsetKey, SInt32{0}},
                                       {kCVImageBufferCleanApertureVerticalOffsetKey, SInt32{0}}}));
    // The 1080 formats are stored 1440 wide with 4:3 pixels, which display as 1440 * 4 / 3 = 1920.
    // At 720 lines the pixels are square.
    extensions.Set(kCVImageBufferPixelAspectRatioKey,
                   Dictionary::Create({{kCVImageBufferPixelAspectRatioHorizontalSpacingKey, SInt32{is720 ? 1 : 4}},
                                       {kCVImageBufferPixelAspectRatioVerticalSpacingKey, SInt32{is720 ? 1 : 3}}}));
    extensions.Set(kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2);
    extensions.Set(kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_709_2);
    extensions.Set(kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
    // The field order is written only beside a field count of 2. Progressive pictures get a count
    // of 1 and no field detail.
    const bool interlaced = images == ImageSet::Interlaced1080;
    extensions.Set(kCVImageBufferFieldCountKey, SInt32{interlaced ? 2 : 1});
    if (interlaced) extensions.Set(kCVImageBufferFieldDetailKey, kCVImageBufferFieldDetailSpatialFirstLineEarly);
}

// The format code of a sequence header's coded size and frame rate.
FourCC ChooseVideoFormat(VideoDimensions size, UInt8 frameRateCode, MPEG2FormatDescriptions::VideoTraits traits) {
    // Every path of this branch returns, so the variable-rate trait has no effect at this size,
    // and the table has no 'xdv' row for 720 lines.
    if (size == VideoDimensions{1280, 720}) {
        switch (frameRateCode) {
        case 1: return "hdv4"_4cc;
        case 3: return "hdv5"_4cc;
        // Rate code 4 alone does not tell 24p from 30p material, so the trait decides.
        case 4: return traits.is24p ? "hdv4"_4cc : "hdv1"_4cc;
        case 6: return "hdva"_4cc;
        case 7: return "hdv9"_4cc;
        default: return kCodecType_MPEG2Video;
        }
    }
    if (size != VideoDimensions{1440, 1080}) return kCodecType_MPEG2Video;

    FourCC code = kCodecType_MPEG2Video;
    switch (frameRateCode) {
    case 1: code = "hdv6"_4cc; break;
    // Codes 3 and 6 share an answer, because here the progressive trait and not the rate separates
    // 1080p25 from 1080i50.
    case 3:
    case 6: code = traits.progressive ? "hdv7"_4cc : "hdv3"_4cc; break;
    // The 24p trait is tested first and wins over the progressive one, so a stream with both
    // becomes 'hdv6' and not 'hdv8'.
    case 4: code = traits.is24p ? "hdv6"_4cc : traits.progressive ? "hdv8"_4cc : "hdv2"_4cc; break;
    case 7: code = traits.is24p ? "hdv6"_4cc : "hdv2"_4cc; break;
    // Returns at once instead of breaking, since the step below would otherwise replace the first
    // letter of the generic code too.
    default: return kCodecType_MPEG2Video;
    }
    // The 35 Mb/s variable-rate twin: 'hdvN' becomes 'xdvN'.
    if (traits.isVBR) code = (code & 0x00FFFFFF) | FourCC{'x'} << 24;
    return code;
}

// What all MPEG-2 units of the process share. It is never freed, so that lent descriptions stay valid to the end.
struct SharedDescriptions {
    // The traits belong to the key as much as the header does: one 1440 x 1080 header with rate
    // code 4 can stand for 'hdv2', 'hdv6' or 'hdv8'.
    struct VideoRecord {
        Ref<OrbFormatDescription> description;
        std::vector<std::byte> sequenceHeader;  // with its extensions
        MPEG2FormatDescriptions::VideoTraits traits;
    };

    // Guards every field below. The public methods hold it while they read or fill them.
    std::mutex lock;
    std::vector<VideoRecord> videos;
    Ref<OrbFormatDescription> audio;
    Ref<OrbFormatDescription> muxed;
    Ref<OrbFormatDescription> proxyAudio;
    Ref<OrbFormatDescription> proxyVideo;
    bool built = false;
};

// The language makes the first call's initialisation thread-safe, so the set can be reached before
// its own lock is taken.
SharedDescriptions& Shared() {
    static auto* shared = new SharedDescriptions;
    return *shared;
}

// The sequence header from its start code up to the next picture, group or sequence end, or to the end of the data.
std::optional<ByteSpan> FindSequenceHeader(ByteSpan data) {
    // Starting with all bits set keeps a match from forming before four real bytes are in. For FF
    // 00 00 01 B3 the match comes at i = 4, and the header starts at 1.
    UInt32 window = 0xFFFFFFFF;
    std::size_t start = 0;
    bool found = false;
    for (std::size_t i = 0; i < data.size() && !found; ++i) {
        window = window << 8 | ToUInt8(data[i]);
        if (window == 0x000001B3) {
            found = true;
            start = i - 3;
        }
    }
    if (!found) return std::nullopt;

    // The window is reset and the scan resumes behind the start code, so none of its bytes can be
    // part of the next match. Extension and user-data start codes do not end the header and stay
    // in the result.
    window = 0xFFFFFFFF;
    for (std::size_t i = start + 4; i < data.size(); ++i) {
        window = window << 8 | ToUInt8(data[i]);
        if (window == 0x00000100 || window == 0x000001B7 || window == 0x000001B8)
            return data.subspan(start, i - 3 - start);
    }
    return data.subspan(start);
}

}  // namespace

// The format code only selects the extensions. The description's own codec type is MPEG-2 video
// whatever the code is.
Ref<OrbFormatDescription> createMPEG2OrbVideoFormatDescription(FourCC code, VideoDimensions dimensions) {
    const Ref<Dictionary> extensions = Dictionary::Create({{kOrbFormatDescriptionExtension_Vendor, kVendor}});
    const VideoFormat* format = FindVideoFormat(code);
    extensions->Set(kOrbFormatDescriptionExtension_FormatName, format ? format->name : kGenericFormatName);
    if (format) {
        extensions->Set(Key(format->conformanceKey), true);
        AddImageTags(*extensions, format->images);
    }
    return OrbFormatDescription::CreateVideo(kCodecType_MPEG2Video, dimensions, extensions.Get());
}

// Unlike the description made for an unknown code, this one has a fixed size and no vendor.
Ref<OrbFormatDescription> createGenericVideoFormatDescription() {
    const Ref<Dictionary> extensions =
        Dictionary::Create({{kOrbFormatDescriptionExtension_FormatName, kGenericFormatName}});
    return OrbFormatDescription::CreateVideo(kCodecType_MPEG2Video, kGenericVideoDimensions, extensions.Get());
}

// A packet of 1152 frames at 48 kHz lasts 24 ms. The fields not named here are zero.
Ref<OrbFormatDescription> createGenericAudioFormatDescription() {
    const AudioStreamBasicDescription format{
        .mSampleRate = 48000, .mFormatID = kAudioFormatMPEGLayer2, .mFramesPerPacket = 1152, .mChannelsPerFrame = 2};
    return OrbFormatDescription::CreateAudio(format,
                                             AudioChannelLayout{.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo});
}

// A null constituent leaves its key out, so with two nulls only the vendor remains.
Ref<OrbFormatDescription> createMuxedFormatDescription(OrbFormatDescription* video, OrbFormatDescription* audio) {
    const Ref<Dictionary> extensions = Dictionary::Create({{kOrbFormatDescriptionExtension_Vendor, kVendor}});
    if (video) extensions->Set(kCairnFormatDescriptionExtensionKey_MuxedVideoConstituentDescription, Retain(video));
    if (audio) extensions->Set(kCairnFormatDescriptionExtensionKey_MuxedAudioConstituentDescription, Retain(audio));
    return OrbFormatDescription::CreateMuxed(kMuxedStreamType_MPEG2Transport, extensions.Get());
}

Ref<OrbFormatDescription> createMuxedFormatDescriptionForQTVideoFormat(FourCC code, VideoDimensions dimensions) {
    const Ref<OrbFormatDescription> video = createMPEG2OrbVideoFormatDescription(code, dimensions);
    const Ref<OrbFormatDescription> audio = createGenericAudioFormatDescription();
    return createMuxedFormatDescription(video.Get(), audio.Get());
}

// The flag is set last and each description is checked by itself. If one creation throws, the next
// call keeps what was already made and builds the rest.
void MPEG2FormatDescriptions::BuildDescriptions() {
    SharedDescriptions& shared = Shared();
    const std::lock_guard lock(shared.lock);
    if (shared.built) return;
    if (!shared.muxed) shared.muxed = createMuxedFormatDescription(nullptr, nullptr);
    if (!shared.proxyAudio) shared.proxyAudio = createGenericAudioFormatDescription();
    if (!shared.proxyVideo) shared.proxyVideo = createGenericVideoFormatDescription();
    shared.built = true;
}

// The pointer stays good after the lock is released, because a description once set is not
// replaced. The same holds for the two proxies below.
OrbFormatDescription* MPEG2FormatDescriptions::GetMuxedDescription() {
    const std::lock_guard lock(Shared().lock);
    return Shared().muxed.Get();
}

OrbFormatDescription* MPEG2FormatDescriptions::GetProxyAudioFormatDescription() {
    const std::lock_guard lock(Shared().lock);
    return Shared().proxyAudio.Get();
}

OrbFormatDescription* MPEG2FormatDescriptions::GetProxyVideoFormatDescription() {
    const std::lock_guard lock(Shared().lock);
    return Shared().proxyVideo.Get();
}

OrbFormatDescription* MPEG2FormatDescriptions::GetFullVideoDescription(ByteSpan data, VideoTraits traits) {
    Require(!data.empty(), kErr_Param);
    // The scan touches only the caller's bytes, so it runs before the lock is taken.
    const std::optional<ByteSpan> header = FindSequenceHeader(data);
    if (!header) return nullptr;

    SharedDescriptions& shared = Shared();
    const std::lock_guard lock(shared.lock);
    for (const SharedDescriptions::VideoRecord& record : shared.videos) {
        if (record.traits == traits && std::ranges::equal(record.sequenceHeader, *header))
            return record.description.Get();
    }

    const ByteSpan h = *header;
    // The size and rate lie in the four bytes behind the start code. A header cut off before them
    // gives null and is not recorded.
    if (h.size() < 8) return nullptr;
    // Width and height are 12 bits each and share the middle byte. For 5A 04 38 the width is 0x5A
    // * 16 + 0 = 1440 and the height is 4 * 256 + 0x38 = 1080.
    const VideoDimensions size{ToUInt8(h[4]) * 16 + (ToUInt8(h[5]) >> 4), (ToUInt8(h[5]) & 0xF) * 256 + ToUInt8(h[6])};
    const FourCC code = ChooseVideoFormat(size, ToUInt8(h[7]) & 0xF, traits);
    // The header is copied, since the caller's data need not outlive the call. Growth of the
    // vector moves the records but not the descriptions they refer to, so pointers lent earlier
    // stay valid.
    shared.videos.push_back({createMPEG2OrbVideoFormatDescription(code, size), {h.begin(), h.end()}, traits});
    return shared.videos.back().description.Get();
}

// Beyond the check for empty data the bytes are not looked at: every stream gets one shared 48 kHz
// stereo description, made on the first call without need of BuildDescriptions.
OrbFormatDescription* MPEG2FormatDescriptions::GetFullAudioDescription(ByteSpan data) {
    Require(!data.empty(), kErr_Param);
    SharedDescriptions& shared = Shared();
    const std::lock_guard lock(shared.lock);
    if (!shared.audio) shared.audio = createGenericAudioFormatDescription();
    return shared.audio.Get();
}

}  // namespace KEL::Unit::Helpers
