#pragma once

#include <deque>

#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn {

// A FIFO of fixed capacity for one producer thread and one consumer thread. It neither locks nor allocates.
template <typename T>
class OrbSimpleQueue final : public Object {
public:
    static Ref<OrbSimpleQueue> Create(std::size_t capacity) { return Adopt(new OrbSimpleQueue(capacity)); }

    // False when the queue is full.
    [[nodiscard]] bool Enqueue(T element) {
        const std::size_t tail = mTail.load(std::memory_order_relaxed);
        if (tail - mHead.load(std::memory_order_acquire) == mSlots.size()) return false;
        mSlots[tail % mSlots.size()] = std::move(element);
        mTail.store(tail + 1, std::memory_order_release);
        return true;
    }

    std::optional<T> Dequeue() {
        T* oldest = GetHead();
        if (!oldest) return std::nullopt;
        std::optional<T> element = std::exchange(*oldest, T{});
        mHead.fetch_add(1, std::memory_order_release);
        return element;
    }

    // The oldest element, left in the queue; for the consumer only.
    T* GetHead() {
        const std::size_t head = mHead.load(std::memory_order_relaxed);
        return head == mTail.load(std::memory_order_acquire) ? nullptr : &mSlots[head % mSlots.size()];
    }

    std::size_t GetCapacity() const { return mSlots.size(); }
    std::size_t GetCount() const {
        const std::size_t head = mHead.load(std::memory_order_acquire);
        return std::min(mTail.load(std::memory_order_acquire) - head, mSlots.size());
    }

private:
    explicit OrbSimpleQueue(std::size_t capacity) : mSlots(capacity) {}

    std::vector<T> mSlots;
    std::atomic<std::size_t> mHead = 0;
    std::atomic<std::size_t> mTail = 0;
};

// Sample buffers in order of arrival, with their total duration. Safe on any thread.
class OrbBufferQueue final : public Object {
public:
    static constexpr std::size_t kUnlimited = 0;
    static Ref<OrbBufferQueue> Create(std::size_t capacity = kUnlimited);

    // False when the queue is full. kCairnErr_WrongState after MarkEndOfData.
    [[nodiscard]] bool Enqueue(Ref<OrbSampleBuffer> buffer);
    Ref<OrbSampleBuffer> Dequeue();  // null when it is empty

    std::size_t GetBufferCount() const;
    bool IsEmpty() const { return GetBufferCount() == 0; }
    OrbTime GetDuration() const;  // a duration that is not numeric counts as zero

    void MarkEndOfData();
    bool IsAtEndOfData() const;  // marked, and empty
    void Reset();                // empties it and removes the mark

private:
    explicit OrbBufferQueue(std::size_t capacity) : mCapacity(capacity) {}

    const std::size_t mCapacity;
    mutable std::mutex mMutex;
    std::deque<Ref<OrbSampleBuffer>> mBuffers;
    OrbTime mDuration = kOrbTimeZero;
    bool mEndOfData = false;
};

}  // namespace Cairn
