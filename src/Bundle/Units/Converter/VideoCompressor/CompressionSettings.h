#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/Time.h"
#include "Platform/Video/CompressionSessionOptions.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL::Unit {

// What the compressor's properties ask of its session: the codec, the size, whether a new size keeps the source's
// shape, and the options the session starts from. The state lock covers changes; the compress step reads them.
struct CompressionSettings {
    FourCC codecType = 0;        // none: the input passes through
    VideoDimensions dimensions;  // a 0 takes the source's
    bool maintainSourcePixelAspectRatio = false;
    Ref<ICMCompressionSessionOptions> compressionOptions;  // a copy of the caller's

    // No codec, or the source's own: nothing to encode.
    bool PassesThrough(FourCC sourceCodecType) const { return codecType == 0 || codecType == sourceCodecType; }
    VideoDimensions SessionSizeFor(const ImageDescription& source) const;
    // The source's aperture, pixel aspect and fields describe its own size only; a scaled picture gets its own.
    bool KeepsSourceTags(VideoDimensions sessionSize, const ImageDescription& source) const;
    // Options of the session's own, made from the ones given.
    Ref<ICMCompressionSessionOptions> MakeSessionOptions() const;
};

// How the compressor may work beside the render thread: the properties that ask for a worker, its queue's size and
// whether it may drop frames. They change only before Initialize; the last of latency and queue size to change
// decides whether a worker is asked for.
struct CoprocessingSettings {
    OrbTime maximumLatencyBeforeDropping;
    bool allowedToDropFrames = true;
    UInt32 queueLimit = 0;
    bool threadedCompressionRequested = false;

    // Each answers whether the value changed.
    bool SetMaximumLatency(const OrbTime& latency);
    bool SetQueueLimit(UInt32 limit);
};

}  // namespace KEL::Unit
