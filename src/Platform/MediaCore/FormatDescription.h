#pragma once

#include "Platform/Core/Status.h"
#include "Platform/Core/Value.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn {

inline constexpr FourCC kMediaType_Video = "vide"_4cc;
inline constexpr FourCC kMediaType_Audio = "soun"_4cc;
inline constexpr FourCC kMediaType_Muxed = "muxx"_4cc;
inline constexpr FourCC kMediaType_Any = "flex"_4cc;  // of a bus that takes every type

inline constexpr FourCC kMuxedStreamType_DV = "dv  "_4cc;
inline constexpr FourCC kMuxedStreamType_MPEG2Transport = "mp2t"_4cc;

inline const Key kOrbFormatDescriptionExtension_Vendor{"Vendor"};          // string of four characters
inline const Key kOrbFormatDescriptionExtension_FormatName{"FormatName"};  // string

struct VideoDimensions {
    SInt32 width = 0;
    SInt32 height = 0;

    bool operator==(const VideoDimensions&) const = default;
};

// What a stream's samples are. Immutable; compare two with Equal, which is deep.
class OrbFormatDescription final : public Object {
public:
    // Each maker copies the extensions.
    static Ref<OrbFormatDescription> CreateVideo(FourCC codecType, VideoDimensions dimensions,
                                                 const Dictionary* extensions = nullptr);
    static Ref<OrbFormatDescription> CreateAudio(const AudioStreamBasicDescription& format,
                                                 std::optional<AudioChannelLayout> layout = std::nullopt,
                                                 ByteSpan magicCookie = {}, const Dictionary* extensions = nullptr);
    static Ref<OrbFormatDescription> CreateMuxed(FourCC streamType, const Dictionary* extensions = nullptr);

    FourCC GetMediaType() const { return mMediaType; }
    FourCC GetMediaSubType() const { return mMediaSubType; }  // the codec, audio format or stream type
    const Dictionary& GetExtensions() const { return *mExtensions; }
    const Value& GetExtension(Key key) const { return mExtensions->Get(key); }

    // Zero unless it describes video.
    VideoDimensions GetDimensions() const { return mDimensions; }

    // kErr_Param unless it describes audio.
    const AudioStreamBasicDescription& GetStreamBasicDescription() const;
    const std::optional<AudioChannelLayout>& GetChannelLayout() const { return mChannelLayout; }
    ByteSpan GetMagicCookie() const { return mMagicCookie; }

    bool Equals(const Object& other) const override;

private:
    OrbFormatDescription(FourCC mediaType, FourCC mediaSubType, const Dictionary* extensions);

    FourCC mMediaType;
    FourCC mMediaSubType;
    Ref<Dictionary> mExtensions;
    VideoDimensions mDimensions;
    AudioStreamBasicDescription mStreamFormat;
    std::optional<AudioChannelLayout> mChannelLayout;
    std::vector<std::byte> mMagicCookie;
};

}  // namespace Cairn
