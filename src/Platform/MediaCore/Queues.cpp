/*
 * Queues sample buffers first in, first out, and keeps a running total of their durations. Every
 * method works under one mutex, so the list, the total and the end mark change together. After
 * MarkEndOfData the queue can still be drained, but it takes nothing more until Reset.
 */
#include "Platform/MediaCore/Queues.h"

namespace Cairn {
namespace {

// Used both when adding and when subtracting, so a buffer without a numeric duration changes the
// total by zero each way.
OrbTime CountedDuration(const OrbSampleBuffer& buffer) {
    const OrbTime duration = buffer.GetDuration();
    return duration.IsNumeric() ? duration : kOrbTimeZero;
}

}  // namespace

Ref<OrbBufferQueue> OrbBufferQueue::Create(std::size_t capacity) {
    return Adopt(new OrbBufferQueue(capacity));
}

bool OrbBufferQueue::Enqueue(Ref<OrbSampleBuffer> buffer) {
    Require(buffer != nullptr, kErr_Param);
    const std::lock_guard lock(mMutex);
    Require(!mEndOfData, kCairnErr_WrongState);
    // A refused buffer is released with the parameter, so a caller that wants to retry must keep
    // its own reference.
    if (mCapacity != kUnlimited && mBuffers.size() >= mCapacity) return false;
    mBuffers.push_back(std::move(buffer));
    // Read through back(), because buffer has just been moved from.
    mDuration += CountedDuration(*mBuffers.back());
    return true;
}

Ref<OrbSampleBuffer> OrbBufferQueue::Dequeue() {
    const std::lock_guard lock(mMutex);
    if (mBuffers.empty()) return nullptr;
    Ref<OrbSampleBuffer> buffer = std::move(mBuffers.front());
    mBuffers.pop_front();
    // Sums across timescales may have been rounded; an empty queue starts afresh.
    mDuration = mBuffers.empty() ? kOrbTimeZero : mDuration - CountedDuration(*buffer);
    return buffer;
}

std::size_t OrbBufferQueue::GetBufferCount() const {
    const std::lock_guard lock(mMutex);
    return mBuffers.size();
}

OrbTime OrbBufferQueue::GetDuration() const {
    const std::lock_guard lock(mMutex);
    return mDuration;
}

void OrbBufferQueue::MarkEndOfData() {
    const std::lock_guard lock(mMutex);
    mEndOfData = true;
}

bool OrbBufferQueue::IsAtEndOfData() const {
    const std::lock_guard lock(mMutex);
    return mEndOfData && mBuffers.empty();
}

void OrbBufferQueue::Reset() {
    std::deque<Ref<OrbSampleBuffer>> released;  // after the lock, since that may run free callbacks
    const std::lock_guard lock(mMutex);
    released.swap(mBuffers);
    mDuration = kOrbTimeZero;
    mEndOfData = false;
}

}  // namespace Cairn
