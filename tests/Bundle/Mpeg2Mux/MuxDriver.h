#pragma once

// Drives the transport-stream multiplexer as the MPEG-2 mux unit does: elementary streams cut into pictures and
// audio frames, the multiplexer configured from the first group, a call per group, and calls without pictures at the
// end until nothing waits.

#include <functional>
#include <vector>

#include "Bundle/Mpeg2Mux/Mpeg2TsMultiplexer.h"
#include "Support/Files.h"

namespace KEL::Testing {

using Cairn::Testing::Bytes;

// MPEG-2 video as HDV recorders code it, made by ffmpeg: 1.2 seconds of it.
struct VideoKind {
    const char* name;
    const char* source;  // lavfi size and rate
    const char* coding;
    const char* commercialName;
    double pictureRate;
};
extern const VideoKind k1080i2997, k1080i25, k720p;
Bytes HDVVideo(const VideoKind& kind);
// Four seconds of stereo noise in MPEG-1 Layer II at 48 kHz and 384 kb/s, so that a frame out of place cannot match.
const Bytes& NoiseAudio();

struct CodedPicture {
    ByteSpan bytes;            // with the headers in front of it
    std::size_t headerOffset;  // of the byte after its picture start code
    SInt8 type;
};

// The pictures of an MPEG-2 video elementary stream, in decode order.
std::vector<CodedPicture> SplitPictures(ByteSpan stream);
// The frames of an MPEG-1 Layer II stream of fixed-size frames.
std::vector<ByteSpan> SplitAudioFrames(ByteSpan stream, std::size_t frameSize = 1152);

enum class Grouping {
    AnchorWithBs,  // one I or P picture and the B pictures after it
    WholeGOP,      // from an I picture up to the next
};

struct MuxOptions {
    int mode = 4;
    Grouping grouping = Grouping::AnchorWithBs;
    // Fills the timecode of picture i (in decode order) of the stream.
    std::function<void(std::size_t, PictureCodingExtensionInformation&)> timecode;
    ImagingFrameRate imagingFrameRate = kImagingFrameRateNotSet;
    bool drain = true;
    // Of the suggested block size: below 1, groups end early and go on in the next call.
    double blockFraction = 1;
};

struct MuxResult {
    Bytes stream;
    std::size_t audioFramesUsed = 0;
    std::size_t outputCalls = 0;
    int packetPeriod = 0;
};

MuxResult Multiplex(ByteSpan video, ByteSpan audio, const MuxOptions& options);

// The 188-byte packets of a stream on one PID.
std::vector<ByteSpan> PacketsOnPID(ByteSpan stream, UInt16 pid);
UInt16 PIDOf(ByteSpan packet);

}  // namespace KEL::Testing
