/*
 * Keeps the process-wide list of sound devices and the chosen defaults, and tells listeners about
 * changes on a single notice thread. A change is made under the registry's lock, which is released
 * before the notice is posted, so a listener that looks afterwards finds the new state. Ordinary
 * threads post to a locked queue; an IO thread puts its notice into its device's ring and only
 * raises a semaphore. Listener procs run with the dispatcher's lock released, so they may add or
 * remove listeners, themselves included. They must not call WaitForNotices, which would wait for
 * the very thread they run on.
 */
#include <semaphore.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/Audio/SoundDeviceRegistry.h"
#include "Platform/MediaCore/Queues.h"

namespace Cairn {

// A wildcard on either side matches, so it works in a listener's address and in a notice alike.
// Selectors must be equal.
bool AudioObjectPropertyAddress::Matches(const AudioObjectPropertyAddress& other) const {
    const auto same = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == b || a == wildcard || b == wildcard; };
    return mSelector == other.mSelector && same(mScope, other.mScope, kAudioObjectPropertyScopeWildcard) &&
           same(mElement, other.mElement, kAudioObjectPropertyElementWildcard);
}

namespace {

struct ListenerEntry {
    UInt64 id;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    // Shared, so that Deliver can go on calling it without the lock even when the entry is erased
    // or the vector moves meanwhile.
    std::shared_ptr<AudioHardware::ListenerProc> proc;
};

// The notice thread. It lives as long as the process: nothing joins it.
class NoticeDispatcher {
public:
    static NoticeDispatcher& Get() {
        static auto* dispatcher = new NoticeDispatcher;  // outlives every thread
        return *dispatcher;
    }

    // The dispatcher shares ownership of the ring, so notices still in it can be delivered after
    // the device is gone.
    void AddRing(std::shared_ptr<AudioDevice::NoticeRing> ring) {
        const std::lock_guard lock(mMutex);
        mRings.push_back(std::move(ring));
    }

    // sem_post takes no lock and allocates nothing, so an IO thread may call it.
    void Wake() { sem_post(&mWakeUp); }

    void Post(const Notice& notice) {
        {
            const std::lock_guard lock(mMutex);
            mPosted.push_back(notice);
        }
        Wake();
    }

    // Queues a numbered barrier behind the notices already posted and waits until the notice
    // thread has passed it. Number and place in the queue are taken under one lock, so barriers
    // pass in rising order and the comparison with >= holds for several waiters. Numbers start at
    // 1, as 0 marks an ordinary notice.
    void WaitForNotices() {
        std::unique_lock lock(mMutex);
        const UInt64 barrier = ++mBarriersPosted;
        mPosted.push_back({.barrier = barrier});
        Wake();
        mChanged.wait(lock, [&] { return mBarriersPassed >= barrier; });
    }

    // Listeners are matched when a notice is delivered, so a new one may also hear of a change
    // posted shortly before it was added.
    UInt64 AddListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                       AudioHardware::ListenerProc proc) {
        const std::lock_guard lock(mMutex);
        const UInt64 id = ++mLastListenerID;
        mListeners.push_back({id, object, address, std::make_shared<AudioHardware::ListenerProc>(std::move(proc))});
        return id;
    }

    // Once this returns on another thread, the proc is not running and will not run again. On the
    // notice thread, that is from inside a proc, it does not wait, since it would wait for itself.
    // The caller must hold no lock that the proc takes, or the two block each other.
    void RemoveListener(UInt64 id) {
        std::unique_lock lock(mMutex);
        std::erase_if(mListeners, [&](const ListenerEntry& entry) { return entry.id == id; });
        if (std::this_thread::get_id() != mThread.get_id()) {
            mChanged.wait(lock, [&] { return mCalling != id; });
        }
    }

private:
    NoticeDispatcher() {
        // The semaphore must exist before the thread that waits on it starts.
        sem_init(&mWakeUp, 0, 0);
        mThread = std::thread([this] { Run(); });
    }

