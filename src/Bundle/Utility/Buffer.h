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

// One tab-separated trace line on standard error: the unit, the buffer, its retain count, `label` and its sequence
// number, then its times with their timescales, its host time in milliseconds (-1 without one) and its flags. The line
// names the caller's file, line and function.
void WriteTraceLine(const char* file, int line, const char* function, const void* unit, const OrbSampleBuffer& buffer,
                    const char* label);

}  // namespace KEL::Buffer

// A trace line of `buffer` at that level of the module.
#define KEL_TRACE_BUFFER(module, level, unit, buffer, label)                                                        \
    do {                                                                                                            \
        if ((module).IsOn(level)) ::KEL::Buffer::WriteTraceLine(__FILE__, __LINE__, __func__, unit, buffer, label); \
    } while (false)
