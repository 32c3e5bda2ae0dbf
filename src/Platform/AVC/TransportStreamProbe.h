#pragma once

// Tells a host which tracks the MPEG-2 demultiplexer will find in a transport stream, before it wires a graph.

#include "Platform/Core/Types.h"

namespace Cairn {

// So much of a file's beginning is enough.
inline constexpr std::size_t kTransportStreamProbeSize = 4 << 20;

enum class TransportStreamAudio {
    Absent,
    Usable,       // MPEG-1 layer II stereo, 384 kb/s at 48 kHz
    Unsupported,  // any other sound: it is left out
};

struct TransportStreamContents {
    bool hasMPEG2Video = false;  // without it no sound comes out either
    TransportStreamAudio audio = TransportStreamAudio::Absent;
    UInt32 furtherAudioStreams = 0;  // these are left out too
    // The demultiplexer starts at the first I picture with a sequence header, and with the first audio frame that is
    // not older than it: what comes before is read but given to no output.
    UInt32 picturesBeforeStart = 0;
    UInt32 audioFramesBeforeStart = 0;
};

// Takes packets of 188 bytes, or of 192 when the first byte is not a sync byte. Other data has no tracks.
TransportStreamContents ProbeTransportStream(ByteSpan beginning);

}  // namespace Cairn
