#include "Platform/Core/Power.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "Platform/Core/HostTime.h"

namespace Cairn {
namespace {

// Shorter gains come from reading the two clocks apart, not from sleep.
constexpr SInt64 kShortestSleep = 250 * kNanosecondsPerMillisecond;

SInt64 ReadClock(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * SInt64{kNanosecondsPerSecond} + now.tv_nsec;
}

// In this order, being preempted between the two readings can only make the answer too small.
SInt64 ReadTimeAsleep() {
    const SInt64 sinceBoot = ReadClock(CLOCK_BOOTTIME);
    return sinceBoot - ReadClock(CLOCK_MONOTONIC);
}

std::atomic<TimeAsleepSource> sSource = ReadTimeAsleep;

SInt64 MeasureTimeAsleep() {
    const TimeAsleepSource source = sSource;
    return std::max({source(), source(), source()});
}

std::atomic<SInt64> sNoticedTimeAsleep = MeasureTimeAsleep();
std::atomic<UInt32> sSleeps = 0;
std::atomic<UInt32> sWakes = 0;

}  // namespace

PowerNoticeCounts GetPowerNoticeCounts() {
    SInt64 noticed = sNoticedTimeAsleep;
    if (sSource.load()() - noticed >= kShortestSleep &&
        sNoticedTimeAsleep.compare_exchange_strong(noticed, MeasureTimeAsleep())) {
        PostPowerNotice(PowerNotice::SystemWillSleep);
        PostPowerNotice(PowerNotice::SystemHasPoweredOn);
    }
    const UInt32 wakes = sWakes;  // first, so that a wake is never counted before its sleep
    return {sSleeps, wakes};
}

void PostPowerNotice(PowerNotice notice) {
    ++(notice == PowerNotice::SystemWillSleep ? sSleeps : sWakes);
}

void SetTimeAsleepSource(TimeAsleepSource source) {
    sSource = source ? source : ReadTimeAsleep;
    sNoticedTimeAsleep = MeasureTimeAsleep();
}

}  // namespace Cairn
