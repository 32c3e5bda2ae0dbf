/*
 * Turns the record of a file writing run into the sentences a user reads. Events and totals go in,
 * and DescribeFileWriting returns one line for each thing worth telling, or none after a run
 * without trouble. DescribeLeftOut, DescribeDiscontinuity and DescribeSilencedSound are also
 * checked alone, since their wording depends on which counts and flags are set. Times are given as
 * fractions on purpose, to pin the rounding to milliseconds.
 */
#include <gtest/gtest.h>

#include "Cli/FileWritingReport.h"
#include "Platform/Host/Buffers.h"

namespace Cairn::Cli {
namespace {

using Kind = FileWritingEvent::Kind;
using Cause = FileWritingEvent::Cause;

TEST(FileWritingReport, WarnsOfEveryBreakWithItsTimeAndCauseAndOfWhatWasLeftOut) {
    SMPTETime timecode{.mType = kSMPTETimeType2997Drop,
                       .mFlags = kSMPTETimeValid,
                       .mHours = 10,
                       .mMinutes = 0,
                       .mSeconds = 59,
                       .mFrames = 28};
    // The first stop is at 62480 / 1000 = 62.48 seconds, shown as 0:01:02.480. The second is half
    // a millisecond past the hour and rounds up to 1:00:00.001. The disk stop has no valid break
    // time, so its line uses the 7 seconds in the last field. The requested stop gives no line.
    const FileWritingEvent events[] = {
        {Kind::Start},
        {Kind::Stop, Cause::Discontinuity, OrbTime::Make(62480, 1000), timecode,
         kDiscontinuity_DataLost | kDiscontinuity_FormatChanged},
        {Kind::Start},
        {Kind::Stop, Cause::IncompatibleBuffer, OrbTime::Make(3600 * 90000 + 45, 90000)},
        {Kind::Start},
        {Kind::Stop, Cause::OutOfDiskSpace, kOrbTimeInvalid, std::nullopt, 0, OrbTime::Make(7, 1)},
        {Kind::Start},
        {Kind::Stop, Cause::Requested, OrbTime::Make(100, 1)},
    };
    const std::vector<std::string> expected = {
        "a break at 0:01:02.480 (timecode 10:00:59;28): data was lost, the format changed",
        "a break at 1:00:00.001: the format changed",
        "the file ended at 0:00:07.000: the disk is full",
        "3 buffers were read but not written",
    };
    EXPECT_EQ(DescribeFileWriting(events, {.written = 100, .leftOut = 3}), expected);
    // The last two events are a start and a requested stop; with nothing left out, there is
    // nothing to report.
    EXPECT_TRUE(DescribeFileWriting(std::span(events).last(2), {.written = 5}).empty());
}

TEST(FileWritingReport, TellsWhatWasLeftOutByKindWithHowLongItLasts) {
    using Tally = FileWritingHistory::Tally;
    // Pictures and sound are counted within leftOut, and what remains is called other: 4 - 3 gives
    // 1 other buffer. A duration of zero is omitted instead of being shown as 0.000 s. 1001 /
    // 30000 rounds to 0.033 s.
    const struct {
        FileWritingHistory::Totals totals;
        const char* told;
    } cases[] = {
        {{}, ""},
        {{.leftOut = 1, .picturesLeftOut = Tally{1, OrbTime::Make(1001, 30000)}},
         "1 picture (0.033 s) was read but not written"},
        {{.leftOut = 5,
          .picturesLeftOut = Tally{2, OrbTime::Make(6006, 90000)},
          .soundLeftOut = Tally{3, OrbTime::Make(3456, 48000)}},
         "2 pictures (0.067 s) and 3 sound buffers (0.072 s) were read but not written"},
        {{.leftOut = 4, .soundLeftOut = Tally{3, kOrbTimeZero}},
         "3 sound buffers and 1 other buffer were read but not written"},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribeLeftOut(c.totals), c.told);
}

// A loss after a break is told on the break's line; one without a break on a line of its own.
TEST(FileWritingReport, TellsWhatTheSourceLostWithTheBreakBeforeIt) {
    // The loss stored in a stop is added to that break's line: 8008 / 30000 is 0.267 s and 1152 /
    // 48000 is 0.024 s.
    FileWritingEvent stop{Kind::Stop, Cause::Discontinuity, OrbTime::Make(2, 1), std::nullopt,
                          kDiscontinuity_StreamBreak};
    stop.picturesLost = {8, OrbTime::Make(8008, 30000)};
    stop.soundLost = {1, OrbTime::Make(1152, 48000)};
    const FileWritingEvent events[] = {{Kind::Start}, stop, {Kind::Start}};
    const std::vector<std::string> expected = {
        "a break at 0:00:02.000: the stream broke off; 8 pictures (0.267 s) and 1 sound buffer (0.024 s) were lost in "
        "the source",
        "1 sound buffer (0.024 s) was lost in the source",
    };
    // The sound loss in the totals equals the one in the stop, yet gets its own line, so it is
    // told in addition and not taken as the same loss.
    EXPECT_EQ(DescribeFileWriting(events, {.written = 90, .soundLost = {1, OrbTime::Make(1152, 48000)}}), expected);
}

TEST(FileWritingReport, NamesEveryDiscontinuityAndOnesItDoesNotKnow) {
    EXPECT_EQ(DescribeDiscontinuity(kDiscontinuity_SleepWake), "the machine slept");
    // Known bits are named first and the unknown rest follows in hexadecimal, so no flag goes
    // unmentioned. Zero also gets a text, which keeps a break's line from ending in nothing.
    EXPECT_EQ(DescribeDiscontinuity(0x40 | 0x100000), "data was lost, a break of kind 0x100000");
    EXPECT_EQ(DescribeDiscontinuity(0), "a break of kind 0x0");
}

// Sound that the tape lost and sound played at a speed that gives none are told apart, in one line.
TEST(FileWritingReport, TellsWhySoundIsSilence) {
    // The counts at no sound speed are part of the full counts. In the last case 5 - 3 leaves 2
    // frames, and 0.2 - 0.12 leaves 0.080 s, for sound that could not be read. When one cause
    // accounts for all frames, the sentence doesn't split them.
    const struct {
        CairnDVSilencedSound silence;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{.frames = 10, .seconds = 0.3337},
         "the sound of 10 frames (0.334 s) is silence: the tape held none that "
         "could be read"},
        {{.frames = 1, .seconds = 0.04, .framesAtNoSoundSpeed = 1, .secondsAtNoSoundSpeed = 0.04},
         "the sound of 1 frame (0.040 s) is silence: the tape marks it as played at a speed that gives none"},
        {{.frames = 5, .seconds = 0.2, .framesAtNoSoundSpeed = 3, .secondsAtNoSoundSpeed = 0.12},
         "the sound of 5 frames (0.200 s) is silence: the tape held none that could be read for 2 (0.080 s) and "
         "marks 3 (0.120 s) as played at a speed that gives none"},
    };
    for (const auto& [silence, text] : cases) EXPECT_EQ(DescribeSilencedSound(silence), text);
}

}  // namespace
}  // namespace Cairn::Cli
