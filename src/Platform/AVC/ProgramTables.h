#pragma once

#include "Platform/AVC/TransportPacket.h"

namespace Cairn {

// The streams of a program that matter here; kNullPID for one that it lacks.
struct ProgramStreams {
    UInt16 videoPID = kNullPID;  // MPEG-2 video
    UInt16 audioPID = kNullPID;  // MPEG audio if there is any, and otherwise the first sound of another kind
    UInt16 videoAuxiliaryPID = kNullPID;
    UInt32 audioStreamCount = 0;
};

// Follows the association table to the map of the first program (ISO/IEC 13818-1, 2.4.4).
class ProgramTables {
public:
    // Takes a packet of any PID. Answers when it completes a program map; a damaged section is passed over.
    std::optional<ProgramStreams> NextPacket(const TransportPacket& packet);

private:
    void ReadAssociation(ByteSpan section);
    std::optional<ProgramStreams> ReadMap(ByteSpan section) const;

    UInt16 mProgramNumber = 0;
    UInt16 mMapPID = kNullPID;
    // The bytes of the sections that are not complete yet.
    std::vector<std::byte> mAssociationBytes;
    std::vector<std::byte> mMapBytes;
};

}  // namespace Cairn
