#include "Bundle/Units/Output/Audio/PlayQueue.h"

#include <gtest/gtest.h>

#include <numeric>

namespace KEL::Unit {
namespace {

constexpr UInt32 kChannels = 2;
constexpr UInt32 kFrames = 512;

// Takes a free element, fills it with frames numbered from `first` on (left; right is the negative) and queues it
// live as made after `generation` resets.
void QueueNumbered(PlayQueue& queue, float first, UInt64 generation = 0, UInt32 frames = kFrames) {
    PlayQueue::Element* element = queue.TakeFree();
    ASSERT_NE(element, nullptr);
    for (UInt32 i = 0; i < frames; ++i) {
        element->mDataPointers[0][i] = first + static_cast<float>(i);
        element->mDataPointers[1][i] = -(first + static_cast<float>(i));
    }
    element->mNumFrames = frames;
    element->mResetGeneration = generation;
    ASSERT_TRUE(queue.QueueLive(element));
}

// Plays one device cycle of `frames` frames and returns what the left channel heard.
std::vector<float> PlayCycle(PlayQueue& queue, UInt32 frames, UInt32* played = nullptr) {
    std::vector<std::vector<float>> channels(kChannels, std::vector<float>(frames, 99.0F));
    AudioBufferList device;
    for (auto& channel : channels) device.push_back({1, std::as_writable_bytes(std::span(channel))});
    const UInt32 n = queue.PlayAcross(device, frames);
    if (played) *played = n;
    for (UInt32 i = 0; i < frames; ++i) EXPECT_EQ(channels[1][i], -channels[0][i]) << i;
    return channels[0];
}

TEST(PlayQueue, ElementsGoFromFreeToLiveAndBackAndTheSpareCountsAsFree) {
    PlayQueue queue(3, kChannels, kFrames);
    EXPECT_EQ(queue.FreeCount(), 3u);
    EXPECT_EQ(queue.Capacity(), 3u);
    EXPECT_EQ(queue.TakeFree()->mBytesPerBuffer, kFrames * kBytesPerSample);
    PlayQueue::Element* kept = queue.TakeFree();
    QueueNumbered(queue, 1);
    EXPECT_EQ(queue.TakeFree(), nullptr);  // two taken, one live: none left
    queue.KeepSpare(kept);
    EXPECT_EQ(queue.FreeCount(), 1u);
    EXPECT_EQ(queue.TakeFree(), kept);  // the spare goes first
    EXPECT_EQ(queue.FreeCount(), 0u);
    EXPECT_FLOAT_EQ(queue.Fill(), 1.0F / 3);

    const std::optional<PlayQueue::Element*> live = queue.TakeLive();
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)->mDataPointers[0][0], 1.0F);
    queue.Recycle(*live);
    EXPECT_EQ(queue.FreeCount(), 1u);
    EXPECT_EQ(queue.Fill(), 0.0F);
}

// Cycles larger and smaller than an element, and one of a frame: every frame is heard once, in order, then silence.
TEST(PlayQueue, PlaysCyclesOfAnySizeAcrossElementsInOrderThenSilence) {
    constexpr int kElements = 6;
    PlayQueue queue(kElements, kChannels, kFrames);
    for (int e = 0; e < kElements; ++e) QueueNumbered(queue, static_cast<float>(1 + e * kFrames));
    std::vector<float> heard;
    const UInt32 cycles[] = {600, 424, 7, 512, 1000, 1024};
    for (const UInt32 frames : cycles) {
        UInt32 played = 0;
        const std::vector<float> cycle = PlayCycle(queue, frames, &played);
        EXPECT_EQ(played, std::min<std::size_t>(frames, kElements * kFrames - heard.size()));
        heard.insert(heard.end(), cycle.begin(), cycle.end());
    }
    std::vector<float> expected(heard.size(), 0.0F);
    std::iota(expected.begin(), expected.begin() + kElements * kFrames, 1.0F);
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(queue.HasPlaying());
    EXPECT_EQ(queue.FreeCount(), std::size_t{kElements});
}

