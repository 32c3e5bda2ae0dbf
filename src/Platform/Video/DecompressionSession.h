#pragma once

// Decodes one stream of video into pixel buffers. Call order:
//
//     Create                      the codec type decides the decoder; an unknown one is kCodecErr_NoCodec
//     DecodeFrame ...             each frame is parked under its presentation time once it is decoded
//     SetNonScheduledDisplayTime  emits, inside the call, every parked frame that is due, in order of time
//     NoMoreInput                 drains the decoder, so that the last frames are parked before their times come
//     Flush                       emits what is left; the session then takes a new stream
//
// A frame comes with one of three kinds of time:
//
//     non-scheduled    decoded and parked on the calling thread, its source released inside the call, and emitted
//                      by SetNonScheduledDisplayTime; with kICMFrameTime_DoNotDisplay its picture is kept instead,
//                      for a later submission of the same frame with kICMFrameTime_AlreadyDecoded
//     none             decoded and emitted at once, on the calling thread, with its source released in that callback
//     scheduled        a time base is given: decoded on the session's own thread and emitted, with its source
//                      released in the same callback, when the time base reaches its time (see FrameScheduler.h for the
//                      rules for late frames). Its data must stay as it is until then.
//
// Each submission's source is released exactly once, also when the decoder fails it or the call refuses it. Callbacks
// of the first two kinds run inside the calls, on the calling thread; of the third, on the session's thread. The
// session holds no lock meanwhile. Releasing the session releases, unshown, what it still holds.

#include <functional>
#include <memory>

#include "Platform/MediaCore/TimeBase.h"
#include "Platform/Video/DecompressionSessionOptions.h"
#include "Platform/Video/VisualContext.h"

namespace Cairn {

enum ICMFrameTimeFlag : UInt32 {
    // Submitted before with this display time: its kept picture is shown, and its data is not fed again, since a
    // reference picture decoded twice corrupts the pictures that follow.
    kICMFrameTime_AlreadyDecoded = 0x2,
    kICMFrameTime_IsNonScheduledDisplayTime = 0x4,
    kICMFrameTime_DecodeTimeIsValid = 0x8,
    kICMFrameTime_DecodeImmediately = 0x10,  // every frame is
    kICMFrameTime_DoNotDisplay = 0x20,
};

// When a frame is to be shown, in `scale` units.
struct ICMFrameTimeRecord {
    SInt64 value = 0;
    SInt32 scale = 0;
    SInt64 duration = 0;
    UInt32 frameNumber = 0;
    UInt32 flags = 0;
    SInt64 decodeTime = 0;
    // A scheduled frame is shown when this time base reaches its time; the session keeps it meanwhile.
    TimeBase* base = nullptr;
};

enum ICMDecompressionTrackingFlag : UInt32 {
    kICMDecompressionTracking_LastCall = 0x1,
    kICMDecompressionTracking_ReleaseSourceData = 0x2,
    kICMDecompressionTracking_EmittingFrame = 0x4,
    kICMDecompressionTracking_FrameDecoded = 0x8,
};

enum ICMValidTimeFlag : UInt32 {
    kICMValidTime_DisplayTimeStampIsValid = 0x1,
    kICMValidTime_DisplayDurationIsValid = 0x2,
    kICMValidTime_DecodeTimeStampIsValid = 0x4,
};

// Codec-specific hints for the frames of one session. Hints that a decoder does not know are kept and change nothing.
class ICMDecompressionFrameOptions final : public Object {
public:
    static Ref<ICMDecompressionFrameOptions> Create() { return Adopt(new ICMDecompressionFrameOptions); }
    void SetProperty(FourCC propertyClass, FourCC propertyID, UInt32 value);

private:
    ICMDecompressionFrameOptions() = default;
    std::vector<std::pair<UInt64, UInt32>> mProperties;
};

class ICMDecompressionSession final : public Object {
public:
    struct TrackingInfo {
        Status result = kNoErr;  // a frame that could not be decoded; the call that took it still succeeds
        UInt32 trackingFlags = 0;
        CVPixelBuffer* pixelBuffer = nullptr;  // lent, while emitting
        SInt64 displayTime = 0;
        SInt64 displayDuration = 0;
        UInt32 validTimeFlags = 0;
        void* sourceFrameRefCon = nullptr;
    };
    using TrackingCallback = std::function<void(const TrackingInfo&)>;

    // The attributes may ask for a pixel format (or a list, of which the first that the session makes is taken) and a
    // size; frames are '2vuy' at the coded size otherwise. Frames are scaled, never cropped, and carry the
    // description's tags, adjusted to a new size so that the picture keeps its shape.
    static Ref<ICMDecompressionSession> Create(const ImageDescription& description,
                                               const ICMDecompressionSessionOptions* options,
                                               const Dictionary* pixelBufferAttributes, TrackingCallback callback);
    // Every emitted frame also goes to the context, in '2vuy' at the coded size.
    static Ref<ICMDecompressionSession> CreateForVisualContext(const ImageDescription& description,
                                                               const ICMDecompressionSessionOptions* options,
                                                               QTVisualContext& context, TrackingCallback callback);

    // What the visual context tells of each image that this session gave it.
    void SetImageQueueTracking(QTVisualContext::ImageTracking tracking);

    // A time without a base or the non-scheduled flag is kCodecErr_Unsupported.
    void DecodeFrame(ByteSpan data, const ICMDecompressionFrameOptions* frameOptions, const ICMFrameTimeRecord& time,
                     void* sourceFrameRefCon);
    // No time: shown as soon as it is decoded.
    void DecodeFrame(ByteSpan data, const ICMDecompressionFrameOptions* frameOptions, const ICMFrameTimeRecord* time,
                     void* sourceFrameRefCon);
    // Clears the visual context at that time, or at once. kCodecErr_Unsupported without a visual context.
    void QueueEmptyFrame(const ICMFrameTimeRecord* time);
    void SetNonScheduledDisplayTime(SInt64 value, SInt32 timescale, UInt32 flags);
    void NoMoreInput();
    void Flush();

private:
    class Decoder;
    class Impl;
    explicit ICMDecompressionSession(std::unique_ptr<Impl> impl);
    ~ICMDecompressionSession() override;

    std::unique_ptr<Impl> mImpl;
};

}  // namespace Cairn
