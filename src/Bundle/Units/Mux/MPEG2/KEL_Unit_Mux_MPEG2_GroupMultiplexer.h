#pragma once

// What the MPEG-2 mux unit hands the transport-stream multiplexer for each group, and how it makes and configures it.
//
//     GroupMultiplexer mux;
//     mux.Create(mode, targetFrameRate, group.front());            // for the first group, and after a change
//     UInt32 framesNeeded = mux.PrepareVideo(group, nextPicture);   // then collect that many audio frames
//     Ref<OrbBlockBuffer> stream = mux.Mux(frames, gopLength, isLast);
//
// A group is one I or P picture and the B pictures after it, in coded order. Pictures and audio frames are lent by
// pointer into their sample buffers, which must live until Mux returns; the frame-rate converter rewrites the
// pictures' headers in those buffers. No thread of its own, no lock.

#include <memory>
#include <vector>

#include "Bundle/Mpeg2Mux/FrameRateConverter.h"
#include "Bundle/Mpeg2Mux/Mpeg2TsMultiplexer.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

inline constexpr Status kCairnErr_UnsupportedOperationMode = -9408;
inline constexpr UInt32 kNoSequenceHeader = 0xFFFFFFFF;
inline constexpr std::size_t kMPEGAudioFrameSize = 1152;  // MPEG-1 Layer II at 48 kHz and 384 kb/s

struct MuxPicture {
    Ref<OrbSampleBuffer> buffer;  // contiguous, one picture
    UInt32 sequenceHeaderOffset = kNoSequenceHeader;
    UInt32 pictureOffset = 0;  // of the byte after the picture start code
    SInt8 type = 0;            // 1 I, 2 P, 3 B
};

struct MuxAudioFrame {
    Ref<OrbSampleBuffer> buffer;
    UInt32 index = 0;  // the frame at kMPEGAudioFrameSize × index of the buffer's data
};

class GroupMultiplexer {
public:
    // Makes a new multiplexer, and a frame-rate converter when a target rate is set. kCairnErr_UnsupportedOperationMode
    // for a mode other than 3, 4 and 7; kCairnErr_BadInputData when the first picture has no sequence header.
    void Create(UInt32 mode, UInt32 targetFrameRate, const MuxPicture& first);
    bool IsMade() const { return mMultiplexer != nullptr; }
    void Destroy();

    // Reads the group's headers, configures the multiplexer for its first group and answers how many audio frames
    // cover the group. `next` is the next group's first picture, or null at the end of the video.
    UInt32 PrepareVideo(std::span<const MuxPicture> pictures, const MuxPicture* next);
    std::size_t GetGroupVideoBytes() const { return mGroupVideoBytes; }
    // The group's transport packets, in one run; with `last`, also everything that still waits in the multiplexer.
    // Null when there are none.
    Ref<OrbBlockBuffer> Mux(std::span<const MuxAudioFrame> frames, UInt32 gopLength, bool last);

    const VideoElementaryStream::SequenceHeaderInformation& GetSequenceInformation() const { return mInformation; }

private:
    void Configure(std::span<const MuxPicture> pictures, const MuxPicture* next);
    void CheckFormat() const;
    void ReadTimecodes(std::span<const MuxPicture> pictures);

    UInt32 mMode = 0;
    std::unique_ptr<Mpeg2TsMultiplexer> mMultiplexer;
    std::unique_ptr<FrameRateConverter> mConverter;
    bool mNeedsInitialising = false;
    VideoElementaryStream::SequenceHeaderInformation mInformation;

    // Of the group in hand; types and offsets have a place more, for the next group's first picture.
    std::vector<VideoElementaryStream::Picture> mPictures;
    std::vector<SInt8> mTypes;
    std::vector<std::size_t> mOffsets;
    std::vector<int> mVbvDelays;
    std::vector<PictureCodingExtensionInformation> mRecords;
    std::vector<ByteSpan> mFrames;
    std::size_t mGroupVideoBytes = 0;

    // What the multiplexer was configured for, which one stream keeps.
    struct Format {
        UInt16 width = 0;
        UInt16 height = 0;
        UInt8 frameRateCode = 0;
        UInt8 progressiveSequence = 0;
        bool operator==(const Format&) const = default;
    };
    static Format FormatOf(const VideoElementaryStream::SequenceHeaderInformation& information);
    Format mFormat;

    int mVideoFrameDuration = 0;  // 27 MHz
    int mVideoBitRate = 0;        // bit/s
    SInt64 mVbvSize = 0;          // bits
};

}  // namespace KEL::Unit
