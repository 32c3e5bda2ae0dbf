/*
 * Multiplexes fixture video and noise audio through Multiplex and lets outside tools judge the
 * transport stream that comes out. Most tests walk the table of runs, write the stream to a
 * temporary directory and compare what FFmpeg, tsreport or MediaInfo says of it with the input or
 * with the timing rules. The last two tests use no such tool: one reads the trace of a rerun of
 * itself, the other compares two streams made with different block sizes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "MuxDriver.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"

namespace KEL::Testing {
namespace {

using Cairn::Testing::Fixture;
using Cairn::Testing::Path;
using Cairn::Testing::Quote;
using Cairn::Testing::ReadFile;
using Cairn::Testing::RunShell;
using Cairn::Testing::SameBytes;
using Cairn::Testing::TempDir;
using Cairn::Testing::WriteFile;

struct MuxRun {
    VideoKind kind;
    int mode;
    Grouping grouping = Grouping::AnchorWithBs;
};

// The MediaInfo test takes the first four entries by index and passes no grouping, so these must
// stay runs by anchor whose commercial name MediaInfo can tell. New runs belong at the end.
const MuxRun kRuns[] = {
    {k1080i2997, 4},
    {k1080i25, 4},
    {k720p, 3},
    {k720p, 7},
    {k1080i2997, 4, Grouping::WholeGOP},
    {k720p, 3, Grouping::WholeGOP},
    {k1080i2997, 2},
    {k720p, 1},
};

std::string Describe(const MuxRun& run) {
    return std::string(run.kind.name) + " in mode " + std::to_string(run.mode) +
           (run.grouping == Grouping::WholeGOP ? " by GOP" : " by anchor");
}

TEST(TransportStreamMultiplexer, FFmpegReadsBackTheVideoByteForByteAndAnUnbrokenRunOfTheAudio) {
    for (const MuxRun& run : kRuns) {
        SCOPED_TRACE(Describe(run));
        const Bytes video = HDVVideo(run.kind);
        const MuxResult result = Multiplex(video, NoiseAudio(), {.mode = run.mode, .grouping = run.grouping});
        ASSERT_EQ(result.stream.size() % 188, 0u);
        TempDir dir;
        WriteFile(dir / "out.m2t", result.stream);

        // With -c copy FFmpeg only unpacks the stream and does not encode again, so every byte can
        // be compared with the input.
        EXPECT_TRUE(SameBytes(
            Cairn::Testing::FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:v:0 -c copy -f mpeg2video"), video));
        const Bytes audio = Cairn::Testing::FFmpeg("-i " + Quote(dir / "out.m2t") + " -map 0:a:0 -c copy -f mp2");
        // A frame of 24 ms at 384 kbit/s has 1152 bytes, so a lost or cut frame shows in the size
        // alone.
        EXPECT_EQ(audio.size(), result.audioFramesUsed * 1152);
        // Noise does not repeat itself, so a dropped or swapped frame cannot match this prefix by
        // chance. The min keeps first() inside the source when more audio comes back than went in.
        EXPECT_TRUE(SameBytes(audio, ByteSpan(NoiseAudio()).first(std::min(audio.size(), NoiseAudio().size()))));
        // The audio covers the video: 24 ms a frame.
        EXPECT_GE(double(result.audioFramesUsed) * 0.024, double(SplitPictures(video).size()) / run.kind.pictureRate);
    }
}

// What `tsreport -b` says of one stream of the program.
struct BufferingReport {
    // The -1 marks a figure that the report did not give. It fails the checks for values above 0,
    // so a missing line cannot pass unseen.
    SInt64 dtsStepMinimum = -1, dtsStepMaximum = -1;
    SInt64 smallestPCRToDTS = -1;
};

// Reads the report line by line. A stream heading selects the entry that the figures below it
// fill, so "Stream 0: PID 0810 " leads to the key 0x810. Figures ahead of the first heading are
// skipped. The pointer to the entry stays valid while others are added, as a std::map does not
// move its elements.
std::map<UInt16, BufferingReport> TSReport(const std::string& text) {
    std::map<UInt16, BufferingReport> reports;
    const std::regex stream(R"(Stream \d+: PID ([0-9a-f]{4}) )");
    const std::regex minimum(R"(PCR/(?:DTS|PTS,DTS):\s+Minimum difference was\s+(-?\d+)t)");
    const std::regex steps(R"(DTS-last DTS: min=(-?\d+)t, max=(-?\d+)t)");
    BufferingReport* current = nullptr;
    std::istringstream lines(text);
    std::string all, line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, stream) && line.find("PCR") == std::string::npos && line[0] == 'S') {
            current = &reports[UInt16(std::stoul(match[1], nullptr, 16))];
        } else if (current && line.find("PCR/") != std::string::npos) {
            // The label and its minimum can stand on two lines. They are joined with a space,
            // which the \s+ of the pattern accepts.
            std::string next;
            std::getline(lines, next);
            std::string both = line;
            both.append(" ").append(next);
            if (std::regex_search(both, match, minimum)) current->smallestPCRToDTS = std::stoll(match[1]);
        } else if (current && std::regex_search(line, match, steps)) {
            current->dtsStepMinimum = std::stoll(match[1]);
            current->dtsStepMaximum = std::stoll(match[2]);
        }
    }
    return reports;
}

TEST(TransportStreamMultiplexer, TSToolsSeeEvenDTSStepsTimelyPCRsAndUnbrokenCounters) {
    for (const MuxRun& run : kRuns) {
        SCOPED_TRACE(Describe(run));
        const MuxResult result =
            Multiplex(HDVVideo(run.kind), NoiseAudio(), {.mode = run.mode, .grouping = run.grouping});
        TempDir dir;
        WriteFile(dir / "out.m2t", result.stream);
        // Mode 4 has its own pair of PIDs; the other modes in the table share the second pair.
        const UInt16 videoPID = run.mode == 4 ? 0x810 : 0x1000;
        const UInt16 audioPID = run.mode == 4 ? 0x814 : 0x1002;

        for (const UInt16 pid : {videoPID, audioPID}) {
            // The PID goes to -cnt in decimal. Standard error joins the output, so the search for
            // "discontinuity" covers both.
            const Cairn::Testing::ProcessResult report =
                RunShell("cd " + Quote(dir.Get()) + " && tsreport out.m2t -b -cnt " + std::to_string(pid) + " 2>&1");
            ASSERT_EQ(report.exitCode, 0) << report.out;
            EXPECT_THAT(report.out, testing::Not(testing::HasSubstr("discontinuity")));
            const std::map<UInt16, BufferingReport> streams = TSReport(report.out);
            for (const UInt16 each : {videoPID, audioPID}) {
                SCOPED_TRACE(each);
                // Stops here when the PID is absent, since at() below would throw.
                ASSERT_TRUE(streams.contains(each)) << report.out;
                const BufferingReport& stream = streams.at(each);
                // A repeated or reversed DTS would give a step of 0 or less.
                EXPECT_GT(stream.dtsStepMinimum, 0);
                // 59.94 Hz pictures last 1501.5 ticks: their DTS steps alternate.
                EXPECT_LE(stream.dtsStepMaximum - stream.dtsStepMinimum, 1);
                // Data must arrive ahead of its decoding time, so even the closest PCR has to lie
                // before the DTS.
                EXPECT_GT(stream.smallestPCRToDTS, 0);
            }
        }
    }
}

TEST(TransportStreamMultiplexer, MediaInfoNamesTheHDVFormatAtAConstantRate) {
    for (const MuxRun& run : {kRuns[0], kRuns[1], kRuns[2], kRuns[3]}) {
        SCOPED_TRACE(Describe(run));
        TempDir dir;
        WriteFile(dir / "out.m2t", Multiplex(HDVVideo(run.kind), NoiseAudio(), {.mode = run.mode}).stream);
        const std::string info = Cairn::Testing::OutputOf(
            "mediainfo --Inform='General;%Format_Commercial%|%OverallBitRate_Mode%' " + Quote(dir / "out.m2t"));
        EXPECT_EQ(info, std::string(run.kind.commercialName) + "|CBR\n");
    }
}

TEST(TransportStreamMultiplexer, TracesNoBufferUnderflow) {
    // When a rerun took place, this branch only reads its output. Otherwise control falls through
    // to the multiplexing below, which is what produces the trace.
    if (const auto rerun = Cairn::Testing::RerunWithPreferences("[Host]\nMuxerDebugLevel = 1\n")) {
        EXPECT_THAT(rerun->out + rerun->err, testing::Not(testing::HasSubstr("underflow")));
        EXPECT_THAT(rerun->out + rerun->err, testing::Not(testing::HasSubstr("overflow")));
        // The trace is on: 59.94 pictures have no place in a mode-4 video pack.
        EXPECT_THAT(rerun->err, testing::HasSubstr("Muxer Warning: illegal frame rate 7"));
        return;
    }
    for (const MuxRun& run : kRuns)
        Multiplex(HDVVideo(run.kind), NoiseAudio(), {.mode = run.mode, .grouping = run.grouping});
    // Provokes the warning that the branch above looks for. Without it, the checks for absent
    // words would also pass with tracing off.
    Multiplex(HDVVideo(k720p), NoiseAudio(), {.mode = 4});
}

TEST(TransportStreamMultiplexer, BlocksTooSmallForAGroupLoseNothing) {
    const Bytes video = HDVVideo(k1080i2997);
    const MuxResult whole = Multiplex(video, NoiseAudio(), {.mode = 4});
    // A smaller block makes the multiplexer carry packets over to later calls. Neither their order
    // nor their content may depend on that.
    const MuxResult pieces = Multiplex(video, NoiseAudio(), {.mode = 4, .blockFraction = 0.3});
    EXPECT_TRUE(SameBytes(pieces.stream, whole.stream));
}

}  // namespace
}  // namespace KEL::Testing
