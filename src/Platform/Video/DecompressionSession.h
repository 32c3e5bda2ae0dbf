#pragma once

// Decodes one stream of video into pixel buffers, on the caller's thread. Call order:
//
//     Create                      the codec type decides the decoder; an unknown one is kCodecErr_NoCodec
//     DecodeFrame ...             each frame is parked under its presentation time once it is decoded
//     SetNonScheduledDisplayTime  emits, inside the call, every parked frame that is due, in order of time
//     NoMoreInput                 drains the decoder, so that the last frames are parked before their times come
//     Flush                       emits what is left; the session then takes a new stream
//
// Every callback runs inside one of these calls, on the calling thread, and the session holds no lock meanwhile.

#include <functional>
#include <memory>

#include "Platform/Video/DecompressionSessionOptions.h"

namespace Cairn {

enum ICMFrameTimeFlag : UInt32 {
    kICMFrameTime_IsNonScheduledDisplayTime = 0x4,
    kICMFrameTime_DecodeTimeIsValid = 0x8,
};

// When a frame is to be shown, in `scale` units.
struct ICMFrameTimeRecord {
    SInt64 value = 0;
    SInt32 scale = 0;
    SInt64 duration = 0;
    UInt32 frameNumber = 0;
    UInt32 flags = 0;
    SInt64 decodeTime = 0;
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

    // Takes a copy of the data. Each frame's source is released exactly once, in a callback of this call.
    void DecodeFrame(ByteSpan data, const ICMDecompressionFrameOptions* frameOptions, const ICMFrameTimeRecord& time,
                     void* sourceFrameRefCon);
    void SetNonScheduledDisplayTime(SInt64 value, SInt32 timescale, UInt32 flags);
    void NoMoreInput();
    void Flush();

    FourCC GetPixelFormatType() const;
    VideoDimensions GetOutputDimensions() const;

private:
    class Decoder;
    explicit ICMDecompressionSession(std::unique_ptr<Decoder> decoder);
    ~ICMDecompressionSession() override;

    std::unique_ptr<Decoder> mDecoder;
};

}  // namespace Cairn
