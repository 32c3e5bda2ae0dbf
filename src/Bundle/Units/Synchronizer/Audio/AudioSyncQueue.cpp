/*
 * Hands out queued audio in pieces of any size by remembering how many frames of the front buffer
 * are already used. That count belongs to the front buffer alone, so whatever removes or replaces
 * the front sets it back to 0. A buffer without data stops both counting and reading until it is
 * taken off the queue.
 */
#include "Bundle/Units/Synchronizer/Audio/AudioSyncQueue.h"

namespace KEL::Unit {

Ref<OrbSampleBuffer> AudioSyncQueue::TakeFront() {
    // The queue must not be empty here.
    Ref<OrbSampleBuffer> front = std::move(mBuffers.front());
    mBuffers.erase(mBuffers.begin());
    mFrontFramesConsumed = 0;
    return front;
}

void AudioSyncQueue::Clear() {
    while (!mBuffers.empty()) mBuffers.pop_back();
    mFrontFramesConsumed = 0;
}

void AudioSyncQueue::Replace(std::size_t index, Ref<OrbSampleBuffer> buffer) {
    mBuffers.at(index) = std::move(buffer);
    if (index == 0) mFrontFramesConsumed = 0;
}

void AudioSyncQueue::Erase(std::size_t index) {
    mBuffers.erase(mBuffers.begin() + static_cast<std::ptrdiff_t>(index));
    if (index == 0) mFrontFramesConsumed = 0;
}

UInt64 AudioSyncQueue::GetFrameCount() const {
    UInt64 frames = 0;
    for (const Ref<OrbSampleBuffer>& buffer : mBuffers) {
        if (!buffer->GetDataBuffer()) break;
        frames += FramesOf(*buffer);
    }
    // The minimum keeps the unsigned subtraction from wrapping below 0.
    return frames - std::min<UInt64>(frames, mFrontFramesConsumed);
}

// Each plane needs room for `frames` samples. The result is smaller when the queue runs out or a
// buffer without data comes first.
UInt32 AudioSyncQueue::Provide(UInt32 frames, std::span<const std::span<float>> planes, UInt32& flags) {
    UInt32 provided = 0;
    while (provided < frames && !mBuffers.empty() && mBuffers.front()->GetDataBuffer()) {
        const OrbSampleBuffer& front = *mBuffers.front();
        const auto count = static_cast<UInt32>(FramesOf(front));
        // With 1000 of 1024 frames used and 512 wanted, this takes 24, and the next round takes up
        // to 488 from the following buffer.
        const UInt32 take = std::min(count - mFrontFramesConsumed, frames - provided);
        // Flags are added only at a buffer's first frame, so one read in several pieces reports
        // them once.
        if (mFrontFramesConsumed == 0) flags |= front.GetDiscontinuityFlags();
        for (std::size_t channel = 0; channel < planes.size(); ++channel) {
            const std::size_t offset = (channel * count + mFrontFramesConsumed) * sizeof(float);
            front.GetDataBuffer()->CopyDataBytes(offset,
                                                 std::as_writable_bytes(planes[channel].subspan(provided, take)));
        }
        provided += take;
        mFrontFramesConsumed += take;
        // `front` refers to a buffer that may be gone after this, so it must stay the last step of
        // the round.
        if (mFrontFramesConsumed == count) TakeFront();
    }
    return provided;
}

}  // namespace KEL::Unit
