#pragma once

// Encodes pixel buffers into one stream, on the caller's thread. Call order:
//
//     Create              the codec type, size and timescale of the stamps; kCodecErr_NoCodec for an unknown codec
//     EncodeFrame ...     pictures of any size and pixel format; frames come out in decode order, a few frames late
//     CompleteFrames      hands out every frame still inside; encoding may go on afterwards as a new stream
//
// Encoded frames reach the callback only inside those two calls, on the calling thread. The frame rate is not given:
// it is taken from the first stamps and snapped to the nearest standard rate. A picture's SMPTETime attachment
// becomes the timecode of a DV frame. Encoders keep fewer than 30 frames.

#include <functional>
#include <memory>

#include "Platform/Video/CompressionSessionOptions.h"
#include "Platform/Video/DecompressionSession.h"

namespace Cairn {

inline const Key kCairnPixelBufferAttachmentKey_SMPTETime{"SMPTETime"};

// A hint of the kind of frame wanted. The encoder may choose another, so that hints never cost a stream its P frames.
class ICMCompressionFrameOptions final : public Object {
public:
    static Ref<ICMCompressionFrameOptions> Create() { return Adopt(new ICMCompressionFrameOptions); }
    void SetFrameType(FourCC frameType) { mFrameType = frameType; }  // 'I', 'P' or 'B'
    FourCC GetFrameType() const { return mFrameType; }

private:
    ICMCompressionFrameOptions() = default;
    FourCC mFrameType = 0;
};

class ICMEncodedFrame final : public Object {
public:
    struct Contents {
        std::vector<std::byte> data;
        UInt32 mediaSampleFlags = 0;  // MediaSampleFlag
        UInt32 validTimeFlags = 0;    // ICMValidTimeFlag
        SInt64 displayTimeStamp = 0;
        SInt64 decodeTimeStamp = 0;
        SInt64 displayDuration = 0;
        FourCC frameType = 0;  // 'I', 'P' or 'B'
    };
    static Ref<ICMEncodedFrame> Create(Contents contents) { return Adopt(new ICMEncodedFrame(std::move(contents))); }

    ByteSpan GetData() const { return mContents.data; }
    MutableByteSpan GetMutableData() { return mContents.data; }
    UInt32 GetMediaSampleFlags() const { return mContents.mediaSampleFlags; }
    UInt32 GetValidTimeFlags() const { return mContents.validTimeFlags; }
    SInt64 GetDisplayTimeStamp() const { return mContents.displayTimeStamp; }
    SInt64 GetDecodeTimeStamp() const { return mContents.decodeTimeStamp; }
    SInt64 GetDisplayDuration() const { return mContents.displayDuration; }
    FourCC GetFrameType() const { return mContents.frameType; }

private:
    explicit ICMEncodedFrame(Contents contents) : mContents(std::move(contents)) {}
    Contents mContents;
};

class ICMCompressionSession final : public Object {
public:
    // A status other than 0 travels back to the call that delivered the frame.
    using EncodedFrameOutputCallback = std::function<Status(Status status, ICMEncodedFrame* frame)>;

    static Ref<ICMCompressionSession> Create(VideoDimensions dimensions, FourCC codecType, SInt32 timescale,
                                             const ICMCompressionSessionOptions* options,
                                             EncodedFrameOutputCallback callback);

    // The stamp is in the session's timescale. An encoder failure is thrown; what the encoder hands out before it is
    // delivered.
    void EncodeFrame(const CVPixelBuffer& pixelBuffer, SInt64 displayTimeStamp, SInt64 displayDuration,
                     UInt32 validTimeFlags, const ICMCompressionFrameOptions* frameOptions);
    void CompleteFrames();

    // Known from the first frame on: the codec, size, tags and extensions of the stream.
    std::optional<ImageDescription> GetImageDescription() const;

private:
    class Encoder;
    explicit ICMCompressionSession(std::unique_ptr<Encoder> encoder);
    ~ICMCompressionSession() override;

    std::unique_ptr<Encoder> mEncoder;
};

}  // namespace Cairn
