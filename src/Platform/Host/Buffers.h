#pragma once

// What the graph adds to sample buffers and format descriptions.

#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn {

enum DiscontinuityFlag : UInt32 {
    kDiscontinuity_Error = 0x1,
    kDiscontinuity_TimecodeJump = 0x2,
    kDiscontinuity_PacketError = 0x4,
    kDiscontinuity_StreamBreak = 0x8,
    kDiscontinuity_UnusableFormat = 0x10,
    kDiscontinuity_Resynchronized = 0x20,
    kDiscontinuity_DataLost = 0x40,
    kDiscontinuity_InputDropped = 0x80,
    kDiscontinuity_DecodeTimeJump = 0x100,
    kDiscontinuity_GOPMark = 0x200,
    kDiscontinuity_ForcedClientSync = 0x400,
    kDiscontinuity_TrickPlay = 0x800,
    kDiscontinuity_NoDataMarker = 0x1000,
    kDiscontinuity_FormatChanged = 0x2000,
    kDiscontinuity_TimebaseJumped = 0x4000,
    kDiscontinuity_Soft = 0x8000,  // passed on from a source
    kDiscontinuity_SleepWake = 0x10000,

    kSoftDiscontinuities = kDiscontinuity_TimecodeJump | kDiscontinuity_Soft,
};

// A hard discontinuity makes a unit resynchronise.
constexpr bool IsHardDiscontinuity(UInt32 flags) {
    return (flags & ~kSoftDiscontinuities) != 0;
}

enum NoDataReason : SInt32 {
    kNoDataReason_Unknown = 0,
    kNoDataReason_NoData = 1,
    kNoDataReason_CodecError = 4,
    kNoDataReason_SleepWake = 5,
};

// Numbers.
inline const Key kCairnSampleBufferAttachmentKey_HostTime{"HostTime"};
inline const Key kCairnSampleBufferAttachmentKey_NoDataMarker{"NoDataMarker"};
inline const Key kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount{"NativeSMPTEFrameCount"};
inline const Key kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInBuffer{"NumberOfVideoFramesInBuffer"};
inline const Key kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInGOP{"NumberOfVideoFramesInGOP"};
// How many buffers of its kind a source lost at this one: those it dropped just before, and this one itself when it
// stands in for one that was lost, as silence does for sound.
inline const Key kCairnSampleBufferAttachmentKey_BuffersLost{"BuffersLost"};
// How many whole buffers of its kind a source read and dropped just before this one, because no file could hold them
// where they came: the sound of a new recording that comes before its first picture.
inline const Key kCairnSampleBufferAttachmentKey_BuffersLeftOut{"BuffersLeftOut"};
// Records.
inline const Key kCairnSampleBufferAttachmentKey_SMPTETime{"SMPTETime"};
inline const Key kCairnSampleBufferAttachmentKey_CAAudioTimeStamp{"CAAudioTimeStamp"};
inline const Key kCairnSampleBufferAttachmentKey_HDV1_PackData{"HDV1_PackData"};
inline const Key kCairnSampleBufferAttachmentKey_HDV2_VAUX{"HDV2_VAUX"};
// True on a repeated picture.
inline const Key kCairnSampleBufferAttachmentKey_RepeatedBufferContents{"RepeatedBufferContents"};
// The description that audio had before it was converted.
inline const Key kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription{"SourceAudioFormatDescription"};
// The pixel buffer whose memory a block buffer wraps.
inline const Key kCairnBlockBufferAttachmentKey_CVPixelBufferReference{"CVPixelBufferReference"};

// The descriptions inside a muxed stream, and a Boolean.
inline const Key kCairnFormatDescriptionExtensionKey_MuxedVideoConstituentDescription{"MuxedVideoConstituent"};
inline const Key kCairnFormatDescriptionExtensionKey_MuxedAudioConstituentDescription{"MuxedAudioConstituent"};
inline const Key kCairnFormatDescriptionExtensionKey_OnlyHasIFrames{"OnlyHasIFrames"};

// True when every frame is an intra frame: the extension says so, or the codec knows no other kind. False for null.
bool CairnFormatDescriptionGetOnlyHasIFrames(const OrbFormatDescription* description);

// A buffer without data, by which a source says that it has nothing for a while. The flags are taken as given.
Ref<OrbSampleBuffer> CairnSampleBufferCreateNoDataMarker(SInt32 reason, OrbFormatDescription* format,
                                                         UInt64 sequenceNumber, UInt32 discontinuityFlags);

// The attachments that most units touch, by type.
std::optional<SInt32> GetNoDataReason(const OrbSampleBuffer& buffer);
std::optional<UInt64> GetAttachedHostTime(const OrbSampleBuffer& buffer);
void AttachHostTime(OrbSampleBuffer& buffer, UInt64 hostTime);
std::optional<SMPTETime> GetAttachedSMPTETime(const OrbSampleBuffer& buffer);
void AttachSMPTETime(OrbSampleBuffer& buffer, const SMPTETime& time);

}  // namespace Cairn
