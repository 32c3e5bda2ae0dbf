#pragma once

// System sleep. No thread runs while the machine sleeps, so a sleep and its wake are noticed together, by the first
// caller afterwards: the time since boot has then gained on the monotonic clock.

#include "Platform/Core/Types.h"

namespace Cairn {

// How many of each the process has noticed. Only the differences between two readings mean anything.
struct PowerNoticeCounts {
    UInt32 sleeps = 0;
    UInt32 wakes = 0;
};

// Safe on any thread, and cheap enough to ask for every buffer. Never counts a wake before its sleep.
PowerNoticeCounts GetPowerNoticeCounts();

enum class PowerNotice { SystemWillSleep, SystemHasPoweredOn };

// Lets a test put the machine to sleep and wake it.
void PostPowerNotice(PowerNotice notice);

// Nanoseconds spent asleep since boot: CLOCK_BOOTTIME less CLOCK_MONOTONIC.
using TimeAsleepSource = SInt64 (*)();
// Lets a test stand in for the two clocks; null gives them back. What the new source answers now counts as noticed.
void SetTimeAsleepSource(TimeAsleepSource source);

}  // namespace Cairn
