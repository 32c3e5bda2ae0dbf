#include "Support/DVFixtures.h"

#include <sstream>

#include "Support/Process.h"

namespace Cairn::Testing {

Path DVFixture(const DVKind& kind, const DVOptions& options) {
    const int pictures = options.frames * kind.PicturesPerFrame();
    std::ostringstream graph;
    graph << "testsrc2=s=" << kind.width << "x" << kind.height << ":r=" << kind.rate << ",trim=end_frame=" << pictures;
    // The muxer writes a frame once it has the frame's audio, so the noise lasts longer than the pictures.
    for (int pair = 0; pair < kind.channels / 2; ++pair) {
        for (const int channel : {2 * pair, 2 * pair + 1}) {
            graph << ";anoisesrc=a=0.9:r=" << options.sampleRate << ":d=" << (options.frames + 1) / 25.0
                  << ":seed=" << channel + 1 << "[c" << channel << "]";
        }
        graph << ";[c" << 2 * pair << "][c" << 2 * pair + 1 << "]join=channel_layout=stereo";
    }

    std::ostringstream arguments;
    arguments << "-filter_complex '" << graph.str() << "' -pix_fmt " << kind.pixelFormat << " -aspect "
              << (options.widescreen || kind.height > 576 ? "16:9" : "4:3") << " -timecode '" << options.timecode
              << "' -f dv";
    return Fixture(std::string(kind.name) + ".dv", arguments.str());
}

Bytes DVAudioByFFmpeg(const Path& file, int channels) {
    constexpr std::size_t kPairSize = 4;
    std::vector<Bytes> pairs;
    for (int pair = 0; pair < channels / 2; ++pair) {
        pairs.push_back(FFmpeg("-i " + Quote(file) + " -map 0:a:" + std::to_string(pair) + " -f s16be"));
    }

    Bytes interleaved;
    for (std::size_t offset = 0; offset < pairs.at(0).size(); offset += kPairSize) {
        for (const Bytes& pair : pairs) Append(interleaved, ByteSpan(pair).subspan(offset, kPairSize));
    }
    return interleaved;
}

}  // namespace Cairn::Testing
