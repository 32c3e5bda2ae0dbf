#pragma once

// The base of the transport-stream multiplexer: the stream parameters the caller configures, the access-unit
// streams, the time lines of audio and video, clock arithmetic and the settings of the decoder buffer model.
//
// Clocks. Every time is a whole number of ticks of one of five clocks, all exact multiples of 90 kHz, and each has
// a name below. 27 MHz is the PCR clock; 54 MHz counts half frames of display; 1323 MHz makes audio frames whole
// (1152 samples at 48 kHz are 31,752,000 ticks); 2646 MHz, 98 ticks per 27 MHz tick, holds all of them.
// Ticks of 27 MHz, 54 MHz and 1323 MHz are types of their own, which meet only through the conversions below;
// 90 kHz and 2646 MHz are plain counts.

#include <memory>

#include "Bundle/Mpeg2Mux/AccessUnitStream.h"
#include "Bundle/Mpeg2Mux/ClockTicks.h"
#include "Bundle/Mpeg2Mux/VideoElementaryStream.h"

namespace KEL {

using Ticks90kHz = SInt64;
using Ticks2646MHz = SInt64;

inline constexpr SInt64 k27MHzPer90kHz = 300;
inline constexpr SInt64 k2646MHzPer27MHz = 98;
inline constexpr SInt64 k2646MHzPer90kHz = k27MHzPer90kHz * k2646MHzPer27MHz;  // 29,400
inline constexpr SInt64 k2646MHzPer54MHz = 49;
inline constexpr SInt64 k2646MHzPer1323MHz = 2;
inline constexpr SInt64 k1323MHzPer27MHz = 49;
inline constexpr SInt64 k1323MHzPer90kHz = 14'700;
inline constexpr SInt64 k27MHzPerSecond = 27'000'000;
inline constexpr SInt64 k1323MHzPerSecond = 1'323'000'000;
// The base wraps at 2^33 ticks of 90 kHz.
inline constexpr SInt64 kClockBaseWrap = SInt64{1} << 33;

// From one clock to another. 27 MHz goes into the faster clocks exactly; into a slower one the rest is dropped.
constexpr Ticks54MHz In54MHz(Ticks27MHz ticks) {
    return ticks.count() * 2;
}
constexpr Ticks27MHz In27MHzDroppingHalves(Ticks54MHz ticks) {
    return ticks.count() / 2;
}
constexpr Ticks1323MHz In1323MHz(Ticks27MHz ticks) {
    return ticks.count() * k1323MHzPer27MHz;
}
constexpr Ticks90kHz In90kHzDroppingRest(Ticks1323MHz ticks) {
    return ticks.count() / k1323MHzPer90kHz;
}
constexpr Ticks2646MHz In2646MHz(Ticks27MHz ticks) {
    return ticks.count() * k2646MHzPer27MHz;
}
constexpr Ticks2646MHz In2646MHz(Ticks54MHz ticks) {
    return ticks.count() * k2646MHzPer54MHz;
}
constexpr Ticks90kHz In90kHzDroppingRest(Ticks27MHz ticks) {
    return ticks.count() / k27MHzPer90kHz;
}
// A half frame lasts as many ticks of 54 MHz as a frame lasts ticks of 27 MHz.
constexpr Ticks54MHz HalfFrames(SInt64 halves, Ticks27MHz frameDuration) {
    return halves * frameDuration.count();
}

// A time on the program clock: base modulo 2^33, extension 0-299, sub-count 0-97.
struct Program_Clock_Reference {
    Ticks90kHz base = 0;
    SInt32 extension = 0;  // 27 MHz ticks within a base tick
    SInt32 subCount = 0;   // 2646 MHz ticks within an extension tick

