/*
 * Builds descriptions of video, audio and muxed streams and compares them by value. The three
 * makers share one private constructor, which sets the media type, subtype and extensions; the
 * video and audio makers then fill in their own fields before the reference is handed out. Fields
 * of the other kinds keep their defaults, so Equals can compare them all without asking which kind
 * it has.
 */
#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn {

// Null extensions become a dictionary of their own, so Equals and the getters can dereference
// mExtensions unchecked.
OrbFormatDescription::OrbFormatDescription(FourCC mediaType, FourCC mediaSubType, const Dictionary* extensions)
    : mMediaType(mediaType),
      mMediaSubType(mediaSubType),
      mExtensions(extensions ? extensions->Copy() : Dictionary::Create()) {}

Ref<OrbFormatDescription> OrbFormatDescription::CreateVideo(FourCC codecType, VideoDimensions dimensions,
                                                            const Dictionary* extensions) {
    auto description = Adopt(new OrbFormatDescription(kMediaType_Video, codecType, extensions));
    description->mDimensions = dimensions;
    return description;
}

Ref<OrbFormatDescription> OrbFormatDescription::CreateAudio(const AudioStreamBasicDescription& format,
                                                            std::optional<AudioChannelLayout> layout,
                                                            ByteSpan magicCookie, const Dictionary* extensions) {
    auto description = Adopt(new OrbFormatDescription(kMediaType_Audio, format.mFormatID, extensions));
    description->mStreamFormat = format;
    description->mChannelLayout = std::move(layout);
    // The cookie's bytes are copied, so the caller's span need only last for this call.
    description->mMagicCookie.assign(magicCookie.begin(), magicCookie.end());
    return description;
}

Ref<OrbFormatDescription> OrbFormatDescription::CreateMuxed(FourCC streamType, const Dictionary* extensions) {
    return Adopt(new OrbFormatDescription(kMediaType_Muxed, streamType, extensions));
}

const AudioStreamBasicDescription& OrbFormatDescription::GetStreamBasicDescription() const {
    Require(mMediaType == kMediaType_Audio, kErr_Param);
    return mStreamFormat;
}

bool OrbFormatDescription::Equals(const Object& other) const {
    // An object of another class gives null here and compares unequal; nothing is thrown.
    const auto* that = dynamic_cast<const OrbFormatDescription*>(&other);
    return that && mMediaType == that->mMediaType && mMediaSubType == that->mMediaSubType &&
           mDimensions == that->mDimensions && mStreamFormat == that->mStreamFormat &&
           mChannelLayout == that->mChannelLayout && mMagicCookie == that->mMagicCookie &&
           mExtensions->Equals(*that->mExtensions);
}

}  // namespace Cairn
