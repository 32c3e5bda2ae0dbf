/*
 * Scales one 8-bit plane by handing it to swscale as a grey picture. Each thread keeps its last
 * context, so calls need no lock, and a call with the same sizes and algorithm goes straight to
 * scaling. The caller's work buffer is ignored.
 */
#include "Platform/Video/PlanarScaling.h"

#include "Platform/Core/LibAV.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace Cairn {
namespace {

// The last context of each thread, which a stream of frames of one size reuses.
struct CachedContext {
    SwsContext* context = nullptr;
    std::size_t sourceWidth = 0, sourceHeight = 0, destinationWidth = 0, destinationHeight = 0;
    int algorithm = 0;

    // Runs when the thread ends, and on the empty temporary used to reset the cache, where the
    // pointer is null.
    ~CachedContext() { sws_freeContext(context); }
};

}  // namespace

vImage_Error vImageScale_Planar8(const vImage_Buffer* source, const vImage_Buffer* destination, void*, UInt32 flags) {
    if (!source || !destination) return kvImageInvalidParameter;
    // Answered before the data pointers are looked at, so a caller may ask with buffers not yet
    // allocated.
    if (flags & kvImageGetTempBufferSize) return 0;
    // Rows may be longer than the width but not shorter. The upper bound keeps the int casts of
    // the sizes exact.
    if (!source->data || !destination->data || source->width == 0 || source->height == 0 || destination->width == 0 ||
        destination->height == 0 || source->rowBytes < source->width || destination->rowBytes < destination->width ||
        source->width > 16384 || destination->width > 16384 || source->height > 16384 || destination->height > 16384) {
        return kvImageInvalidParameter;
    }
    ConfigureLibAVLogging();
    thread_local CachedContext cache;
    const int algorithm = (flags & kvImageHighQualityResampling) ? SWS_LANCZOS : SWS_BICUBIC;
    if (!cache.context || cache.sourceWidth != source->width || cache.sourceHeight != source->height ||
        cache.destinationWidth != destination->width || cache.destinationHeight != destination->height ||
        cache.algorithm != algorithm) {
        sws_freeContext(cache.context);
        // Emptied after the free and before the new context is made, so a failure leaves no stale
        // pointer or sizes behind.
        cache = {};
        cache.context = sws_getContext(int(source->width), int(source->height), AV_PIX_FMT_GRAY8,
                                       int(destination->width), int(destination->height), AV_PIX_FMT_GRAY8,
                                       algorithm | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
        if (!cache.context) return kvImageMemoryAllocationError;
        cache.sourceWidth = source->width;
        cache.sourceHeight = source->height;
        cache.destinationWidth = destination->width;
        cache.destinationHeight = destination->height;
        cache.algorithm = algorithm;
    }
    const uint8_t* sourcePlanes[4] = {static_cast<const uint8_t*>(source->data)};
    const int sourceStrides[4] = {int(source->rowBytes)};
    uint8_t* destinationPlanes[4] = {static_cast<uint8_t*>(destination->data)};
    const int destinationStrides[4] = {int(destination->rowBytes)};
    const int rows = sws_scale(cache.context, sourcePlanes, sourceStrides, 0, int(source->height), destinationPlanes,
                               destinationStrides);
    // The whole source goes in as one slice, so a full run returns every destination row.
    return rows == int(destination->height) ? kvImageNoError : kvImageInvalidParameter;
}

}  // namespace Cairn
