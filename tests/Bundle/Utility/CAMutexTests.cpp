/*
 * Checks a mutex that knows its owner but does not count its locks, and the conversion between
 * host ticks and nanoseconds. Lock and Try tell whether this very call took the mutex, and a
 * Locker relies on that to decide whether to unlock.
 */
#include "Bundle/Utility/CAMutex.h"

#include <gtest/gtest.h>

#include <future>

#include "Bundle/Utility/CAHostTimeBase.h"

namespace KEL {
namespace {

// What another thread sees of the lock: whether Try took it (and then gave it back).
bool OtherThreadCanTake(CAMutex& mutex) {
    // The launch policy forces a real second thread, as ownership goes by thread; get waits for it
    // to finish.
    return std::async(std::launch::async,
                      [&] {
                          bool acquiredNow = false;
                          const bool held = mutex.Try(acquiredNow);
                          EXPECT_EQ(held, acquiredNow);
                          mutex.Unlock();
                          return held;
                      })
        .get();
}

TEST(CAMutex, OwnerLocksAgainWithoutBlockingAndOneUnlockReleases) {
    CAMutex mutex("TestMutex");
    EXPECT_TRUE(mutex.IsFree());
    EXPECT_TRUE(mutex.Lock());
    // False means that the caller held it already, not that locking failed.
    EXPECT_FALSE(mutex.Lock());
    EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
    EXPECT_FALSE(OtherThreadCanTake(mutex));  // nor does its Unlock release it

    // Starts as true, so that the false below must have been written by Try.
    bool acquiredNow = true;
    EXPECT_TRUE(mutex.Try(acquiredNow));
    EXPECT_FALSE(acquiredNow);

    mutex.Unlock();
    EXPECT_TRUE(mutex.IsFree());
    mutex.Unlock();  // does nothing
    EXPECT_TRUE(OtherThreadCanTake(mutex));
    EXPECT_TRUE(mutex.Try(acquiredNow));
    EXPECT_TRUE(acquiredNow);
    mutex.Unlock();
}

TEST(CAMutex, OnlyTheOutermostScopeUnlocks) {
    CAMutex mutex("TestMutex");
    {
        // As one Unlock releases however often the owner locked, the inner scope must leave the
        // mutex alone when it ends.
        const CAMutex::Locker outer(mutex);
        { const CAMutex::Locker inner(mutex); }
        EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
    }
    EXPECT_TRUE(mutex.IsFree());
}

TEST(CAMutex, SerialisesThreads) {
    CAMutex mutex("TestMutex");
    // A plain int: without mutual exclusion increments would get lost and the sum fall short of 2
    // * 10000.
    int count = 0;
    const auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            const CAMutex::Locker lock(mutex);
            ++count;
        }
    };
    std::future<void> other = std::async(std::launch::async, work);
    work();
    other.get();
    EXPECT_EQ(count, 20000);
}

TEST(CAHostTimeBase, TicksAreNanosecondsAndLargeValuesStayWhole) {
    // 2^53 + 1 would be rounded by a double, and 2^63 would turn negative in a signed integer.
    for (const UInt64 ticks : {UInt64{0}, UInt64{5}, (UInt64{1} << 53) + 1, UInt64{1} << 63, ~UInt64{0}}) {
        EXPECT_EQ(CAHostTimeBase::ConvertToNanos(ticks), ticks);
        EXPECT_EQ(CAHostTimeBase::ConvertFromNanos(ticks), ticks);
    }
    ManualHostClock clock;
    const UInt64 start = CAHostTimeBase::GetCurrentTimeInNanos();
    clock.Advance(1500);
    EXPECT_EQ(CAHostTimeBase::GetCurrentTimeInNanos() - start, 1500u);
}

}  // namespace
}  // namespace KEL
