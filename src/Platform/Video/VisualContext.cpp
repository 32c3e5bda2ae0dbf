/*
 * Keeps timed images in order and hands out the newest one due. Entries leave the queue under the
 * lock, but their callbacks run after it is released, so a callback may call back into the
 * context. Flush and CopyImageForTime therefore move entries to locals first.
 */
#include "Platform/Video/VisualContext.h"

#include <algorithm>

namespace Cairn {

Ref<QTVisualContext> QTVisualContext::Create() {
    return Adopt(new QTVisualContext);
}

QTVisualContext::~QTVisualContext() {
    Tell(mQueue, kQTVisualContextImage_NotShown);
}

void QTVisualContext::Tell(std::deque<Entry>& entries, UInt32 flags) {
    for (Entry& entry : entries) {
        if (entry.tracking) entry.tracking(entry.image.picture.Get(), flags);
    }
    entries.clear();
}

void QTVisualContext::EnqueueImage(Ref<CVPixelBuffer> picture, UInt64 hostTime, const OrbTime& displayTime,
                                   ImageTracking tracking) {
    const std::lock_guard lock(mMutex);
    // Images of equal time stay in order of arrival, so the last to arrive is the one shown.
    const auto at = std::upper_bound(mQueue.begin(), mQueue.end(), hostTime,
                                     [](UInt64 time, const Entry& entry) { return time < entry.image.hostTime; });
    mQueue.insert(at, Entry{{std::move(picture), hostTime, displayTime}, std::move(tracking)});
}

std::optional<QTVisualContext::Image> QTVisualContext::CopyImageForTime(UInt64 hostTime) {
    std::deque<Entry> passedOver;
    Entry newest;
    {
        const std::lock_guard lock(mMutex);
        if (mQueue.empty() || mQueue.front().image.hostTime > hostTime) return std::nullopt;
        // With images at 100, 200 and 300 and a host time of 250, 100 is passed over, 200 is
        // returned and 300 stays.
        while (mQueue.size() > 1 && mQueue[1].image.hostTime <= hostTime) {
            passedOver.push_back(std::move(mQueue.front()));
            mQueue.pop_front();
        }
        newest = std::move(mQueue.front());
        mQueue.pop_front();
    }
    Tell(passedOver, kQTVisualContextImage_NotShown);
    if (newest.tracking) newest.tracking(newest.image.picture.Get(), 0);
    return std::move(newest.image);
}

void QTVisualContext::Flush() {
    std::deque<Entry> flushed;
    {
        const std::lock_guard lock(mMutex);
        flushed.swap(mQueue);
    }
    Tell(flushed, kQTVisualContextImage_NotShown);
}

std::size_t QTVisualContext::GetQueuedImageCount() const {
    const std::lock_guard lock(mMutex);
    return mQueue.size();
}

}  // namespace Cairn
