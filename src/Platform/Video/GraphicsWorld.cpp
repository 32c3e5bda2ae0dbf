/*
 * Does the fixed-point arithmetic that maps one rectangle onto another, and makes bitmaps that
 * start out black. RectMatrix derives a scale and an offset per axis, and TransformRect applies
 * them to the corners of a rectangle.
 */
#include "Platform/Video/GraphicsWorld.h"

#include <algorithm>
#include <cstring>

#include "Platform/Core/Status.h"

namespace Cairn {
namespace {

constexpr SInt32 kOne = 0x10000;

// Works in 64 bits, drops the fraction toward zero and clamps to the 16-bit range: a scale of
// 0x8000 takes 101 to 50.
SInt16 Apply(SInt32 scale, SInt32 offset, SInt16 value) {
    const SInt64 result = (SInt64{scale} * value + offset) / kOne;
    return static_cast<SInt16>(std::clamp<SInt64>(result, -32768, 32767));
}

}  // namespace

void SetIdentityMatrix(MatrixRecord& matrix) {
    matrix = {};
    matrix.matrix[0][0] = kOne;
    matrix.matrix[1][1] = kOne;
    // The last element is 1.0 in 2.30 format, unlike the 16.16 ones above.
    matrix.matrix[2][2] = 1 << 30;
}

void RectMatrix(MatrixRecord& matrix, const Rect& source, const Rect& destination) {
    SetIdentityMatrix(matrix);
    const SInt32 width = source.right - source.left;
    const SInt32 height = source.bottom - source.top;
    // An empty source leaves the identity and avoids a division by zero.
    if (width <= 0 || height <= 0) return;
    // Mapping 0..720 onto 10..370 gives a scale of 0x8000 and an offset of 10 * 65536, so 720
    // lands on 360 + 10 = 370.
    const SInt64 sx = SInt64{destination.right - destination.left} * kOne / width;
    const SInt64 sy = SInt64{destination.bottom - destination.top} * kOne / height;
    matrix.matrix[0][0] = static_cast<SInt32>(sx);
    matrix.matrix[1][1] = static_cast<SInt32>(sy);
    matrix.matrix[2][0] = static_cast<SInt32>(SInt64{destination.left} * kOne - sx * source.left);
    matrix.matrix[2][1] = static_cast<SInt32>(SInt64{destination.top} * kOne - sy * source.top);
}

Rect TransformRect(const MatrixRecord& matrix, const Rect& rect) {
    const SInt32 sx = matrix.matrix[0][0], sy = matrix.matrix[1][1];
    const SInt32 tx = matrix.matrix[2][0], ty = matrix.matrix[2][1];
    return {Apply(sy, ty, rect.top), Apply(sx, tx, rect.left), Apply(sy, ty, rect.bottom), Apply(sx, tx, rect.right)};
}

Ref<GWorld> GWorld::Create(VideoDimensions size, FourCC pixelFormat) {
    Require(size.width > 0 && size.height > 0 && size.width <= 8192 && size.height <= 8192, kCVErr_InvalidSize);
    Ref<CVPixelBuffer> pixels = CVPixelBuffer::Create(size, pixelFormat);
    MutableByteSpan bytes = pixels->GetBytes();
    if (pixelFormat == kCVPixelFormatType_2vuy) {
        // In this format chroma comes first in each pair of bytes. Black is neutral chroma 0x80
        // with luma 0x10; zeros would show as green.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            bytes[i] = std::byte{0x80};
            bytes[i + 1] = std::byte{0x10};
        }
    } else {
        std::memset(bytes.data(), 0, bytes.size());
        if (pixelFormat == kCVPixelFormatType_32ARGB) {
            // Alpha is the first byte of each pixel, and black has to be opaque.
            for (std::size_t i = 0; i < bytes.size(); i += 4) bytes[i] = std::byte{0xFF};
        }
    }
    return Adopt(new GWorld(std::move(pixels)));
}

Rect GWorld::GetBounds() const {
    return {0, 0, static_cast<SInt16>(mPixels->GetHeight()), static_cast<SInt16>(mPixels->GetWidth())};
}

}  // namespace Cairn
