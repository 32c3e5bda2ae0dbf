/*
 * Keeps frames in order of arrival and passes each one's reference on when it is taken.
 */
#include "Bundle/Units/Output/Video/StandbyQueue.h"

namespace KEL::Unit::Output::Video {

bool StandbyQueue::Hold(OrbSampleBuffer& frame) {
    // Append skips this check and can take the size past the limit, hence the comparison with >=.
    if (mFrames.size() >= kLimit) return false;
    Append(frame);
    return true;
}

Ref<OrbSampleBuffer> StandbyQueue::TakeFront() {
    if (mFrames.empty()) return nullptr;
    Ref<OrbSampleBuffer> frame = std::move(mFrames.front());
    mFrames.pop_front();
    return frame;
}

void StandbyQueue::Clear() {
    while (!mFrames.empty()) mFrames.pop_front();
}

}  // namespace KEL::Unit::Output::Video
