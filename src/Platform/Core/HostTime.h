#pragma once

// Host ticks are nanoseconds from one monotonic source, which a test can replace.

#include <memory>

#include "Platform/Core/Types.h"

namespace Cairn {

inline constexpr UInt64 kNanosecondsPerMillisecond = 1'000'000;
inline constexpr UInt64 kNanosecondsPerSecond = 1'000'000'000;
inline constexpr UInt64 kHostTimeNever = ~UInt64{0};

// Takes no lock.
UInt64 GetHostTime();

// Host time that many nanoseconds from now; kHostTimeNever when that lies beyond the range.
inline UInt64 HostTimeAfter(UInt64 nanoseconds) {
    const UInt64 now = GetHostTime();
    return nanoseconds >= kHostTimeNever - now ? kHostTimeNever : now + nanoseconds;
}

// The one way to sleep until a host time: it can be interrupted, and it follows a manual clock.
// One thread waits; any thread signals. Signals that come before a wait count as one.
class HostEvent : Pinned {
public:
    HostEvent();
    ~HostEvent();

    void Signal();
    // True when it was signalled, false when the deadline came first.
    bool WaitUntil(UInt64 deadline);
    bool WaitFor(UInt64 nanoseconds) { return WaitUntil(HostTimeAfter(nanoseconds)); }
    void Wait() { WaitUntil(kHostTimeNever); }

private:
    struct State;
    std::unique_ptr<State> mState;
};

// While one exists, host time stands still but for Advance. It starts from the present.
class ManualHostClock : Pinned {
public:
    ManualHostClock();
    ~ManualHostClock();

    // Wakes every HostEvent whose deadline has come.
    void Advance(UInt64 nanoseconds);
};

}  // namespace Cairn
