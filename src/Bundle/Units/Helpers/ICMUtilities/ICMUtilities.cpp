/*
 * Converts between image and format descriptions, fits requested dimensions to a source's display
 * shape, and carries media sample flags to and from sample attachments. One table drives both flag
 * directions, so a row added there works for writing and reading alike. A list of intra-only
 * codecs decides whether a new image description gets a temporal quality of zero. The attachments
 * also sort frames into needed, reordered and droppable ones. Apart from logging, the functions
 * keep no state between calls.
 */
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"

#include <algorithm>
#include <cmath>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit::Helpers::ICMUtilities {
namespace {

constinit LogModule sLog{"ICMUtilities.Debug"};

// Codes are compared exactly, so case and the padding spaces count.
constexpr FourCC kIntraOnlyCodecs[] = {
    "raw "_4cc, "cvid"_4cc, "smc "_4cc, "rle "_4cc, "rpza"_4cc, "yuv2"_4cc, "jpeg"_4cc, "mjpa"_4cc,
    "mjpb"_4cc, ".SGI"_4cc, "8BPS"_4cc, "PNTG"_4cc, "gif "_4cc, "kpcd"_4cc, "qdgx"_4cc, "avr "_4cc,
    "dmb1"_4cc, "WRLE"_4cc, "WRAW"_4cc, "path"_4cc, "qdrw"_4cc, "ripl"_4cc, "fire"_4cc, "clou"_4cc,
    "h261"_4cc, "h263"_4cc, "dvc "_4cc, "dvcp"_4cc, "dvpp"_4cc, "dv5n"_4cc, "dv5p"_4cc, "dv1n"_4cc,
    "dv1p"_4cc, "dvhp"_4cc, "dvhq"_4cc, "dvh6"_4cc, "dvh5"_4cc, "flic"_4cc, "tga "_4cc, "png "_4cc,
    "tiff"_4cc, "yuvu"_4cc, "yuvs"_4cc, "cmyk"_4cc, "msvc"_4cc, "SVQ1"_4cc, "SVQ3"_4cc, "IV41"_4cc,
    "b64a"_4cc, "b48r"_4cc, "b32a"_4cc, "b16g"_4cc, "myuv"_4cc, "y420"_4cc, "syv9"_4cc, "2vuy"_4cc,
    "v308"_4cc, "v408"_4cc, "v216"_4cc, "v210"_4cc, "v410"_4cc, "r408"_4cc, "mjp2"_4cc, "pxlt"_4cc,
};
// Catches an entry lost or added by accident. The number has to change together with the list.
static_assert(std::size(kIntraOnlyCodecs) == 64);

// Each flag and the attachment it stands for, in the order in which they are set.
struct FlagAttachment {
    UInt32 flag;
    const Key* key;
    // The value lets two opposite flags share one key, one row setting it to true and the other to
    // false.
    bool value;
};
const FlagAttachment kFlagAttachments[] = {
    {mediaSampleNotSync, &kOrbSampleAttachmentKey_NotSync, true},
    {mediaSamplePartialSync, &kOrbSampleAttachmentKey_PartialSync, true},
    {mediaSampleHasRedundantCoding, &kOrbSampleAttachmentKey_HasRedundantCoding, true},
    {mediaSampleHasNoRedundantCoding, &kOrbSampleAttachmentKey_HasRedundantCoding, false},
    {mediaSampleIsDependedOnByOthers, &kOrbSampleAttachmentKey_IsDependedOnByOthers, true},
    {mediaSampleIsNotDependedOnByOthers, &kOrbSampleAttachmentKey_IsDependedOnByOthers, false},
    {mediaSampleDependsOnOthers, &kOrbSampleAttachmentKey_DependsOnOthers, true},
    {mediaSampleDoesNotDependOnOthers, &kOrbSampleAttachmentKey_DependsOnOthers, false},
    {mediaSampleEarlierDisplayTimesAllowed, &kOrbSampleAttachmentKey_EarlierDisplayTimesAllowed, true},
};

// The entries that a buffer's sample-attachment list has: one a sample once there are any.
std::size_t SampleAttachmentEntries(const OrbSampleBuffer& buffer, bool creating) {
    if (!buffer.HasSampleAttachments() && !creating) return 0;
    // A buffer that reports no samples still counts as one entry, so that its flags have a place
    // to go.
    return std::max<std::size_t>(buffer.GetNumSamples(), 1);
}

struct Aperture {
    double width;
    double height;
};

}  // namespace

