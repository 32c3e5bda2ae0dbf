/*
 * Fills the long-lived pack objects from records and returns each serialised pack as a fresh byte
 * vector. SetSequence writes the stream-wide fields into the same video pack object that VideoPack
 * later completes with per-picture fields, so sequence values persist from one picture to the next
 * until SetSequence runs again.
 */
#include "Bundle/Mpeg2Mux/AuxiliaryPackBuilder.h"

#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr std::byte kCameraPackTag{0x48};
constexpr UInt8 kSourceFrameRateFilm = 1;  // 23.976 Hz

}  // namespace

void AuxiliaryPackBuilder::SetSequence(const VideoElementaryStream::SequenceHeaderInformation& info, bool film) {
    mVideoPack.setSfr(film ? kSourceFrameRateFilm : info.frame_rate_code);
    mVideoPack.fixedByte = 0x16;
    mVideoPack.horizontal_size = info.horizontal_size;
    mVideoPack.vertical_size = info.vertical_size;
    mVideoPack.setAspectRatio(info.aspect_ratio_information);
    mVideoPack.setFrameRate(info.frame_rate_code);
    mVideoPack.bit_rate = info.bit_rate;
    mVideoPack.vbv_buffer_size = info.vbv_buffer_size;
    // An indication of 0x46 gives profile 4 and level 6; the mask 7 drops the top bit.
    mVideoPack.profile = info.profile_and_level_indication >> 4 & 7;
    mVideoPack.level = info.profile_and_level_indication & 0x0F;
    mVideoPack.reservedNibble = 0;
    mVideoPack.chroma_format = info.chroma_format;
    mVideoPack.lastTwoBits = 0;
}

std::vector<std::byte> AuxiliaryPackBuilder::AudioPack(const AudioFields& fields) {
    mAudioPack.framePhaseCount = fields.framePhaseCount;
    mAudioPack.audioFrameCount = fields.audioFrameCount;
    mAudioPack.timeStamp = fields.timeStamp;
    mAudioPack.bitrateIndex = fields.bitrateIndex;
    mAudioPack.samplingFrequency = fields.samplingFrequency;
    mAudioPack.generateContent();
    // Set after generateContent has written the old value into the bytes, so the change first
    // shows in the next pack.
    mAudioPack.continuationFlag = 1;
    return {mAudioPack.GetBytes().begin(), mAudioPack.GetBytes().end()};
}

std::vector<std::byte> AuxiliaryPackBuilder::VideoPack(const VideoFields& fields, ImagingFrameRate imagingFrameRate) {
    const bool cameraPack = imagingFrameRate != kImagingFrameRateNone;
    // Chosen once: later calls keep this size even if the imaging frame rate changes.
    if (mVideoPackSize == 0) mVideoPackSize = cameraPack ? VideoFramePack::kSizeWithCameraPack : VideoFramePack::kSize;

    mVideoPack.framePhaseCount = fields.framePhaseCount;
    mVideoPack.reorderCount = fields.reorderCount;
    mVideoPack.pictureTypeCode = fields.pictureTypeCode;
    mVideoPack.vbvDelay = fields.vbvDelay;
    mVideoPack.leadingByteTime = fields.leadingByteTime;
    mVideoPack.timeStamp = fields.timeStamp;
    mVideoPack.progressive_frame = fields.progressive_frame;
    mVideoPack.top_field_first = fields.top_field_first;
    mVideoPack.repeat_first_field = fields.repeat_first_field;
    mVideoPack.gopLength = fields.gopLength;
    mVideoPack.picturesInGroup = fields.picturesInGroup;
    mVideoPack.flags = 0;
    mVideoPack.generateContent();
    mVideoPack.continuationFlag = 1;

    std::vector<std::byte> pack(mVideoPack.GetBytes().begin(), mVideoPack.GetBytes().end());
    if (cameraPack) {
        mCameraPack.imagingFrameRate = imagingFrameRate;
        mCameraPack.generateContent();
        // The camera pack's own bytes hold no tag or length, so both are written here: 59 + 2 + 10
        // makes 71.
        pack.push_back(kCameraPackTag);
        pack.push_back(ToByte(HvrV1DvPack::kSize));
        pack.insert(pack.end(), mCameraPack.GetBytes().begin(), mCameraPack.GetBytes().end());
    }
    // Pads a pack without camera data from 59 to 71 bytes when the first one carried it.
    pack.resize(mVideoPackSize, std::byte{0xFF});
    return pack;
}

}  // namespace KEL
