#pragma once

#include <string_view>

#include "Platform/Video/PixelBuffer.h"

namespace Cairn {

// What a video format description keeps of an image description, beside the name, the vendor and the tags. Numbers.
inline const Key kOrbFormatDescriptionExtension_Depth{"Depth"};
inline const Key kOrbFormatDescriptionExtension_Version{"Version"};
inline const Key kOrbFormatDescriptionExtension_RevisionLevel{"RevisionLevel"};
inline const Key kOrbFormatDescriptionExtension_TemporalQuality{"TemporalQuality"};
inline const Key kOrbFormatDescriptionExtension_SpatialQuality{"SpatialQuality"};
inline const Key kOrbFormatDescriptionExtension_BytesPerRow{"BytesPerRow"};
// Data: every other extension, as the atoms that they are.
inline const Key kOrbFormatDescriptionExtension_SampleDescriptionExtensionAtoms{"SampleDescriptionExtensionAtoms"};

inline constexpr FourCC kImageDescriptionExtension_CleanAperture = "clap"_4cc;
inline constexpr FourCC kImageDescriptionExtension_PixelAspectRatio = "pasp"_4cc;
inline constexpr FourCC kImageDescriptionExtension_FieldInfo = "fiel"_4cc;
inline constexpr FourCC kImageDescriptionExtension_ColorInfo = "colr"_4cc;
inline constexpr FourCC kImageDescriptionExtension_GammaLevel = "gama"_4cc;
inline constexpr FourCC kImageDescriptionExtension_RowBytes = "rowb"_4cc;
inline constexpr FourCC kImageDescriptionExtension_AVCConfiguration = "avcC"_4cc;

inline constexpr UInt32 kCodecNormalQuality = 512;

// A video sample description as a movie stores it: 86 big-endian bytes, then extension atoms. A plain value.
class ImageDescription {
public:
    static constexpr std::size_t kHeaderSize = 86;

    // Version 1, our vendor, normal qualities, 72 dpi, one frame, depth 24, no colour table.
    ImageDescription(FourCC codecType, VideoDimensions dimensions);
    // kErr_Param unless the bytes hold a whole description. A malformed extension ends the list.
    static ImageDescription FromBytes(ByteSpan bytes);
    // kErr_Param unless it describes video.
    static ImageDescription FromFormatDescription(const OrbFormatDescription& format);
    // The buffer's format, size and tags. The row bytes are left to the caller.
    static ImageDescription FromPixelBuffer(const CVPixelBuffer& buffer);

    ByteSpan GetBytes() const { return mBytes; }
    Ref<OrbFormatDescription> CreateFormatDescription() const;
    // An uncompressed frame of this description as a pixel buffer with its tags, over memory that `owner` keeps alive.
    Ref<CVPixelBuffer> CreatePixelBufferForImageData(MutableByteSpan data, Ref<Object> owner) const;

    FourCC GetCodecType() const;
    // The codec type, or the depth for kCodecType_Raw.
    FourCC GetPixelFormatType() const;
    VideoDimensions GetDimensions() const;
    SInt32 GetWidth() const { return GetDimensions().width; }
    SInt32 GetHeight() const { return GetDimensions().height; }
    FourCC GetVendor() const;
    UInt32 GetTemporalQuality() const;
    UInt32 GetSpatialQuality() const;
    UInt16 GetDepth() const;
    std::string GetName() const;

    void SetDimensions(VideoDimensions dimensions);  // kErr_Param for a side that does not fit 15 bits
    void SetVendor(FourCC vendor);
    void SetTemporalQuality(UInt32 quality);
    void SetSpatialQuality(UInt32 quality);
    void SetDataSize(UInt32 size);
    void SetDepth(UInt16 depth);
    void SetName(std::string_view name);  // cut to 31 bytes

    // The contents of the first extension of a type, valid until the description changes.
    std::optional<ByteSpan> GetExtension(FourCC type) const;
    void SetExtension(FourCC type, ByteSpan contents);
    void RemoveExtension(FourCC type);

    // The 'clap', 'pasp', 'fiel', 'colr' and 'gama' extensions. Setting leaves alone those that `tags` lacks.
    ImageTags GetTags() const;
    void SetTags(const ImageTags& tags);
    std::optional<UInt32> GetRowBytes() const;
    void SetRowBytes(UInt32 rowBytes);

    bool operator==(const ImageDescription&) const = default;

private:
    ImageDescription() = default;

    std::vector<std::byte> mBytes;
};

}  // namespace Cairn
