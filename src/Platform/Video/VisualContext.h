#pragma once

// Where a decompression session leaves pictures for a screen it knows nothing of: a queue of timed images that the
// host's drawing thread takes from. Safe on any thread; no lock is held while a tracking callback runs.
//
//     session (any thread)     EnqueueImage: a picture, or none for an empty frame, shown from its time on
//     host (its main thread)   CopyImageForTime: the newest image due; the ones before it were never shown
//
// Every image that goes in is told of once to the tracking callback that came with it: with flag bit 0 clear when the
// host took it, set when it was passed over, flushed or dropped with the context.

#include <deque>
#include <functional>
#include <mutex>

#include "Platform/MediaCore/Clock.h"
#include "Platform/Video/PixelBuffer.h"

namespace Cairn {

enum QTVisualContextImageFlag : UInt32 {
    kQTVisualContextImage_NotShown = 0x1,
};

class QTVisualContext final : public Object {
public:
    // The image is lent for the call, and none for an empty frame.
    using ImageTracking = std::function<void(CVPixelBuffer* image, UInt32 flags)>;

    // What the host draws: a picture or, after an empty frame, nothing.
    struct Image {
        Ref<CVPixelBuffer> picture;
        UInt64 hostTime = 0;  // when it became due
        OrbTime displayTime;  // on the time line of its frame, when it had one
    };

    static Ref<QTVisualContext> Create();
    ~QTVisualContext() override;

    void EnqueueImage(Ref<CVPixelBuffer> picture, UInt64 hostTime, const OrbTime& displayTime, ImageTracking tracking);

    // The newest image due by then, if one came since the last copy.
    std::optional<Image> CopyImageForTime(UInt64 hostTime);
    // Every image, also those not yet due, as passed over.
    void Flush();
    // The count of images waiting.
    std::size_t GetQueuedImageCount() const;

private:
    struct Entry {
        Image image;
        ImageTracking tracking;
    };

    QTVisualContext() = default;
    static void Tell(std::deque<Entry>& entries, UInt32 flags);

    mutable std::mutex mMutex;
    std::deque<Entry> mQueue;  // in the order of their host times
};

}  // namespace Cairn
