/*
 * Circulates a fixed set of audio elements between a free queue and a live queue, by pointer, so
 * that playing allocates nothing. The pull side takes a free element, fills it and queues it live;
 * the device side copies it out and recycles it. An element that could not be used or queued waits
 * as the pull side's spare, and one played only in part stays with the device side until it is
 * used up or discarded.
 */
#include "Bundle/Units/Output/Audio/PlayQueue.h"

#include <cstring>

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Audio.Debug"};

}  // namespace

TimestampedBufferElement::TimestampedBufferElement(UInt32 channels, UInt32 bytesPerBuffer)
    : mBufferList(channels),
      mBytesPerBuffer(bytesPerBuffer),
      mDataPointers(channels, std::vector<float>(bytesPerBuffer / kBytesPerSample)),
      mNumBuffers(channels) {
    Empty();
}

AudioBufferList& TimestampedBufferElement::FullList() {
    for (UInt32 c = 0; c < mNumBuffers; ++c) mBufferList[c] = {1, std::as_writable_bytes(std::span(mDataPointers[c]))};
    return mBufferList;
}

void TimestampedBufferElement::Empty() {
    FullList();
    mNumFrames = 0;
    mTimingInfo = kOrbTimingInfoInvalid;
}

PlayQueue::PlayQueue(std::size_t capacity, UInt32 channels, UInt32 framesPerElement)
    : mLiveBuffersQueue(ElementQueue::Create(capacity)), mFreeBuffersQueue(ElementQueue::Create(capacity)) {
    // Both queues are created with room for every element, so an element that circulates properly
    // finds a place in either.
    for (std::size_t i = 0; i < capacity; ++i) {
        mElements.push_back(std::make_unique<Element>(channels, framesPerElement * kBytesPerSample));
        if (!mFreeBuffersQueue->Enqueue(mElements.back().get())) Throw(kOrbErr_SimpleQueueFull);
    }
}

PlayQueue::Element* PlayQueue::TakeFree() {
    // The spare goes first and its slot is emptied, which leaves the slot open for a KeepSpare or
    // a failed QueueLive with this same element.
    if (Element* spare = std::exchange(mSpareElement, nullptr)) return spare;
    return mFreeBuffersQueue->Dequeue().value_or(nullptr);
}

void PlayQueue::KeepSpare(Element* element) {
    mSpareElement = element;
}

bool PlayQueue::QueueLive(Element* element) {
    if (mLiveBuffersQueue->Enqueue(element)) return true;
    mSpareElement = element;
    return false;
}

std::size_t PlayQueue::FreeCount() const {
    return mFreeBuffersQueue->GetCount() + (mSpareElement ? 1 : 0);
}

std::optional<PlayQueue::Element*> PlayQueue::TakeLive() {
    return mLiveBuffersQueue->Dequeue();
}

// The result can be ignored because the free queue has room for all the elements, provided that
// each is recycled once per trip.
void PlayQueue::Recycle(Element* element) {
    (void)mFreeBuffersQueue->Enqueue(element);
}

void PlayQueue::RecycleStale(UInt64 generation) {
    // Only strictly older elements go: at generation 3, one stamped 2 is recycled and one stamped
    // 3 is kept.
    if (mPlaying.element && mPlaying.element->mResetGeneration < generation) {
        Recycle(std::exchange(mPlaying, {}).element);
    }
    // Stopping at the first recent element is enough, because elements are queued in the order
    // they were made and their generations do not decrease along the queue.
    while (Element** head = mLiveBuffersQueue->GetHead()) {
        if ((*head)->mResetGeneration >= generation) break;
        Recycle(*mLiveBuffersQueue->Dequeue());
    }
}

void PlayQueue::RecycleAll() {
    if (mPlaying.element) Recycle(std::exchange(mPlaying, {}).element);
    while (std::optional<Element*> element = mLiveBuffersQueue->Dequeue()) Recycle(*element);
}

std::optional<PlayQueue::Element*> PlayQueue::TakePlayingOrLive() {
    return mPlaying.element ? std::exchange(mPlaying, {}).element : mLiveBuffersQueue->Dequeue();
}

float PlayQueue::Fill() const {
    const std::size_t capacity = Capacity();
    // The element being played has already left the live queue and does not count: 10 live
    // elements of 40 give 0.25.
    return capacity == 0 ? 0.0F : static_cast<float>(LiveCount()) / static_cast<float>(capacity);
}

