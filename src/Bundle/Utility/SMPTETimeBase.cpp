/*
 * Turns a label into a frame counter and back by integer arithmetic on the nominal frame rate.
 * Both directions take their numbers from the same Counting, so a change to it must suit both.
 * Drop-frame types leave out labels, not frames, which is why the counter and the label drift
 * apart within a day.
 */
#include "Bundle/Utility/SMPTETimeBase.h"

#include "Bundle/Utility/Logging.h"

namespace KEL {
namespace {

constinit LogModule sLog{"KEL_SMPTETimeBase.Debug"};

constexpr SInt32 kHoursPerDay = 24;
constexpr SInt32 kTenMinutesPerDay = kHoursPerDay * 6;

struct Counting {
    SInt32 perSecond;
    SInt32 dropped = 0;  // frame numbers skipped at the start of each minute but the tenth

    SInt32 PerMinute() const { return perSecond * 60; }
    SInt32 PerHour() const { return PerMinute() * 60; }
    // For 30 drop: 1798 frames in a dropped minute, 17982 in ten minutes and 2589408 in a day.
    SInt32 PerDroppedMinute() const { return PerMinute() - dropped; }
    SInt32 PerTenMinutes() const { return 10 * PerMinute() - 9 * dropped; }
    SInt32 PerDay() const { return kTenMinutesPerDay * PerTenMinutes(); }

    // The numbers skipped before that frame of the day, which makes the frame's label (SMPTE 12M).
    SInt32 SkippedBefore(SInt32 frame) const {
        if (dropped == 0) return 0;
        const SInt32 intoTenMinutes = frame % PerTenMinutes();
        // The first of the ten minutes is longer than the divisor, so the quotient moves on a
        // little early. At 30 drop, frame 1798 gives minute 1 although its label is still
        // 00:00:59:28.
        const SInt32 minute = intoTenMinutes / PerDroppedMinute();
        SInt32 skipped = 0;
        // The last frames of the ten minutes, 17980 and 17981 at 30 drop, give a quotient of 10,
        // but only nine minutes skip numbers.
        if (minute >= 10) {
            skipped = 9 * dropped;
        } else if (minute != 0) {
            // Takes back the early step: frame 1798 skips 0, while frame 1800 skips 2 and becomes
            // 00:01:00:02.
            skipped = minute * dropped - (intoTenMinutes % PerDroppedMinute() < dropped ? dropped : 0);
        }
        return skipped + frame / PerTenMinutes() * 9 * dropped;
    }
};

// Fractional rates share the whole rate's counting, since labels count frames and not real time.
Counting CountingOf(UInt32 type) {
    switch (type) {
    case kSMPTETimeType24: return {24};
    case kSMPTETimeType25: return {25};
    case kSMPTETimeType30:
    case kSMPTETimeType2997: return {30};
    case kSMPTETimeType30Drop:
    case kSMPTETimeType2997Drop: return {30, 2};
    case kSMPTETimeType50: return {50};
    case kSMPTETimeType60:
    case kSMPTETimeType5994: return {60};
    case kSMPTETimeType60Drop:
    case kSMPTETimeType5994Drop: return {60, 4};
    default: KEL_LOG(sLog, 1, "unsupported SMPTETime.mType = %d", static_cast<SInt32>(type)); Throw(kErr_Param);
    }
}

}  // namespace

UInt32 SMPTETimeBase::CalculateSMPTECounterFromHMSFs(const SMPTETime& time) {
    const Counting counting = CountingOf(time.mType);
    const UInt32 minutes = time.mHours * 60 + time.mMinutes;
    // Each minute but the tenth takes off its skipped numbers: at 30 drop, 00:10:00:00 is 18000 -
    // 2 * 9 = 17982.
    return minutes * counting.PerMinute() + time.mSeconds * counting.perSecond + time.mFrames -
           counting.dropped * (minutes - minutes / 10);
}

void SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(SMPTETime& time, bool keepDays) {
    const Counting counting = CountingOf(time.mType);
    const auto counter = static_cast<SInt32>(time.mCounter);
    const SInt32 days = keepDays ? counter / counting.PerDay() : 0;
    // The skipping pattern starts afresh each day, so whole days come off before the label is
    // made.
    const SInt32 frame = counter % counting.PerDay();
    const SInt32 label = frame + counting.SkippedBefore(frame);

    time.mHours = static_cast<SInt16>(label / counting.PerHour() % kHoursPerDay + days * kHoursPerDay);
    time.mMinutes = static_cast<SInt16>(label / counting.PerMinute() % 60);
    time.mSeconds = static_cast<SInt16>(label / counting.perSecond % 60);
    time.mFrames = static_cast<SInt16>(label % counting.perSecond);
}

}  // namespace KEL
