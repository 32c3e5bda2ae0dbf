#pragma once

// Frames that a coordinated video output keeps until it may schedule them: while it waits for the other outputs to
// prime and for the coordinated timebase to run. Bounded, so that a pull never waits: a frame past the limit is refused
// and stays the caller's. The queue holds one reference to each frame.
//
// On the pull thread, under the unit's lock.

#include <deque>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit::Output::Video {

class StandbyQueue {
public:
    static constexpr std::size_t kLimit = 60;

    // False when the queue is full and the frame is not kept.
    bool Hold(OrbSampleBuffer& frame);
    // The frame that completes priming goes in whatever the queue holds.
    void Append(OrbSampleBuffer& frame) { mFrames.push_back(Retain(&frame)); }
    // The earliest frame with its reference; none when empty.
    Ref<OrbSampleBuffer> TakeFront();
    bool IsEmpty() const { return mFrames.empty(); }
    std::size_t GetSize() const { return mFrames.size(); }
    // Releases every frame, front to back.
    void Clear();

private:
    std::deque<Ref<OrbSampleBuffer>> mFrames;
};

}  // namespace KEL::Unit::Output::Video
