#pragma once

// Turns the units that the program-stream parsers cut into sample buffers: one for each picture, at 90 kHz with
// decode and presentation times, and one for each MPEG-1 audio or AC-3 frame. Video goes to one buffer queue, audio
// to the other.
//
// Pictures take their times from the stream only where those fit the cadence of one picture duration, at the rate of
// the sequence header scaled by its extension; the others are counted on from the last, and a corrector that holds
// back each I and P picture gives it the decode time of the next as its presentation time. A duration that is no
// whole number of ticks (23.976 and 59.94 pictures a second) is met within a tick, and the pictures are decoded on the
// grid of exact durations from the first, each lasting until the next, so that they do not drift from the sound. Audio
// frames are counted on from the first stamp. The format descriptions come from the first unit of each kind.

#include <list>

#include "Bundle/FormatReaders/ProgramStreamParsers.h"
#include "Platform/MediaCore/ByteStream.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::FormatReaders {

inline constexpr SInt32 kMPEG2Timescale = 90000;
inline constexpr FourCC kMPEG2VideoCodecType = "m2v1"_4cc;

// Of the sequence header, and the extensions after it, in a unit.
struct VideoFrameMetadata {
    UInt32 width = 0;
    UInt32 height = 0;
    UInt32 frame_rate_code = 0;
    UInt32 frame_rate_extension_n = 0;  // of the sequence extension, which scales the rate by (n + 1) / (d + 1)
    UInt32 frame_rate_extension_d = 0;
    UInt32 aspect_ratio_information = 0;
    UInt32 displayWidth = 0;
    UInt32 displayHeight = 0;
    bool progressive_sequence = false;
    bool low_delay = false;
    UInt32 colour_primaries = 0;
    UInt32 transfer_characteristics = 0;
    UInt32 matrix_coefficients = 0;
};

// Empty when the unit holds no whole sequence header.
std::optional<VideoFrameMetadata> ObtainVideoFrameMetadata(ByteSpan unit);
// 90 kHz ticks of one picture at the rate of the sequence header's code scaled by its extension's, as the fraction
// ticks / parts; 0 ticks for a code that is not defined.
struct PictureStep {
    SInt64 ticks = 0;
    SInt64 parts = 1;
};
PictureStep PictureStepForFrameRate(const VideoFrameMetadata& sequence);
// The whole ticks of that step.
SInt32 FrameDurationForFrameRate(const VideoFrameMetadata& sequence);

class MPEG2Processor {
public:
    MPEG2Processor(Ref<OrbBufferQueue> audioQueue, Ref<OrbBufferQueue> videoQueue);

    void ProcessSomeData(const OrbBlockBuffer& data, std::size_t length);
    // Hands out what the parsers and the corrector still hold.
    void EndOfStream();
    // Forgets every partial packet, held picture and clock, so that the stream fed again from its start gives the
    // same times as the first time. The format descriptions stay.
    void Rewind();

    // What the program stream parser passed over as damage since the start.
    const std::vector<DamagedStretch>& GetDamage() const { return mProgramStream.GetDamage(); }
    // The status of the last unit that had to be dropped, 0 when none.
    Status GetLastStatus() const { return mLastStatus; }

private:
    struct CorrectionRecord {
        Ref<OrbBlockBuffer> block;  // none for the end-of-stream marker
        PictureInformation picture;
        SInt64 pts = 0;
        SInt64 dts = 0;
        bool resolved = false;
    };

    void HandlePrivateStream1(const OrbBlockBuffer& packet);
    void ProcessVideoFrame(const OrbBlockBuffer& unit, std::optional<TimeStamps> times,
                           const PictureInformation& picture);
    void ProcessAudioFrame(const OrbBlockBuffer& frame, std::optional<TimeStamps> times);
    void ProcessAC3Frame(const OrbBlockBuffer& frame, std::optional<TimeStamps> times);
    void MakeVideoDescription(const OrbBlockBuffer& unit, const PictureInformation& picture);
    void SupplyFrameToPTSCorrector(CorrectionRecord record);
    void AppendFrameToCorrectionList(CorrectionRecord record);
    void ResolveCorrectionList();
    void EmitSampleBufferForVideoFrame(const CorrectionRecord& record);
    // The decode time of the picture after one decoded at `time`, on the grid of whole steps from the first picture:
    // a rate whose step is no whole number of ticks does not drift from it.
    SInt64 NextPictureTime(SInt64 time) const;
    void EmitAudio(const OrbBlockBuffer& frame, std::optional<TimeStamps> times, std::optional<SInt64>& clock,
                   SInt64 frameTicks, const Ref<OrbFormatDescription>& format);

    Status mLastStatus = kNoErr;
    Ref<OrbBufferQueue> mAudioQueue;
    Ref<OrbBufferQueue> mVideoQueue;
    Ref<OrbFormatDescription> mVideoDescription;
    Ref<OrbFormatDescription> mAudioDescription;
    Ref<OrbFormatDescription> mAC3Description;
    AudioStreamBasicDescription mAudioStreamDescription;  // of the audio description made last

    PSParser mProgramStream;
    VideoPESParser mVideoParser;
    AudioPESParser mAudioParser;
    AC3PESParser mAC3Parser;
    UInt8 mAC3SubStream = 0;  // the first seen, 0 before

    SInt64 mAudioFrameTicks = 0;
    SInt64 mAC3FrameTicks = 0;
    SInt32 mFrameDuration = 0;  // D, in 90 kHz ticks
    PictureStep mPictureStep;   // D exactly
    bool mLowDelay = false;

    // Where the stream has got to, in 90 kHz ticks; all of it starts again with the stream.
    struct Clocks {
        std::optional<SInt64> audio;   // presentation time of the last MPEG audio frame
        std::optional<SInt64> ac3;     // of the last AC-3 frame
        std::optional<SInt64> direct;  // decode time of the last picture emitted
        SInt64 firstPicture = 0;       // decode time of the first, set with the direct clock
        SInt64 list = 0;               // decode time of the last picture put in the correction list
        bool correcting = false;
        std::list<CorrectionRecord> correctionList;
        bool gopSeen = false;
        bool lastGOPClosed = false;
    } mClocks;
};

// The seconds from the first to the last picture's presentation time, one picture more, found from the first
// pictures and the last mebibyte of the stream.
double MPEG2EstimateDuration(const OrbByteStream& stream);

}  // namespace KEL::FormatReaders
