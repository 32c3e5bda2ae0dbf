#pragma once

// Scaling of single 8-bit planes.

#include "Platform/Core/Types.h"

namespace Cairn {

struct vImage_Buffer {
    void* data = nullptr;
    std::size_t height = 0;
    std::size_t width = 0;
    std::size_t rowBytes = 0;
};

using vImage_Error = SInt64;  // 0, a negative error, or a size asked for

enum : UInt32 {
    kvImageNoFlags = 0,
    kvImageHighQualityResampling = 0x8,  // a windowed sinc; without it, a bicubic
    kvImageGetTempBufferSize = 0x80,     // answers the work buffer's size, and scales nothing
};

enum : vImage_Error {
    kvImageNoError = 0,
    kvImageInvalidParameter = -21772,
    kvImageMemoryAllocationError = -21771,
};

// Scales the whole source into the whole destination. The work buffer may be null.
vImage_Error vImageScale_Planar8(const vImage_Buffer* source, const vImage_Buffer* destination, void* tempBuffer,
                                 UInt32 flags);

}  // namespace Cairn