// Zero has to be rejected first, because it would also pass the range test for pixel formats on
// the next line.
bool CodecOnlyHasIFrames(FourCC codecType) {
    if (codecType == 0) return false;
    if (codecType <= kHighestDepthPixelFormat) return true;
    return std::ranges::count(kIntraOnlyCodecs, codecType) > 0;
}

// Converts a copy rebuilt from the description's bytes, not the argument itself.
Ref<OrbFormatDescription> CreateVideoFormatDescription(const ImageDescription& description) {
    return ImageDescription::FromBytes(description.GetBytes()).CreateFormatDescription();
}

ImageDescription CreateImageDescriptionHandle(const OrbFormatDescription* format) {
    Require(format != nullptr, kErr_Param);
    ImageDescription description = ImageDescription::FromFormatDescription(*format);
    // Either sign is enough. An extension that says false does not overrule the codec list, so
    // 'jpeg' still counts as intra-only.
    const bool intraOnly = format->GetExtension(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames) == Value(true) ||
                           CodecOnlyHasIFrames(format->GetMediaSubType());
    if (intraOnly) description.SetTemporalQuality(0);
    return description;
}

// Returns the request with a side reduced where the source's shape calls for it; neither side ever
// grows. For a 1440 x 1080 source with 4:3 pixels and a request of 1920 x 1200, the display size
// is 1920 x 1080, the scale is 1, and the result is 1920 x 1080. Unusable geometry returns the
// request unchanged.
VideoDimensions FixDimensionsToObeyPASP(const ImageDescription& source, VideoDimensions requested) {
    Aperture aperture{double(source.GetWidth()), double(source.GetHeight())};
    // A clean aperture replaces the full picture size. One shorter than its four width and height
    // fields is ignored.
    if (const auto clap = source.GetExtension(kImageDescriptionExtension_CleanAperture); clap && clap->size() >= 16) {
        ByteReader reader(*clap);
        // The declarators are evaluated from left to right, so the reads follow the order of the
        // fields.
        const SInt32 widthN = reader.Read<SInt32>(), widthD = reader.Read<SInt32>();
        const SInt32 heightN = reader.Read<SInt32>(), heightD = reader.Read<SInt32>();
        if (widthD == 0 || heightD == 0) return requested;
        aperture = {double(widthN) / widthD, double(heightN) / heightD};
    }
    // Without a pixel aspect the pixels count as square. The 64-bit type takes any unsigned 32-bit
    // spacing without a change of sign.
    SInt64 horizontal = 1, vertical = 1;
    if (const auto pasp = source.GetExtension(kImageDescriptionExtension_PixelAspectRatio); pasp && pasp->size() >= 8) {
        ByteReader reader(*pasp);
        horizontal = reader.Read<UInt32>();
        vertical = reader.Read<UInt32>();
        if (horizontal == 0 || vertical == 0) return requested;
    }

    SInt64 width = static_cast<SInt64>(std::llround(aperture.width));
    SInt64 height = static_cast<SInt64>(std::llround(aperture.height));
    // Only the side with the larger spacing is stretched, and the other keeps its pixels. Half the
    // divisor is added to round: (1440 * 4 + 1) / 3 = 1920.
    if (horizontal > vertical) {
        width = (width * horizontal + vertical / 2) / vertical;
    } else if (horizontal < vertical) {
        height = (height * vertical + horizontal / 2) / horizontal;
    }
    // Stops a zero side from becoming a divisor below, and a negative aperture from going further.
    if (width <= 0 || height <= 0) return requested;

    // The smaller ratio makes both sides fit inside the request.
    const double scale = std::min(double(requested.width) / double(width), double(requested.height) / double(height));
    const auto fittedWidth = static_cast<SInt32>(std::lround(double(width) * scale));
    const auto fittedHeight = static_cast<SInt32>(std::lround(double(height) * scale));
    // Holding the candidates to the request keeps the shrink computed below from being negative.
    const SInt32 candidateWidth = std::min(fittedWidth, requested.width);
    const SInt32 candidateHeight = std::min(fittedHeight, requested.height);
    // A very flat or narrow source can round to nothing: 4000 x 1 fitted into 100 x 100 has a
    // height of 0.025.
    if (candidateWidth == 0 || candidateHeight == 0) return requested;

    // A side changes only for a real difference: more than 4 pixels and more than 2 %.
    const auto fit = [](SInt32 candidate, SInt32 wanted) {
        // At 480 the 2 % is 9.6, so 472 is ignored and 470 is taken. Below 200 the limit of 4
        // pixels is the stricter one.
        const SInt32 shrink = wanted - candidate;
        return shrink > 4 && shrink > wanted * 0.02 ? candidate : wanted;
    };
    return {fit(candidateWidth, requested.width), fit(candidateHeight, requested.height)};
}

