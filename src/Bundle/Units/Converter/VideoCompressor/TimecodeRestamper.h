#pragma once

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

// Carries the timecode of the input in hand over to the encoded frames. An encoder hands frames out a few late and in
// decode order, so a frame's timecode is the input's moved by as many frames as its presentation time lies from the
// input's; a move of more than a second, or one below 00:00:00:00, leaves the frame without timecode. Used on the
// thread of the compress step only.
class TimecodeRestamper {
public:
    // The SMPTE time and, when the source counts its own frames, that count.
    struct Timecode {
        SMPTETime time{};
        std::optional<SInt32> nativeFrameCount;
    };

    // Forgets both timecodes; the frame rate stays.
    void Reset() { mTimecodes = {}; }
    // At a hard discontinuity the input's timecode no longer holds.
    void ForgetInput() { mTimecodes.input = {}; }
    // Takes the buffer's timecode, or keeps the last one when it carries none (and answers false).
    bool Capture(const OrbSampleBuffer& buffer);
    // Frames per unit of the input's presentation timescale.
    void SetFramesPerTick(double framesPerTick) { mFramesPerTick = framesPerTick; }

    bool InputIsValid() const { return (mTimecodes.input.time.mFlags & kSMPTETimeValid) != 0; }
    const SMPTETime& GetInputTime() const { return mTimecodes.input.time; }
    const Timecode& GetOutput() const { return mTimecodes.output; }

    // The timecode of the frame shown at `presentation` (in `sessionTimescale`), while `inputPresentation` is the
    // input's. Without an input timecode the output keeps that of the previous frame.
    void Restamp(SInt64 presentation, SInt32 sessionTimescale, const OrbTime& inputPresentation);
    // Attaches the output timecode, when there is one.
    void AttachTo(OrbSampleBuffer& buffer) const;

private:
    struct Timecodes {
        Timecode input;
        Timecode output;
    };
    Timecodes mTimecodes;
    double mFramesPerTick = 1.0;
};

}  // namespace KEL::Unit