    [[noreturn]] void Run() {
        for (;;) {
            // A signal handler can interrupt the wait, which is then simply repeated.
            while (sem_wait(&mWakeUp) != 0) {
            }
            DrainRings();
            // Takes one notice at a time, as the lock must be free while procs run. Wakes left
            // over from notices already handled find both sources empty and do no harm.
            for (;;) {
                std::unique_lock lock(mMutex);
                if (mPosted.empty()) break;
                const Notice notice = mPosted.front();
                mPosted.pop_front();
                lock.unlock();
                if (notice.barrier) {
                    // A ring notice may have arrived after the drain above but before the barrier
                    // was posted. Draining again delivers it before the waiter goes on.
                    DrainRings();
                    lock.lock();
                    mBarriersPassed = notice.barrier;
                    mChanged.notify_all();
                } else {
                    Deliver(notice);
                }
            }
        }
    }

    void DrainRings() {
        std::unique_lock lock(mMutex);
        // Works on a copy, because Deliver takes the same mutex, which is not recursive.
        const std::vector<std::shared_ptr<AudioDevice::NoticeRing>> rings = mRings;
        lock.unlock();
        for (const auto& ring : rings) {
            while (std::optional<Notice> notice = ring->queue->Dequeue()) Deliver(*notice);
        }
    }

    void Deliver(const Notice& notice) {
        std::unique_lock lock(mMutex);
        // Procs are called without the lock and the listener list can change under them, so the
        // matches are collected first.
        std::vector<std::pair<UInt64, std::shared_ptr<AudioHardware::ListenerProc>>> matching;
        for (const ListenerEntry& entry : mListeners) {
            if (entry.object == notice.object && entry.address.Matches(notice.address)) {
                matching.emplace_back(entry.id, entry.proc);
            }
        }
        for (const auto& match : matching) {
            const UInt64 id = match.first;
            const AudioHardware::ListenerProc& proc = *match.second;
            // An earlier proc of this notice, or another thread, may have removed this listener
            // while the lock was free. Checking and setting mCalling under one hold of the lock is
            // what RemoveListener's promise rests on.
            const bool stillThere = std::ranges::any_of(mListeners, [&](const auto& entry) { return entry.id == id; });
            if (!stillThere) continue;
            mCalling = id;
            lock.unlock();
            (void)CatchStatus([&] { proc(notice.object, std::span(&notice.address, 1)); });
            lock.lock();
            mCalling = 0;
            mChanged.notify_all();
        }
    }

    // Guards everything below except the semaphore and the thread.
    std::mutex mMutex;
    std::condition_variable mChanged;
    sem_t mWakeUp;
    std::deque<Notice> mPosted;
    std::vector<std::shared_ptr<AudioDevice::NoticeRing>> mRings;
    std::vector<ListenerEntry> mListeners;
    UInt64 mLastListenerID = 0;
    // The listener whose proc is running, or 0; listener IDs start at 1.
    UInt64 mCalling = 0;
    UInt64 mBarriersPosted = 0;
    UInt64 mBarriersPassed = 0;
    std::thread mThread;
};

struct Registry {
    std::mutex mutex;
    std::vector<Ref<AudioDevice>> devices;
    // Starts at the system object's ID, so the first device gets the next one and none shares it.
    AudioDeviceID lastID = kAudioObjectSystemObject;
    AudioDeviceID defaults[2] = {};  // chosen ones, by direction
};

Registry& GetRegistry() {
    static auto* registry = new Registry;  // outlives every thread
    return *registry;
}

int IndexOf(AudioDirection direction) {
    return direction == AudioDirection::Output ? 0 : 1;
}

FourCC DefaultSelectorOf(AudioDirection direction) {
    return direction == AudioDirection::Output ? kAudioHardwarePropertyDefaultOutputDevice
                                               : kAudioHardwarePropertyDefaultInputDevice;
}

constexpr char kAlsaDefaultName[] = "default";

}  // namespace

