#pragma once

// Where a reference picture of an HDV stream takes its timecode from: the HDV-1 pack that came before an I picture, or
// the device's time stamp of the buffer the picture came in. While an HDV-1 pack's timecode is in use, P pictures take
// none, so that the count of the groups goes on from the pack.
//
//     TakeHDV1Pack, TakeChunk   as the demuxer hands a pack over, and as each input buffer comes in
//     TakeFor(picture)          for each I or P picture, after its headers are read
//     Forget()                  when the demuxer faults, or a packet finds no record
//
// It is used from one thread and holds no resource.

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/AVC/HDVPacks.h"
#include "Platform/Host/PacketAttachments.h"

namespace KEL::Unit {

class TimecodeSource {
public:
    // What a reference picture takes; each only where it has one.
    struct Taken {
        // Of an I picture: the pack, whose timecode at 50 and 59.94 pictures a second counts pictures, not pairs.
        std::optional<VantaTSDemuxerHDV1PackDataStruct> hdv1Pack;
        std::optional<CairnAsyncSMPTETimeStamp> chunk;
        std::optional<UInt8> dropFrame;  // of the source whose timecode the picture takes
    };

    struct Picture {
        bool isIPicture = false;
        SInt32 frameRateCode = -1;          // of the stream
        bool useDropFrameTimecode = false;  // at 59.94, whether the pairs turned into pictures count as drop frame
    };

    void TakeHDV1Pack(const VantaTSDemuxerHDV1PackDataStruct& pack);
    void TakeChunk(const std::optional<CairnAsyncSMPTETimeStamp>& stamp) { mChunk = stamp; }
    Taken TakeFor(const Picture& picture);
    void Forget() {
        mPendingHDV1Pack.reset();
        mHDV1TimecodeInUse = false;
    }

private:
    std::optional<VantaTSDemuxerHDV1PackDataStruct> mPendingHDV1Pack;  // for the next I picture
    bool mHDV1TimecodeInUse = false;
    std::optional<CairnAsyncSMPTETimeStamp> mChunk;  // of the buffer the packets now come in
};

}  // namespace KEL::Unit
