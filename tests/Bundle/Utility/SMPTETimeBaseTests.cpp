/*
 * Converts SMPTE frame counters to hour, minute, second and frame labels and back, and checks the
 * two directions against each other. Format goes from a counter to text through Label, while Count
 * goes from label fields to a counter. A table pins known labels, and a sweep over whole
 * drop-frame days covers the counters between them. The last tests deal with days carried in the
 * hours and with refused types.
 */
#include "Bundle/Utility/SMPTETimeBase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Support/Expect.h"

namespace KEL {
namespace {

bool IsDropFrame(UInt32 type) {
    return type == kSMPTETimeType30Drop || type == kSMPTETimeType2997Drop || type == kSMPTETimeType60Drop ||
           type == kSMPTETimeType5994Drop;
}

std::string Label(const SMPTETime& time) {
    // Four SInt16 numbers of at most six characters, three separators and the terminator make 28
    // bytes, so no label is cut off.
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", time.mHours, time.mMinutes, time.mSeconds,
                  IsDropFrame(time.mType) ? ';' : ':', time.mFrames);
    return text;
}

std::string Format(UInt32 type, UInt32 counter, bool keepDays = false) {
    SMPTETime time{.mCounter = counter, .mType = type};
    // Reads mCounter and mType and fills in the label fields of the same struct, so both must be
    // set before the call.
    SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, keepDays);
    return Label(time);
}

UInt32 Count(UInt32 type, SInt16 hours, SInt16 minutes, SInt16 seconds, SInt16 frames) {
    const SMPTETime time{.mType = type, .mHours = hours, .mMinutes = minutes, .mSeconds = seconds, .mFrames = frames};
    return SMPTETimeBase::CalculateSMPTECounterFromHMSFs(time);
}

// Ten minutes at 2997Drop hold 18000 - 9 x 2 = 17982 frames, so 17982 shows 00:10:00;00 with no
// number skipped. Counter 19783 is 17982 + 1800 + 1: minute 11 starts at ;02 and the next frame is
// ;03.
TEST(SMPTETimeBase, DropFrameSkipsTheFirstNumbersOfEachMinuteButTheTenth) {
    const struct {
        UInt32 type;
        UInt32 counter;
        const char* shown;
    } cases[] = {
        {kSMPTETimeType2997Drop, 1799, "00:00:59;29"},    {kSMPTETimeType2997Drop, 1800, "00:01:00;02"},
        {kSMPTETimeType2997Drop, 17981, "00:09:59;29"},   {kSMPTETimeType2997Drop, 17982, "00:10:00;00"},
        {kSMPTETimeType2997Drop, 19783, "00:11:00;03"},   {kSMPTETimeType30Drop, 2589407, "23:59:59;29"},
        {kSMPTETimeType5994Drop, 3599, "00:00:59;59"},    {kSMPTETimeType5994Drop, 3600, "00:01:00;04"},
        {kSMPTETimeType5994Drop, 35964, "00:10:00;00"},   {kSMPTETimeType60Drop, 5178815, "23:59:59;59"},
        {kSMPTETimeType2997Drop, 2589408, "00:00:00;00"}, {kSMPTETimeType2997, 1800, "00:01:00:00"},
        {kSMPTETimeType24, 2073599, "23:59:59:23"},       {kSMPTETimeType24, 2073600, "00:00:00:00"},
        {kSMPTETimeType25, 90000, "01:00:00:00"},         {kSMPTETimeType50, 180000, "01:00:00:00"},
        {kSMPTETimeType5994, 216059, "01:00:00:59"},      {kSMPTETimeType30, 107999, "00:59:59:29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.type, c.counter), c.shown) << c.type << ", " << c.counter;
        const SMPTETime back = {.mType = c.type,
                                .mHours = static_cast<SInt16>(std::stoi(std::string(c.shown).substr(0, 2))),
                                .mMinutes = static_cast<SInt16>(std::stoi(std::string(c.shown).substr(3, 2))),
                                .mSeconds = static_cast<SInt16>(std::stoi(std::string(c.shown).substr(6, 2))),
                                .mFrames = static_cast<SInt16>(std::stoi(std::string(c.shown).substr(9, 2)))};
        // The label of hour 24 counts to the length of a day. A counter of 2589408 shows
        // 00:00:00;00, which counts back to 0, hence the remainder below.
        const UInt32 perDay = Count(c.type, 24, 0, 0, 0);
        EXPECT_EQ(SMPTETimeBase::CalculateSMPTECounterFromHMSFs(back), c.counter % perDay) << c.shown;
    }
}

TEST(SMPTETimeBase, EveryFrameOfADropFrameDayHasALabelThatCountsBackToIt) {
    for (const UInt32 type : {kSMPTETimeType2997Drop, kSMPTETimeType5994Drop}) {
        const SInt16 dropped = type == kSMPTETimeType2997Drop ? 2 : 4;
        const UInt32 perDay = Count(type, 24, 0, 0, 0);
        for (UInt32 counter = 0; counter < perDay; ++counter) {
            SMPTETime time{.mCounter = counter, .mType = type};
            SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, false);
            // Numbers such as 00:01:00;00 and ;01 must not appear, though they could still survive
            // the round trip if both directions shared the mistake.
            const bool skippedNumber = time.mSeconds == 0 && time.mMinutes % 10 != 0 && time.mFrames < dropped;
            // FAIL leaves the test at the first bad counter, which avoids millions of reports.
            if (skippedNumber || SMPTETimeBase::CalculateSMPTECounterFromHMSFs(time) != counter) {
                FAIL() << "type " << type << ": counter " << counter << " shows " << Label(time);
            }
        }
    }
}

TEST(SMPTETimeBase, DaysAreKeptInTheHoursOnlyWhenAsked) {
    EXPECT_EQ(Format(kSMPTETimeType24, 2073600, true), "24:00:00:00");
    // Two days of 2589408 frames give 48 hours, and the other 1800 frames give 01:00;02.
    EXPECT_EQ(Format(kSMPTETimeType2997Drop, 2589408 * 2 + 1800, true), "48:01:00;02");
    EXPECT_EQ(Format(kSMPTETimeType2997Drop, 2589408 * 2 + 1800, false), "00:01:00;02");
}

TEST(SMPTETimeBase, UnknownTypesAreRefused) {
    // Having a named constant is not enough: kSMPTETimeType2398 is refused in both directions like
    // a number with no name.
    for (const UInt32 type : {UInt32{kSMPTETimeType2398}, UInt32{12}, ~UInt32{0}}) {
        EXPECT_STATUS(kErr_Param, Format(type, 0));
        EXPECT_STATUS(kErr_Param, Count(type, 0, 0, 0, 0));
    }
}

}  // namespace
}  // namespace KEL
