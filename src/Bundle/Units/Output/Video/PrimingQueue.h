#pragma once

// The frames that a coordinated video output collects while it primes: from a sync frame on, in decode order, until a
// frame's decode time reaches the lowest presentation time among them. Those frames are the ones the decoder needs
// before it can show the earliest picture. The queue holds one reference to each frame.
//
// On the pull thread, under the unit's lock.

#include <span>
#include <vector>

#include "Bundle/Units/Output/Video/NormalisedTiming.h"

namespace KEL::Unit::Output::Video {

class PrimingQueue {
public:
    enum class Offered {
        Collected,  // the frame is queued
        Complete,   // its decode time reaches the lowest presentation time: priming is done, the frame is not queued
    };

    // The caller sees to it that a frame offered to an empty queue is a sync frame. Times compare as the media core
    // compares them.
    Offered Offer(OrbSampleBuffer& frame, const NormalisedTiming& times);

    bool IsEmpty() const { return mFrames.empty(); }
    std::span<const Ref<OrbSampleBuffer>> GetFrames() const { return mFrames; }
    // Invalid before the first frame; kept after Clear until the next first frame.
    const OrbTime& GetLowestPTS() const { return mLowestPTS; }
    // Releases every frame.
    void Clear() { mFrames.clear(); }

private:
    std::vector<Ref<OrbSampleBuffer>> mFrames;
    OrbTime mLowestPTS = kOrbTimeInvalid;
};

}  // namespace KEL::Unit::Output::Video
