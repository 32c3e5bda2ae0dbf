/*
 * Builds audio and video packs with one builder and reads their bytes back at set positions. The
 * builder carries state from pack to pack: whether a kind has been built before, the sequence
 * fields, and the size that the first video pack settles. For that reason the tests build several
 * packs from the same builder and compare the first with those after it.
 */
#include <gtest/gtest.h>

#include "Bundle/Mpeg2Mux/AuxiliaryPackBuilder.h"
#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

// Reads bytes 6 to 10 with the lowest byte first. The mask keeps 33 bits and drops the upper seven
// of the fifth byte.
UInt64 AudioTimeStamp(const std::vector<std::byte>& pack) {
    UInt64 value = 0;
    for (int i = 4; i >= 0; --i) value = value << 8 | ToUInt8(pack[std::size_t(6 + i)]);
    return value & ((UInt64{1} << 33) - 1);
}

TEST(AuxiliaryPackBuilder, OnlyTheFirstPackOfEachKindHasItsContinuationFlagClear) {
    AuxiliaryPackBuilder builder;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A time stamp beyond 32 bits, so that its 33rd bit shows.
        const UInt64 time = (UInt64{1} << 32) + UInt64(2160 * i);
        const std::vector<std::byte> audio =
            builder.AudioPack({.framePhaseCount = 5, .audioFrameCount = 2, .timeStamp = time, .bitrateIndex = 12});
        ASSERT_EQ(audio.size(), AudioFramePack::kSize);
        EXPECT_EQ(audio[0], AudioFramePack::kKeyword);
        // Bit 0x20 is the continuation flag, clear in the first pack only.
        EXPECT_EQ(ToUInt8(audio[16]), i == 0 ? 0x00 : 0x20);
        EXPECT_EQ(AudioTimeStamp(audio), time);
        EXPECT_EQ(ToUInt8(audio[13]) >> 4, 12);

        const std::vector<std::byte> video =
            builder.VideoPack({.pictureTypeCode = UInt8(i == 0 ? 1 : 3)}, kImagingFrameRateNone);
        EXPECT_EQ(ToUInt8(video[6]), i == 0 ? 1 : 3);
        // The first video pack has the flag clear although an audio pack came before it, so the
        // two kinds are tracked apart.
        EXPECT_EQ(ToUInt8(video[43]), i == 0 ? 0x00 : 0x20);
    }
}

// The sequence's fields hold for the groups after it, which carry no sequence header of their own; the first pack
// fixes the size of all.
TEST(AuxiliaryPackBuilder, KeepsTheSequenceAndTheFirstPacksSizeForTheWholeStream) {
    VideoElementaryStream::SequenceHeaderInformation info;
    info.headerFound = true;
    info.horizontal_size = 1440;
    info.vertical_size = 1080;
    info.aspect_ratio_information = 3;
    info.frame_rate_code = 4;

    // Run both ways round: a first pack with a rate makes later ones the larger size, and a first
    // pack without one keeps a later pack with a rate at the smaller size.
    for (const ImagingFrameRate first : {ImagingFrameRate{4}, kImagingFrameRateNone}) {
        SCOPED_TRACE(first);
        AuxiliaryPackBuilder builder;
        builder.SetSequence(info, false);
        const std::vector<std::byte> withRate = builder.VideoPack({}, first);
        const std::vector<std::byte> later = builder.VideoPack({}, first == 4 ? kImagingFrameRateNone : 4);
        const std::size_t size = first == 4 ? VideoFramePack::kSizeWithCameraPack : VideoFramePack::kSize;
        EXPECT_EQ(withRate.size(), size);
        EXPECT_EQ(later.size(), size);
        for (const std::vector<std::byte>* pack : {&withRate, &later}) {
            // Sizes are stored low byte first: 1440 is 0x05A0, so byte 17 is 0xA0 and byte 18 is
            // 0x05.
            EXPECT_EQ(ToUInt8((*pack)[17]) | ToUInt8((*pack)[18]) << 8, 1440);
            EXPECT_EQ(ToUInt8((*pack)[19]) | ToUInt8((*pack)[20]) << 8, 1080);
            // The aspect ratio code 3 is in the upper four bits and the frame rate code 4 in the
            // lower.
            EXPECT_EQ(ToUInt8((*pack)[21]), 0x34);  // 16:9, 29.97 Hz
        }
        if (first == 4) {
            EXPECT_EQ(ToUInt8(withRate[59]), 0x48);
            EXPECT_EQ(ToUInt8(withRate[60]), HvrV1DvPack::kSize);
            EXPECT_EQ(ToUInt8(withRate[67]), 4);
            // A pack without the camera pack is padded to the size the first one fixed.
            for (std::size_t i = VideoFramePack::kSize; i < size; ++i) EXPECT_EQ(ToUInt8(later[i]), 0xFF) << i;
        }
    }
}

}  // namespace
}  // namespace KEL
