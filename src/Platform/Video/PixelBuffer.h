#pragma once

#include "Platform/MediaCore/BlockBuffer.h"
#include "Platform/MediaCore/FormatDescription.h"
#include "Platform/Video/CodecTypes.h"
#include "Platform/Video/ImageTags.h"

namespace Cairn {

enum : Status {
    kCVErr_InvalidPixelFormat = -6680,
    kCVErr_InvalidSize = -6681,
};

// The attributes by which pixel buffers are asked for. All are numbers; the format may be an array of them.
inline const Key kCVPixelBufferWidthKey{"Width"};
inline const Key kCVPixelBufferHeightKey{"Height"};
inline const Key kCVPixelBufferPixelFormatTypeKey{"PixelFormatType"};

// An uncompressed picture in one of the pixel formats of CodecTypes.h. Its memory never moves, so it needs no locking.
class CVPixelBuffer final : public OrbAttachmentBearer {
public:
    struct Plane {
        MutableByteSpan bytes;
        std::size_t bytesPerRow = 0;
    };

    // Not cleared. Rows have no padding, as in a file; spare bytes follow the last, for vector code that overshoots.
    static Ref<CVPixelBuffer> Create(VideoDimensions dimensions, FourCC pixelFormat);
    // Over memory that lives as long as `owner` does. kCVErr_InvalidSize when the picture does not fit into it.
    static Ref<CVPixelBuffer> CreateWithBytes(VideoDimensions dimensions, FourCC pixelFormat, MutableByteSpan bytes,
                                              std::size_t bytesPerRow, Ref<Object> owner);

    static bool IsKnownFormat(FourCC pixelFormat);
    // The size of a row without padding; of the first plane when there are several.
    static std::size_t GetPackedBytesPerRow(SInt32 width, FourCC pixelFormat);

    VideoDimensions GetDimensions() const { return mDimensions; }
    SInt32 GetWidth() const { return mDimensions.width; }
    SInt32 GetHeight() const { return mDimensions.height; }
    FourCC GetPixelFormatType() const { return mPixelFormat; }

    // All planes, one after the other.
    MutableByteSpan GetBytes() const { return mBytes; }
    std::byte* GetBaseAddress() const { return mBytes.data(); }
    std::size_t GetBytesPerRow() const { return mBytesPerRow; }
    bool IsPlanar() const { return GetPlaneCount() > 1; }
    std::size_t GetPlaneCount() const;  // 1 for a packed format
    Plane GetPlane(std::size_t index) const;

    // The propagating attachments, by type.
    ImageTags GetTags() const;
    void SetTags(const ImageTags& tags);
    // The description of the colour space's profile.
    std::optional<std::string> GetColorSpace() const;

private:
    CVPixelBuffer(VideoDimensions dimensions, FourCC pixelFormat, MutableByteSpan bytes, std::size_t bytesPerRow,
                  Ref<Object> owner);

    const VideoDimensions mDimensions;
    const FourCC mPixelFormat;
    const MutableByteSpan mBytes;
    const std::size_t mBytesPerRow;
    const Ref<Object> mOwner;
};

// Makes pixel buffers of one kind from recycled memory. They come back on any thread and may outlive it.
class CVPixelBufferPool final : public Object {
public:
    // Every buffer starts with these attachments.
    static Ref<CVPixelBufferPool> Create(VideoDimensions dimensions, FourCC pixelFormat,
                                         const Dictionary* attachments = nullptr);

    // Laid out as by CVPixelBuffer::Create.
    Ref<CVPixelBuffer> CreatePixelBuffer();

    VideoDimensions GetDimensions() const { return mDimensions; }
    FourCC GetPixelFormatType() const { return mPixelFormat; }

private:
    CVPixelBufferPool(VideoDimensions dimensions, FourCC pixelFormat, const Dictionary* attachments);

    const VideoDimensions mDimensions;
    const FourCC mPixelFormat;
    const Ref<Dictionary> mAttachments;
    const Ref<OrbMemoryPool> mMemory;
};

}  // namespace Cairn
