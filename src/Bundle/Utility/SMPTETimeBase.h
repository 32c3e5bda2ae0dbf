#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace KEL {

// Converts between a timecode's frame counter and its label, with SMPTE 12M drop-frame counting for the drop types.
// Both throw kErr_Param for kSMPTETimeType2398 and for unknown types.
struct SMPTETimeBase {
    static UInt32 CalculateSMPTECounterFromHMSFs(const SMPTETime& time);
    // Sets the hours, minutes, seconds and frames. The hours wrap at 24 unless days are kept.
    static void CalculateSMPTE_HMSFsFromCounter(SMPTETime& time, bool keepDays);
};

}  // namespace KEL
