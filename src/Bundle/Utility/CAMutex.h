#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "Bundle/Utility/KEL.h"

namespace KEL {

// A named lock that knows its owner. The owner may lock it again; that neither blocks nor counts.
class CAMutex : Pinned {
public:
    // Holds the lock for a scope. Only the outermost of nested scopes unlocks.
    class Locker : Pinned {
    public:
        explicit Locker(CAMutex& mutex) : mMutex(mutex), mLocked(mutex.Lock()) {}
        ~Locker() {
            if (mLocked) mMutex.Unlock();
        }

    private:
        CAMutex& mMutex;
        const bool mLocked;
    };

    explicit CAMutex(const char* name) : mName(name) {}

    // False when the caller already holds it.
    bool Lock();
    // Does nothing unless the caller holds it.
    void Unlock();
    // Whether the caller holds it now; `acquiredNow` tells whether this call took it.
    bool Try(bool& acquiredNow);

    bool IsFree() const { return mOwner.load() == std::thread::id(); }
    bool IsOwnedByCurrentThread() const { return mOwner.load() == std::this_thread::get_id(); }
    const char* GetName() const { return mName; }

private:
    const char* mName;
    std::atomic<std::thread::id> mOwner;
    std::mutex mMutex;
};

}  // namespace KEL
