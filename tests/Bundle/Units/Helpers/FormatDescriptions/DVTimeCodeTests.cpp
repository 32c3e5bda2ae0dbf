/*
 * Checks how time codes are read from and stamped into DV frames, with ffprobe as the judge for
 * whole files and hand-made packs for single bytes. A time code pairs a frame counter with the
 * hours, minutes, seconds and frames it stands for, and the tests go from counter to bytes and
 * back. Stamping fills only packs that already exist, so the synthetic frames start with the pack
 * IDs in place.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "Bundle/Units/Helpers/FormatDescriptions/DVTimeCode.h"
#include "Support/DVFixtures.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::DVExtractTimeCodeFromFrame;
using KEL::Unit::Helpers::DVInsertTimeCodeIntoFrame;
using KEL::Unit::Helpers::DVPack;
using KEL::Unit::Helpers::DVTimeCode;

std::string Shown(const DVTimeCode& timeCode) {
    char text[16];
    // Written as ffprobe writes it, with a semicolon before the frames of a drop-frame time, so
    // that the two strings can be compared directly.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", timeCode.hours, timeCode.minutes, timeCode.seconds,
                  timeCode.dropFrame ? ';' : ':', timeCode.frames);
    return text;
}

// What ffprobe says of the first of the frames.
std::string ShownByFFprobe(const std::vector<Bytes>& frames, std::size_t first) {
    TempDir folder;
    // ffprobe tells the time at which a file starts, so the frames before `first` are left out to
    // make that one the start.
    WriteDVFrames(folder / "rest.dv", {frames.begin() + std::ptrdiff_t(first), frames.end()});
    const auto lines = FFprobe("-show_entries format_tags=timecode", folder / "rest.dv");
    return lines.empty() ? "" : lines.back();
}

TEST(DVTimeCode, FramesAgreeWithFFprobeAcrossADropFrameMinute) {
    // The first counter is 59 * 30 + 28 = 1798, so the third frame has 1800 and must read
    // 00:01:00;02.
    std::vector<Bytes> frames = ReadDVFrames(DVFixture(kDVNTSC, {.timecode = "00:00:59;28"}), kDVNTSC.frameSize);
    ASSERT_EQ(frames.size(), 5u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto timeCode = DVExtractTimeCodeFromFrame(frames[i], false);
        ASSERT_TRUE(timeCode);
        EXPECT_EQ(Shown(*timeCode), ShownByFFprobe(frames, i));
        EXPECT_EQ(timeCode->counter, 1798 + i);  // frames 0 and 1 of the minute do not exist
    }

    // Across the tenth minute, which keeps its first two numbers.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Ten drop-frame minutes hold 18000 - 9 * 2 = 17982 frames, so counter 17980 is two frames
        // before 00:10:00;00.
        DVInsertTimeCodeIntoFrame(frames[i], false, DVTimeCode::FromCounter(UInt32(17980 + i), false, true));
    }
    const char* expected[] = {"00:09:59;28", "00:09:59;29", "00:10:00;00", "00:10:00;01", "00:10:00;02"};
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(ShownByFFprobe(frames, i), expected[i]);
}

TEST(DVTimeCode, RealRecordingsAgreeWithFFprobeFrameByFrame) {
    // The damaged one's packs disagree: the first of them counts.
    for (const char* name : {"sony_good_quality.dv", "sony_head_clog.dv"}) {
        const auto file = Sample(name);
        if (!file) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
        const std::vector<Bytes> frames = ReadDVFrames(*file, kDVNTSC.frameSize);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto timeCode = DVExtractTimeCodeFromFrame(frames[i], false);
            ASSERT_TRUE(timeCode) << name;
            EXPECT_EQ(Shown(*timeCode), ShownByFFprobe(frames, i)) << name << " frame " << i;
        }
    }
}

TEST(DVTimeCode, CountersBecomeTimesWithinADay) {
    // A drop-frame day has 144 * 17982 = 2589408 frames and one without drops 86400 * 30 =
    // 2592000; from there the time starts again at zero.
    const struct {
        UInt32 counter;
        bool is625_50;
        bool dropFrame;
        const char* shown;
    } cases[] = {
        {1799, false, true, "00:00:59;29"},    {1800, false, true, "00:01:00;02"},
        {17982, false, true, "00:10:00;00"},   {2589407, false, true, "23:59:59;29"},
        {2589408, false, true, "00:00:00;00"}, {2592000, false, false, "00:00:00:00"},
        {1800, false, false, "00:01:00:00"},   {90000, true, false, "01:00:00:00"},
        {1800, true, true, "00:01:12:00"},  // no frames are dropped at 25
    };
    for (const auto& c : cases) EXPECT_EQ(Shown(DVTimeCode::FromCounter(c.counter, c.is625_50, c.dropFrame)), c.shown);
}

Bytes SubcodeWithPacks(std::initializer_list<std::size_t> positions) {
    Bytes frame(2 * DIF::kSequenceSize, std::byte{0xFF});
    for (const std::size_t position : positions) frame[position] = std::byte{DIF::kTimecodePack};
    return frame;
}

TEST(DVTimeCode, EveryCounterOfADayReadsBackAsWritten) {
    for (const bool dropFrame : {false, true}) {
        Bytes frame = SubcodeWithPacks({DIF::SubcodePackOffset(0, 0)});
        // 7 shares no factor with 30, so the steps come round to every frame number. The bound is
        // the length of a drop-frame day, which lies within the longer day of the other pass.
        for (UInt32 counter = 0; counter < 2589408; counter += 7) {
            DVInsertTimeCodeIntoFrame(frame, false, DVTimeCode::FromCounter(counter, false, dropFrame));
            const auto timeCode = DVExtractTimeCodeFromFrame(frame, false);
            ASSERT_TRUE(timeCode);
            ASSERT_EQ(timeCode->counter, counter) << Shown(*timeCode);
            // The pack starts out as 0xFF, with the drop-frame bit set, so the pass without drop
            // frame also needs stamping to clear it.
            ASSERT_EQ(timeCode->dropFrame, dropFrame);
        }
    }
}

TEST(DVTimeCode, APackBeyondADayIsPassedOverForALaterOne) {
    const std::size_t first = DIF::SubcodePackOffset(0, 3);
    const std::size_t later = DIF::kSequenceSize + DIF::SubcodePackOffset(1, 8);
    Bytes frame = SubcodeWithPacks({first, later});
    // The bytes after the ID run frames, seconds, minutes, hours in decimal digits, so 0x29 means
    // hour 29, which no day has.
    const Bytes hours29 = MakeBytes({0x13, 0x00, 0x00, 0x00, 0x29});
    std::ranges::copy(hours29, frame.begin() + std::ptrdiff_t(first));
    const Bytes valid = MakeBytes({0x13, 0x45, 0x30, 0x12, 0x01});  // 01:12:30;05
    std::ranges::copy(valid, frame.begin() + std::ptrdiff_t(later));

    const DVPack replacement{std::byte{0x13}, std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};
    // The time returned is the one that was in the pack. The replacement then takes over that pack
    // alone, all five bytes, and the one passed over stays as it was.
    const auto timeCode = DVExtractTimeCodeFromFrame(frame, false, replacement);
    ASSERT_TRUE(timeCode);
    EXPECT_EQ(Shown(*timeCode), "01:12:30;05");
    EXPECT_EQ(Bytes(frame.begin() + std::ptrdiff_t(first), frame.begin() + std::ptrdiff_t(first + 5)), hours29);
    EXPECT_EQ(Bytes(frame.begin() + std::ptrdiff_t(later), frame.begin() + std::ptrdiff_t(later + 5)),
              Bytes(replacement.begin(), replacement.end()));

    // Only whole sequences are searched, and a frame without packs says nothing.
    EXPECT_FALSE(DVExtractTimeCodeFromFrame(ByteSpan(frame).first(DIF::kSequenceSize * 2 - 1), false));
    EXPECT_FALSE(DVExtractTimeCodeFromFrame(SubcodeWithPacks({}), false));
}

TEST(DVTimeCode, StampingKeepsTheFlagsOfEachPackAndCreatesNone) {
    const std::size_t position = DIF::SubcodePackOffset(1, 2);
    Bytes frame = SubcodeWithPacks({position});
    const Bytes flags = MakeBytes({0x13, 0x80, 0x80, 0x80, 0xC0});
    std::ranges::copy(flags, frame.begin() + std::ptrdiff_t(position));
    // Whole frames are compared, so a write outside the pack would fail as well.
    Bytes expected = frame;

    DVInsertTimeCodeIntoFrame(frame, true, DVTimeCode::FromCounter(90000 * 23 + 59 * 1500 + 24, true, true));
    // Each byte joins the new digits with the flags already there: 24 with 0x80 is 0xA4, 59 with
    // 0x80 is 0xD9, 23 with 0xC0 is 0xE3.
    const Bytes stamped = MakeBytes({0x13, 0xA4, 0x80, 0xD9, 0xE3});  // 23:59:00:24, no drop frame at 25
    std::ranges::copy(stamped, expected.begin() + std::ptrdiff_t(position));
    EXPECT_EQ(frame, expected);

    const DVPack pack{std::byte{0x13}, std::byte{0x42}, std::byte{0x01}, std::byte{0x02}, std::byte{0x03}};
    DVInsertTimeCodeIntoFrame(frame, pack);
    // The drop-frame bit 0x40 comes from the given pack while 0x80 is kept from the frame, so 0x42
    // becomes 0xC2.
    const Bytes fromPack = MakeBytes({0x13, 0xC2, 0x81, 0x82, 0xC3});
    std::ranges::copy(fromPack, expected.begin() + std::ptrdiff_t(position));
    EXPECT_EQ(frame, expected);

    Bytes bare = SubcodeWithPacks({});
    DVInsertTimeCodeIntoFrame(bare, pack);
    EXPECT_EQ(bare, SubcodeWithPacks({}));
}

}  // namespace
}  // namespace Cairn::Testing
