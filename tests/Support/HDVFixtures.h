#pragma once

// Small HDV transport streams that ffmpeg makes, and what ffmpeg reads in them.

#include "Support/Files.h"

namespace Cairn::Testing {

// 90 pictures of 1440x1080 at 29.97 in groups of 15 with two B pictures, and MPEG-1 layer II at 384 kb/s, two audio
// frames in each PES packet unless the extra arguments say otherwise.
Path HDVFixture(const std::string& name, const std::string& extraArguments = "", int groupSize = 15);

// The stream copies that ffmpeg makes of the first video and audio stream.
Bytes HDVVideoByFFmpeg(const Path& file);
Bytes HDVAudioByFFmpeg(const Path& file);

struct PacketTimes {
    SInt64 pts = 0;
    SInt64 dts = 0;
    std::size_t size = 0;
    bool isKey = false;  // an I picture
};

// Of each packet of the stream, in decode order, in ticks of 90 kHz.
std::vector<PacketTimes> HDVTimesByFFprobe(const Path& file, const char* stream);

// The transport packets of a file of 188-byte packets.
std::vector<ByteSpan> TransportPackets(ByteSpan file);

}  // namespace Cairn::Testing
