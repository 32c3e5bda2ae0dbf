#pragma once

// The records and C callbacks that pass between a host and a unit.

#include "Platform/Host/UnitProperties.h"
#include "Platform/MediaCore/Clock.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn {

class CairnUnit;

// What a render or a pull answers beside its buffer.
enum PullFlag : UInt32 {
    kPullAgain = 0x1,  // there is more without new input
    kEndOfStream = 0x2,
};

// What a render or a pull is called with.
enum RenderFlag : UInt32 {
    kRenderFlag_PreRender = 0x1,  // these two are added for render notifications only
    kRenderFlag_PostRender = 0x2,
    kRenderFlag_OnlyPullAgainInputs = 0x4,
};

// The bus that render notifications name when a sink is pulled.
inline constexpr UInt32 kSinkBus = 0xFFFFFFFF;

// The shape of render entries, input callbacks and render notifications. The caller owns the buffer that it gets.
using CairnRenderProc = Status (*)(void* refCon, UInt32 bus, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer** buffer);

struct CairnRenderCallback {
    CairnRenderProc proc = nullptr;
    void* refCon = nullptr;

    bool operator==(const CairnRenderCallback&) const = default;
};

// Runs on the thread that made the change.
using CairnPropertyListenerProc = void (*)(void* refCon, CairnUnit* unit, UInt32 id, Scope scope, UInt32 element);

struct CairnUnitConnection {
    CairnUnit* sourceUnit = nullptr;  // not retained; null disconnects
    UInt32 sourceOutputNumber = 0;
    UInt32 destInputNumber = 0;
};

struct CairnUnitPreset {
    SInt32 presetNumber = -1;  // negative for a user's preset
    String* presetName = nullptr;
};

// A duration that is not numeric and a count of 0 mean no limit.
struct CairnUnitQueueLimit {
    OrbTime maximumDuration;
    UInt32 maximumCount = 0;

    bool operator==(const CairnUnitQueueLimit&) const = default;
};

// The sound that a DV demultiplexer gave as silence: all of it, and the part whose frames held sound that their
// source-control pack marks as played at a speed that gives none; the rest held none that could be read.
struct CairnDVSilencedSound {
    UInt64 frames = 0;
    double seconds = 0;
    UInt64 framesAtNoSoundSpeed = 0;
    double secondsAtNoSoundSpeed = 0;
};

// What a demultiplexer dropped after a loss and still held untold when its stream ended, for no buffer came after.
struct CairnLostAtEnd {
    UInt64 pictures = 0;
    double pictureSeconds = 0;
    UInt64 sound = 0;
    double soundSeconds = 0;
};

// Bytes of a stream that a reader passed over as damage: from byte `at` of the stream.
struct CairnDamagedStretch {
    UInt64 at = 0;
    UInt64 bytes = 0;
};

// A client calls this, from any thread, to have its unit pulled.
struct CairnRequestRenderCallback {
    void (*proc)(void* refCon) = nullptr;
    void* refCon = nullptr;
};

// How a client feeds or drains a client-edge unit. A shorter record may be given; the rest counts as null.
template <typename RenderProc>
struct CairnClientCallbacks {
    UInt32 version = 2;
    void* refCon = nullptr;
    RenderProc render = nullptr;
    Status (*initialize)(void* refCon) = nullptr;
    Status (*uninitialize)(void* refCon) = nullptr;  // optional
    Status (*start)(void* refCon) = nullptr;
    Status (*stop)(void* refCon) = nullptr;
    Status (*reset)(void* refCon) = nullptr;
    Status (*deallocate)(void* refCon) = nullptr;  // optional
    bool (*canRenderNow)(void* refCon, UInt32* retryHint) = nullptr;
    Array* (*copyAvailableFormats)(void* refCon, UInt32 bus) = nullptr;  // the receiver owns the array
    OrbClock* (*copyClock)(void* refCon) = nullptr;                      // optional; the receiver owns the clock

    // Version 2, optional. kCairnErr_InvalidProperty passes the request on to the unit.
    Status (*getPropertyInfo)(void* refCon, UInt32 id, Scope scope, UInt32 element, UInt32* size,
                              bool* writable) = nullptr;
    Status (*getProperty)(void* refCon, UInt32 id, Scope scope, UInt32 element, void* data) = nullptr;
    Status (*setProperty)(void* refCon, UInt32 id, Scope scope, UInt32 element, const void* data,
                          UInt32 size) = nullptr;

    bool operator==(const CairnClientCallbacks&) const = default;
};

// The buffer is lent for the call.
using CairnConsumeProc = Status (*)(void* refCon, UInt32 input, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer* buffer);

using CairnProducerCallbacks = CairnClientCallbacks<CairnRenderProc>;
using CairnConsumerCallbacks = CairnClientCallbacks<CairnConsumeProc>;

// Whether a render or a pull would move data now.
struct Readiness {
    bool canRender = true;
    UInt32 retryHint = 0;  // when not: milliseconds until it is worth asking again, or 0 for no idea
};

// The video output's display procedure (6021): called, from a decoder's thread, for every decoded frame and every
// source frame that the decoder is done with. The times are in the timescale given; the picture and the source are
// lent for the call.
class CVPixelBuffer;
using CairnVideoOutputDisplayProc = void (*)(UInt32 trackingFlags, CVPixelBuffer* picture, SInt64 displayTime,
                                             SInt64 displayDuration, SInt32 timescale, UInt32 validTimeFlags,
                                             OrbSampleBuffer* sourceFrame, void* refCon);

struct CairnVideoOutputDisplayCallback {
    CairnVideoOutputDisplayProc proc = nullptr;
    void* refCon = nullptr;
};

// The video output's graphics world (6022): the bitmap, lent, a device, and where in the bitmap the picture goes.
class GWorld;
struct CairnVideoOutputGraphicsWorld {
    GWorld* port = nullptr;
    void* device = nullptr;
    SInt16 top = 0;
    SInt16 left = 0;
    SInt16 bottom = 0;
    SInt16 right = 0;
};

}  // namespace Cairn
