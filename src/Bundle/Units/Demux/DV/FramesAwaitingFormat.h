#pragma once

// The frames at a DV stream's start whose packs do not tell its aspect or its sound. They wait, a bounded while, until
// the frames together have told both, so that a 16:9 recording whose first frames are blank begins as 16:9 and its
// sound under its first picture. Once they told, or waited in vain, the stream's later frames go out as they come.
// Used from the pulling thread only.

#include <deque>
#include <optional>
#include <utility>

#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Platform/AVC/DVFramer.h"

namespace KEL::Unit {

class FramesAwaitingFormat {
public:
    static constexpr std::size_t kLongestWait = 30;  // frames: about a second

    // The video parameters that the second frame to tell them told, which confirms or overrules the first, as one
    // misread pack may tell another aspect (the first's where no second came), and the first audio parameters: one
    // frame's or another's.
    struct Told {
        std::optional<Helpers::DVFrameMinder::VideoParameters> video;
        std::optional<Helpers::DVFrameMinder::AudioParameters> audio;
    };

    // True when the frame is kept to wait; it is then handed out by Release. The frame with which the frames of the
    // wait have told both the video and the sound ends it, and is not kept.
    bool Keep(const VantaDVFramerFrame& frame, const Told& own) {
        if (mState == State::Over) return false;
        if (own.video && mFirstVideo && !mTold.video) mTold.video = own.video;
        if (!mFirstVideo) mFirstVideo = own.video;
        if (!mTold.audio) mTold.audio = own.audio;
        if (mTold.video && mTold.audio) {
            mState = State::Over;
            return false;
        }
        mFrames.push_back(frame);
        return true;
    }
    bool IsEmpty() const { return mFrames.empty(); }
    bool IsFull() const { return mFrames.size() >= kLongestWait; }
    // What the wait told, with the frame that ended it.
    Told GetTold() const { return {mTold.video ? mTold.video : mFirstVideo, mTold.audio}; }

    // The waiting frames, oldest first. The frames that follow them wait no more.
    std::deque<VantaDVFramerFrame> Release() {
        if (!mFrames.empty()) mState = State::Over;
        return std::exchange(mFrames, {});
    }

private:
    enum class State { Waiting, Over };
    std::deque<VantaDVFramerFrame> mFrames;
    Told mTold;
    std::optional<Helpers::DVFrameMinder::VideoParameters> mFirstVideo;
    State mState = State::Waiting;
};

}  // namespace KEL::Unit
