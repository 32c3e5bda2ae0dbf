#pragma once

// The device layer: devices and their streams are objects named by 32-bit IDs, with properties addressed by a
// selector, a scope and an element, property listeners, stream start and stop, and one buffer queue per stream.
//
// An input stream's device puts tokens into the queue and the client takes them out; the client turns a token into
// its sample buffer with CairnStreamCopySampleBuffer. An output stream's client puts sample buffers into the queue and
// the device takes them out. Either way the queue procedure follows the device's side: each enqueue of an input stream,
// each take of an output stream (its element then being the buffer just taken). Listeners and queue procedures run on
// the device's own threads, never while the layer holds a lock, and removing a listener waits for its running calls.

#include <functional>
#include <memory>

#include "Platform/MediaCore/Clock.h"
#include "Platform/MediaCore/Queues.h"

namespace Cairn {

struct CairnObjectPropertyAddress {
    UInt32 selector = 0;
    UInt32 scope = 0;
    UInt32 element = 0;

    bool operator==(const CairnObjectPropertyAddress&) const = default;
};
static_assert(sizeof(CairnObjectPropertyAddress) == 12);

inline constexpr FourCC kCairnObjectPropertyScopeGlobal = "glob"_4cc;
inline constexpr FourCC kCairnDevicePropertyScopeInput = "inpt"_4cc;
inline constexpr FourCC kCairnDevicePropertyScopeOutput = "outp"_4cc;

// Of a device.
inline constexpr FourCC kCairnDevicePropertyStreams = "stm#"_4cc;          // UInt32 stream IDs
inline constexpr FourCC kCairnDevicePropertyDeviceIsAlive = "livn"_4cc;    // UInt32, non-zero while it works
// Of a stream.
inline constexpr FourCC kCairnStreamPropertyFormatDescriptions = "pfta"_4cc;  // Array*, retained for the reader
inline constexpr FourCC kCairnStreamPropertyEndOfData = "pmed"_4cc;           // UInt32 Boolean, written
inline constexpr FourCC kCairnStreamPropertyClock = "pmcl"_4cc;               // OrbClock*, retained for the reader
inline constexpr FourCC kCairnStreamPropertyOutputBufferQueueSize = "pmoq"_4cc;              // UInt32 video frames
inline constexpr FourCC kCairnStreamPropertyOutputBuffersRequiredForStartup = "pmos"_4cc;    // UInt32

using CairnObjectPropertyListenerProc = Status (*)(UInt32 objectID, UInt32 addressCount,
                                                   const CairnObjectPropertyAddress* addresses, void* clientData);
using CairnStreamQueueAlteredProc = void (*)(UInt32 streamID, void* element, void* refCon);
using CairnStreamBufferQueue = OrbSimpleQueue<Ref<OrbSampleBuffer>>;

// An object of the layer. Subclasses answer their properties; the layer keeps the listeners.
class CairnDeviceLayerObject : public Object {
public:
    ~CairnDeviceLayerObject() override;

    UInt32 GetObjectID() const { return mObjectID; }

    virtual bool HasProperty(const CairnObjectPropertyAddress& address) const = 0;
    // The bytes that a read would give.
    virtual UInt32 GetPropertyDataSize(const CairnObjectPropertyAddress& address) const = 0;
    // Fills at most `room` bytes and answers how many it wrote. Throws the status of a failure.
    virtual UInt32 GetPropertyData(const CairnObjectPropertyAddress& address, void* data, UInt32 room) const = 0;
    virtual void SetPropertyData(const CairnObjectPropertyAddress& address, const void* data, UInt32 size);

    void AddPropertyListener(const CairnObjectPropertyAddress& address, CairnObjectPropertyListenerProc listener,
                             void* clientData);
    void RemovePropertyListener(const CairnObjectPropertyAddress& address, CairnObjectPropertyListenerProc listener,
                                void* clientData);

protected:
    CairnDeviceLayerObject();
    // Calls every listener of that address, on the caller's thread.
    void PropertyChanged(const CairnObjectPropertyAddress& address);

public:
    // Makes the object reachable by its ID, and holds it until Unregister; a device registers itself and its streams
    // once it is whole.
    void Register();
    void Unregister();

private:
    struct Listeners;

