/*
 * Keeps one process-wide table from object IDs to retained devices and streams, and serves the
 * calls by ID by looking the object up and forwarding to its virtual methods. The methods report
 * failure by throwing a status, which the calls at the end turn into a return value with
 * CatchStatus. An object has its ID from construction but can be found only between Register and
 * Unregister. Locks cover short copies of shared state, and client code is called after they are
 * released, so a callback may call back into the layer.
 */
#include "Platform/Devices/DeviceLayer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>

#include "Platform/MediaCore/Clock.h"

namespace Cairn {
namespace {

// The mutex guards both the map and the counter. Each entry owns a reference, so a registered
// object lives on when its other holders let go.
struct Registry {
    std::mutex mutex;
    std::map<UInt32, Ref<CairnDeviceLayerObject>> objects;
    // IDs start at 1 and are not given again after Unregister, so until the 32-bit counter wraps
    // an old ID fails the lookup instead of reaching a newer object.
    UInt32 nextID = 1;
};

// A local static is built on first use, in a thread-safe way, so objects may be made during static
// initialisation.
Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

// The reference is copied while the lock is held, so the object outlives an Unregister on another
// thread for as long as the caller keeps the result.
Ref<CairnDeviceLayerObject> Find(UInt32 objectID) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.objects.find(objectID);
    if (found == registry.objects.end()) Throw(kCairnErr_DeviceNotFound);
    return found->second;
}

// An ID of the wrong kind, such as a stream's where a device is wanted, fails with the same status
// as an unknown ID.
template <typename T>
Ref<T> FindAs(UInt32 objectID) {
    Ref<CairnDeviceLayerObject> object = Find(objectID);
    T* typed = dynamic_cast<T*>(object.Get());
    Require(typed != nullptr, kCairnErr_DeviceNotFound);
    return Retain(typed);
}

// Listener calls that this thread is inside; removal from inside one cannot wait for it.
thread_local int tNotificationDepth = 0;

// Truncates instead of failing: a 4-byte value with room for 2 writes 2 bytes and answers 2.
// Callers whose value is useless in part must check the room first.
UInt32 WriteValue(const void* value, UInt32 size, void* data, UInt32 room) {
    const UInt32 written = std::min(size, room);
    std::memcpy(data, value, written);
    return written;
}

// The type of the argument sets the byte count, which is why callers wrap Booleans in UInt32: a
// plain bool would write 1 byte where the property promises 4.
template <typename T>
UInt32 WriteValue(const T& value, void* data, UInt32 room) {
    return WriteValue(&value, sizeof(T), data, room);
}

}  // namespace

// The mutex guards the entries and the count; idle is signalled when the count falls to zero.
struct CairnDeviceLayerObject::Listeners {
    struct Entry {
        CairnObjectPropertyAddress address;
        CairnObjectPropertyListenerProc proc;
        void* clientData;
    };
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Entry> entries;
    // Counts rounds of PropertyChanged in progress, not single listener calls.
    int running = 0;
};

CairnDeviceLayerObject::CairnDeviceLayerObject() : mObjectID([] {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    return registry.nextID++;
}()), mListeners(std::make_unique<Listeners>()) {}

// Defaulted here because unique_ptr can delete Listeners only where that type is complete.
CairnDeviceLayerObject::~CairnDeviceLayerObject() = default;

// Registering twice leaves the first entry in place, since emplace does not replace an existing
// key.
void CairnDeviceLayerObject::Register() {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    registry.objects.emplace(mObjectID, Retain(this));
}

// The table may hold the last reference, and a destructor that used the registry under this
// non-recursive mutex would deadlock. Locals are destroyed in reverse order, so self must stay
// declared before the lock. A second call finds nothing and does nothing.
void CairnDeviceLayerObject::Unregister() {
    Ref<CairnDeviceLayerObject> self;  // released after the lock
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    if (const auto found = registry.objects.find(mObjectID); found != registry.objects.end()) {
        self = std::move(found->second);
        registry.objects.erase(found);
    }
}

// Refuses writes unless a subclass overrides it; CairnDevice does not, so its own properties are
// read-only.
void CairnDeviceLayerObject::SetPropertyData(const CairnObjectPropertyAddress&, const void*, UInt32) {
    Throw(kCairnErr_NotWritable);
}

// Duplicates are kept: the same address, procedure and client data added twice are called twice
// per change, and one removal drops both.
void CairnDeviceLayerObject::AddPropertyListener(const CairnObjectPropertyAddress& address,
                                                 CairnObjectPropertyListenerProc listener, void* clientData) {
    Require(listener != nullptr, kErr_Param);
    const std::lock_guard lock(mListeners->mutex);
    mListeners->entries.push_back({address, listener, clientData});
}