void AudioHardwareRegistry::Register(const Ref<AudioDevice>& device) {
    Registry& registry = GetRegistry();
    {
        const std::lock_guard lock(registry.mutex);
        device->mID = ++registry.lastID;
        registry.devices.push_back(device);
    }
    // The ring joins before the notice goes out, so a listener that starts the new device at once
    // has its IO notices drained.
    NoticeDispatcher::Get().AddRing(device->mNoticeRing);
    AudioHardware::PostNotice(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
}

void AudioHardwareRegistry::Unregister(AudioDevice& device) {
    Registry& registry = GetRegistry();
    bool wasDefault[2] = {};
    // Keeps the device alive for the notices below after the list lets go of it. It is declared
    // outside the locked block so that, if it is the last reference, the device is destroyed after
    // the mutex is released.
    Ref<AudioDevice> keep;
    {
        const std::lock_guard lock(registry.mutex);
        const auto found =
            std::ranges::find_if(registry.devices, [&](const auto& each) { return each.Get() == &device; });
        // A device no longer in the list posts nothing, so a second call has no effect.
        if (found == registry.devices.end()) return;
        keep = *found;
        registry.devices.erase(found);
        for (int i = 0; i < 2; ++i) {
            wasDefault[i] = registry.defaults[i] == device.GetID();
            if (wasDefault[i]) registry.defaults[i] = kAudioObjectUnknown;
        }
    }
    AudioHardware::PostNotice(device.GetID(), {kAudioDevicePropertyDeviceIsAlive});
    AudioHardware::PostNotice(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
    for (const AudioDirection direction : {AudioDirection::Output, AudioDirection::Input}) {
        if (wasDefault[IndexOf(direction)]) {
            AudioHardware::PostNotice(kAudioObjectSystemObject, {DefaultSelectorOf(direction)});
        }
    }
}

void AudioHardwareRegistry::SetDefault(AudioDirection direction, AudioDeviceID id) {
    Registry& registry = GetRegistry();
    {
        const std::lock_guard lock(registry.mutex);
        // Setting the same default again posts no notice.
        if (std::exchange(registry.defaults[IndexOf(direction)], id) == id) return;
    }
    AudioHardware::PostNotice(kAudioObjectSystemObject, {DefaultSelectorOf(direction)});
}

AudioDevice::AudioDevice(std::string uid, std::string name)
    : mUID(std::move(uid)), mName(std::move(name)), mNoticeRing(std::make_shared<NoticeRing>()) {
    mTiming = std::make_shared<Timing>();
}

void AudioDevice::RaiseNoticeFromIOThread(FourCC selector, FourCC scope) {
    // A notice that the ring does not accept is dropped: the IO thread neither waits nor tries
    // again.
    if (mNoticeRing->queue->Enqueue({mID, {selector, scope, kAudioObjectPropertyElementMaster}})) {
        NoticeDispatcher::Get().Wake();
    }
}

namespace AudioHardware {

std::vector<Ref<AudioDevice>> GetDevices() {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    return registry.devices;
}

Ref<AudioDevice> GetDevice(AudioDeviceID id) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    for (const auto& device : registry.devices) {
        if (device->GetID() == id) return device;
    }
    return nullptr;
}

Ref<AudioDevice> GetDeviceForUID(std::string_view uid) {
    {
        Registry& registry = GetRegistry();
        const std::lock_guard lock(registry.mutex);
        for (const auto& device : registry.devices) {
            if (device->GetUID() == uid) return device;
        }
    }
    // Called with the registry unlocked, because opening the device registers it, and Register
    // takes the same mutex.
    return OpenAlsaDevice(uid);
}

AudioDeviceID GetDefaultDevice(AudioDirection direction) {
    {
        Registry& registry = GetRegistry();
        const std::lock_guard lock(registry.mutex);
        if (const AudioDeviceID chosen = registry.defaults[IndexOf(direction)]) return chosen;
    }
    // Without a chosen default, this lookup may itself open and register ALSA's device, and so
    // post a notice of a changed device list.
    const Ref<AudioDevice> alsa = GetDeviceForUID(kAlsaDefaultName);
    return alsa && alsa->HasStreams(direction) ? alsa->GetID() : kAudioObjectUnknown;
}

PropertyListener& PropertyListener::operator=(PropertyListener&& other) noexcept {
    if (this != &other) {
        // Removes the old listener before taking over the new one, which can wait for a running
        // proc. The other object is left with 0, so the listener has a single owner.
        Remove();
        mID = std::exchange(other.mID, 0);
    }
    return *this;
}

void PropertyListener::Remove() {
    if (const UInt64 id = std::exchange(mID, 0)) NoticeDispatcher::Get().RemoveListener(id);
}

PropertyListener AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     ListenerProc proc) {
    Require(proc != nullptr, kErr_Param);
    return PropertyListener(NoticeDispatcher::Get().AddListener(object, address, std::move(proc)));
}

// Takes a mutex and may allocate, so IO threads use RaiseNoticeFromIOThread instead.
void PostNotice(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    NoticeDispatcher::Get().Post({object, address});
}

void WaitForNotices() {
    NoticeDispatcher::Get().WaitForNotices();
}

}  // namespace AudioHardware
}  // namespace Cairn
