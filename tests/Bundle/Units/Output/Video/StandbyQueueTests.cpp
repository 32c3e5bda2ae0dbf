/*
 * Fills a StandbyQueue to its limit, goes one past it with Append, then drains it, using retain
 * counts to follow which side owns each frame. Hold can refuse a frame, while Append takes one
 * beyond the limit.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/StandbyQueue.h"
#include "Support/Units.h"

namespace KEL::Unit::Output::Video {
namespace {

Ref<OrbSampleBuffer> Frame(UInt64 number) {
    const std::byte byte{0};
    return Cairn::Testing::MakeBuffer(std::span(&byte, 1), nullptr, number);
}

TEST(StandbyQueue, HoldsSixtyFramesInOrderAndLeavesTheNextWithTheCaller) {
    StandbyQueue queue;
    Cairn::Testing::Buffers frames;
    for (UInt64 i = 0; i < StandbyQueue::kLimit; ++i) {
        frames.push_back(Frame(i));
        ASSERT_TRUE(queue.Hold(*frames.back()));
    }
    const Ref<OrbSampleBuffer> refused = Frame(60);
    EXPECT_FALSE(queue.Hold(*refused));
    // Only the test's own reference is left: a refused frame must not be retained.
    EXPECT_EQ(refused->GetRetainCount(), 1);
    EXPECT_EQ(queue.GetSize(), 60u);

    queue.Append(*refused);  // the frame that completes priming goes in regardless
    EXPECT_EQ(queue.GetSize(), 61u);
    for (const Ref<OrbSampleBuffer>& expected : frames) {
        const Ref<OrbSampleBuffer> front = queue.TakeFront();
        EXPECT_EQ(front, expected);
        // The two references are the one in frames and the one in front; a third would mean that
        // the queue had kept its own.
        EXPECT_EQ(front->GetRetainCount(), 2) << "the queue's reference goes with the frame";
    }
    EXPECT_EQ(queue.TakeFront(), refused);
    EXPECT_EQ(refused->GetRetainCount(), 1);
    EXPECT_EQ(queue.TakeFront(), nullptr);
}

TEST(StandbyQueue, ClearReleasesEveryFrame) {
    StandbyQueue queue;
    const Ref<OrbSampleBuffer> a = Frame(0), b = Frame(1);
    queue.Hold(*a);
    queue.Hold(*b);
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(a->GetRetainCount(), 1);
    EXPECT_EQ(b->GetRetainCount(), 1);
    // A cleared queue must take frames again, even one it held before.
    EXPECT_TRUE(queue.Hold(*a));
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
