/*
 * Wraps the device layer's C calls on objects, devices and streams in methods that throw instead
 * of returning a status. The typed getters go through the generic property calls of the base,
 * which pass the object's ID along, and nothing is cached, so each query reflects the device at
 * that moment. Streams are addressed by their place in the sorted list of IDs. Failures leave the
 * wrappers as CAException, and the free function at the end turns those into the error that the
 * rest of the bundle throws.
 */
#include "Bundle/Units/Helpers/Device/KEL_DALA.h"

#include <algorithm>

namespace KEL::DALA {
namespace {

void ThrowIfError(Status status) {
    if (status != kNoErr) throw CAException(status);
}

// For properties of the object as a whole, which live in the global scope at element 0.
constexpr CairnObjectPropertyAddress Global(UInt32 selector) {
    return {selector, kCairnObjectPropertyScopeGlobal, 0};
}

}  // namespace

bool Object::HasProperty(const CairnObjectPropertyAddress& address) const {
    // Answers with a plain bool and does not throw, so it can be asked before a read that would
    // fail on a missing property.
    return CairnObjectHasProperty(mObjectID, address);
}

UInt32 Object::GetPropertyDataSize(const CairnObjectPropertyAddress& address, UInt32 qualifierSize,
                                   const void* qualifier) const {
    UInt32 size = 0;
    ThrowIfError(CairnObjectGetPropertyDataSize(mObjectID, address, qualifierSize, qualifier, &size));
    return size;
}

void Object::GetPropertyData(const CairnObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                             UInt32& dataSize, void* data) const {
    // The size works both ways: it goes in as the room at `data` and comes back as the bytes
    // filled in, which callers use to count items or to tell whether a value arrived.
    ThrowIfError(CairnObjectGetPropertyData(mObjectID, address, qualifierSize, qualifier, &dataSize, data));
}

void Object::SetPropertyData(const CairnObjectPropertyAddress& address, UInt32 qualifierSize, const void* qualifier,
                             UInt32 dataSize, const void* data) const {
    ThrowIfError(CairnObjectSetPropertyData(mObjectID, address, qualifierSize, qualifier, dataSize, data));
}

void Object::AddPropertyListener(const CairnObjectPropertyAddress& address, CairnObjectPropertyListenerProc listener,
                                 void* clientData) const {
    ThrowIfError(CairnObjectAddPropertyListener(mObjectID, address, listener, clientData));
}

UInt32 Object::GetUInt32(const CairnObjectPropertyAddress& address) const {
    UInt32 value = 0;
    UInt32 size = sizeof(value);
    GetPropertyData(address, 0, nullptr, size, &value);
    return value;
}

UInt32 Device::GetNumberStreams(UInt32 scope) const {
    // The property is an array of 32-bit stream IDs, so 12 bytes mean 3 streams. The IDs
    // themselves are not fetched.
    return GetPropertyDataSize({kCairnDevicePropertyStreams, scope, 0}) / sizeof(UInt32);
}

void Device::GetStreams(UInt32 scope, UInt32& count, UInt32* ids) const {
    // On entry `count` is the room in `ids`, on return the number stored. With room for 8 and 3
    // streams, 12 bytes are asked for and `count` becomes 3. With room for 2, no more than 2 are
    // written.
    UInt32 size = std::min(count, GetNumberStreams(scope)) * UInt32{sizeof(UInt32)};
    GetPropertyData({kCairnDevicePropertyStreams, scope, 0}, 0, nullptr, size, ids);
    count = size / sizeof(UInt32);
    // Sorted as in GetStreamByIndex, so positions agree between the two when the array had room
    // for all streams.
    std::sort(ids, ids + count);
}

UInt32 Device::GetStreamByIndex(UInt32 scope, UInt32 index) const {
    const UInt32 count = GetNumberStreams(scope);
    // An index out of range yields 0 as the ID instead of an exception, so callers that need an
    // error must check the range themselves.
    if (count == 0 || index >= count) return 0;
    std::vector<UInt32> ids(count);
    UInt32 size = count * UInt32{sizeof(UInt32)};
    GetPropertyData({kCairnDevicePropertyStreams, scope, 0}, 0, nullptr, size, ids.data());
    // Streams can go away between the two calls, so the list is cut to what was really returned
    // and the index is checked again below.
    ids.resize(size / sizeof(UInt32));
    // Makes an index independent of the order in which the device reports its streams: for 42, 40,
    // 41 index 0 is 40.
    std::ranges::sort(ids);
    return index < ids.size() ? ids[index] : 0;
}

bool Device::IsAlive() const {
    const CairnObjectPropertyAddress address = Global(kCairnDevicePropertyDeviceIsAlive);
    // A device without the property counts as not alive, whereas a failure to read an existing one
    // is thrown.
    if (!HasProperty(address)) return false;
    return GetUInt32(address) != 0;
}

void Device::StartStream(UInt32 streamID) const {
    ThrowIfError(CairnDeviceStartStream(GetObjectID(), streamID));
}

void Device::StopStream(UInt32 streamID) const {
    ThrowIfError(CairnDeviceStopStream(GetObjectID(), streamID));
}

Ref<OrbSampleBuffer> Stream::CopySampleBuffer(const void* token) const {
    OrbSampleBuffer* buffer = nullptr;
    ThrowIfError(CairnStreamCopySampleBuffer(GetObjectID(), token, &buffer));
    // The call hands over a reference of its own, which Adopt takes without adding another, so the
    // Ref's release balances it.
    return Adopt(buffer);
}

Ref<CairnStreamBufferQueue> Stream::CopyBufferQueue(CairnStreamQueueAlteredProc proc, void* refCon) const {
    CairnStreamBufferQueue* queue = nullptr;
    ThrowIfError(CairnStreamCopyBufferQueue(GetObjectID(), proc, refCon, &queue));
    return Adopt(queue);
}

Ref<Array> Stream::GetAvailableFormats() const {
    Array* formats = nullptr;
    UInt32 size = sizeof(formats);
    GetPropertyData(Global(kCairnStreamPropertyFormatDescriptions), 0, nullptr, size, &formats);
    // A returned size other than that of a pointer means no array was delivered, and the result is
    // null, which callers have to check.
    return Adopt(size == sizeof(formats) ? formats : nullptr);
}

void Stream::SetEndOfData(bool endOfData) const {
    // The property is a 32-bit integer, so the bool is widened rather than passed by its own size.
    const UInt32 value = endOfData ? 1 : 0;
    SetPropertyData(Global(kCairnStreamPropertyEndOfData), 0, nullptr, sizeof(value), &value);
}

Ref<OrbClock> Stream::CopyClock() const {
    OrbClock* clock = nullptr;
    UInt32 size = sizeof(clock);
    GetPropertyData(Global(kCairnStreamPropertyClock), 0, nullptr, size, &clock);
    // Null when the stream delivers no clock, by the same size test as for the formats.
    return Adopt(size == sizeof(clock) ? clock : nullptr);
}

UInt32 Stream::GetOutputBufferQueueSize() const {
    return GetUInt32(Global(kCairnStreamPropertyOutputBufferQueueSize));
}

UInt32 Stream::GetOutputBuffersRequiredForStartup() const {
    return GetUInt32(Global(kCairnStreamPropertyOutputBuffersRequiredForStartup));
}

FourCC CommonMediaTypeOfStream(UInt32 deviceID, UInt32 scope, UInt32 element) {
    if (deviceID == 0) return kMediaType_Any;
    try {
        const Device device(deviceID);
        // Checked here because GetStreamByIndex would answer 0 for a bad element, and the query
        // would then go to object 0.
        Require(element < device.GetNumberStreams(scope), kCairnErr_InvalidElement);
        const Ref<Array> formats = Stream(device.GetStreamByIndex(scope, element)).GetAvailableFormats();
        // A stream that lists no formats is not tied to a type, so it matches any.
        if (!formats) return kMediaType_Any;
        std::optional<FourCC> common;
        for (const Value& value : *formats) {
            const auto* format = value.As<OrbFormatDescription>();
            // One value that is not a format, or a second type, settles the answer: audio and
            // audio give audio, audio and video give any. An empty list leaves `common` unset and
            // gives any as well.
            if (!format || (common && *common != format->GetMediaType())) return kMediaType_Any;
            common = format->GetMediaType();
        }
        return common.value_or(kMediaType_Any);
    } catch (const CAException& exception) {
        // The status survives while the exception type changes, so callers outside this namespace
        // need not know CAException.
        Throw(exception.GetError());
    }
}

}  // namespace KEL::DALA
