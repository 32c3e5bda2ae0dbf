#include "Bundle/Mpeg2Mux/Multiplexer.h"

#include <algorithm>

namespace KEL {
namespace {

constexpr Ticks2646MHz kClockWrap2646MHz = kClockBaseWrap * k2646MHzPer90kHz;

SInt64 CeilDivide(SInt64 numerator, SInt64 denominator) {
    const SInt64 quotient = numerator / denominator;
    return quotient + ((numerator % denominator != 0 && (numerator < 0) == (denominator < 0)) ? 1 : 0);
}

}  // namespace

Multiplexer::Multiplexer()
    : audioStream(std::make_unique<AccessUnitStream>()), videoStream(std::make_unique<AccessUnitStream>()) {}

void Multiplexer::initialize() {
    audioAccessUnitsSent = videoAccessUnitsSent = 0;
    audioStream = std::make_unique<AccessUnitStream>();
    videoStream = std::make_unique<AccessUnitStream>();
    videoStream->mFrameDuration = In54MHz(videoFrameDuration);
    videoStream->SetCarriedDTSIncrement(initialDTSCarry);
}

void Multiplexer::addTimeStampIn2646MHz(Program_Clock_Reference& pcr, Ticks2646MHz ticks) {
    const Ticks2646MHz total = (pcr.In2646MHz() + ticks) % kClockWrap2646MHz;
    pcr.base = total / k2646MHzPer90kHz;
    pcr.extension = static_cast<SInt32>(total % k2646MHzPer90kHz / k2646MHzPer27MHz);
    pcr.subCount = static_cast<SInt32>(total % k2646MHzPer27MHz);
}

Ticks27MHz Multiplexer::timeStampDifference(Program_Clock_Reference a, Program_Clock_Reference b) {
    constexpr Ticks27MHz kHalfRange = k27MHzPer90kHz << 32;
    Ticks27MHz d = a.In27MHz() - b.In27MHz();
    if (d >= kHalfRange) d -= 2 * kHalfRange;
    if (d < -kHalfRange) d += 2 * kHalfRange;
    return d;
}

void Multiplexer::setDtsOffsetIn90KHz(Ticks90kHz ticks) {
    dtsOffset = ticks;
    addTimeStampIn2646MHz(nextAudioDTS, ticks * k2646MHzPer90kHz + In2646MHz(audioStartDelay));
    addTimeStampIn2646MHz(nextVideoDTS, ticks * k2646MHzPer90kHz);
    audioIntakeTime = nextAudioDTS;
    videoIntakeTime = nextVideoDTS;
}

int Multiplexer::getNumAudioAccessUnits(int pictureCount, std::span<const PictureCodingExtensionInformation> records,
                                        SInt8 progressiveSequence) const {
    Program_Clock_Reference end = videoIntakeTime;
    if (!records.empty()) {
        addTimeStampIn54MHz(end, videoStream->GetDTSIncrement(videoStream->GetCount()));
        for (const PictureCodingExtensionInformation& record :
             records.first(std::min<std::size_t>(records.size(), std::size_t(std::max(pictureCount, 0))))) {
            const int halves = VideoElementaryStream::getTwoTimesNumDisplayTimes(
                progressiveSequence, record.top_field_first, record.repeat_first_field);
            addTimeStampIn54MHz(end, HalfFrames(halves, videoFrameDuration));
        }
    } else {
        addTimeStampIn2646MHz(end, In2646MHz(videoFrameDuration * (pictureCount + 1)));
    }
    if (audioFrameDuration <= 0) return 1;
    const Ticks27MHz span = timeStampDifference(end, audioIntakeTime);
    return static_cast<int>(std::max<SInt64>(CeilDivide(In1323MHz(span).count(), audioFrameDuration.count()), 1));
}

int Multiplexer::getSuggestedMuxedBufferSize(int multiplexRate, int extraBytes) const {
    // Without a video bit rate there is nothing to scale by.
    if (videoBitRate <= 0) return 0;
    const SInt64 queued = SInt64(videoStream->GetOffset(videoStream->GetCount())) - SInt64(videoStream->GetConsumed());
    return static_cast<int>(double(multiplexRate) * 1.2 * 400 / videoBitRate * double(queued + extraBytes));
}

}  // namespace KEL