void CairnDeviceLayerObject::RemovePropertyListener(const CairnObjectPropertyAddress& address,
                                                    CairnObjectPropertyListenerProc listener, void* clientData) {
    std::unique_lock lock(mListeners->mutex);
    std::erase_if(mListeners->entries, [&](const Listeners::Entry& entry) {
        return entry.address == address && entry.proc == listener && entry.clientData == clientData;
    });
    // Waits for every round on this object, whatever its address, after which the caller may free
    // clientData. The caller must not hold a lock that a running listener needs, or neither can go
    // on.
    if (tNotificationDepth == 0) mListeners->idle.wait(lock, [&] { return mListeners->running == 0; });
}

void CairnDeviceLayerObject::PropertyChanged(const CairnObjectPropertyAddress& address) {
    // Works on a copy so that the lock is free during the calls and listeners may add or remove
    // entries. One added during the round is first called at the next change.
    std::vector<Listeners::Entry> called;
    {
        const std::lock_guard lock(mListeners->mutex);
        for (const auto& entry : mListeners->entries) {
            if (entry.address == address) called.push_back(entry);
        }
        if (called.empty()) return;
        // Raised under the same lock as the copy: a remover on another thread either erases its
        // entry before it is copied, or sees a non-zero count and waits.
        ++mListeners->running;
    }
    ++tNotificationDepth;
    for (const auto& entry : called) {
        // One that was removed by an earlier call of this round is not called.
        {
            const std::lock_guard lock(mListeners->mutex);
            if (std::ranges::none_of(mListeners->entries, [&](const Listeners::Entry& e) {
                    return e.address == entry.address && e.proc == entry.proc && e.clientData == entry.clientData;
                })) {
                continue;
            }
        }
        entry.proc(mObjectID, 1, &address, entry.clientData);
    }
    --tNotificationDepth;
    const std::lock_guard lock(mListeners->mutex);
    if (--mListeners->running == 0) mListeners->idle.notify_all();
}

// Devices

bool CairnDevice::HasProperty(const CairnObjectPropertyAddress& address) const {
    if (address.element != 0) return false;
    if (address.selector == kCairnDevicePropertyStreams) {
        // The stream list has no global scope, so a client asks for each direction separately.
        return address.scope == kCairnDevicePropertyScopeInput || address.scope == kCairnDevicePropertyScopeOutput;
    }
    return address.selector == kCairnDevicePropertyDeviceIsAlive && address.scope == kCairnObjectPropertyScopeGlobal;
}

UInt32 CairnDevice::GetPropertyDataSize(const CairnObjectPropertyAddress& address) const {
    Require(HasProperty(address), kCairnErr_InvalidProperty);
    if (address.selector == kCairnDevicePropertyStreams) {
        return static_cast<UInt32>(GetStreams(address.scope).size() * sizeof(UInt32));
    }
    return sizeof(UInt32);
}

UInt32 CairnDevice::GetPropertyData(const CairnObjectPropertyAddress& address, void* data, UInt32 room) const {
    Require(HasProperty(address), kCairnErr_InvalidProperty);
    if (address.selector == kCairnDevicePropertyStreams) {
        std::vector<UInt32> ids;
        for (const CairnDeviceStream* stream : GetStreams(address.scope)) ids.push_back(stream->GetObjectID());
        const auto bytes = static_cast<UInt32>(ids.size() * sizeof(UInt32));
        // Rounds the room down to whole IDs, so that no ID is cut: with two streams (8 bytes) and
        // room for 7, 7 / 4 * 4 gives 4, and one ID is written.
        return WriteValue(ids.data(), std::min(bytes, room / UInt32{sizeof(UInt32)} * UInt32{sizeof(UInt32)}), data,
                          room);
    }
    return WriteValue(UInt32{IsAlive()}, data, room);
}

void CairnDevice::Die() {
    // The exchange lets just one caller through, even when several threads report the death. The
    // flag is already false when listeners run, so one that reads the property gets 0.
    if (!mAlive.exchange(false)) return;
    PropertyChanged({kCairnDevicePropertyDeviceIsAlive, kCairnObjectPropertyScopeGlobal, 0});
}

// Streams

CairnDeviceStream::CairnDeviceStream(std::size_t queueCapacity, bool isOutput)
    : mQueue(CairnStreamBufferQueue::Create(queueCapacity)), mIsOutput(isOutput) {}

// Each call replaces the former procedure and refCon, and a null procedure turns the calls off.
// The two change under one lock, so they are never mixed. It does not wait for a call already
// begun with the former pair.
Ref<CairnStreamBufferQueue> CairnDeviceStream::CopyBufferQueue(CairnStreamQueueAlteredProc proc, void* refCon) {
    const std::lock_guard lock(mProcMutex);
    mProc = proc;
    mRefCon = refCon;
    return mQueue;
}