// Adds to what the buffer has: a flag that is not set leaves its attachment alone, and flags of
// zero create none.
void AttachMediaSampleFlagsToSampleBuffer(UInt32 flags, OrbSampleBuffer& buffer) {
    KEL_LOG(sLog, 1, "buffer = %p, media sample flags = %08x", static_cast<void*>(&buffer), flags);
    const std::size_t entries = SampleAttachmentEntries(buffer, flags != 0);
    // One set of flags describes a single sample, so a longer list is refused before anything is
    // written.
    if (entries > 1) {
        KEL_LOG(sLog, 1, "too many sample attachment values:  %d", static_cast<int>(entries));
        Throw(kCairnErr_BadInputData);
    }
    // Where two flags say the opposite, the later, false one wins.
    for (const FlagAttachment& entry : kFlagAttachments) {
        if (flags & entry.flag) buffer.SetSampleAttachment(0, *entry.key, entry.value);
    }
}

UInt32 GetMediaSampleFlagsFromSampleBuffer(const OrbSampleBuffer& buffer) {
    UInt32 flags = 0;
    if (SampleAttachmentEntries(buffer, false) == 0) return flags;
    for (const FlagAttachment& entry : kFlagAttachments) {
        // One value cannot equal both true and false, so at most one flag of an opposite pair
        // comes back, even if both were given when it was written.
        if (buffer.GetSampleAttachment(0, *entry.key).AsBoolean() == entry.value) flags |= entry.flag;
    }
    KEL_LOG(sLog, 1, "buffer = %p, media sample flags = %08x", static_cast<const void*>(&buffer), flags);
    return flags;
}

}  // namespace KEL::Unit::Helpers::ICMUtilities

namespace KEL::Unit::Helpers::VTUtilities {

// The order of the tests matters. A non-sync frame that allows earlier display times is Reordered
// even if others depend on it, and one with no further mark is Droppable.
FrameType GetFrameType(const OrbSampleBuffer& buffer) {
    if (!buffer.HasSampleAttachments()) return FrameType::Needed;
    // Checked only once attachments exist, so a buffer of several samples without any is simply
    // Needed.
    Require(buffer.GetNumSamples() <= 1, kCairnErr_BadInputData);
    const auto is = [&](Key key) { return buffer.GetSampleAttachment(0, key).AsBoolean() == true; };
    if (!is(kOrbSampleAttachmentKey_NotSync)) return FrameType::Needed;
    if (is(kOrbSampleAttachmentKey_PartialSync)) return FrameType::Needed;
    if (is(kOrbSampleAttachmentKey_EarlierDisplayTimesAllowed)) return FrameType::Reordered;
    if (is(kOrbSampleAttachmentKey_IsDependedOnByOthers)) return FrameType::Needed;
    return FrameType::Droppable;
}

}  // namespace KEL::Unit::Helpers::VTUtilities
