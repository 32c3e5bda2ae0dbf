/*
 * Drives the compressor's input queue with no worker behind it, so that it fills up and the rules
 * for a full queue show. StalledQueue offers frames, records the levels reported, and takes the
 * entries out afterwards. A dropped frame must leave a trace: either the last queued entry is
 * stretched over its time, or the next entry is marked with a discontinuity. The last test plays
 * the worker by hand, taking and finishing entries one by one.
 */
#include "Bundle/Units/Converter/VideoCompressor/CompressorQueue.h"

#include <gtest/gtest.h>

#include "Support/VideoCodecFixtures.h"

namespace KEL::Unit {
namespace {

using Cairn::Testing::kFrameTicks;
using Cairn::Testing::kTimescale;

constexpr UInt32 kLimit = 10;

enum class Coding { IntraOnly, LongGOP };

// Raw pictures are intra-only; the queue takes only their times, so MPEG-2 stands for long-GOP frames.
Cairn::Testing::Buffers Frames(int count, Coding coding) {
    const FourCC type = coding == Coding::IntraOnly ? kCVPixelFormatType_2vuy : kCodecType_MPEG2Video;
    const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateVideo(type, {16, 2});
    // 64 bytes are 16 x 2 pixels at 2 bytes each.
    return Cairn::Testing::IntraBuffers(
        std::vector<Cairn::Testing::Bytes>(std::size_t(count), Cairn::Testing::Bytes(64)), format);
}

// A queue whose worker has stalled: every input is offered, none taken.
struct StalledQueue {
    StalledQueue() { queue.SetLimit(kLimit); }
    bool Offer(OrbSampleBuffer& input) {
        return queue.Offer(input, [&](double level) { levels.push_back(level); });
    }
    // Empties the queue without reporting the entries finished, which is enough to make room for
    // the next offer.
    std::vector<BufferToCompressInfo> TakeAll() {
        std::vector<BufferToCompressInfo> entries;
        while (auto entry = queue.TakeFront()) entries.push_back(std::move(*entry));
        return entries;
    }
    CompressorQueue queue;
    std::vector<double> levels;
};

TEST(CompressorQueue, AFullQueueLendsTheTimeOfDroppedIntraFramesToItsLastEntry) {
    StalledQueue stalled;
    const auto frames = Frames(int(kLimit) + 2, Coding::IntraOnly);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(stalled.Offer(*frames[i]), i < kLimit) << i;

    // Each queued input tells the level it brings the queue to, each dropped one that the queue is full.
    std::vector<double> expected;
    // Ten inputs bring the level from 0.1 to 1.0, and the two dropped ones report 1.0 again.
    for (UInt32 size = 1; size <= kLimit; ++size) expected.push_back(double(size) / kLimit);
    expected.insert(expected.end(), {1.0, 1.0});
    EXPECT_EQ(stalled.levels, expected);

    const std::vector<BufferToCompressInfo> entries = stalled.TakeAll();
    ASSERT_EQ(entries.size(), kLimit);
    const BufferToCompressInfo& last = entries.back();
    EXPECT_EQ(last.buffer, frames[kLimit - 1]);
    EXPECT_TRUE(last.IsStretched());
    // Its own frame plus the two dropped ones makes three frame lengths; ownDuration must stay at
    // one, so that the true length is not lost.
    EXPECT_EQ(last.stretchedDuration, OrbTime::Make(3 * kFrameTicks, kTimescale));
    EXPECT_EQ(last.ownDuration, OrbTime::Make(kFrameTicks, kTimescale));
    EXPECT_EQ(last.dropCount, 2u) << "the numbering skips the two it covers";
    for (const auto& entry : entries) EXPECT_EQ(entry.discontinuityFlags, 0u);
}

TEST(CompressorQueue, ADropThatCannotLendItsTimeMarksTheNextEntry) {
    const struct {
        const char* what;
        Coding coding;
        UInt32 droppedFlags;
        bool lent;
        UInt32 nextEntryFlags;
    } cases[] = {
        {"long-GOP frames leave a gap", Coding::LongGOP, 0, false, kDiscontinuity_DataLost},
        {"a dropped hard discontinuity is kept", Coding::IntraOnly, kDiscontinuity_UnusableFormat, false,
         kDiscontinuity_UnusableFormat},
        {"a soft one is lent like no discontinuity", Coding::IntraOnly, kDiscontinuity_TimecodeJump, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StalledQueue stalled;
        // Flags added before an input arrives wait for the first entry queued; they must not turn
        // up again on the entry after the drop.
        stalled.queue.AddPendingFlags(kDiscontinuity_FormatChanged);
        const auto frames = Frames(int(kLimit) + 2, c.coding);
        // Index 10 is the eleventh frame, the one that finds the queue full, so these are the
        // flags of the drop.
        frames[kLimit]->SetDiscontinuityFlags(c.droppedFlags);
        for (std::size_t i = 0; i <= kLimit; ++i) stalled.Offer(*frames[i]);
        std::vector<BufferToCompressInfo> entries = stalled.TakeAll();
        ASSERT_EQ(entries.size(), kLimit);
        EXPECT_EQ(entries.front().discontinuityFlags, UInt32{kDiscontinuity_FormatChanged}) << "flags that waited";
        EXPECT_EQ(entries.back().IsStretched(), c.lent);

        ASSERT_TRUE(stalled.Offer(*frames[kLimit + 1]));
        entries = stalled.TakeAll();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].discontinuityFlags, c.nextEntryFlags);
    }
}

TEST(CompressorQueue, QueuesWhatHasNoTimesEvenWhenFull) {
    StalledQueue stalled;
    const auto frames = Frames(int(kLimit) + 1, Coding::IntraOnly);
    for (std::size_t i = 0; i < kLimit; ++i) stalled.Offer(*frames[i]);
    const Ref<OrbSampleBuffer> marker =
        CairnSampleBufferCreateNoDataMarker(0, frames[0]->GetFormatDescription(), kLimit, 0);
    EXPECT_TRUE(stalled.Offer(*marker)) << "a marker has no time to lend";
    EXPECT_TRUE(stalled.Offer(*frames[kLimit])) << "nor can a frame lend its time to one";
    // Ten frames, the marker and the frame after it: the limit of 10 yields where a drop could not
    // be covered by stretching.
    EXPECT_EQ(stalled.TakeAll().size(), kLimit + 2);
}

TEST(CompressorQueue, KeepsTheRenderBusyUntilTheWorkerHasFinishedAtTheEnd) {
    StalledQueue stalled;
    const auto frames = Frames(3, Coding::IntraOnly);
    EXPECT_TRUE(stalled.queue.NothingQueued());
    for (const auto& frame : frames) stalled.Offer(*frame);
    EXPECT_FALSE(stalled.queue.KeepsRenderBusy(false)) << "frames alone need no second call before the end";
    EXPECT_TRUE(stalled.queue.OfferEnd());
    EXPECT_FALSE(stalled.queue.OfferEnd()) << "the end is queued once";
    // Three frames and the end make four rounds, and the render stays busy at the start of each,
    // even when just the end is left.
    for (int finished = 0; finished < 4; ++finished) {
        EXPECT_TRUE(stalled.queue.KeepsRenderBusy(true)) << finished;
        const auto entry = stalled.queue.TakeFront();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->endOfInput, finished == 3);
        // The end entry has no buffer, so the argument is true in the fourth round alone.
        stalled.queue.Finished(!entry->buffer);
    }
    EXPECT_FALSE(stalled.queue.KeepsRenderBusy(true));
    EXPECT_FALSE(stalled.queue.HasUnfinishedEntries());

    stalled.Offer(*frames[0]);
    EXPECT_TRUE(stalled.queue.OfferEnd()) << "an input after the end opens it again";
    // Clear drops the frame and the end together, so nothing is left to take.
    stalled.queue.Clear();
    EXPECT_TRUE(stalled.queue.NothingQueued());
    EXPECT_FALSE(stalled.queue.TakeFront());
}

}  // namespace
}  // namespace KEL::Unit
