#pragma once

// A frame whose VAUX tells another aspect than the stream's, with the frames after it whose VAUX is blank. The change
// holds once the next frame that tells an aspect tells the same: a new recording. A frame that tells it alone has a
// damaged pack, as a deck's misread leaves one, and keeps the stream's aspect, so that it starts no file of one
// picture. Used from the pulling thread only.

#include <deque>
#include <utility>

#include "Platform/AVC/DVFramer.h"

namespace KEL::Unit {

class FramesAwaitingAspect {
public:
    static constexpr std::size_t kLongestWait = 30;  // frames: about a second

    bool IsEmpty() const { return mFrames.empty(); }
    bool IsFull() const { return mFrames.size() >= kLongestWait; }
    // The aspect that the first waiting frame tells.
    bool Is4x3() const { return mIs4x3; }

    // The frame that tells the new aspect begins the wait; the frames with blank VAUX after it join it.
    void Begin(const VantaDVFramerFrame& frame, bool is4x3) {
        mFrames = {frame};
        mIs4x3 = is4x3;
    }
    void Keep(const VantaDVFramerFrame& frame) { mFrames.push_back(frame); }

    // The waiting frames, oldest first.
    std::deque<VantaDVFramerFrame> Release() { return std::exchange(mFrames, {}); }

private:
    std::deque<VantaDVFramerFrame> mFrames;
    bool mIs4x3 = true;
};

}  // namespace KEL::Unit
