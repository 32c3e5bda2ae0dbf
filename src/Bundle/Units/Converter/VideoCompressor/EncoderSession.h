#pragma once

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/CompressionSession.h"

namespace KEL::Unit {

// The compressor's encoder: the compression session, the options it was made with and its frame-type hints, with the
// descriptions of the stream that goes in and of the one that comes out. Call order:
//
//     TakeInputFormat     each input with data; a changed format asks for a new session
//     ReleaseFrameOptions, Complete, ForgetStreamDescriptions     taking an old session down
//     DescribeInput, Open                                         making a new one, or none to pass the input through
//     PictureFor, Encode  each input encoded; frames come out through the callback given to Open
//     GetOutputFormat     at each encoded frame: made from the session's description at the first after Open
//     ForgetFormats       at Stop; the next input is a first one again
//
// Used on the thread of the compress step, and by Stop once no compress step runs; the session delivers frames on the
// calling thread, inside Encode and Complete.
class EncoderSession {
public:
    // What an input's format description is to the one held.
    enum class InputFormat { Same, First, Changed };

    // The format of an input with data. A description equal to the one held, in another object, is the same.
    InputFormat TakeInputFormat(OrbFormatDescription* format);
    bool HasInputFormat() const { return mInputFormat != nullptr; }
    OrbFormatDescription* GetInputFormat() const { return mInputFormat.Get(); }
    // The input's picture described from its format, with the source codec type.
    const ImageDescription& DescribeInput();
    const std::optional<ImageDescription>& GetInputImageDescription() const { return mInputImage; }
    FourCC GetSourceCodecType() const { return mSourceCodecType; }

    bool IsOpen() const { return mSession != nullptr; }
    void Open(VideoDimensions size, FourCC codecType, SInt32 timescale, Ref<ICMCompressionSessionOptions> options,
              ICMCompressionSession::EncodedFrameOutputCallback deliver);
    // Hands out the frames still inside, while the session stays known so that they find their description; then
    // there is none. Answers the status of the completion.
    Status Complete();
    void ReleaseFrameOptions() { mFrameOptions = {}; }
    // The input's picture and the output stream no longer hold; the last output format stays, for markers.
    void ForgetStreamDescriptions();
    void ForgetFormats();

    // The source's own pixel buffer, or one over the input's memory, which it keeps.
    Ref<CVPixelBuffer> PictureFor(const Ref<OrbSampleBuffer>& buffer, OrbBlockBuffer& data) const;
    // With the frame-type hint that the input's media-sample flags ask for.
    void Encode(const CVPixelBuffer& picture, SInt64 displayTimeStamp, UInt32 mediaSampleFlags);

    bool HasOutputImageDescription() const { return mOutputImage.has_value(); }
    // The description of the stream of the session that delivers: the current one, or the one being completed. An
    // intra-only codec says so in it.
    const Ref<OrbFormatDescription>& GetOutputFormat();
    // The latest output format, kept across sessions.
    OrbFormatDescription* GetLastOutputFormat() const { return mLastOutputFormat.Get(); }

private:
    // The frame-type hints made for the session.
    struct FrameOptions {
        Ref<ICMCompressionFrameOptions> i, p, b;
        const ICMCompressionFrameOptions* For(UInt32 mediaSampleFlags) const;
    };
    static Ref<ICMCompressionFrameOptions> FrameOptionsOfType(FourCC frameType);

    Ref<ICMCompressionSession> mSession;
    Ref<ICMCompressionSessionOptions> mSessionOptions;
    FrameOptions mFrameOptions;
    Ref<OrbFormatDescription> mInputFormat;
    std::optional<ImageDescription> mInputImage;
    FourCC mSourceCodecType = 0;
    Ref<OrbFormatDescription> mOutputFormat;
    Ref<OrbFormatDescription> mLastOutputFormat;
    std::optional<ImageDescription> mOutputImage;
};

}  // namespace KEL::Unit
