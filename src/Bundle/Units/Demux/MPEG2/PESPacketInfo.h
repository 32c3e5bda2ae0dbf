#pragma once

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/AVC/TSDemuxer.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

// One parsed PES packet. Offsets count from the start of the payload.
struct PESPacketInfo {
    UInt64 hostTime = kHostTimeNever;
    SInt64 parsedDTS = 0;  // never rewritten: the key for VAUX packs
    SInt64 dts = 0;
    SInt64 pts = 0;
    SInt64 startDTS = 0;  // of the I picture that the stream started from
    double frameRate = 0;
    Ref<OrbBlockBuffer> payload;
    MutableByteSpan bytes;  // the payload's memory, in which headers are rewritten
    std::optional<std::size_t> sequenceHeader, sequenceExtension, pictureCodingExtension;
    UInt32 discontinuityFlags = 0;
    UInt32 frameRateCode = 0;
    UInt32 parsedFrameRateCode = 0;
    UInt32 mediaSampleFlags = 0;
    UInt32 framesInGroup = 0;  // of a reference picture: itself and the B pictures after it, 0 until known
    UInt32 chunkFrameCount = 0;
    SInt32 nativeFrameIndex = 0;
    UInt32 chunkTolerance = 0;
    UInt32 sequenceNumber = 0;
    UInt32 pictureOffset = 0;  // of the first byte after the picture start code
    UInt8 dropFrame = 0;
    bool isVideo = false;
    bool hostTimeValid = false;
    bool isIPicture = false;
    bool isReference = false;
    bool closedGOP = false;
    bool hasSequenceHeader = false;
    bool frameRateValid = false;
    bool hasVAUX = false;
    bool isSilence = false;  // sound that the demuxer put in place of a lost frame
    bool hasHDV1PackData = false;
    bool chunkTimecodeValid = false;
    bool nativeFrameIndexValid = false;
    bool sequenceExtensionBit = false;
    bool topFieldFirst = false;
    bool repeatFirstField = false;
    bool progressiveFrame = false;
    bool repeatSeenInDTS = false;
    bool is24pCadence = false;
    bool rateConverted = false;
    bool is1080PseudoProgressive = false;
    bool isHighFrameRate = false;
    VantaTSDemuxerHDV1PackDataStruct hdv1Pack;
    VantaTSDemuxerHDV2VideoFramePackStruct vaux;
};

}  // namespace KEL::Unit
