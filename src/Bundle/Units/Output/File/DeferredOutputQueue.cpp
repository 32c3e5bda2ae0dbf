/*
 * Passes records by pointer between two queues: TakeFree and Queue carry one to the writer,
 * GetOldest and GiveBackOldest bring it back. mRecords owns them all, so it must not grow or
 * shrink while pointers to its elements are in use.
 */
#include "Bundle/Units/Output/File/DeferredOutputQueue.h"

#include <algorithm>

#include "Bundle/Utility/Buffer.h"

namespace KEL::Unit {

void DeferredOutputQueue::Make(UInt32 inputs) {
    if (!mFree) mFree = OrbSimpleQueue<DeferredOutputRecord*>::Create(kSize);
    if (!mQueued) mQueued = OrbSimpleQueue<DeferredOutputRecord*>::Create(kSize);
    if (mRecords.empty()) {
        mRecords.resize(kSize);
        for (DeferredOutputRecord& record : mRecords) {
            record.buffers.resize(inputs);
            record.inputFlags.resize(inputs);
        }
    }
    // Emptying both queues first means that each record enters mFree just once, wherever the last
    // run left it.
    while (mFree->Dequeue()) {
    }
    while (mQueued->Dequeue()) {
    }
    for (DeferredOutputRecord& record : mRecords) {
        std::ranges::fill(record.buffers, nullptr);
        OXA::Enqueue(*mFree, &record);
    }
}

void DeferredOutputQueue::Clear() {
    mFree = nullptr;
    mQueued = nullptr;
    mRecords.clear();
}

DeferredOutputRecord* DeferredOutputQueue::TakeFree() {
    const std::optional<DeferredOutputRecord*> taken = mFree->Dequeue();
    return taken ? *taken : nullptr;
}

float DeferredOutputQueue::GetFullness() const {
    return OXA::Fullness(*mQueued);
}

DeferredOutputRecord* DeferredOutputQueue::GetOldest() {
    DeferredOutputRecord** head = mQueued->GetHead();
    return head ? *head : nullptr;
}

float DeferredOutputQueue::GetFullnessWithoutOldest() const {
    const std::size_t capacity = mQueued->GetCapacity();
    // Needs at least one queued record, since the count is lowered by one. With 50 queued and a
    // capacity of 50 it gives 0.98.
    return capacity == 0 ? 0 : static_cast<float>(mQueued->GetCount() - 1) / static_cast<float>(capacity);
}

bool DeferredOutputQueue::GiveBackOldest() {
    DeferredOutputRecord** head = mQueued->GetHead();
    if (!head) return false;
    DeferredOutputRecord& record = **head;
    // Released before the record enters mFree, because from then on the pulling thread may take it
    // and fill it again.
    std::ranges::fill(record.buffers, nullptr);
    mQueued->Dequeue();
    return mFree->Enqueue(&record);
}

bool DeferredOutputQueue::GiveBack(DeferredOutputRecord& record) {
    std::ranges::fill(record.buffers, nullptr);
    return mFree->Enqueue(&record);
}

}  // namespace KEL::Unit
