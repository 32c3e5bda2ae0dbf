/*
 * Turns pairs of event time and host time into a time line that can be read between the events.
 * Each posted pair is checked against the one before, measured over a window, smoothed into a rate
 * and published as one Snapshot. GetTime extrapolates from that snapshot with the host clock and
 * then, under a mutex shared by the readers, lifts its answer above the last one returned. The
 * measuring state has no lock and so relies on a single posting thread; the sequence count is what
 * lets readers copy a consistent snapshot meanwhile. Until a numeric event is posted, reads give
 * an invalid time.
 */
#include "Bundle/Utility/KEL_CallbackDrivenOrbDerivedClock.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"

namespace KEL::CallbackDrivenOrbDerivedClock {
namespace {

constinit LogModule sLog{"KEL_CallbackDrivenOrbDerivedClock.Debug"};

constexpr UInt32 kLogInterval = 20;  // events or reads between log lines

// The weight of the old state, by the number of measurements folded in before.
double FilterWeight(UInt64 n) {
    // Early measurements move the state fast: here a new one counts for three quarters. Smooth
    // seeds the state from the first measurement, so n starts at 1.
    if (n <= 6) return 0.25;
    if (n <= 12) return 0.5;
    // Twice in each 64 measurements the new value gets a larger share, 5 and then 2.5 percent, so
    // the state can still follow a slow change that the last weight would all but ignore.
    if (n % 64 == 0) return 0.95;
    if (n % 64 == 1) return 0.975;
    return 0.999999;
}

void ApplyFilter(UInt64 n, double x, double& state) {
    const double w = FilterWeight(n);
    state = w * state + (1.0 - w) * x;
}

// Half a tick rounds away from zero in both directions, so a step back is rounded like a step
// forward. At timescale 600, 2,500,000 ns is 1.5 ticks and becomes 2, and the same span negated
// becomes -2.
OrbTime NanosecondsIn(SInt64 nanoseconds, SInt32 timescale) {
    return OrbTime::Make(nanoseconds, kHostTimescale).ConvertScale(timescale, Rounding::HalfAwayFromZero);
}

// Where the clock runs from: published by the poster, copied by readers.
struct Snapshot {
    OrbTime base;           // the event's time plus the resync offset
    SInt64 eventValue = 0;  // the event's own time, in the base's timescale
    UInt64 hostTime = 0;
    double rate = 1.0;
};

// A ring of pairs, the oldest dropped once it is full.
template <typename Event, typename Host>
struct Ring {
    explicit Ring(std::size_t capacity) : events(capacity), hosts(capacity) {}

    // Only the indices are reset. The old elements stay in the vectors until they are overwritten,
    // so nothing may be read while count is 0.
    void Clear() { start = end = count = 0; }
    // Answers the pair that fell out, if one did.
    std::optional<std::pair<Event, Host>> Push(const Event& event, Host host) {
        std::optional<std::pair<Event, Host>> dropped;
        if (count == 0) {
            start = end = 0;
        } else {
            end = (end + 1) % events.size();
            // The new end has caught up with the oldest pair, so that pair is copied out before
            // its slot is written below. With capacity 3 and start 0, the fourth push lands on
            // slot 0, answers what was there and moves start to 1.
            if (end == start) {
                dropped.emplace(events[start], hosts[start]);
                --count;
                start = (end + 1) % events.size();
            }
        }
        events[end] = event;
        hosts[end] = host;
        ++count;
        return dropped;
    }
    bool IsFull() const { return count == events.size(); }

    std::vector<Event> events;
    std::vector<Host> hosts;
    std::size_t start = 0, end = 0, count = 0;
};

class Clock final : public OrbClock {
public:
    // The event ring takes one more than the window because n intervals lie between n + 1 events:
    // a window of 60 needs 61. The ring of averages is used only for a smoothing above 1;
    // otherwise it gets a single unused slot.
    Clock(const char* name, const void* identity, UInt32 window, UInt32 smoothing)
        : mName(name ? name : "<unnamed>"),
          mIdentity(identity),
          mWindow(window),
          mSmoothing(smoothing),
          mEvents(window + 1),
          mAveraged(smoothing > 1 ? smoothing : 1) {}

