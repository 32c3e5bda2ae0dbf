#include "Bundle/Utility/Buffer.h"

namespace KEL {

OrbSampleTimingInfo OXA::GetTimingInfo(const OrbSampleBuffer& buffer) {
    return {buffer.GetDuration(), buffer.GetPresentationTimeStamp(), buffer.GetDecodeTimeStamp()};
}

OrbFormatDescription& OXA::GetFormatDescription(const OrbSampleBuffer& buffer) {
    if (!buffer.GetFormatDescription()) throw CAException(kErr_Unknown);
    return *buffer.GetFormatDescription();
}

Ref<OrbSampleBuffer> Buffer::Clone(const OrbSampleBuffer& source, UInt64 sequenceNumber,
                                   const OrbSampleTimingInfo& timing) {
    if (!source.GetDataBuffer()) throw CAException(kCairnErr_NoBlockBuffer);
    const auto timings = timing.duration.IsValid() ? One(timing) : source.GetSampleTimingInfoArray();
    if (source.GetSampleSizeArray().size() != 1 || timings.size() != 1) throw CAException(kCairnErr_BadInputData);
    if (!source.GetFormatDescription()) throw CAException(kErr_Unknown);

    Ref<OrbSampleBuffer> clone = source.CreateCopyWithNewTiming(timings);
    clone->SetSequenceNumber(sequenceNumber);
    return clone;
}

}  // namespace KEL