    Ticks27MHz In27MHz() const { return base * k27MHzPer90kHz + extension; }
    Ticks2646MHz In2646MHz() const { return KEL::In2646MHz(In27MHz()) + subCount; }
    Ticks1323MHz In1323MHz() const { return KEL::In1323MHz(In27MHz()) + subCount / 2; }
};

// The program clock at a time of the stream, its base wrapped.
inline Program_Clock_Reference ProgramClockAt(Ticks27MHz time) {
    return {.base = In90kHzDroppingRest(time) % kClockBaseWrap, .extension = SInt32(time.count() % k27MHzPer90kHz)};
}

// 1, 2, 3, 4 or 7: program, PIDs, tables, intervals and side data (see Mpeg2TsMultiplexer).
using MuxerOperationMode = int;

// The shooting frame rate for the video auxiliary pack; 256 means not set.
using ImagingFrameRate = int;
inline constexpr ImagingFrameRate kImagingFrameRateNotSet = 256;
inline constexpr ImagingFrameRate kImagingFrameRateNone = 255;

class Multiplexer {
public:
    // The size and leak rate of one buffer of the decoder model, as the caller configures it.
    struct BufferSettings {
        int size = 0;      // bytes
        int leakRate = 0;  // bit/s
    };

    Multiplexer();
    Multiplexer(const Multiplexer&) = delete;
    Multiplexer& operator=(const Multiplexer&) = delete;
    virtual ~Multiplexer() = default;

    virtual void setOperationMode(MuxerOperationMode mode) { operationMode = mode; }
    virtual void setRateControlMode(int mode) { rateControlMode = mode; }
    virtual void setImagingFrameRate(ImagingFrameRate rate) = 0;
    virtual int getSuggestedMuxedBufferSize(int extraBytes) const = 0;

    void setVideoBitRate(int bitsPerSecond) { videoBitRate = bitsPerSecond; }
    void setDtsOffsetIn90KHz(Ticks90kHz ticks);

    static void addTimeStampIn2646MHz(Program_Clock_Reference& pcr, Ticks2646MHz ticks);
    static void addTimeStampIn54MHz(Program_Clock_Reference& pcr, Ticks54MHz ticks) {
        addTimeStampIn2646MHz(pcr, In2646MHz(ticks));
    }
    static void addTimeStampIn1323MHz(Program_Clock_Reference& pcr, Ticks1323MHz ticks) {
        addTimeStampIn2646MHz(pcr, ticks.count() * k2646MHzPer1323MHz);
    }
    // a - b, across the wrap, sub-counts left out.
    static Ticks27MHz timeStampDifference(Program_Clock_Reference a, Program_Clock_Reference b);

    // The audio frames that reach to the end of a group of these pictures, at least 1. `records` may be empty.
    int getNumAudioAccessUnits(int pictureCount, std::span<const PictureCodingExtensionInformation> records,
                               SInt8 progressiveSequence) const;

    int operationMode = 0;
    int rateControlMode = 0;
    Ticks90kHz dtsOffset = 0;
    Ticks27MHz audioStartDelay = 0;  // of the first audio frame behind the first picture
    int audioAccessUnitsSent = 0;
    int videoAccessUnitsSent = 0;
    Ticks1323MHz audioFrameDuration = 0;
    Ticks27MHz videoFrameDuration = 0;
    int audioBitRate = 0;  // bit/s
    int videoBitRate = 0;  // bit/s
    std::unique_ptr<AccessUnitStream> audioStream;
    std::unique_ptr<AccessUnitStream> videoStream;
    Program_Clock_Reference nextAudioDTS;  // of the next audio PES packet
    Program_Clock_Reference nextVideoDTS;
    Program_Clock_Reference audioIntakeTime;  // the DTS of the next audio frame handed over
    Program_Clock_Reference videoIntakeTime;
    VideoElementaryStream::SequenceHeaderInformation sequenceInformation;
    Ticks54MHz initialDTSCarry = 0;  // the DTS increment before the first picture

protected:
    // Starts a new stream: empty access-unit streams, counters cleared.
    void initialize();
    // The estimate of the derived class, for its multiplex rate in units of 400 bit/s.
    int getSuggestedMuxedBufferSize(int multiplexRate, int extraBytes) const;
};

}  // namespace KEL
