/*
 * Drives the counters of DecodeStatistics by hand and compares the whole set of figures at once.
 * Six counts, for decoding, emitting, releasing and the image queue, are each kept twice: a
 * working count and a total that stays until LogAndClear. The two record counts are kept once. The
 * mentor is handed working counts and clears them while it settles, so the log has to draw on the
 * totals.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/DecodeStatistics.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video_DecodeMentor.h"
#include "Support/Process.h"

namespace KEL::Unit::Output::Video {
namespace {

using Figures = DecodeStatistics::Figures;

// A decoder that takes three frames, emits two and gives all three back; a visual context that shows one of two
// images; a decompression sequence that makes and frees one completion record.
void RunADecoder(DecodeStatistics& statistics) {
    for (int i = 0; i < 3; ++i) statistics.NoteSentToDecode();
    statistics.NoteEmitted();
    statistics.NoteEmitted();
    for (int i = 0; i < 3; ++i) statistics.NoteSourceReleased();
    // Both events count as an image released, but just the one passed true counts as displayed,
    // giving 2 and 1.
    statistics.NoteImageQueueEvent(true);
    statistics.NoteImageQueueEvent(false);
    statistics.NoteRecordAllocated();
    statistics.NoteRecordFreed();
}

TEST(DecodeStatistics, EveryCountHasATotalThatOnlyStopClears) {
    DecodeStatistics statistics;
    RunADecoder(statistics);
    // In order: sent, released from decode, emitted, released, displayed and released by the
    // visual context, records made and freed, then the totals of the first six. One
    // NoteSourceReleased adds to the second and the fourth alike.
    EXPECT_EQ(statistics.Read(), (Figures{3, 3, 2, 3, 1, 2, 1, 1, 3, 3, 2, 3, 1, 2}));
    EXPECT_EQ(statistics.GetFramesSentToDecode() - statistics.GetFramesReleasedFromDecode(), 0u);

    statistics.RestartMentorCounts();
    EXPECT_EQ(statistics.Read(), (Figures{3, 3, 0, 0, 1, 2, 1, 1, 3, 3, 2, 3, 1, 2}))
        << "a new decoder restarts only what the mentor counts from";

    statistics.NoteSentToDecode();
    EXPECT_EQ(statistics.GetFramesSentToDecode() - statistics.GetFramesReleasedFromDecode(), 1u) << "in flight";
    statistics.LogAndClear();
    EXPECT_EQ(statistics.Read(), Figures{});
}

// The mentor clears the counts it is handed while it settles; the totals and the frames in flight stay.
TEST(DecodeStatistics, TheMentorClearsOnlyItsOwnCounts) {
    DecodeStatistics statistics;
    DecodeMentor mentor;
    UInt32 frames = 0;
    while (!mentor.IsSettled() && frames < 1000) {
        statistics.NoteSentToDecode();
        statistics.NoteEmitted();
        statistics.NoteSourceReleased();
        statistics.ReportDecoding(mentor);
        ++frames;
    }
    ASSERT_TRUE(mentor.IsSettled());
    statistics.NoteImageQueueEvent(true);
    // A new mentor, as the first has settled and would no longer clear the image queue counts.
    DecodeMentor settling;
    statistics.ReportImageQueue(settling);

    const Figures figures = statistics.Read();
    EXPECT_EQ(figures, (Figures{frames, frames, 0, 0, 0, 0, 0, 0, frames, frames, frames, frames, 1, 1}));
}

TEST(DecodeStatistics, StopLogsTheEightTotals) {
    // The outer run starts this test again with debugging on and checks its error output; in that
    // inner run the call gives nothing, so control falls through to the lines that write the log.
    if (const auto run = Cairn::Testing::RerunWithPreferences("Debug = 1\nKEL_Unit_Output_Video.Debug = 1")) {
        for (const char* line :
             {"number of decode data structs alloced = 1", "number of decode data structs freed =   1",
              "number of frames sent to decode =       3", "number of frames released from decode = 3",
              "number of frames emmitted by ICM =      2", "number of frames released =             3",
              "number of frames displayed by VC =      1", "number of frames released by VC =       2"}) {
            EXPECT_NE(run->err.find(line), std::string::npos) << line << "\n" << run->err;
        }
        return;
    }
    DecodeStatistics statistics;
    RunADecoder(statistics);
    statistics.LogAndClear();
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
