/*
 * Gives host time and lets a thread sleep until one, on the system's monotonic clock or a manual
 * clock. An event's futex word carries two kinds of news: its low bit is a signal, and the bits
 * above it count clock changes. WaitUntil reads the word, then the time, and sleeps only while the
 * word keeps the value it read. A manual clock therefore stores its new time first and announces
 * it to the registered events afterwards.
 */
#include "Platform/Core/HostTime.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <ctime>
#include <mutex>
#include <vector>

namespace Cairn {
namespace {

// An event is one futex word, so that a sound device's thread or a signal handler can signal it, and so that a waiter
// may destroy it as soon as it wakes.
using EventWord = std::atomic<UInt32>;
constexpr UInt32 kSignalled = 1;
constexpr UInt32 kClockChange = 2;  // the upper bits count these

constexpr UInt64 kLongestSleep = 3600 * kNanosecondsPerSecond;
constexpr UInt64 kNotManual = 0;

std::atomic<UInt64> sManualTime = kNotManual;
std::atomic<UInt64> sLead = 0;  // what manual clocks gained on the system's, so that host time never goes back

struct EventList {
    std::mutex mutex;
    std::vector<EventWord*> words;
};

EventList& GetEvents() {
    static auto* events = new EventList;  // outlives every thread
    return *events;
}

UInt64 GetSystemTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
}

void SleepWhileEqual(EventWord* word, UInt32 value, UInt64 nanoseconds) {
    const timespec limit{static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
                         static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &limit);
}

void Wake(EventWord* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

void AnnounceClockChange() {
    EventList& events = GetEvents();
    const std::lock_guard lock(events.mutex);
    // Destructors need this lock to remove their word, so the events stay alive through the loop.
    // Adding 2 leaves the signal bit as it was: 1 becomes 3, still signalled.
    for (EventWord* word : events.words) {
        *word += kClockChange;
        Wake(word);
    }
}

}  // namespace

UInt64 GetHostTime() {
    const UInt64 manualTime = sManualTime;
    return manualTime != kNotManual ? manualTime : GetSystemTime() + sLead;
}

struct HostEvent::State {
    EventWord word = 0;
};

HostEvent::HostEvent() : mState(std::make_unique<State>()) {
    EventList& events = GetEvents();
    const std::lock_guard lock(events.mutex);
    events.words.push_back(&mState->word);
}

HostEvent::~HostEvent() {
    EventList& events = GetEvents();
    const std::lock_guard lock(events.mutex);
    std::erase(events.words, &mState->word);
}

void HostEvent::Signal() {
    // The waiter may destroy the event once the bit is set, so only this copied address is used
    // after that.
    EventWord* word = &mState->word;
    if (!(word->fetch_or(kSignalled) & kSignalled)) Wake(word);
}

bool HostEvent::WaitUntil(UInt64 deadline) {
    for (;;) {
        const UInt32 seen = mState->word.fetch_and(~kSignalled);
        if (seen & kSignalled) return true;

        const UInt64 now = GetHostTime();
        if (now >= deadline) return false;
        const bool manual = sManualTime != kNotManual;
        // If a signal or clock change has altered the word since it was read, this returns at once
        // and the loop looks again. On the system clock, a deadline 90 minutes off takes a sleep
        // of 60 minutes and one of 30.
        SleepWhileEqual(&mState->word, seen, manual ? kLongestSleep : std::min(deadline - now, kLongestSleep));
    }
}

ManualHostClock::ManualHostClock() {
    assert(sManualTime == kNotManual);
    sManualTime = GetHostTime();
}

ManualHostClock::~ManualHostClock() {
    const UInt64 systemTime = GetSystemTime();
    // Manual time 500, system time 300 and lead 50 give max(500, 350) - 300 = 200, so host time
    // goes on from 500. The lead is stored before the manual time is cleared, because GetHostTime
    // reads them in the opposite order.
    sLead = std::max(sManualTime.load(), systemTime + sLead) - systemTime;
    sManualTime = kNotManual;
    AnnounceClockChange();
}

void ManualHostClock::Advance(UInt64 nanoseconds) {
    sManualTime += nanoseconds;
    AnnounceClockChange();
}

}  // namespace Cairn
