/*
 * Lays out pictures in memory and hands them out as pixel buffers, either over new memory, over
 * the caller's memory or over memory from a pool. LayoutOf is the centre: it checks format, size
 * and row length, and gives the planes that creation and plane access both use. A buffer stores
 * only a span, its first row length and a reference to the owner of the memory, and works out its
 * planes again on request. Tags travel as attachments of the buffer.
 */
#include "Platform/Video/PixelBuffer.h"

#include <array>

namespace Cairn {
namespace {

// Vector code may read this far past a picture's last byte.
constexpr std::size_t kSpareBytes = 64;

// The planes lie one after the other without gaps, so the offset of a plane is the sum of the
// sizes before it. Entries beyond `planes` stay zero.
struct Layout {
    std::size_t planes = 0;
    std::array<std::size_t, 3> bytesPerRow{};
    std::array<std::size_t, 3> rows{};

    std::size_t PlaneSize(std::size_t plane) const { return bytesPerRow[plane] * rows[plane]; }
    std::size_t Size() const {
        std::size_t size = 0;
        for (std::size_t plane = 0; plane < planes; ++plane) size += PlaneSize(plane);
        return size;
    }
};

// Only for formats with a single plane. The planar y420 has no whole number of bytes per pixel, so
// it gives nothing here and its callers treat it apart.
std::optional<std::size_t> BytesPerPixel(FourCC format) {
    switch (format) {
    case kCVPixelFormatType_24RGB: return 3;
    case kCVPixelFormatType_32ARGB:
    case kCVPixelFormatType_32BGRA: return 4;
    case kCVPixelFormatType_2vuy:
    case kCVPixelFormatType_yuvs: return 2;
    default: return std::nullopt;
    }
}

// The planes of a picture whose first plane's rows take `bytesPerRow`.
Layout LayoutOf(VideoDimensions dimensions, FourCC format, std::size_t bytesPerRow) {
    // The format is checked first because GetPackedBytesPerRow returns 0 for an unknown one, and
    // the row length test would then let any value pass. The size is checked before the height is
    // cast, as a negative height would become enormous.
    Require(CVPixelBuffer::IsKnownFormat(format), kCVErr_InvalidPixelFormat);
    Require(dimensions.width > 0 && dimensions.height > 0, kCVErr_InvalidSize);
    Require(bytesPerRow >= CVPixelBuffer::GetPackedBytesPerRow(dimensions.width, format), kCVErr_InvalidSize);
    const auto height = static_cast<std::size_t>(dimensions.height);
    if (format != kCVPixelFormatType_y420) return {1, {bytesPerRow}, {height}};
    // Chroma is halved both ways and rounded up, so that an odd last column or row still has its
    // sample. A 5 by 3 picture with rows of 5 bytes has a luma plane of 15 bytes and two chroma
    // planes of 3 by 2, 27 bytes in all.
    const std::size_t chromaRow = (bytesPerRow + 1) / 2;
    const std::size_t chromaRows = (height + 1) / 2;
    return {3, {bytesPerRow, chromaRow, chromaRow}, {height, chromaRows, chromaRows}};
}

// Keeps the memory of a buffer that made its own.
class PixelMemory final : public Object {
public:
    explicit PixelMemory(std::size_t size) : mBytes(size) {}
    MutableByteSpan GetBytes() { return mBytes; }

private:
    // Sized once and never resized, which keeps the spans from GetBytes valid for the life of the
    // object. The vector starts zeroed, and so does a new picture.
    std::vector<std::byte> mBytes;
};

}  // namespace

CVPixelBuffer::CVPixelBuffer(VideoDimensions dimensions, FourCC pixelFormat, MutableByteSpan bytes,
                             std::size_t bytesPerRow, Ref<Object> owner)
    : mDimensions(dimensions),
      mPixelFormat(pixelFormat),
      mBytes(bytes),
      mBytesPerRow(bytesPerRow),
      mOwner(std::move(owner)) {}

Ref<CVPixelBuffer> CVPixelBuffer::Create(VideoDimensions dimensions, FourCC pixelFormat) {
    const std::size_t bytesPerRow = GetPackedBytesPerRow(dimensions.width, pixelFormat);
    const Layout layout = LayoutOf(dimensions, pixelFormat, bytesPerRow);
    Ref<PixelMemory> memory = MakeRef<PixelMemory>(layout.Size() + kSpareBytes);
    // The buffer's span leaves out the spare bytes; they exist only in the memory behind it.
    const MutableByteSpan bytes = memory->GetBytes().first(layout.Size());
    return Adopt(new CVPixelBuffer(dimensions, pixelFormat, bytes, bytesPerRow, std::move(memory)));
}

// A longer span is cut to the layout's size, so GetPlane can rely on an exact fit. The spare bytes
// are not part of this check: Create and the pool add them when they allocate. The owner is held
// as long as the buffer is, which keeps `bytes` alive.
Ref<CVPixelBuffer> CVPixelBuffer::CreateWithBytes(VideoDimensions dimensions, FourCC pixelFormat, MutableByteSpan bytes,
                                                  std::size_t bytesPerRow, Ref<Object> owner) {
    const Layout layout = LayoutOf(dimensions, pixelFormat, bytesPerRow);
    Require(bytes.size() >= layout.Size(), kCVErr_InvalidSize);
    return Adopt(new CVPixelBuffer(dimensions, pixelFormat, bytes.first(layout.Size()), bytesPerRow, std::move(owner)));
}

bool CVPixelBuffer::IsKnownFormat(FourCC pixelFormat) {
    return BytesPerPixel(pixelFormat) || pixelFormat == kCVPixelFormatType_y420;
}

// The least a row can take, without padding. A row of 5 pixels in 2vuy holds 3 pairs of 4 bytes,
// so 12. A negative width counts as 0, and LayoutOf rejects it afterwards.
std::size_t CVPixelBuffer::GetPackedBytesPerRow(SInt32 width, FourCC pixelFormat) {
    const auto pixels = static_cast<std::size_t>(std::max(width, 0));
    if (pixelFormat == kCVPixelFormatType_y420) return pixels;
    // A 4:2:2 pair of pixels shares its chroma, so a row holds whole pairs.
    if (pixelFormat == kCVPixelFormatType_2vuy || pixelFormat == kCVPixelFormatType_yuvs) return (pixels + 1) / 2 * 4;
    return pixels * BytesPerPixel(pixelFormat).value_or(0);
}

std::size_t CVPixelBuffer::GetPlaneCount() const {
    return LayoutOf(mDimensions, mPixelFormat, mBytesPerRow).planes;
}

// Skips the planes before `index`. In the 5 by 3 y420 picture, plane 2 starts at 15 + 6 = 21 and
// has 6 bytes. The span covers whole rows, including any padding, so a reader must step by the
// returned row length.
CVPixelBuffer::Plane CVPixelBuffer::GetPlane(std::size_t index) const {
    const Layout layout = LayoutOf(mDimensions, mPixelFormat, mBytesPerRow);
    Require(index < layout.planes, kErr_Param);
    std::size_t offset = 0;
    for (std::size_t plane = 0; plane < index; ++plane) offset += layout.PlaneSize(plane);
    return {mBytes.subspan(offset, layout.PlaneSize(index)), layout.bytesPerRow[index]};
}

// Looks only at attachments that propagate, the mode in which SetTags stores them. A buffer
// without any gives empty tags.
ImageTags CVPixelBuffer::GetTags() const {
    const Ref<Dictionary> attachments = CopyDictionaryOfAttachments(AttachmentMode::ShouldPropagate);
    return attachments ? ImageTags::FromDictionary(*attachments) : ImageTags{};
}

void CVPixelBuffer::SetTags(const ImageTags& tags) {
    Ref<Dictionary> attachments = Dictionary::Create();
    tags.AddToDictionary(*attachments);
    SetAttachments(*attachments, AttachmentMode::ShouldPropagate);
}

std::optional<std::string> CVPixelBuffer::GetColorSpace() const {
    return GetAttachment(kCVImageBufferCGColorSpaceKey).AsString();
}

// Works on a copy of the attachments, so a caller who later changes the dictionary's entries does
// not alter the pool. Null means none.
CVPixelBufferPool::CVPixelBufferPool(VideoDimensions dimensions, FourCC pixelFormat, const Dictionary* attachments)
    : mDimensions(dimensions),
      mPixelFormat(pixelFormat),
      mAttachments(attachments ? attachments->Copy() : Dictionary::Create()),
      mMemory(OrbMemoryPool::Create()) {}

Ref<CVPixelBufferPool> CVPixelBufferPool::Create(VideoDimensions dimensions, FourCC pixelFormat,
                                                 const Dictionary* attachments) {
    // Called only for its checks; the layout is thrown away. A bad format or size thus fails when
    // the pool is made, not at the first buffer.
    LayoutOf(dimensions, pixelFormat, CVPixelBuffer::GetPackedBytesPerRow(dimensions.width, pixelFormat));
    return Adopt(new CVPixelBufferPool(dimensions, pixelFormat, attachments));
}

Ref<CVPixelBuffer> CVPixelBufferPool::CreatePixelBuffer() {
    const std::size_t bytesPerRow = CVPixelBuffer::GetPackedBytesPerRow(mDimensions.width, mPixelFormat);
    const std::size_t size = LayoutOf(mDimensions, mPixelFormat, bytesPerRow).Size();
    Ref<OrbBlockBuffer> memory = mMemory->CreateBlockBuffer(size + kSpareBytes);
    // The span is taken before `memory` is moved into the call, because the reference is empty
    // afterwards. The block buffer then becomes the owner, so its bytes last as long as the pixel
    // buffer does.
    const MutableByteSpan bytes = memory->GetDataPointer().first(size);
    Ref<CVPixelBuffer> buffer =
        CVPixelBuffer::CreateWithBytes(mDimensions, mPixelFormat, bytes, bytesPerRow, std::move(memory));
    buffer->SetAttachments(*mAttachments);
    return buffer;
}

}  // namespace Cairn
