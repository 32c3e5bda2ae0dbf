#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/PrimingQueue.h"
#include "Support/Units.h"

namespace KEL::Unit::Output::Video {
namespace {

using Offered = PrimingQueue::Offered;

// A frame with decode and display times in frames of 1/25 s.
Ref<OrbSampleBuffer> Frame(SInt64 decode, SInt64 display) {
    const std::byte byte{0};
    return Cairn::Testing::MakeBuffer(std::span(&byte, 1), nullptr, 0,
                                      {OrbTime::Make(1, 25), OrbTime::Make(display, 25), OrbTime::Make(decode, 25)});
}

Offered Offer(PrimingQueue& queue, const Ref<OrbSampleBuffer>& frame) {
    return queue.Offer(*frame, NormalisedTiming::From(frame->GetSampleTimingInfo(0)));
}

// Frames are collected until one's decode time is not earlier than the lowest display time among them.
TEST(PrimingQueue, CollectsUntilADecodeTimeReachesTheLowestDisplayTime) {
    const struct {
        const char* name;
        std::vector<std::pair<SInt64, SInt64>> frames;  // decode, display; the last completes priming
        std::vector<SInt64> lowest;                     // after each collected frame
    } cases[] = {
        {"I 0/2, B 1/0, B 2/1", {{0, 2}, {1, 0}, {2, 1}}, {2, 0}},
        {"a decode time equal to the lowest display time", {{0, 1}, {1, 2}}, {1}},
        {"I 0/3, P 1/6, B 2/1, B 3/2", {{0, 3}, {1, 6}, {2, 1}, {3, 2}}, {3, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrimingQueue queue;
        Cairn::Testing::Buffers frames;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            frames.push_back(Frame(c.frames[i].first, c.frames[i].second));
            const bool last = i + 1 == c.frames.size();
            ASSERT_EQ(Offer(queue, frames.back()), last ? Offered::Complete : Offered::Collected) << i;
            if (!last) {
                EXPECT_EQ(queue.GetLowestPTS(), OrbTime::Make(c.lowest[i], 25)) << i;
            }
        }
        ASSERT_EQ(queue.GetFrames().size(), c.frames.size() - 1);
        for (std::size_t i = 0; i < queue.GetFrames().size(); ++i) EXPECT_EQ(queue.GetFrames()[i], frames[i]);
        EXPECT_EQ(frames.back()->GetRetainCount(), 1) << "the completing frame is not kept";
    }
}

TEST(PrimingQueue, ReleasesItsFramesAndStartsAgainFromTheNextFirstFrame) {
    PrimingQueue queue;
    const Ref<OrbSampleBuffer> first = Frame(0, 2), second = Frame(1, 0);
    Offer(queue, first);
    Offer(queue, second);
    EXPECT_EQ(first->GetRetainCount(), 2);
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(first->GetRetainCount(), 1);
    EXPECT_EQ(second->GetRetainCount(), 1);
    EXPECT_EQ(queue.GetLowestPTS(), OrbTime::Make(0, 25)) << "kept until the next first frame";

    // A later sync frame is a first frame again: its decode time is not judged against the old lowest time.
    EXPECT_EQ(Offer(queue, Frame(10, 12)), Offered::Collected);
    EXPECT_EQ(queue.GetLowestPTS(), OrbTime::Make(12, 25));
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
