#pragma once

// A format reader over an audio file that the platform's audio-file service opens: WAVE, AIFF, CAF, MP3, ADTS AAC and
// AMR. Its one track (ID 1, 'soun') has the file's packets as samples, timed at the sample rate. A cursor addresses
// a packet, tells its byte range in the stream, and makes sample buffers of about half a second of packets. Where the
// packets of a file vary in length (frames per packet 0), each gets a timing entry of its own. Where the file's
// encoder tag states a delay and padding, the buffers that hold them say how many of their frames are no sound.
//
// One thread at a time uses a reader and its cursors.

#include "Bundle/Utility/KEL.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/MediaCore/FormatReader.h"

namespace KEL::FormatReaders {

// Bytes of an AMR narrow-band storage frame, its header byte included, by frame type.
inline constexpr UInt32 kAmrFrameSizes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 6, 6, 6, 0, 0, 0, 1};

// Packets in one buffer: about half a second, rounded up to a whole packet. 19 for 1152 frames at 44.1 kHz.
UInt32 AudioPacketsPerBuffer(SInt32 timescale, UInt32 framesPerPacket);

class AudioFileFormatReader final : public OrbFormatReader {
public:
    static constexpr OrbTrackID kTrackID = 1;

    // What the audio-file service throws for a file it does not open.
    static Ref<OrbFormatReader> CreateFromStream(OrbByteStream& stream);

    SInt32 GetTrackCount() const override { return 1; }
    OrbTrackInfo GetTrackInfo(SInt32 index) const override;
    Value CopyTrackProperty(OrbTrackID track, Key key) override;
    Ref<OrbSampleCursorService> CopySampleCursorServiceForTrack(OrbTrackID track) override;
    // Duration only.
    Value CopyProperty(Key key) override;
    bool Equals(const Object& other) const override;
    std::string CopyDebugDescription() const override;

    class Cursor;
    class CursorService;

private:
    explicit AudioFileFormatReader(OrbByteStream& stream);

    // Found once. With the setting "MediaCore.estimate_duration" on, a file of packets of varying size is counted
    // by the duration that its headers state; the cursors still step through the packets that are there.
    SInt64 GetPacketCount();
    SInt64 GetFrameCount();
    // The file's own last packet, whatever the count says.
    SInt64 GetLastPacket() { return std::max<SInt64>(mFile->GetPacketCount() - 1, 0); }
    bool PacketIsValid(SInt64 packet);
    bool FramesVary() const { return mFormat.mFramesPerPacket == 0; }
    SInt64 FrameOfPacket(SInt64 packet) const;
    SInt64 PacketOfFrame(SInt64 frame);
    // kErr_Param for a packet that states no frames.
    UInt32 FramesInPacket(SInt64 packet) const;
    Ref<OrbSampleBuffer> CreateSampleBuffer(SInt64 packet, UInt32 count);
    SInt64 FramesOfPackets(SInt64 packet, UInt32 count) const;
    // Tells a decoder which of the frames [first, end) lie in the encoder's delay or padding.
    void MarkTrimmedFrames(OrbSampleBuffer& buffer, SInt64 first, SInt64 end);

    Ref<OrbByteStream> mStream;
    Ref<AudioFileReader> mFile;
    AudioStreamBasicDescription mFormat;
    SInt32 mTimescale = 0;
    UInt32 mPacketsPerBuffer = 0;
    Ref<OrbFormatDescription> mDescription;
    std::optional<SInt64> mPacketCount;
    bool mPacketCountIsEstimate = false;
    UInt32 mAMRFrameSize = 0;
    SInt64 mAMRFramesPerPacket = 0;
};

}  // namespace KEL::FormatReaders
