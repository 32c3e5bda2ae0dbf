/*
 * Makes HDV transport streams with ffmpeg and asks ffmpeg and ffprobe what they hold, as a
 * reference for the tests.
 */
#include "Support/HDVFixtures.h"

#include <sstream>

#include "Support/Process.h"

namespace Cairn::Testing {

Path HDVFixture(const std::string& name, const std::string& extraArguments, int groupSize) {
    std::ostringstream arguments;
    arguments << "-f lavfi -i testsrc2=s=1440x1080:r=30000/1001 -f lavfi -i sine=r=48000 -t 3.003 "
              << "-c:v mpeg2video -b:v 25M -g " << groupSize << " -bf 2 -flags +ilme+ildct -top 1 "
              << "-sc_threshold 1000000000 -c:a mp2 -b:a 384k -ac 2 " << extraArguments << " -f mpegts";
    return Fixture(name, arguments.str());
}

Bytes HDVVideoByFFmpeg(const Path& file) {
    return FFmpeg("-i " + Quote(file) + " -map 0:v:0 -c copy -f mpeg2video");
}

Bytes HDVAudioByFFmpeg(const Path& file) {
    return FFmpeg("-i " + Quote(file) + " -map 0:a:0 -c copy -f mp2");
}

std::vector<PacketTimes> HDVTimesByFFprobe(const Path& file, const char* stream) {
    std::vector<PacketTimes> times;
    for (const std::string& line :
         FFprobe(std::string("-select_streams ") + stream + " -show_entries packet=pts,dts,size,flags", file)) {
        PacketTimes time;
        char comma = 0;
        // A line such as "6006,3003,1234,K__" gives pts 6006, dts 3003 and size 1234. A field that
        // is not a number stops the reading, and the fields after it stay 0.
        std::istringstream(line) >> time.pts >> comma >> time.dts >> comma >> time.size;
        time.isKey = line.find(",K") != std::string::npos;
        times.push_back(time);
    }
    return times;
}

std::vector<ByteSpan> TransportPackets(ByteSpan file) {
    constexpr std::size_t kPacketSize = 188;
    std::vector<ByteSpan> packets;
    // An incomplete packet at the end is left out.
    for (std::size_t at = 0; at + kPacketSize <= file.size(); at += kPacketSize) {
        packets.push_back(file.subspan(at, kPacketSize));
    }
    return packets;
}

}  // namespace Cairn::Testing
