#pragma once

// The frames at a DV stream's start whose packs do not tell its aspect or its sound. They wait, a bounded while, for
// the first frame that does, so that a 16:9 recording whose first frames are blank begins as 16:9 and its sound under
// its first picture. Once they waited in vain, the stream's later frames go out as they come. Used from the pulling
// thread only.

#include <deque>
#include <utility>

#include "Platform/AVC/DVFramer.h"

namespace KEL::Unit {

class FramesAwaitingFormat {
public:
    static constexpr std::size_t kLongestWait = 30;  // frames: about a second

    // True when the frame is kept to wait; it is then handed out by Release.
    bool Keep(const VantaDVFramerFrame& frame, bool tellsFormat) {
        if (tellsFormat || mState == State::Assumed) return false;
        mFrames.push_back(frame);
        return true;
    }
    bool IsEmpty() const { return mFrames.empty(); }
    bool IsFull() const { return mFrames.size() >= kLongestWait; }

    // The waiting frames, oldest first. When no frame told the format, the frames that follow wait no more.
    std::deque<VantaDVFramerFrame> Release(bool told) {
        if (!told && !mFrames.empty()) mState = State::Assumed;
        return std::exchange(mFrames, {});
    }

private:
    enum class State { Waiting, Assumed };
    std::deque<VantaDVFramerFrame> mFrames;
    State mState = State::Waiting;
};

}  // namespace KEL::Unit