// A token is the buffer's own address, cast back without a lookup, so the caller must still hold
// the buffer that it names. Output streams refuse with kErr_Param.
Ref<OrbSampleBuffer> CairnDeviceStream::CopySampleBuffer(const void* token) const {
    Require(token != nullptr && !mIsOutput, kErr_Param);
    return Retain(static_cast<OrbSampleBuffer*>(const_cast<void*>(token)));
}

// Enqueues before calling, so that the client's procedure can find the buffer in the queue. When
// the queue refuses the buffer, it answers false and the procedure is not called.
bool CairnDeviceStream::Put(const Ref<OrbSampleBuffer>& buffer) {
    if (!mQueue->Enqueue(buffer)) return false;
    CairnStreamQueueAlteredProc proc;
    void* refCon;
    {
        // The pair is copied out so that the procedure runs unlocked and may itself call
        // CopyBufferQueue.
        const std::lock_guard lock(mProcMutex);
        proc = mProc;
        refCon = mRefCon;
    }
    if (proc) proc(GetObjectID(), buffer.Get(), refCon);
    return true;
}

// Dequeues nothing; the caller keeps its reference from Take until this returns, since the
// procedure gets a bare pointer.
void CairnDeviceStream::Taken(OrbSampleBuffer& buffer) {
    CairnStreamQueueAlteredProc proc;
    void* refCon;
    {
        const std::lock_guard lock(mProcMutex);
        proc = mProc;
        refCon = mRefCon;
    }
    if (proc) proc(GetObjectID(), &buffer, refCon);
}

// Answers null for an empty queue, and leaves telling the client to Taken.
Ref<OrbSampleBuffer> CairnDeviceStream::Take() {
    std::optional<Ref<OrbSampleBuffer>> taken = mQueue->Dequeue();
    if (!taken) return nullptr;
    return std::move(*taken);
}

bool CairnDeviceStream::HasProperty(const CairnObjectPropertyAddress& address) const {
    if (address.element != 0 || address.scope != kCairnObjectPropertyScopeGlobal) return false;
    switch (address.selector) {
    case kCairnStreamPropertyFormatDescriptions:
    case kCairnStreamPropertyClock: return true;
    case kCairnStreamPropertyEndOfData:
    case kCairnStreamPropertyOutputBufferQueueSize:
    // On an input stream these three do not exist, so reading them gives kCairnErr_InvalidProperty
    // and not a zero.
    case kCairnStreamPropertyOutputBuffersRequiredForStartup: return mIsOutput;
    default: return false;
    }
}

UInt32 CairnDeviceStream::GetPropertyDataSize(const CairnObjectPropertyAddress& address) const {
    Require(HasProperty(address), kCairnErr_InvalidProperty);
    if (address.selector == kCairnStreamPropertyFormatDescriptions) return sizeof(Array*);
    if (address.selector == kCairnStreamPropertyClock) return sizeof(OrbClock*);
    return sizeof(UInt32);
}

UInt32 CairnDeviceStream::GetPropertyData(const CairnObjectPropertyAddress& address, void* data, UInt32 room) const {
    Require(HasProperty(address), kCairnErr_InvalidProperty);
    switch (address.selector) {
    case kCairnStreamPropertyFormatDescriptions: {
        // Checked before the getter runs: a pointer cut short would be useless to the reader, and
        // the reference detached for it could no longer be released.
        Require(room >= sizeof(Array*), kCairnErr_BadSize);
        return WriteValue(GetFormatDescriptions().Detach(), data, room);
    }
    case kCairnStreamPropertyClock: {
        Require(room >= sizeof(OrbClock*), kCairnErr_BadSize);
        return WriteValue(CopyClock().Detach(), data, room);
    }
    default: break;
    }
    // Only the UInt32 properties reach this point, and HasProperty has let through no others, so
    // the default can stand for the startup count.
    switch (address.selector) {
    case kCairnStreamPropertyEndOfData: return WriteValue(UInt32{IsAtEndOfData()}, data, room);
    case kCairnStreamPropertyOutputBufferQueueSize: return WriteValue(GetOutputBufferQueueSize(), data, room);
    default: return WriteValue(GetOutputBuffersRequiredForStartup(), data, room);
    }
}

void CairnDeviceStream::SetPropertyData(const CairnObjectPropertyAddress& address, const void* data, UInt32 size) {
    Require(HasProperty(address), kCairnErr_InvalidProperty);
    // The order decides the status: an unknown property is invalid, while a known one such as the
    // clock is not writable.
    Require(address.selector == kCairnStreamPropertyEndOfData, kCairnErr_NotWritable);
    Require(size == sizeof(UInt32) && data, kCairnErr_BadSize);
    UInt32 value = 0;
    // Copied bytewise because the client's data need not be aligned for a UInt32.
    std::memcpy(&value, data, sizeof(value));
    // Any non-zero value counts as true, so writing 7 reads back as 1, and writing 0 clears the
    // mark again. No listener is told.
    mEndOfData = value != 0;
}

