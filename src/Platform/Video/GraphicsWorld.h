#pragma once

// A graphics world: a bitmap in memory that a decompression sequence draws into, and a rectangle in it.

#include <mutex>

#include "Platform/Video/PixelBuffer.h"

namespace Cairn {

struct Rect {
    SInt16 top = 0;
    SInt16 left = 0;
    SInt16 bottom = 0;
    SInt16 right = 0;

    bool IsEmpty() const { return top >= bottom || left >= right; }
    bool operator==(const Rect&) const = default;
};

// A 3x3 transform in fixed point; only scale ([0][0], [1][1]) and offset ([2][0], [2][1]), in 16.16, are used.
struct MatrixRecord {
    SInt32 matrix[3][3] = {};
};

void SetIdentityMatrix(MatrixRecord& matrix);
// Scales and moves `source` onto `destination`.
void RectMatrix(MatrixRecord& matrix, const Rect& source, const Rect& destination);
// Where the matrix puts a rectangle.
Rect TransformRect(const MatrixRecord& matrix, const Rect& rect);

// A graphics device; none here is more than a name for one.
using GDHandle = void*;

class GWorld final : public Object {
public:
    // Cleared to black. kCVErr_InvalidPixelFormat for a format it cannot hold.
    static Ref<GWorld> Create(VideoDimensions size, FourCC pixelFormat = kCVPixelFormatType_32ARGB);

    Rect GetBounds() const;
    // The pixels; draw or read them only while holding the lock.
    CVPixelBuffer& GetPixels() const { return *mPixels; }
    std::mutex& GetLock() const { return mLock; }

private:
    explicit GWorld(Ref<CVPixelBuffer> pixels) : mPixels(std::move(pixels)) {}

    const Ref<CVPixelBuffer> mPixels;
    mutable std::mutex mLock;
};

}  // namespace Cairn