TEST(PlayQueue, SkipsAnElementOfOtherChannelsWhilePlayingAcross) {
    PlayQueue queue(2, kChannels, kFrames);
    PlayQueue::Element* mono = queue.TakeFree();
    mono->mNumBuffers = 1;
    mono->mNumFrames = kFrames;
    ASSERT_TRUE(queue.QueueLive(mono));
    QueueNumbered(queue, 1);
    const std::vector<float> heard = PlayCycle(queue, 4);
    EXPECT_EQ(heard, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(queue.FreeCount(), 1u);
}

// A device of fixed cycles plays an element whole, or its first frames when it holds one more; any other fit is
// silence. The element goes back to the free queue either way.
TEST(PlayQueue, AFixedCyclePlaysTheFrontElementOnlyWhereItFits) {
    const struct {
        const char* what;
        UInt32 held;
        UInt32 cycle;
        UInt32 deviceChannels;
        bool plays;
    } cases[] = {
        {"a cycle of the element's size", kFrames, kFrames, kChannels, true},
        {"a cycle of one frame less", kFrames, kFrames - 1, kChannels, true},
        {"a cycle of two frames less", kFrames, kFrames - 2, kChannels, false},
        {"a cycle of one frame more", kFrames, kFrames + 1, kChannels, false},
        {"an element not full", kFrames - 1, kFrames - 1, kChannels, false},
        {"a device of other channels", kFrames, kFrames, 1, false},
    };
    for (const auto& c : cases) {
        PlayQueue queue(2, kChannels, kFrames);
        QueueNumbered(queue, 1, 0, c.held);
        std::vector<std::vector<float>> channels(c.deviceChannels, std::vector<float>(c.cycle, 99.0F));
        AudioBufferList device;
        for (auto& channel : channels) device.push_back({1, std::as_writable_bytes(std::span(channel))});
        EXPECT_EQ(queue.PlayOne(device, c.cycle), c.plays ? c.cycle : 0) << c.what;
        std::vector<float> expected(c.cycle, 0.0F);
        if (c.plays) std::iota(expected.begin(), expected.end(), 1.0F);
        EXPECT_EQ(channels[0], expected) << c.what;
        EXPECT_EQ(queue.LiveCount(), 0u) << c.what;
        EXPECT_EQ(queue.FreeCount(), 2u) << c.what;
    }
}

// A reset drops the element begun and the live ones made before it, and keeps what was made after it.
TEST(PlayQueue, AResetDropsEveryElementMadeBeforeItWhereverItIsAndNoneAfter) {
    PlayQueue queue(4, kChannels, kFrames);
    QueueNumbered(queue, 1, 0);
    QueueNumbered(queue, 1001, 0);
    QueueNumbered(queue, 2001, 1);
    QueueNumbered(queue, 3001, 2);
    (void)PlayCycle(queue, 10);  // begins the first
    ASSERT_TRUE(queue.HasPlaying());

    queue.RecycleStale(1);
    EXPECT_FALSE(queue.HasPlaying());
    EXPECT_EQ(queue.LiveCount(), 2u);
    EXPECT_EQ(PlayCycle(queue, 2), (std::vector<float>{2001, 2002}));

    queue.RecycleStale(1);  // the same reset again drops nothing
    EXPECT_TRUE(queue.HasPlaying());
    queue.RecycleAll();
    EXPECT_FALSE(queue.HasPlaying());
    EXPECT_EQ(queue.FreeCount(), 4u);
}

TEST(PlayQueue, WhatAStoppedCycleSkipsIsTheElementBegunOrElseTheNextLive) {
    PlayQueue queue(3, kChannels, kFrames);
    EXPECT_FALSE(queue.TakePlayingOrLive());
    QueueNumbered(queue, 1);
    QueueNumbered(queue, 1001);
    (void)PlayCycle(queue, 10);
    const std::optional<PlayQueue::Element*> begun = queue.TakePlayingOrLive();
    ASSERT_TRUE(begun);
    EXPECT_EQ((*begun)->mDataPointers[0][0], 1.0F);
    EXPECT_FALSE(queue.HasPlaying());
    const std::optional<PlayQueue::Element*> next = queue.TakePlayingOrLive();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->mDataPointers[0][0], 1001.0F);
}

// A full queue drops its oldest elements down to the fill given, and plays on from the newest left.
TEST(PlayQueue, DroppingKeepsTheNewestElementsAtTheFillGiven) {
    const struct {
        std::size_t capacity;
        std::size_t queued;
        float fill;
        UInt32 dropped;
    } cases[] = {{20, 20, 0.05F, 19}, {40, 40, 0.05F, 38}, {10, 4, 0.5F, 0}, {10, 10, 0.0F, 10}};
    for (const auto& c : cases) {
        PlayQueue queue(c.capacity, kChannels, kFrames);
        for (std::size_t e = 0; e < c.queued; ++e) QueueNumbered(queue, static_cast<float>(1 + e * kFrames));
        EXPECT_EQ(queue.DropDownTo(c.fill), c.dropped) << c.capacity;
        EXPECT_EQ(queue.LiveCount(), c.queued - c.dropped);
        if (queue.LiveCount() > 0) {
            EXPECT_EQ(PlayCycle(queue, 1)[0], static_cast<float>(1 + c.dropped * kFrames));
        }
    }
}

}  // namespace
}  // namespace KEL::Unit
