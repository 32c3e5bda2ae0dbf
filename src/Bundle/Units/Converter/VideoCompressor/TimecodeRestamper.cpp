#include "Bundle/Units/Converter/VideoCompressor/TimecodeRestamper.h"

#include <cmath>

#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Utility/SMPTETimeBase.h"

namespace KEL::Unit {
namespace {

// A second of frames at the highest rate a timecode counts.
constexpr SInt64 kLargestTimecodeCorrection = 30;

}  // namespace

bool TimecodeRestamper::Capture(const OrbSampleBuffer& buffer) {
    const std::optional<SMPTETime> smpte = GetAttachedSMPTETime(buffer);
    if (!smpte) return false;
    mTimecodes.input.time = *smpte;
    mTimecodes.input.nativeFrameCount.reset();
    if (const auto count = buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount).AsInteger())
        mTimecodes.input.nativeFrameCount = static_cast<SInt32>(*count);
    return true;
}

void TimecodeRestamper::Restamp(SInt64 presentation, SInt32 sessionTimescale, const OrbTime& inputPresentation) {
    if (!InputIsValid()) return;
    Timecode& output = mTimecodes.output;
    output = mTimecodes.input;
    if (OrbTime::Make(presentation, sessionTimescale) == inputPresentation) return;

    const OrbTime inputTime = inputPresentation.ConvertScale(sessionTimescale);
    const double exact = double(presentation - inputTime.value) *
                         (mFramesPerTick * double(inputPresentation.timescale) / double(sessionTimescale));
    const SInt64 correction = static_cast<SInt64>(std::trunc(std::abs(exact) + 0.5)) * (exact < 0 ? -1 : 1);
    KEL_LOG(sCompressorLog, 2, "output PTS = %lld, input PTS = %lld, correction = %lld",
            static_cast<long long>(presentation), static_cast<long long>(inputTime.value),
            static_cast<long long>(correction));
    if (correction >= -kLargestTimecodeCorrection && correction <= kLargestTimecodeCorrection &&
        (correction >= 0 || SInt64{output.time.mCounter} >= -correction)) {
        output.time.mCounter = static_cast<UInt32>(SInt64{output.time.mCounter} + correction);
        SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(output.time, false);
        if (output.nativeFrameCount) *output.nativeFrameCount += static_cast<SInt32>(correction);
    } else {
        output.time.mFlags = 0;
        output.nativeFrameCount.reset();
    }
}

void TimecodeRestamper::AttachTo(OrbSampleBuffer& buffer) const {
    const Timecode& output = mTimecodes.output;
    if (!(output.time.mFlags & kSMPTETimeValid)) return;
    AttachSMPTETime(buffer, output.time);
    if (output.nativeFrameCount)
        buffer.SetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount, *output.nativeFrameCount);
}

}  // namespace KEL::Unit
