#pragma once

// Sample buffers and simple queues, for callers that want a CAException where the platform answers null or false.
// Ref<T> owns them; OrbSampleBuffer::Create and CairnSampleBufferCreateNoDataMarker make new buffers.

#include "Bundle/Utility/CAException.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::OXA {

// The whole buffer's duration and its first times; invalid where it has none.
OrbSampleTimingInfo GetTimingInfo(const OrbSampleBuffer& buffer);
// kErr_Unknown for a buffer without one.
OrbFormatDescription& GetFormatDescription(const OrbSampleBuffer& buffer);

template <typename T>
void Enqueue(OrbSimpleQueue<T>& queue, std::type_identity_t<T> element) {
    if (!queue.Enqueue(std::move(element))) throw CAException(kOrbErr_SimpleQueueFull);
}

template <typename T>
T Dequeue(OrbSimpleQueue<T>& queue) {
    std::optional<T> element = queue.Dequeue();
    if (!element) throw CAException(kOrbErr_SimpleQueueEmpty);
    return std::move(*element);
}

// From 0 to 1.
template <typename T>
float Fullness(const OrbSimpleQueue<T>& queue) {
    return queue.GetCapacity() == 0 ? 0
                                    : static_cast<float>(queue.GetCount()) / static_cast<float>(queue.GetCapacity());
}

}  // namespace KEL::OXA

namespace KEL::Buffer {

// A second buffer over the same data, with another sequence number and, if its duration is valid, that timing.
// kCairnErr_NoBlockBuffer without data; kCairnErr_BadInputData unless it needs just one size and one timing entry.
Ref<OrbSampleBuffer> Clone(const OrbSampleBuffer& source, UInt64 sequenceNumber, const OrbSampleTimingInfo& timing);

}  // namespace KEL::Buffer