UInt32 PlayQueue::DropDownTo(float fill) {
    UInt32 dropped = 0;
    // With 24 live elements of 40 and a target of 0.5, four are dropped and 20 remain. The target
    // must not be negative, or the loop would go on to dequeue from an empty queue.
    while (Capacity() != 0 && Fill() > fill) {
        Recycle(*mLiveBuffersQueue->Dequeue());
        ++dropped;
    }
    return dropped;
}

UInt32 PlayQueue::PlayAcross(AudioBufferList& device, UInt32 frames) {
    UInt32 played = 0;
    // For a 700-frame cycle and 512-frame elements, the first pass copies 512 and recycles the
    // element. The second copies 188 from the next one, which stays begun with 188 frames played.
    while (played < frames) {
        if (!mPlaying.element) {
            const std::optional<Element*> next = mLiveBuffersQueue->Dequeue();
            if (!next) break;
            mPlaying = {*next, 0};
        }
        Element& element = *mPlaying.element;
        // A mismatched element is discarded whole without counting as played, and the loop tries
        // the next one for the same frames.
        if (element.mNumBuffers != device.size()) {
            KEL_LOG(sLog, 2, "****** BLOWING ZEROS, device wants %lu buffers, but front buffer has %lu buffers",
                    static_cast<unsigned long>(device.size()), static_cast<unsigned long>(element.mNumBuffers));
            Recycle(std::exchange(mPlaying, {}).element);
            continue;
        }
        const UInt32 taken = std::min(frames - played, element.mNumFrames - mPlaying.played);
        for (std::size_t c = 0; c < device.size(); ++c) {
            const std::size_t room = device[c].mData.size() / kBytesPerSample;
            if (room < std::size_t{played} + taken) continue;
            std::memcpy(device[c].mData.data() + std::size_t{played} * kBytesPerSample,
                        element.mDataPointers[c].data() + mPlaying.played, std::size_t{taken} * kBytesPerSample);
        }
        played += taken;
        mPlaying.played += taken;
        if (mPlaying.played >= element.mNumFrames) Recycle(std::exchange(mPlaying, {}).element);
    }
    for (AudioBuffer& buffer : device) {
        const std::size_t from = std::min(buffer.mData.size(), std::size_t{played} * kBytesPerSample);
        std::memset(buffer.mData.data() + from, 0, buffer.mData.size() - from);
    }
    return played;
}

UInt32 PlayQueue::PlayOne(AudioBufferList& device, UInt32 frames) {
    Element* element = *mLiveBuffersQueue->Dequeue();
    const UInt32 held = element->mNumFrames;
    const UInt32 sized = static_cast<UInt32>(element->mBufferList[0].mData.size() / kBytesPerSample);
    bool copied = false;
    // For a 512-frame cycle, full elements of 512 or 513 frames pass, while 511 or 514 give
    // silence. Testing for too few frames first keeps the unsigned subtraction from wrapping.
    if (held < frames || held - frames > 1 || held != sized) {
        KEL_LOG(sLog, 2,
                "****** BLOWING ZEROS, device wants %lu frames, but front buffer has %lu frames, front buffer's "
                "mDataByteSize has %lu frames",
                static_cast<unsigned long>(frames), static_cast<unsigned long>(held),
                static_cast<unsigned long>(sized));
    } else if (element->mNumBuffers != device.size()) {
        KEL_LOG(sLog, 2, "****** BLOWING ZEROS, device wants %lu buffers, but front buffer has %lu buffers",
                static_cast<unsigned long>(device.size()), static_cast<unsigned long>(element->mNumBuffers));
    } else {
        KEL_LOG(sLog, 2, "Copying %u frames into HAL's buffers (requested = %u)", held, frames);
        for (std::size_t c = 0; c < device.size(); ++c) {
            // The device buffer's size sets the length of the copy, so the spare frame of a
            // 513-frame element is not played.
            std::memcpy(device[c].mData.data(), element->mDataPointers[c].data(), device[c].mData.size());
        }
        copied = true;
    }
    if (!copied) {
        for (AudioBuffer& buffer : device) std::memset(buffer.mData.data(), 0, buffer.mData.size());
    }
    Recycle(element);
    return copied ? frames : 0;
}

}  // namespace KEL::Unit