    ~Clock() override {
        KEL_LOG(sLog, 1, "finalizing clock %p", static_cast<const void*>(this));
        KEL_LOG(sLog, 1, "%p: deleting helper for clock %p", static_cast<const void*>(this),
                static_cast<const void*>(this));
    }

    void PostTimingEvent(const OrbTime& eventTime, UInt64 hostTime, bool forceResync);
    void Invalidate() { mValid = false; }

    OrbTime GetTime() const override;
    // Gives the published line as it is, without the lift that GetTime applies to keep its answers
    // rising.
    TimeAnchor GetAnchor() const override {
        const std::optional<Snapshot> snapshot = Read();
        if (!snapshot) return {kOrbTimeInvalid, kOrbTimeInvalid, 1.0};
        return {snapshot->base, OrbTime::Make(static_cast<SInt64>(snapshot->hostTime), kHostTimescale), snapshot->rate};
    }
    // Two clocks are held to run together only if both are of this class, both are still valid and
    // both carry the same identity. The identity is compared as a pointer and not followed.
    bool MightDrift(const OrbClock& other) const override {
        const auto* derived = dynamic_cast<const Clock*>(&other);
        return !(derived && mValid && derived->mValid && mIdentity == derived->mIdentity);
    }
    double GetRate() const { return mRate; }

private:
    void Resync(const OrbTime& eventTime, UInt64 hostTime);
    // True when the window gave new averages.
    bool Measure(const OrbTime& eventTime, UInt64 hostTime, OrbTime& eventDelta, UInt64& hostDelta);
    bool Smooth(OrbTime& eventDelta, UInt64& hostDelta);
    // For the log: the host time that the window spans, in seconds, and the measurements behind the rate.
    double MeasuredSpan() const;
    int AveragesUsed() const;
    void Publish(const Snapshot& snapshot);
    // None before the first event. A read that overlaps a publication tries again.
    std::optional<Snapshot> Read() const;

    const std::string mName;
    const void* const mIdentity;
    const UInt64 mWindow;
    const UInt64 mSmoothing;
    // Atomic because Invalidate and MightDrift may run on different threads. Once cleared it is
    // not set again.
    std::atomic<bool> mValid = true;

    // The poster's own.
    double mRate = 1.0;
    OrbTime mLastEventTime = kOrbTimeInvalid;
    UInt64 mLastHostTime = 0;
    // Added to each event time to get the base. It stays zero until a resync, and is kept in the
    // timescale of the latest event.
    OrbTime mResyncOffset = kOrbTimeZero;
    Ring<OrbTime, UInt64> mEvents;
    Ring<OrbTime, UInt64> mAveraged;
    // The two sums run over exactly the pairs held in mAveraged, so they must be cleared together
    // with it.
    OrbTime mEventDeltaSum = kOrbTimeZero;
    UInt64 mHostDeltaSum = 0;
    double mFilteredEventDelta = 0;  // seconds
    double mFilteredHostDelta = 0;   // nanoseconds
    UInt64 mFilterCount = 0;
    UInt32 mPostCount = 0;

    // Published under a sequence count: odd while a publication is under way.
    std::atomic<UInt32> mSequence = 0;
    std::atomic<SInt64> mBaseValue = 0;
    std::atomic<SInt32> mBaseTimescale = 0;
    std::atomic<SInt64> mEventValue = 0;
    std::atomic<UInt64> mBaseHostTime = 0;
    std::atomic<double> mBaseRate = 1.0;
    std::atomic<bool> mPublished = false;

