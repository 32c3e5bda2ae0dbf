/*
 * Checks how frames that arrive in decode order are indexed by presentation time, and when they
 * move to a GOP's processing list. Add appends a frame to the last GOP and indexes it; building
 * the processing list then releases frames up to a limit set by the next frame or by the sound.
 * Completing a GOP lifts the wait for a following frame. A GOP has to be begun before a frame is
 * added.
 */
#include "Bundle/Units/Output/File/GopList.h"

#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

constexpr SInt32 kTimescale = 30;  // a tolerance of 0: frames meet only end to start

// A frame of one tick at this presentation time, appended to the last GOP and indexed.
GopList::Indexed Add(GopList& gops, SInt64 pts) {
    GopList::TimeStampedBuffer frame;
    // With a duration of one tick, a frame shown at 2 ends at 3 and meets only a frame that starts
    // at 3.
    frame.mTimingInfo = {.duration = OrbTime::Make(1, kTimescale),
                         .presentationTimeStamp = OrbTime::Make(pts, kTimescale),
                         .decodeTimeStamp = OrbTime::Make(pts, kTimescale)};
    gops.back().mBuffers.push_back(frame);
    return gops.buildVideoIndexList();
}

std::vector<SInt64> Ready(const GopList::GOP& gop) {
    std::vector<SInt64> shown;
    for (const GopList::PTSIndexProcessingPair& entry : gop.mProcessingList) shown.push_back(entry.mPTS);
    return shown;
}

// Passed where the sound plays no part; with Reach::Contiguous frames become ready in spite of it.
const OrbTime kNoSound = kOrbTimeNegativeInfinity;

TEST(GopList, AFrameIsReadyOnceTheFrameShownAfterItHasArrived) {
    // Decode order I0 B1 B2 P3 B4, shown at 2, 0, 1, 5, 3.
    const struct {
        SInt64 pts;
        GopList::Indexed indexed;
        std::vector<SInt64> ready;
    } frames[] = {
        {2, GopList::Indexed::Apart, {}},
        {0, GopList::Indexed::Apart, {}},
        {1, GopList::Indexed::Contiguous, {0, 1}},
        {5, GopList::Indexed::Apart, {0, 1}},
        {3, GopList::Indexed::Contiguous, {0, 1, 2}},
    };
    GopList gops;
    gops.BeginGOP(0, 1);
    for (const auto& frame : frames) {
        EXPECT_EQ(Add(gops, frame.pts), frame.indexed) << frame.pts;
        // When 1 arrives, 0 and 1 both have their successor, as 2 came first. The arrival of 5
        // releases nothing, since 2 still waits for 3. When 3 arrives, 2 goes, and 3 waits for 4.
        gops.buildVideoIndexProcessingList(gops.back(), GopList::Reach::Contiguous, kNoSound);
        EXPECT_EQ(Ready(gops.back()), frame.ready) << frame.pts;
    }
    // The index is sorted by presentation time while mIndex keeps the place of arrival: times 0,
    // 1, 2, 3, 5 arrived as numbers 1, 2, 0, 4, 3.
    std::vector<UInt32> decodeOrder;
    for (const GopList::PTSIndexPair& entry : gops.back().mPTSIndeces) decodeOrder.push_back(entry.mIndex);
    EXPECT_EQ(decodeOrder, (std::vector<UInt32>{1, 2, 0, 4, 3}));

    // Complete, the GOP lets its last frames go though the frame shown at 4 never came.
    gops.noteCurrentGOPAsComplete(GopList::Reach::Contiguous, kNoSound);
    EXPECT_TRUE(gops.back().mIsDone);
    EXPECT_EQ(Ready(gops.back()), (std::vector<SInt64>{0, 1, 2, 3, 5}));
    // The last frame starts at 5 and lasts one tick, so the processed part ends at 6.
    EXPECT_EQ(gops.back().mProcessedEndPTS, OrbTime::Make(6, kTimescale));
}

TEST(GopList, AFrameShownAtTheTimeOfAnotherIsNotIndexed) {
    GopList gops;
    gops.BeginGOP(0, 1);
    Add(gops, 2);
    Add(gops, 0);
    EXPECT_EQ(Add(gops, 0), GopList::Indexed::Duplicate);
    EXPECT_EQ(Add(gops, 2), GopList::Indexed::Duplicate);
    EXPECT_EQ(gops.back().mPTSIndeces.size(), 2u);
}

TEST(GopList, WhereTheSoundDecidesAFrameWaitsUntilTheSoundReachesItsEnd) {
    GopList gops;
    gops.BeginGOP(0, 1);
    for (const SInt64 pts : {0, 1, 2, 3}) Add(gops, pts);
    // Sound up to 1 covers frame 0, which ends at 1, but not frame 1, which ends at 2. Sound up to
    // 3 releases 1 and 2 as well, and frame 3 waits for 4. The second call extends the list
    // without repeating frame 0.
    gops.buildVideoIndexProcessingList(gops.back(), GopList::Reach::Sound, OrbTime::Make(1, kTimescale));
    EXPECT_EQ(Ready(gops.back()), (std::vector<SInt64>{0}));
    gops.buildVideoIndexProcessingList(gops.back(), GopList::Reach::Sound, OrbTime::Make(3, kTimescale));
    EXPECT_EQ(Ready(gops.back()), (std::vector<SInt64>{0, 1, 2}));
}

TEST(GopList, OnlyTheUnprocessedGOPsAtTheEndBuildTheirLists) {
    GopList gops;
    for (const SInt64 start : {0, 10, 20}) {
        // Without a reach the GOP is completed but its list is not built, which is why the first
        // GOP's list is still empty below.
        if (!gops.empty()) gops.noteCurrentGOPAsComplete(std::nullopt, kNoSound);
        gops.BeginGOP(0, 1);
        for (SInt64 pts = start; pts < start + 3; ++pts) Add(gops, pts);
    }
    EXPECT_EQ(gops.GetNumberOfUnprocessedGOPs(), 3);
    // Leaves two of the three GOPs unprocessed, so the build below passes over the first.
    gops.NoteGOPProcessed();
    gops.BuildUnprocessedProcessingLists(GopList::Reach::Contiguous, kNoSound);
    EXPECT_EQ(Ready(gops[0]), (std::vector<SInt64>{}));
    EXPECT_EQ(Ready(gops[1]), (std::vector<SInt64>{10, 11, 12}));
    EXPECT_EQ(Ready(gops[2]), (std::vector<SInt64>{20, 21})) << "the open GOP waits for the frame after its last";

    gops.Clear();
    EXPECT_TRUE(gops.empty());
    EXPECT_EQ(gops.GetNumberOfUnprocessedGOPs(), 0);
}

}  // namespace
}  // namespace KEL::Unit