// The calls by ID

bool CairnObjectHasProperty(UInt32 objectID, const CairnObjectPropertyAddress& address) {
    bool has = false;
    // The status is dropped: an unknown ID answers false, like a missing property.
    CatchStatus([&] { has = Find(objectID)->HasProperty(address); });
    return has;
}

// The qualifier is ignored, here and in the two calls that follow. On failure the size is left as
// it was.
Status CairnObjectGetPropertyDataSize(UInt32 objectID, const CairnObjectPropertyAddress& address, UInt32,
                                      const void*, UInt32* size) {
    return CatchStatus([&] {
        Require(size != nullptr, kErr_Param);
        *size = Find(objectID)->GetPropertyDataSize(address);
    });
}

Status CairnObjectGetPropertyData(UInt32 objectID, const CairnObjectPropertyAddress& address, UInt32, const void*,
                                  UInt32* dataSize, void* data) {
    return CatchStatus([&] {
        // Null data is accepted only with no room. For the alive property, 16 comes in and 4 goes
        // out; after a failure the count still holds the room.
        Require(dataSize != nullptr && (data != nullptr || *dataSize == 0), kErr_Param);
        *dataSize = Find(objectID)->GetPropertyData(address, data, *dataSize);
    });
}

Status CairnObjectSetPropertyData(UInt32 objectID, const CairnObjectPropertyAddress& address, UInt32, const void*,
                                  UInt32 dataSize, const void* data) {
    return CatchStatus([&] { Find(objectID)->SetPropertyData(address, data, dataSize); });
}

Status CairnObjectAddPropertyListener(UInt32 objectID, const CairnObjectPropertyAddress& address,
                                      CairnObjectPropertyListenerProc listener, void* clientData) {
    return CatchStatus([&] { Find(objectID)->AddPropertyListener(address, listener, clientData); });
}

Status CairnObjectRemovePropertyListener(UInt32 objectID, const CairnObjectPropertyAddress& address,
                                         CairnObjectPropertyListenerProc listener, void* clientData) {
    return CatchStatus([&] { Find(objectID)->RemovePropertyListener(address, listener, clientData); });
}

namespace {

// The stream, when it belongs to the device.
std::pair<Ref<CairnDevice>, Ref<CairnDeviceStream>> FindStreamOf(UInt32 deviceID, UInt32 streamID) {
    Ref<CairnDevice> device = FindAs<CairnDevice>(deviceID);
    Ref<CairnDeviceStream> stream = FindAs<CairnDeviceStream>(streamID);
    // Both IDs may be valid and still not belong together, so the device's own lists decide, and a
    // mismatch gives kCairnErr_DeviceNotFound.
    for (const UInt32 scope : {kCairnDevicePropertyScopeInput, kCairnDevicePropertyScopeOutput}) {
        const std::vector<CairnDeviceStream*> streams = device->GetStreams(scope);
        if (std::ranges::find(streams, stream.Get()) != streams.end()) {
            return {std::move(device), std::move(stream)};
        }
    }
    Throw(kCairnErr_DeviceNotFound);
}

}  // namespace

Status CairnDeviceStartStream(UInt32 deviceID, UInt32 streamID) {
    return CatchStatus([&] {
        // These references keep both objects alive through the call, even if they are unregistered
        // meanwhile.
        auto [device, stream] = FindStreamOf(deviceID, streamID);
        device->StartStream(*stream);
    });
}

Status CairnDeviceStopStream(UInt32 deviceID, UInt32 streamID) {
    return CatchStatus([&] {
        auto [device, stream] = FindStreamOf(deviceID, streamID);
        // Runs without the registry lock, so a stop that takes long, as when an output drains,
        // does not hold up calls on other objects.
        device->StopStream(*stream);
    });
}

// Installs the procedure and hands out the queue in one step; a later call by another client would
// take over the procedure while sharing the same queue.
Status CairnStreamCopyBufferQueue(UInt32 streamID, CairnStreamQueueAlteredProc proc, void* refCon,
                                  CairnStreamBufferQueue** queue) {
    return CatchStatus([&] {
        Require(queue != nullptr, kErr_Param);
        *queue = FindAs<CairnDeviceStream>(streamID)->CopyBufferQueue(proc, refCon).Detach();
    });
}

// The result has its own reference, which the caller releases separately from the one it took out
// of the queue.
Status CairnStreamCopySampleBuffer(UInt32 streamID, const void* token, OrbSampleBuffer** buffer) {
    return CatchStatus([&] {
        Require(buffer != nullptr, kErr_Param);
        *buffer = FindAs<CairnDeviceStream>(streamID)->CopySampleBuffer(token).Detach();
    });
}

}  // namespace Cairn
