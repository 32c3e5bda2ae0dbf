#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/AudioTypes.h"
#include "Platform/MediaCore/Queues.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit {

// Samples are native floats, one block a channel.
inline constexpr UInt32 kBytesPerSample = sizeof(float);

// One device cycle of float audio, one block a channel.
struct TimestampedBufferElement {
    TimestampedBufferElement(UInt32 channels, UInt32 bytesPerBuffer);

    void Empty();                 // full-capacity list, no frames, invalid timing
    AudioBufferList& FullList();  // each buffer at full capacity

    AudioBufferList mBufferList;
    UInt32 mBytesPerBuffer;
    std::vector<std::vector<float>> mDataPointers;
    UInt32 mNumFrames = 0;
    UInt32 mNumBuffers;
    OrbSampleTimingInfo mTimingInfo = kOrbTimingInfoInvalid;
    UInt64 mResetGeneration = 0;  // of the coordinator resets, how many came before it was made
};

// The elements that carry audio from the pull side to the device side and the two queues that they circulate on:
// free queue -> live queue -> free queue. Each queue has one producer and one consumer: the pull side takes free
// elements, fills them and queues them live; the device side plays live ones and frees them. Every element carries the
// reset generation it was made after, so that one reset drops every element made before it, wherever it is, and none
// made after.
//
// Threads: the pull side calls TakeFree, KeepSpare, QueueLive and FreeCount; the device side every other call but the
// counts, which either side may read.
class PlayQueue {
public:
    using Element = TimestampedBufferElement;

    // `capacity` free elements of `framesPerElement` frames in `channels` channels.
    PlayQueue(std::size_t capacity, UInt32 channels, UInt32 framesPerElement);

    // The pull side. The spare is an element taken from the free queue and not queued live: the free queue has one
    // producer, the device side, so the pull side keeps it for its next take.
    Element* TakeFree();  // the spare, or the oldest free element; nullptr when none is free
    void KeepSpare(Element* element);
    bool QueueLive(Element* element);  // false when full; the element is then the spare
    std::size_t FreeCount() const;     // the free elements and the spare

    // The device side.
    std::optional<Element*> TakeLive();
    void Recycle(Element* element);
    void RecycleStale(UInt64 generation);  // every element made before `generation`, wherever it is, goes unplayed
    void RecycleAll();                     // the element begun and every live one
    // The element begun, or else the next live one: what a cycle played while stopped skips.
    std::optional<Element*> TakePlayingOrLive();
    bool HasPlaying() const { return mPlaying.element != nullptr; }
    UInt32 DropDownTo(float fill);  // live elements recycled from the oldest while the fill exceeds `fill`
    // A device cycle of `frames` frames from the element begun and the live ones after it, as many frames as they hold,
    // silence after them. Returns the frames played.
    UInt32 PlayAcross(AudioBufferList& device, UInt32 frames);
    // A device cycle of `frames` frames from the front live element, of which there must be one: the element holds the
    // cycle or one frame more, at full size, in as many buffers as the device has, or the cycle is silence. Either way
    // the element goes back to the free queue. Returns the frames played: `frames`, or 0 for silence.
    UInt32 PlayOne(AudioBufferList& device, UInt32 frames);

    // Either side.
    std::size_t LiveCount() const { return mLiveBuffersQueue->GetCount(); }
    std::size_t Capacity() const { return mLiveBuffersQueue->GetCapacity(); }
    float Fill() const;  // the live queue's count over its capacity

private:
    using ElementQueue = OrbSimpleQueue<Element*>;

    // Where the device's cycles vary in size, a cycle plays on from where the last one stopped, in this element or the
    // next: the element begun and not yet played out.
    struct PlayingElement {
        Element* element = nullptr;
        UInt32 played = 0;  // frames
    };

    std::vector<std::unique_ptr<Element>> mElements;  // every element of the two queues
    Ref<ElementQueue> mLiveBuffersQueue;
    Ref<ElementQueue> mFreeBuffersQueue;
    Element* mSpareElement = nullptr;  // the pull side's
    PlayingElement mPlaying;           // the device side's
};

}  // namespace KEL::Unit
