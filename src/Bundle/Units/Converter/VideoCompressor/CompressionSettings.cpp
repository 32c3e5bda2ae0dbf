/*
 * Turns the compressor's properties into decisions for its session: the picture size, whether the
 * source's tags still apply, the starting options, and whether a worker is wanted.
 */
#include "Bundle/Units/Converter/VideoCompressor/CompressionSettings.h"

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"

namespace KEL::Unit {
namespace {

// The queue that a latency asks for, when no size is given.
constexpr UInt32 kQueueLimitForALatency = 10;

}  // namespace

VideoDimensions CompressionSettings::SessionSizeFor(const ImageDescription& source) const {
    VideoDimensions size{dimensions.width != 0 ? dimensions.width : source.GetWidth(),
                         dimensions.height != 0 ? dimensions.height : source.GetHeight()};
    // Only a size that differs from the source's is adjusted, so an unscaled picture keeps its
    // exact dimensions.
    if (size != source.GetDimensions() && maintainSourcePixelAspectRatio)
        size = Helpers::ICMUtilities::FixDimensionsToObeyPASP(source, size);
    return size;
}

bool CompressionSettings::KeepsSourceTags(VideoDimensions sessionSize, const ImageDescription& source) const {
    const bool noneAsked = dimensions.width == 0 && dimensions.height == 0;
    // With a size asked for, given options rule the tags out even if that size equals the
    // source's.
    return (noneAsked || (!compressionOptions && sessionSize == dimensions)) && sessionSize == source.GetDimensions();
}

Ref<ICMCompressionSessionOptions> CompressionSettings::MakeSessionOptions() const {
    return compressionOptions ? compressionOptions->CreateCopy() : ICMCompressionSessionOptions::Create();
}

bool CoprocessingSettings::SetMaximumLatency(const OrbTime& latency) {
    if (latency == maximumLatencyBeforeDropping) return false;
    maximumLatencyBeforeDropping = latency;
    threadedCompressionRequested = latency.IsNumeric() && latency > kOrbTimeZero;
    // A queue size already set is kept. Withdrawing the latency later clears the request but
    // leaves this limit.
    if (threadedCompressionRequested && queueLimit == 0) queueLimit = kQueueLimitForALatency;
    return true;
}

bool CoprocessingSettings::SetQueueLimit(UInt32 limit) {
    if (limit == queueLimit) return false;
    queueLimit = limit;
    // Overrides what the latency decided: a limit of 0 cancels the worker.
    threadedCompressionRequested = limit != 0;
    return true;
}

}  // namespace KEL::Unit
