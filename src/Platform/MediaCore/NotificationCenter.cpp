/*
 * Passes each post to the matching registrations, synchronously and with no lock held during a
 * callback. A Listener owns its Registration and the centre keeps only weak pointers, so dropping
 * the listener ends delivery. Each registration records which threads are inside its callback, and
 * Remove uses that record to wait for the others.
 */
#include "Platform/MediaCore/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Core/ScopeExit.h"

namespace Cairn {

// It knows nothing of its centre, so either may go first; the centre sweeps out the removed ones.
struct OrbNotificationCenter::Registration {
    Registration(std::optional<Key> name, const void* object, Callback callback)
        : name(name), object(object), callback(std::move(callback)) {}

    bool Wants(const Notification& notification) const {
        return (!name || *name == notification.name) && (!object || object == notification.object);
    }

    void Deliver(const Notification& notification) {
        const std::thread::id self = std::this_thread::get_id();
        {
            const std::lock_guard lock(mutex);
            // Tested under the same lock that adds the caller, so a call either is seen by Remove
            // or does not start.
            if (removed) return;
            callers.push_back(self);
        }
        // Runs even if the callback throws. It erases one entry only, so a thread that posts again
        // from its own callback stays listed for the outer call.
        const ScopeExit leave([&] {
            const std::lock_guard lock(mutex);
            callers.erase(std::ranges::find(callers, self));
            callEnded.notify_all();
        });
        callback(notification);
    }

    void Remove() {
        Callback released;  // after the lock
        std::unique_lock lock(mutex);
        removed = true;
        // Waits until the calls left are this thread's own; waiting for those too would never end.
        // With callers {A, B} and A removing, the count is 1 of 2, so A waits; once B leaves it is
        // 1 of 1.
        callEnded.wait(lock,
                       [&] { return std::ranges::count(callers, std::this_thread::get_id()) == std::ssize(callers); });
        // If this thread is still inside the callback, the function must outlive the call, so it
        // stays until the registration goes.
        if (callers.empty()) released.swap(callback);
    }

    const std::optional<Key> name;
    const void* const object;
    Callback callback;

    std::mutex mutex;
    std::condition_variable callEnded;
    std::vector<std::thread::id> callers;
    bool removed = false;
};

struct OrbNotificationCenter::State {
    std::mutex mutex;
    std::vector<std::weak_ptr<Registration>> registrations;
};

OrbNotificationCenter::Listener& OrbNotificationCenter::Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        // The old registration is removed first, so its callback has ended on other threads before
        // the new one takes its place.
        Remove();
        mRegistration = std::move(other.mRegistration);
    }
    return *this;
}

void OrbNotificationCenter::Listener::Remove() {
    if (const auto registration = std::exchange(mRegistration, nullptr)) registration->Remove();
}

OrbNotificationCenter::OrbNotificationCenter() : mState(std::make_unique<State>()) {}
OrbNotificationCenter::~OrbNotificationCenter() = default;

OrbNotificationCenter::Listener OrbNotificationCenter::AddListener(std::optional<Key> name, const void* object,
                                                                   Callback callback) {
    Listener listener;
    listener.mRegistration = std::make_shared<Registration>(name, object, std::move(callback));

    const std::lock_guard lock(mState->mutex);
    std::erase_if(mState->registrations, [](const auto& registration) { return registration.expired(); });
    mState->registrations.push_back(listener.mRegistration);
    return listener;
}

void OrbNotificationCenter::PostNotification(Key name, const void* object, const Value& payload) {
    std::unique_lock lock(mState->mutex);
    // Works from a copy, so callbacks can add listeners without disturbing the loop; those added
    // meanwhile miss this post.
    const std::vector<std::weak_ptr<Registration>> snapshot = mState->registrations;
    lock.unlock();

    const Notification notification{name, object, payload};
    for (const auto& entry : snapshot) {
        // The shared pointer keeps the registration alive through delivery, even if the callback
        // destroys its listener.
        const auto registration = entry.lock();
        if (registration && registration->Wants(notification)) registration->Deliver(notification);
    }
}

}  // namespace Cairn
