#pragma once

#include <atomic>

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// "KEL_Unit_Demux_MPEG2.Debug", shared by the unit's source files.
extern LogModule sMPEG2DemuxLog;

// Of all units in the process, for the log lines at clean-up only. A payload is given back on whichever thread releases
// it last, hence atomics.
struct MPEG2DemuxCounters {
    // PES packets taken onto a list, and given back.
    std::atomic<SInt32> videoRetained = 0, videoReleased = 0;
    std::atomic<SInt32> audioRetained = 0, audioReleased = 0;
    // The most held at once.
    std::atomic<SInt32> maxVideoHeld = 0, maxAudioHeld = 0;
    // Of a device's chunk counts that were taken as the expected count.
    std::atomic<SInt32> largestValidCounterDelta = 0;

    static void Raise(std::atomic<SInt32>& largest, SInt32 value) {
        for (SInt32 seen = largest; value > seen && !largest.compare_exchange_weak(seen, value);) {
        }
    }
    void Retained(bool isVideo);
    void Released(bool isVideo);
    void Log() const;
};
extern MPEG2DemuxCounters sMPEG2DemuxCounters;

}  // namespace KEL::Unit