    const UInt32 mObjectID;
    std::unique_ptr<Listeners> mListeners;
};

class CairnDeviceStream;

class CairnDevice : public CairnDeviceLayerObject {
public:
    virtual std::vector<CairnDeviceStream*> GetStreams(UInt32 scope) const = 0;
    virtual void StartStream(CairnDeviceStream& stream) = 0;
    virtual void StopStream(CairnDeviceStream& stream) = 0;

    bool HasProperty(const CairnObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CairnObjectPropertyAddress& address) const override;
    UInt32 GetPropertyData(const CairnObjectPropertyAddress& address, void* data, UInt32 room) const override;

    bool IsAlive() const { return mAlive.load(); }

protected:
    // Tells the listeners of 'livn' once, on the caller's thread.
    void Die();

private:
    std::atomic<bool> mAlive = true;
};

class CairnDeviceStream : public CairnDeviceLayerObject {
public:
    // The queue that the device and its client share; made once, and kept until the stream is destroyed.
    Ref<CairnStreamBufferQueue> CopyBufferQueue(CairnStreamQueueAlteredProc proc, void* refCon);
    // Every token of this layer is a sample buffer of the stream.
    Ref<OrbSampleBuffer> CopySampleBuffer(const void* token) const;

    virtual Ref<Array> GetFormatDescriptions() const = 0;
    virtual Ref<OrbClock> CopyClock() const = 0;
    virtual UInt32 GetOutputBufferQueueSize() const { return 0; }
    virtual UInt32 GetOutputBuffersRequiredForStartup() const { return 0; }
    bool IsAtEndOfData() const { return mEndOfData.load(); }

    bool HasProperty(const CairnObjectPropertyAddress& address) const override;
    UInt32 GetPropertyDataSize(const CairnObjectPropertyAddress& address) const override;
    UInt32 GetPropertyData(const CairnObjectPropertyAddress& address, void* data, UInt32 room) const override;
    void SetPropertyData(const CairnObjectPropertyAddress& address, const void* data, UInt32 size) override;

protected:
    explicit CairnDeviceStream(std::size_t queueCapacity, bool isOutput);
    // The device's side of the queue. An input stream's Put calls the client's procedure; an output stream calls it
    // with Taken, once it has written what it took.
    bool Put(const Ref<OrbSampleBuffer>& buffer);
    Ref<OrbSampleBuffer> Take();
    void Taken(OrbSampleBuffer& buffer);
    CairnStreamBufferQueue& GetQueue() const { return *mQueue; }

private:
    const Ref<CairnStreamBufferQueue> mQueue;
    const bool mIsOutput;
    std::mutex mProcMutex;
    CairnStreamQueueAlteredProc mProc = nullptr;
    void* mRefCon = nullptr;
    std::atomic<bool> mEndOfData = false;
};

// The calls of the layer by ID. Each answers the status of a failure: kCairnErr_DeviceNotFound for an ID that names
// nothing, kCairnErr_InvalidProperty for a property that the object lacks.
bool CairnObjectHasProperty(UInt32 objectID, const CairnObjectPropertyAddress& address);
Status CairnObjectGetPropertyDataSize(UInt32 objectID, const CairnObjectPropertyAddress& address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32* size);
// dataSize comes in as the room of data and goes out as the bytes written.
Status CairnObjectGetPropertyData(UInt32 objectID, const CairnObjectPropertyAddress& address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32* dataSize, void* data);
Status CairnObjectSetPropertyData(UInt32 objectID, const CairnObjectPropertyAddress& address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32 dataSize, const void* data);
Status CairnObjectAddPropertyListener(UInt32 objectID, const CairnObjectPropertyAddress& address,
                                      CairnObjectPropertyListenerProc listener, void* clientData);
Status CairnObjectRemovePropertyListener(UInt32 objectID, const CairnObjectPropertyAddress& address,
                                         CairnObjectPropertyListenerProc listener, void* clientData);
Status CairnDeviceStartStream(UInt32 deviceID, UInt32 streamID);
Status CairnDeviceStopStream(UInt32 deviceID, UInt32 streamID);
// The queue is retained for the caller.
Status CairnStreamCopyBufferQueue(UInt32 streamID, CairnStreamQueueAlteredProc proc, void* refCon,
                                  CairnStreamBufferQueue** queue);
// The buffer is retained for the caller.
Status CairnStreamCopySampleBuffer(UInt32 streamID, const void* token, OrbSampleBuffer** buffer);

}  // namespace Cairn
