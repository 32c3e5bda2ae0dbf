#pragma once

// The audio and video auxiliary packs of one mode-4 stream, each built from a filled record of its fields.
//
//     AuxiliaryPackBuilder builder;
//     builder.SetSequence(info, film);          // for every group whose sequence header is known
//     slot = builder.AudioPack({...});          // for the audio frame that an anchor picture's pack names
//     slot = builder.VideoPack({...}, rate);    // for each I and P picture
//
// The first pack of each kind has its continuation flag clear, every later one set. The first video pack fixes the
// size of all: 59 bytes, or 71 with the camera pack when an imaging frame rate is set; the rest is 0xFF.

#include <vector>

#include "Bundle/Mpeg2Mux/HdvPacks.h"
#include "Bundle/Mpeg2Mux/Multiplexer.h"

namespace KEL {

class AuxiliaryPackBuilder {
public:
    struct AudioFields {
        UInt32 framePhaseCount = 0;
        UInt8 audioFrameCount = 0;
        UInt64 timeStamp = 0;  // 90 kHz
        UInt8 bitrateIndex = 0;
        UInt8 samplingFrequency = 0;
    };
    struct VideoFields {
        UInt32 framePhaseCount = 0;
        UInt8 reorderCount = 0;
        UInt8 pictureTypeCode = 0;  // 1 I, 3 P
        UInt16 vbvDelay = 0;
        UInt8 leadingByteTime = 0;
        UInt64 timeStamp = 0;  // 90 kHz
        // Of the picture shown first from this anchor on.
        UInt8 progressive_frame = 0;
        UInt8 top_field_first = 0;
        UInt8 repeat_first_field = 0;
        UInt8 gopLength = 0;
        UInt8 picturesInGroup = 0;
    };

    // The video pack's fields that the sequence header gives; `film` marks 23.976 Hz material carried at 29.97 Hz.
    void SetSequence(const VideoElementaryStream::SequenceHeaderInformation& info, bool film);
    std::vector<std::byte> AudioPack(const AudioFields& fields);
    // kImagingFrameRateNone leaves the camera pack out.
    std::vector<std::byte> VideoPack(const VideoFields& fields, ImagingFrameRate imagingFrameRate);

private:
    AudioFramePack mAudioPack;
    VideoFramePack mVideoPack;
    HvrV1DvPack mCameraPack;
    std::size_t mVideoPackSize = 0;  // 0 until the first video pack fixes it
};

}  // namespace KEL