    // Shared by every reader.
    mutable std::mutex mReadMutex;
    // Guarded by mReadMutex, like the count below.
    mutable OrbTime mLastReturnedTime = kOrbTimeInvalid;
    mutable UInt32 mReadCount = 0;
};

// The first numeric event only sets the base and the values to compare with; it does not enter the
// window. With a window of 60 and no smoothing, the second event is the first in the ring and the
// 62nd gives the first measured rate. Until then the rate stays 1.
void Clock::PostTimingEvent(const OrbTime& eventTime, UInt64 hostTime, bool forceResync) {
    if (!eventTime.IsNumeric()) {
        KEL_LOG(sLog, 1, "%p / %p: event time is not numeric!", static_cast<void*>(this), mIdentity);
        return;
    }
    if (mLastEventTime.IsNumeric()) {
        if (mLastEventTime.timescale != eventTime.timescale) {
            KEL_LOG(sLog, 1, "%p / %p: event time timescale changed from %d to %d!", static_cast<void*>(this),
                    mIdentity, mLastEventTime.timescale, eventTime.timescale);
            // Both values go over to the new timescale, since they are added to and compared with
            // event times from here on.
            mLastEventTime = mLastEventTime.ConvertScale(eventTime.timescale, Rounding::HalfAwayFromZero);
            mResyncOffset = mResyncOffset.ConvertScale(eventTime.timescale, Rounding::HalfAwayFromZero);
        }
        bool resync = forceResync;
        // An equal time counts as a break too, so the event times within one window strictly
        // increase.
        if (eventTime <= mLastEventTime) {
            KEL_LOG(sLog, 1,
                    "%p / %p: event time did not advance:  %lld : %d vs. %lld : %d!  This may be bad! Forcing resync!",
                    static_cast<void*>(this), mIdentity, static_cast<long long>(eventTime.value), eventTime.timescale,
                    static_cast<long long>(mLastEventTime.value), mLastEventTime.timescale);
            resync = true;
        }
        // A host time equal to the last one is no break by itself; only a step back is.
        if (hostTime < mLastHostTime) resync = true;
        if (resync && hostTime <= mLastHostTime) {
            KEL_LOG(sLog, 1, "%p / %p: host time did not advance:  %lld vs. %lld!  This is bad!",
                    static_cast<void*>(this), mIdentity, static_cast<long long>(hostTime),
                    static_cast<long long>(mLastHostTime));
        }
        // Must come before Measure: it empties the window, and this event then becomes the first
        // of the new one, so no measured interval spans the break.
        if (resync) Resync(eventTime, hostTime);

        OrbTime eventDelta;
        UInt64 hostDelta = 0;
        // A window without host time to measure over keeps the rate that it had.
        if (Measure(eventTime, hostTime, eventDelta, hostDelta) && Smooth(eventDelta, hostDelta) && hostDelta > 0) {
            mRate = eventDelta.GetSeconds() / (static_cast<double>(hostDelta) / kNanosecondsPerSecond);
        }
    }

    const Snapshot snapshot{(eventTime + mResyncOffset).ConvertScale(eventTime.timescale, Rounding::HalfAwayFromZero),
                            eventTime.value, hostTime, mRate};
    // Replaced only now, because the comparisons and Resync above need the previous event.
    mLastEventTime = eventTime;
    mLastHostTime = hostTime;
    if (++mPostCount % kLogInterval == 0) {
        KEL_LOG(sLog, 1,
                "%p / %p: event:  %lld : %d ( %lld ) [ %lld : %d ], current rate = %lf (measured over %lf seconds), "
                "with %d averages used in final value",
                static_cast<void*>(this), mIdentity, static_cast<long long>(eventTime.value), eventTime.timescale,
                static_cast<long long>(hostTime), static_cast<long long>(snapshot.base.value), snapshot.base.timescale,
                mRate, MeasuredSpan(), AveragesUsed());
    }
    Publish(snapshot);
}

// The clock goes on from where it stands by its own reckoning.
void Clock::Resync(const OrbTime& eventTime, UInt64 hostTime) {
    // The unsigned difference wraps and the cast makes it signed, so a host time of 100 after 130
    // gives -30.
    const auto hostDelta = static_cast<SInt64>(hostTime - mLastHostTime);
    // Truncated toward zero after adding a half, for a step back as well.
    const auto nanos = static_cast<SInt64>(std::llround(static_cast<double>(hostDelta) * mRate));
    const OrbTime deltaTime = NanosecondsIn(nanos, eventTime.timescale);
    // What the clock would show at hostTime had it run on from the last event at the old rate. Say
    // the last event was 1000 at timescale 600, with offset 0 and rate 1, and the host went on
    // half a second: the estimate is 1000 + 300 = 1300.
    const OrbTime estimate =
        (mLastEventTime + mResyncOffset + deltaTime).ConvertScale(eventTime.timescale, Rounding::HalfAwayFromZero);
    // Chosen so that event time plus offset equals the estimate. If the source restarts at 0 in
    // the example above, the offset becomes 1300 and the caller publishes a base of 1300.
    mResyncOffset = (estimate - eventTime).ConvertScale(eventTime.timescale, Rounding::HalfAwayFromZero);
    KEL_LOG(sLog, 1,
            "%p / %p: resync:  host time = %lld, prev host time = %lld, rate = %lf, delta nanos = %lld, delta time = "
            "%lld : %ld",
            static_cast<void*>(this), mIdentity, static_cast<long long>(hostTime),
            static_cast<long long>(mLastHostTime), mRate, static_cast<long long>(nanos),
            static_cast<long long>(deltaTime.value), static_cast<long>(deltaTime.timescale));
    KEL_LOG(sLog, 1, "%p / %p: resync:  event time = %lld : %d, est. curr time = %lld : %d, offset = %lld : %d",
            static_cast<void*>(this), mIdentity, static_cast<long long>(eventTime.value), eventTime.timescale,
            static_cast<long long>(estimate.value), estimate.timescale, static_cast<long long>(mResyncOffset.value),
            mResyncOffset.timescale);
    mEvents.Clear();
    mAveraged.Clear();
    mEventDeltaSum = kOrbTimeZero;
    mHostDeltaSum = 0;
    // Zero makes Smooth seed the filter from the next measurement instead of mixing it with values
    // from before the break.
    mFilterCount = 0;
    // Last, because the estimate above still needs the old rate.
    mRate = 1.0;
}

// Gives the mean spacing of neighbouring events, from the newest and the oldest pair alone. Event
// times rise and host times do not fall within the ring, as PostTimingEvent resyncs otherwise, so
// neither difference is negative.
bool Clock::Measure(const OrbTime& eventTime, UInt64 hostTime, OrbTime& eventDelta, UInt64& hostDelta) {
    mEvents.Push(eventTime, hostTime);
    if (!mEvents.IsFull()) return false;
    const OrbTime span = mEvents.events[mEvents.end] - mEvents.events[mEvents.start];
    // Adding half the divisor rounds to the nearest tick: with a window of 4, a span of 10 gives
    // (10 + 2) / 4 = 3 and a span of 9 gives 2. The divisor is not zero because Create refuses
    // such a window.
    eventDelta =
        OrbTime::Make(static_cast<SInt64>((static_cast<UInt64>(span.value) + mWindow / 2) / mWindow), span.timescale);
    hostDelta = (mEvents.hosts[mEvents.end] - mEvents.hosts[mEvents.start] + mWindow / 2) / mWindow;
    return true;
}

// Replaces both deltas with their smoothed values. Event and host deltas are smoothed separately,
// and the caller divides them only afterwards.
bool Clock::Smooth(OrbTime& eventDelta, UInt64& hostDelta) {
    if (mSmoothing == 1) return true;
    if (mSmoothing == 0) {
        const double seconds = eventDelta.GetSeconds();
        if (mFilterCount == 0) {
            mFilteredEventDelta = seconds;
            mFilteredHostDelta = static_cast<double>(hostDelta);
        } else {
            ApplyFilter(mFilterCount, seconds, mFilteredEventDelta);
            ApplyFilter(mFilterCount, static_cast<double>(hostDelta), mFilteredHostDelta);
        }
        ++mFilterCount;
        // The filter state stays in doubles; only the copies handed back are cut to whole ticks
        // and nanoseconds, so that loss does not build up from one measurement to the next.
        eventDelta = OrbTime::MakeWithSeconds(mFilteredEventDelta, eventDelta.timescale);
        hostDelta = static_cast<UInt64>(mFilteredHostDelta);
        return true;
    }
    // The sums are kept by taking out the pair that leaves and adding the one that enters, so the
    // cost does not grow with the smoothing size.
    if (const auto dropped = mAveraged.Push(eventDelta, hostDelta)) {
        mEventDeltaSum = mEventDeltaSum - dropped->first;
        mHostDeltaSum -= dropped->second;
    }
    mEventDeltaSum = mEventDeltaSum + eventDelta;
    mHostDeltaSum += hostDelta;
    // No rate until the mean has its full number of averages. With a window of 60 and a smoothing
    // of 4, the 61st event in the window gives the first average and the 64th the first rate.
    if (!mAveraged.IsFull()) return false;
    const OrbTime sum = mEventDeltaSum.ConvertScale(eventDelta.timescale, Rounding::HalfAwayFromZero);
    eventDelta = OrbTime::Make(static_cast<SInt64>((static_cast<UInt64>(sum.value) + mSmoothing / 2) / mSmoothing),
                               sum.timescale);
    hostDelta = (mHostDeltaSum + mSmoothing / 2) / mSmoothing;
    return true;
}

double Clock::MeasuredSpan() const {
    // A span needs two events; with none, the indices point at no live pair.
    if (mEvents.count < 2) return 0;
    return static_cast<double>(mEvents.hosts[mEvents.end] - mEvents.hosts[mEvents.start]) / kNanosecondsPerSecond;
}

int Clock::AveragesUsed() const {
    if (mSmoothing == 0) return static_cast<int>(mFilterCount);
    if (mSmoothing == 1) return mEvents.IsFull() ? 1 : 0;
    return static_cast<int>(mAveraged.count);
}

// For one writer only. The count goes from 6 to 7 before the fields are stored and to 8 after
// them, and its wrap from the highest odd value to 0 keeps the parity right.
void Clock::Publish(const Snapshot& snapshot) {
    // The acquire of the first count keeps the stores after it; the release of the second keeps them before.
    mSequence.fetch_add(1, std::memory_order_acq_rel);
    mBaseValue.store(snapshot.base.value, std::memory_order_relaxed);
    mBaseTimescale.store(snapshot.base.timescale, std::memory_order_relaxed);
    mEventValue.store(snapshot.eventValue, std::memory_order_relaxed);
    mBaseHostTime.store(snapshot.hostTime, std::memory_order_relaxed);
    mBaseRate.store(snapshot.rate, std::memory_order_relaxed);
    mPublished.store(true, std::memory_order_relaxed);
    mSequence.fetch_add(1, std::memory_order_release);
}

std::optional<Snapshot> Clock::Read() const {
    for (;;) {
        const UInt32 before = mSequence.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        // Acquiring loads keep the second look at the count after them.
        Snapshot snapshot{
            OrbTime::Make(mBaseValue.load(std::memory_order_acquire), mBaseTimescale.load(std::memory_order_acquire)),
            mEventValue.load(std::memory_order_acquire), mBaseHostTime.load(std::memory_order_acquire),
            mBaseRate.load(std::memory_order_acquire)};
        const bool published = mPublished.load(std::memory_order_acquire);
        // A changed count means that fields of two events may be mixed, such as the base of one
        // with the host time of the next, so the copy is thrown away.
        if (mSequence.load(std::memory_order_relaxed) != before) continue;
        if (!published) return std::nullopt;
        return snapshot;
    }
}

OrbTime Clock::GetTime() const {
    const std::optional<Snapshot> snapshot = Read();
    if (!snapshot) return kOrbTimeInvalid;
    // An event may be stamped with a host time still to come; the time then lies before its own.
    const auto elapsed = static_cast<SInt64>(GetHostTime() - snapshot->hostTime);
    // Adding or taking away a half before the cast truncates rounds to the nearest nanosecond on
    // both sides of zero: -3 ns at rate 0.5 is -1.5, then -2.0, and gives -2.
    const auto scaled = static_cast<SInt64>(static_cast<double>(elapsed) * snapshot->rate + (elapsed < 0 ? -0.5 : 0.5));
    const OrbTime advance = NanosecondsIn(scaled, snapshot->base.timescale);
    OrbTime time = snapshot->base + advance;
    time = time.ConvertScale(snapshot->base.timescale, Rounding::HalfAwayFromZero);

    // Taken only after the snapshot is read and the time computed, so the poster is not held up. A
    // reader that computed an earlier time may get the lock later; the check below lifts its
    // answer.
    const std::lock_guard lock(mReadMutex);
    if (mLastReturnedTime.IsNumeric()) {
        // The timescale may have changed with an event since the last read.
        mLastReturnedTime = mLastReturnedTime.ConvertScale(time.timescale, Rounding::HalfAwayFromZero);
        if (time <= mLastReturnedTime) {
            KEL_LOG(sLog, 1, "%p / %p: time went backwards or stood still: %lld : %d <= %lld : %d!",
                    static_cast<const void*>(this), mIdentity, static_cast<long long>(time.value), time.timescale,
                    static_cast<long long>(mLastReturnedTime.value), mLastReturnedTime.timescale);
            // Each answer is at least one tick above the last. At timescale 600, two reads that
            // both compute 1300 return 1300 and 1301.
            time = mLastReturnedTime + OrbTime::Make(1, time.timescale);
        }
    }
    if (++mReadCount % kLogInterval == 0) {
        KEL_LOG(
            sLog, 1,
            "%p / %p: %d orig event:  %lld : %d ( %lld );  adjusted event %lld : %d;  HT delta = %lld : %d ( %lld )",
            static_cast<const void*>(this), mIdentity, static_cast<int>(mReadCount),
            static_cast<long long>(snapshot->eventValue), snapshot->base.timescale,
            static_cast<long long>(snapshot->hostTime), static_cast<long long>(snapshot->base.value),
            snapshot->base.timescale, static_cast<long long>(advance.value), advance.timescale,
            static_cast<long long>(elapsed));
    }
    mLastReturnedTime = time;
    return time;
}

}  // namespace

// The allocator is ignored, and the time is only checked, not kept.
Status Create(const void*, const char* debugName, const void* identity, const OrbTime& time, UInt32 window,
              UInt32 smoothing, OrbClock** out) {
    if (!out) {
        KEL_LOG(sLog, 1, "invalid parameter");
        return kErr_Param;
    }
    *out = nullptr;
    // A time without the valid flag passes this test; only one that is both valid and indefinite
    // is refused.
    if ((time.flags & OrbTime::kValid) && (time.flags & OrbTime::kIndefinite)) {
        KEL_LOG(sLog, 1, "invalid parameter");
        return kErr_Param;
    }
    // The window is a divisor in Measure.
    if (window == 0) return kErr_Param;
    Clock* clock = nullptr;
    try {
        clock = new Clock(debugName, identity, window, smoothing);
    } catch (const std::bad_alloc&) {
        KEL_LOG(sLog, 1, "could not allocate helper object!");
        return kErr_OutOfMemory;
    }
    KEL_LOG(sLog, 1, "%p: associated with clock %p", identity, static_cast<void*>(clock));
    *out = clock;
    return kNoErr;
}

// The cast yields null for a null clock as well as for one of another class. An event time that is
// not numeric is dropped and still answers kNoErr.
Status PostTimingEvent(const OrbTime& eventTime, UInt64 hostTime, bool forceResync, OrbClock* clock) {
    auto* derived = dynamic_cast<Clock*>(clock);
    if (!derived) return kErr_Param;
    derived->PostTimingEvent(eventTime, hostTime, forceResync);
    return kNoErr;
}

// Only changes what MightDrift answers; events can still be posted and the time still be read.
Status Invalidate(OrbClock* clock) {
    auto* derived = dynamic_cast<Clock*>(clock);
    if (!derived) return kErr_Param;
    derived->Invalidate();
    return kNoErr;
}

}  // namespace KEL::CallbackDrivenOrbDerivedClock
