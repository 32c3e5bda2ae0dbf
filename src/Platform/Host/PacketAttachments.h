#pragma once

// What a device that delivers a muxed IEEE 1394 stream attaches to its buffers, for the demultiplexers.

#include "Platform/Core/Value.h"

namespace Cairn {

// Data that holds one SkeinlinkPacketInformation for each source packet of the buffer, in their order.
inline const Key kCairnSampleBufferAttachmentKey_SkeinlinkPacketInformation{"org.cairn.SkeinlinkPacketInformation"};
// Data that holds one CairnAsyncSMPTETimeStamp.
inline const Key kCairnSampleBufferAttachmentKey_CairnAsyncSMPTETimeStamp{"org.cairn.AsyncSMPTETimeStamp"};

struct SkeinlinkPacketInformation {
    // The first record's flags speak for the whole buffer.
    enum Flag : UInt8 { kRecordValid = 0x01, kHostTimeValid = 0x02, kPacketLengthValid = 0x04, kDVModeValid = 0x20 };

    UInt64 hostTime = 0;  // of the packet's arrival
    UInt32 packetLength = 0;
    UInt8 reserved[6] = {};
    UInt8 dvMode = 0;
    UInt8 flags = 0;
    UInt32 padding = 0;
};
static_assert(sizeof(SkeinlinkPacketInformation) == 24 && offsetof(SkeinlinkPacketInformation, dvMode) == 18);

// The timecode that the deck reported while the buffer arrived.
struct CairnAsyncSMPTETimeStamp {
    UInt32 frameCount = 0;
    UInt32 tolerance = 0;  // frames by which the count may stray from the expected one before it is believed
    UInt8 dropFrame = 0;
    UInt8 reserved[3] = {};
};
static_assert(sizeof(CairnAsyncSMPTETimeStamp) == 12);

}  // namespace Cairn
