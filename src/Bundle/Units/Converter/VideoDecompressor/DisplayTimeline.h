#pragma once

#include <deque>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

// Decides when a decoder may show the frames it was given, and with which presentation time. Frames go to the decoder
// in decode order; their display times are released to it in presentation order, so that it hands them out in that
// order with presentation time = decode time. From each new decoder on, the timeline waits: it queues the display time
// of every frame submitted until the decode times reach the smallest presentation time seen and the frames submitted
// exceed the imposed latency. Then each frame submitted releases the smallest time queued, or, for intra-only frames
// whose two times agree from the first, its own. Host times go out in submission order. Used under the unit's lock.
class DisplayTimeline {
public:
    // A presentation time waiting to be released, with the timecode that its frame goes out with.
    struct CairnNonSchedDisplayTimeInfo {
        SInt64 value = 0;  // in the output timescale
        SInt32 nativeSMPTEFrameCount = 0;
        bool hasNativeCount = false;
        SMPTETime smpteTime{};  // flags 0 when the input had none
    };
    struct CairnHosttimeInfo {
        UInt64 hostTime = 0;
        bool valid = false;
    };
    // What the frames that the decoder hands out now go out with.
    struct Released {
        CairnNonSchedDisplayTimeInfo display;
        CairnHosttimeInfo hostTime;
    };

    // A new decoder: its frames are numbered from 1, and its timescale is that of the first decode time submitted.
    void Restart(bool intraOnlySession);
    // Waits again, keeping the times queued and the smallest presentation time seen.
    void Rewind();
    // Forgets the times queued.
    void Cleanup();

    // The timing in the output timescale, which the first call sets.
    OrbSampleTimingInfo ToOutputTimescale(OrbSampleTimingInfo timing);
    SInt32 GetTimescale() const { return mDecoder.timescale; }
    UInt32 NextFrameNumber() { return ++mDecoder.frameNumber; }

    // After the decoder took a frame, with its times in the output timescale: the display time to release now, if any.
    std::optional<SInt64> Submitted(const OrbSampleTimingInfo& timing, const CairnNonSchedDisplayTimeInfo& display,
                                    const CairnHosttimeInfo& hostTime, UInt32 imposedLatency);
    // At a flush, the display times queued, smallest first, one a call; then `ForgetHostTimes`.
    std::optional<SInt64> ReleaseQueued();
    void ForgetHostTimes() { mHostTimeFIFO.clear(); }

    const Released& GetReleased() const { return mReleased; }

private:
    enum class Phase {
        kWaiting,          // times are queued, none released
        kReleasingQueued,  // each frame queues its time and releases the smallest queued
        kReleasingOwn,     // each frame releases its own time
    };
    // What a decoder's frames share, from its set-up on.
    struct Decoder {
        SInt32 timescale = 0;  // 0 until the first frame
        UInt32 frameNumber = 0;
        UInt32 framesSubmitted = 0;
        Phase phase = Phase::kWaiting;
        OrbTime referenceTime = kOrbTimeInvalid;  // the smallest presentation time seen
        bool intraOnlySession = false;
    };

    void Wait(const OrbSampleTimingInfo& timing, UInt32 imposedLatency);
    void Queue(const CairnNonSchedDisplayTimeInfo& display, const CairnHosttimeInfo& hostTime);

    Decoder mDecoder;
    Released mReleased;
    std::vector<CairnNonSchedDisplayTimeInfo> mDisplayList;  // descending by value
    std::deque<CairnHosttimeInfo> mHostTimeFIFO;             // as many as the display list, in submission order
};

}  // namespace KEL::Unit
