#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/HostTime.h"

namespace KEL {

// Host ticks against nanoseconds. A tick is a nanosecond, so conversion is exact and kHostTimeNever stays what it is.
struct CAHostTimeBase {
    static constexpr double GetFrequency() { return kNanosecondsPerSecond; }  // ticks a second
    static constexpr UInt64 ConvertToNanos(UInt64 ticks) { return ticks; }
    static constexpr UInt64 ConvertFromNanos(UInt64 nanos) { return nanos; }
    static UInt64 GetCurrentTimeInNanos() { return ConvertToNanos(GetHostTime()); }
};

}  // namespace KEL
