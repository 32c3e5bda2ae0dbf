/*
 * Wraps a plain mutex with a stored owner, which is checked first so that the owner never blocks
 * on itself.
 */
#include "Bundle/Utility/CAMutex.h"

namespace KEL {

bool CAMutex::Lock() {
    if (IsOwnedByCurrentThread()) return false;
    mMutex.lock();
    mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void CAMutex::Unlock() {
    if (!IsOwnedByCurrentThread()) return;
    // Cleared while still locked; done later, it could erase the next owner's id.
    mOwner.store({}, std::memory_order_relaxed);
    mMutex.unlock();
}

bool CAMutex::Try(bool& acquiredNow) {
    acquiredNow = !IsOwnedByCurrentThread() && mMutex.try_lock();
    if (acquiredNow) mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return IsOwnedByCurrentThread();
}

}  // namespace KEL
