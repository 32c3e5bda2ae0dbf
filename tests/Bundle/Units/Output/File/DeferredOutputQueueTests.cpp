/*
 * Checks a fixed pool of records that carry sample buffers and flags to a writer in the order they
 * were queued. A record goes from TakeFree to Queue, is seen through GetOldest and returns with
 * GiveBackOldest; one that was never queued returns through GiveBack. Make has to come first, and
 * a record holds references to its buffers until it is given back or the pool is remade or
 * cleared.
 */
#include "Bundle/Units/Output/File/DeferredOutputQueue.h"

#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

constexpr UInt32 kInputs = 2;

Ref<OrbSampleBuffer> Marker() {
    return CairnSampleBufferCreateNoDataMarker(0, nullptr, 0, 0);
}

TEST(DeferredOutputQueue, ARecordIsFreeAgainOnlyOnceTheWriterGivesItBackInTheOrderItCame) {
    DeferredOutputQueue queue;
    EXPECT_EQ(queue.GetFreeCount(), 0u) << "nothing is free before the pool is made";
    queue.Make(kInputs);
    ASSERT_EQ(queue.GetFreeCount(), DeferredOutputQueue::kSize);

    const Ref<OrbSampleBuffer> buffer = Marker();
    std::vector<DeferredOutputRecord*> queued;
    // TakeFree returns null once the pool is used up, which ends the loop. The flags number the
    // records from 0, so that the order can be checked below.
    while (DeferredOutputRecord* record = queue.TakeFree()) {
        ASSERT_EQ(record->buffers.size(), kInputs);
        record->buffers[1] = buffer;
        record->ioFlags = static_cast<UInt32>(queued.size());
        ASSERT_TRUE(queue.Queue(*record));
        queued.push_back(record);
    }
    EXPECT_EQ(queued.size(), DeferredOutputQueue::kSize);
    EXPECT_EQ(queue.GetFreeCount(), 0u);
    EXPECT_FLOAT_EQ(queue.GetFullness(), 1.0f);
    // The pool has 50 records and all are queued; leaving out the oldest gives 49 of 50.
    EXPECT_FLOAT_EQ(queue.GetFullnessWithoutOldest(), 49.0f / 50.0f);

    // The oldest is still queued while the writer handles it.
    EXPECT_EQ(queue.GetOldest(), queued[0]);
    EXPECT_EQ(queue.GetFreeCount(), 0u);
    ASSERT_TRUE(queue.GiveBackOldest());
    EXPECT_EQ(queue.GetFreeCount(), 1u);
    EXPECT_EQ(queued[0]->buffers[1], nullptr) << "a record given back releases its buffers";
    EXPECT_EQ(queue.GetOldest(), queued[1]);
    EXPECT_EQ(queue.GetOldest()->ioFlags, 1u);

    // A record that could not be queued is free again, empty.
    DeferredOutputRecord* refused = queue.TakeFree();
    ASSERT_NE(refused, nullptr);
    refused->buffers[0] = buffer;
    ASSERT_TRUE(queue.GiveBack(*refused));
    EXPECT_EQ(refused->buffers[0], nullptr);
    // Still 1: taking the record brought the count to 0 and giving it back restored it, while the
    // other 49 stayed queued.
    EXPECT_EQ(queue.GetFreeCount(), 1u);
}

TEST(DeferredOutputQueue, MakingItAgainFreesEveryRecordAndReleasesWhatWasQueued) {
    DeferredOutputQueue queue;
    queue.Make(kInputs);
    const Ref<OrbSampleBuffer> buffer = Marker();
    const int alone = buffer->GetRetainCount();
    for (int i = 0; i < 3; ++i) {
        DeferredOutputRecord* record = queue.TakeFree();
        record->buffers[0] = buffer;
        ASSERT_TRUE(queue.Queue(*record));
    }
    // Each of the three queued records holds its own reference to the same buffer.
    EXPECT_EQ(buffer->GetRetainCount(), alone + 3);

    queue.Make(kInputs);
    EXPECT_EQ(buffer->GetRetainCount(), alone);
    EXPECT_EQ(queue.GetFreeCount(), DeferredOutputQueue::kSize);
    EXPECT_EQ(queue.GetOldest(), nullptr);

    DeferredOutputRecord* record = queue.TakeFree();
    record->buffers[0] = buffer;
    ASSERT_TRUE(queue.Queue(*record));
    // Clear releases queued buffers as Make does but leaves no pool behind, so nothing is free
    // until the next Make.
    queue.Clear();
    EXPECT_EQ(buffer->GetRetainCount(), alone);
    EXPECT_FALSE(queue.IsMade());
    EXPECT_EQ(queue.GetFreeCount(), 0u);
}

}  // namespace
}  // namespace KEL::Unit
