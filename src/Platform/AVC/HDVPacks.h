#pragma once

// The side data of HDV. The records travel as attachments, so their offsets are fixed; numbers in them are plain.

#include <optional>

#include "Platform/Core/Types.h"

namespace Cairn {

struct HDVTime {
    UInt8 frames = 0;
    UInt8 seconds = 0;
    UInt8 minutes = 0;
    UInt8 hours = 0;
};

// Comes with each I picture of 720-line HDV.
struct VantaTSDemuxerHDV1PackDataStruct {
    UInt8 reserved0[27] = {};
    UInt8 recordingDateValid = 0;
    UInt8 timeZone = 0;
    UInt8 day = 0;
    UInt8 weekDay = 0;
    UInt8 month = 0;
    UInt8 year = 0;  // of its century
    UInt8 recordingTimeValid = 0;
    HDVTime recordingTime;
    UInt8 reserved1[5] = {};
    UInt8 timecodeValid = 0;
    HDVTime timecode;  // of the group's first picture in display order; at 50 and 60 Hz it counts pairs
    UInt8 dropFrame = 0;
    UInt8 colorFrame = 0;
    UInt8 isSecondOfPairAt60 = 0;
    UInt8 reserved2[2] = {};
    UInt8 isSecondOfPairAt50 = 0;
    UInt8 reserved3[18] = {};
};
static_assert(sizeof(VantaTSDemuxerHDV1PackDataStruct) == 72);
static_assert(offsetof(VantaTSDemuxerHDV1PackDataStruct, timecode) == 44);
static_assert(offsetof(VantaTSDemuxerHDV1PackDataStruct, isSecondOfPairAt50) == 53);

// Comes with each I and P picture of 1080-line HDV.
struct VantaTSDemuxerHDV2VideoFramePackStruct {
    static constexpr UInt8 kVideoFrameKeyword = 0x44;

    UInt8 keyword = 0;
    UInt8 reserved0[15] = {};
    UInt64 dts = 0;  // of the picture that it belongs to
    UInt8 reserved1[24] = {};
    UInt8 timecodeValid = 0;
    UInt8 reserved2[3] = {};
    UInt8 dropFrame = 0;
    HDVTime timecode;  // of the group's first picture in display order
    UInt8 reserved3[47] = {};
};
static_assert(sizeof(VantaTSDemuxerHDV2VideoFramePackStruct) == 104);
static_assert(offsetof(VantaTSDemuxerHDV2VideoFramePackStruct, dts) == 16);
static_assert(offsetof(VantaTSDemuxerHDV2VideoFramePackStruct, timecode) == 53);

// From the private data of an adaptation field; empty unless that is a "DVPK" block.
std::optional<VantaTSDemuxerHDV1PackDataStruct> ParseHDV1PackData(ByteSpan privateData);
// From the payload of a PES packet of the video auxiliary stream; empty when that is too short.
std::optional<VantaTSDemuxerHDV2VideoFramePackStruct> ParseHDV2VideoFramePack(ByteSpan payload);

}  // namespace Cairn
