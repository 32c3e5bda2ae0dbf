#pragma once

#include <map>
#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/Video/CompressionSession.h"

namespace KEL::Unit {

// The times of the compressor's input and of the frames its session hands out. Inputs are stamped in one timescale,
// the session counts in its own; a frame that stands for dropped ones comes out as long as it went in, others as long
// as the frames were when the session was made. Used on the thread of the compress step only.
class SessionTiming {
public:
    // An encoded frame's times, and the presentation value that places it (its decode value when it has no display
    // time), in the session timescale.
    struct EncodedTiming {
        OrbSampleTimingInfo timing;
        SInt64 presentation = 0;
    };

    // Half a second of frames of that duration, rounded up, for a session's largest key-frame interval.
    static UInt32 KeyFrameIntervalFor(const OrbTime& duration);

    // Forgets the input's and the output's times; the session timescale and the frames inside stay.
    void Reset() { mTimes = {}; }

    // The times of an input with data, which must have a duration and a decode or presentation time: its three times
    // in the decode time's timescale, or in the presentation time's when that alone is numeric.
    void TakeInput(const OrbSampleTimingInfo& timing);
    const OrbSampleTimingInfo& GetInput() const { return mTimes.input; }
    // Frames per unit of the input's presentation timescale, when the input's times tell it.
    std::optional<double> GetFramesPerTick() const;

    // A new session counts in the input's decode timescale; its frames last as long as the input's.
    SInt32 ChooseSessionTimescale();
    SInt32 GetSessionTimescale() const { return mSessionTimescale; }
    void StartOutput();
    // The input's presentation value in the session timescale, remembering its duration for its encoded frame.
    SInt64 EnterInput();
    EncodedTiming TakeEncodedFrame(const ICMEncodedFrame& frame);
    // The session that held these frames has given them up.
    void ForgetFramesInSession() { mDurationsInSession.clear(); }

private:
    struct Times {
        OrbSampleTimingInfo input = kOrbTimingInfoInvalid;
        OrbSampleTimingInfo output = kOrbTimingInfoInvalid;  // the session's duration, the last frame's times
    };
    Times mTimes;
    SInt32 mSessionTimescale = 0;
    // By display value in the session timescale.
    std::map<SInt64, OrbTime> mDurationsInSession;
};

}  // namespace KEL::Unit
