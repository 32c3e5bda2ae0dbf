#pragma once

// Devices and streams of the device layer, by object ID, with failures thrown as CAException. They hold nothing but
// the ID, so a wrapper is made on the stack wherever a call needs one, on any thread.

#include "Bundle/Utility/CAException.h"
#include "Platform/Devices/DeviceLayer.h"

namespace KEL::DALA {

class Object {
public:
    explicit Object(UInt32 objectID) : mObjectID(objectID) {}
    virtual ~Object() = default;

    UInt32 GetObjectID() const { return mObjectID; }

    bool HasProperty(const CairnObjectPropertyAddress& address) const;
    UInt32 GetPropertyDataSize(const CairnObjectPropertyAddress& address, UInt32 qualifierSize = 0,
                               const void* qualifier = nullptr) const;
    // dataSize comes in as the room of data and goes out as the bytes written.
    void GetPropertyData(const CairnObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                         UInt32& dataSize, void* data) const;
    void SetPropertyData(const CairnObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                         UInt32 dataSize, const void* data) const;
    // Removal is the users' own, with the same four values.
    void AddPropertyListener(const CairnObjectPropertyAddress& address, CairnObjectPropertyListenerProc listener,
                             void* clientData) const;

protected:
    // A number of 4 bytes, 0 when nothing is written.
    UInt32 GetUInt32(const CairnObjectPropertyAddress& address) const;

private:
    UInt32 mObjectID;
};

// Stream lists are for one scope, kCairnDevicePropertyScopeInput or kCairnDevicePropertyScopeOutput.
class Device : public Object {
public:
    using Object::Object;

    UInt32 GetNumberStreams(UInt32 scope) const;
    // count comes in as the room of ids and goes out as the number written, sorted ascending.
    void GetStreams(UInt32 scope, UInt32& count, UInt32* ids) const;
    // 0 when there is no such stream. Stream 0 is the one with the lowest ID.
    UInt32 GetStreamByIndex(UInt32 scope, UInt32 index) const;
    // False for a device without the property.
    bool IsAlive() const;
    void StartStream(UInt32 streamID) const;
    void StopStream(UInt32 streamID) const;
};

class Stream : public Object {
public:
    using Object::Object;

    // The caller owns what these answer.
    Ref<OrbSampleBuffer> CopySampleBuffer(const void* token) const;
    Ref<CairnStreamBufferQueue> CopyBufferQueue(CairnStreamQueueAlteredProc proc, void* refCon) const;
    Ref<Array> GetAvailableFormats() const;  // none when nothing is written
    void SetEndOfData(bool endOfData) const;
    Ref<OrbClock> CopyClock() const;
    UInt32 GetOutputBufferQueueSize() const;
    UInt32 GetOutputBuffersRequiredForStartup() const;
};

// The media type that all formats of a device's stream share: kMediaType_Any without a device, when they differ or
// when there are none. kCairnErr_InvalidElement when the device has no such stream; a device-layer failure is thrown
// as its status.
FourCC CommonMediaTypeOfStream(UInt32 deviceID, UInt32 scope, UInt32 element);

}  // namespace KEL::DALA
