/*
 * Checks the two bounded queues: the simple one for capacity, order and hand-over between two
 * threads, and the buffer queue for its duration and its end-of-data state. A full queue refuses
 * with false and an empty one yields nothing, so callers retry or stop and are not blocked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/MediaCore/Queues.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

TEST(OrbSimpleQueue, RefusesWhenFullAndYieldsNoneWhenEmpty) {
    const auto queue = OrbSimpleQueue<int>::Create(2);
    EXPECT_FALSE(queue->Dequeue());
    EXPECT_TRUE(queue->Enqueue(1));
    EXPECT_TRUE(queue->Enqueue(2));
    EXPECT_FALSE(queue->Enqueue(3));
    EXPECT_EQ(queue->GetCount(), 2u);
    EXPECT_EQ(*queue->GetHead(), 1);
    EXPECT_EQ(queue->Dequeue(), 1);
    // One removal makes room for exactly the element refused before, and order is kept: 2 leaves
    // before 3.
    EXPECT_TRUE(queue->Enqueue(3));
    EXPECT_EQ(queue->Dequeue(), 2);
    EXPECT_EQ(queue->Dequeue(), 3);
    EXPECT_EQ(queue->GetHead(), nullptr);
}

TEST(OrbSimpleQueue, CarriesEveryElementInOrderFromOneThreadToAnother) {
    constexpr int kCount = 100000;
    const auto queue = OrbSimpleQueue<int>::Create(16);
    std::thread producer([&] {
        // The counter advances only on success, so a refused element is offered again and none is
        // skipped.
        for (int i = 0; i < kCount;) {
            if (queue->Enqueue(i)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int expected = 0;
    while (expected < kCount) {
        if (const std::optional<int> element = queue->Dequeue()) {
            // Any lost, repeated or swapped element breaks the match with the running count.
            ASSERT_EQ(*element, expected++);
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
}

TEST(OrbBufferQueue, CountsDurationAndEndsOnlyWhenMarkedAndEmpty) {
    const auto queue = OrbBufferQueue::Create(2);
    const OrbSampleTimingInfo timing{OrbTime::Make(3003, 90000), kOrbTimeInvalid, kOrbTimeInvalid};
    const auto buffer = [&] { return OrbSampleBuffer::Create({.numSamples = 1, .timing = One(timing)}); };
    EXPECT_TRUE(queue->Enqueue(buffer()));
    // This buffer takes one of the two places but leaves the total at 3003/90000.
    EXPECT_TRUE(queue->Enqueue(OrbSampleBuffer::Create({})));  // no duration counts as none
    EXPECT_FALSE(queue->Enqueue(buffer()));
    EXPECT_EQ(queue->GetDuration(), OrbTime::Make(3003, 90000));

    queue->MarkEndOfData();
    EXPECT_FALSE(queue->IsAtEndOfData());
    // After the mark, adding is an error and no longer a plain refusal, even though the queue is
    // also full here. The buffers already queued can still be taken, and the end is reported only
    // once both are gone.
    EXPECT_STATUS(kCairnErr_WrongState, (void)queue->Enqueue(buffer()));
    EXPECT_TRUE(queue->Dequeue());
    EXPECT_TRUE(queue->Dequeue());
    EXPECT_FALSE(queue->Dequeue());
    EXPECT_TRUE(queue->IsAtEndOfData());
    EXPECT_EQ(queue->GetDuration(), kOrbTimeZero);

    // Resetting clears the end mark, so the queue accepts buffers again.
    queue->Reset();
    EXPECT_FALSE(queue->IsAtEndOfData());
    EXPECT_TRUE(queue->Enqueue(buffer()));
}

}  // namespace
}  // namespace Cairn
