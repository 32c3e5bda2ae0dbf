/*
 * Reads, copies and traces sample buffers. Missing parts are turned into a CAException before they
 * are used, while tracing describes a buffer without samples in a shorter line.
 */
#include "Bundle/Utility/Buffer.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"

namespace KEL {

OrbSampleTimingInfo OXA::GetTimingInfo(const OrbSampleBuffer& buffer) {
    // The order is duration, presentation, decode. The last two share a type, so swapping them
    // would still compile.
    return {buffer.GetDuration(), buffer.GetPresentationTimeStamp(), buffer.GetDecodeTimeStamp()};
}

OrbFormatDescription& OXA::GetFormatDescription(const OrbSampleBuffer& buffer) {
    if (!buffer.GetFormatDescription()) throw CAException(kErr_Unknown);
    return *buffer.GetFormatDescription();
}

Ref<OrbSampleBuffer> Buffer::Clone(const OrbSampleBuffer& source, UInt64 sequenceNumber,
                                   const OrbSampleTimingInfo& timing) {
    if (!source.GetDataBuffer()) throw CAException(kCairnErr_NoBlockBuffer);
    // The duration alone decides: if it is invalid, the whole passed timing is ignored, valid
    // times included, and the source's own entries are used.
    const auto timings = timing.duration.IsValid() ? One(timing) : source.GetSampleTimingInfoArray();
    // No entries at all are refused just as several are.
    if (source.GetSampleSizeArray().size() != 1 || timings.size() != 1) throw CAException(kCairnErr_BadInputData);
    if (!source.GetFormatDescription()) throw CAException(kErr_Unknown);

    Ref<OrbSampleBuffer> clone = source.CreateCopyWithNewTiming(timings);
    // Set on the copy only; the source keeps its own number.
    clone->SetSequenceNumber(sequenceNumber);
    return clone;
}

void Buffer::WriteTraceLine(const char* file, int line, const char* function, const void* unit,
                            const OrbSampleBuffer& buffer, const char* label) {
    const auto sequenceNumber = static_cast<long long>(buffer.GetSequenceNumber());
    // With no samples there are no times to print. The line keeps the same leading columns and
    // still ends with the flags.
    if (buffer.GetNumSamples() == 0) {
        WriteLogLine(file, line, function, "%p\t%p\t%d\t%s%lld\tno_timing_info\tflags\t0x%08x", unit,
                     static_cast<const void*>(&buffer), buffer.GetRetainCount(), label, sequenceNumber,
                     buffer.GetDiscontinuityFlags());
        return;
    }
    const OrbSampleTimingInfo timing = OXA::GetTimingInfo(buffer);
    const std::optional<UInt64> hostTime = GetAttachedHostTime(buffer);
    // Host time is cut down to whole milliseconds, so 2,500,000 ns prints as 2.
    WriteLogLine(file, line, function,
                 "%p\t%p\t%d\t%s%lld\tpts\t%lld\t%d\t\tdts=\t%lld\t%d\t\tdur\t%lld\t%d\t\tht_ms\t%lld\tflags\t0x%08x",
                 unit, static_cast<const void*>(&buffer), buffer.GetRetainCount(), label, sequenceNumber,
                 static_cast<long long>(timing.presentationTimeStamp.value), timing.presentationTimeStamp.timescale,
                 static_cast<long long>(timing.decodeTimeStamp.value), timing.decodeTimeStamp.timescale,
                 static_cast<long long>(timing.duration.value), timing.duration.timescale,
                 hostTime ? static_cast<long long>(*hostTime / kNanosecondsPerMillisecond) : -1LL,
                 buffer.GetDiscontinuityFlags());
}

}  // namespace KEL
