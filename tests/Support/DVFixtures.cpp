/*
 * Makes DV files with ffmpeg, splits them into frames and joins them again, and damages single
 * frames in place. The two functions that change packs walk a frame in blocks of 80 bytes and tell
 * from the first byte of each block what it holds, so they need a span that starts at a frame's
 * first byte. A test can read a fixture's frames, alter some and write them to a file of its own,
 * which leaves the shared fixture as it was.
 */
#include "Support/DVFixtures.h"

#include <sstream>

#include "Support/Process.h"

namespace Cairn::Testing {

Path DVFixture(const DVKind& kind, const DVOptions& options) {
    const int pictures = options.frames * kind.PicturesPerFrame();
    std::ostringstream graph;
    graph << "testsrc2=s=" << kind.width << "x" << kind.height << ":r=" << kind.rate << ",trim=end_frame=" << pictures;
    // The muxer writes a frame once it has the frame's audio, so the noise lasts longer than the pictures. At 1080 it
    // takes two pairs, leaves the other two as 0xFF bytes, and needs its audio in long packets.
    const bool isHD = kind.height == 1080;
    // At 720p there are no channels, so no pairs, and the graph holds the picture alone.
    const int pairs = isHD ? 2 : kind.channels / 2;
    for (int pair = 0; pair < pairs; ++pair) {
        for (const int channel : {2 * pair, 2 * pair + 1}) {
            // The length is reckoned at 25 frames a second, the slowest rate, so it suffices at
            // 29.97 too: 5 frames get 0.24 s of noise below 1080.
            graph << ";anoisesrc=a=0.9:r=" << options.sampleRate << ":d=" << (options.frames + (isHD ? 10 : 1)) / 25.0
                  << (isHD ? ":nb_samples=16000" : "") << ":seed=" << channel + 1 << "[c" << channel << "]";
        }
        graph << ";[c" << 2 * pair << "][c" << 2 * pair + 1 << "]join=channel_layout=stereo";
    }

    std::ostringstream arguments;
    arguments << "-filter_complex '" << graph.str() << "' -pix_fmt " << kind.pixelFormat << " -aspect "
              << (options.widescreen || kind.height > 576 ? "16:9" : "4:3") << " -timecode '" << options.timecode
              << "' -f dv";
    return Fixture(std::string(kind.name) + ".dv", arguments.str());
}

std::vector<Bytes> ReadDVFrames(const Path& file, std::size_t frameSize) {
    const Bytes bytes = ReadFile(file);
    std::vector<Bytes> frames;
    // Bytes after the last whole frame are dropped.
    for (std::size_t offset = 0; offset + frameSize <= bytes.size(); offset += frameSize) {
        frames.emplace_back(bytes.begin() + offset, bytes.begin() + offset + frameSize);
    }
    return frames;
}

void WriteDVFrames(const Path& file, const std::vector<Bytes>& frames) {
    Bytes bytes;
    for (const Bytes& frame : frames) Append(bytes, frame);
    WriteFile(file, bytes);
}

void BlankDVPacks(std::span<std::byte> frame, unsigned areas) {
    constexpr std::size_t kBlock = 80, kSequence = 12000, kPackStart = 3, kAAUXPackSize = 5;
    // The top bit of byte 3 is clear at 525/60, which has 10 sequences to a segment where 625/50
    // has 12.
    const bool is525_60 = !(std::to_integer<UInt8>(frame[3]) & 0x80);
    const std::size_t perSegment = is525_60 ? 10 : 12;
    for (std::size_t at = 0; at + kBlock <= frame.size(); at += kBlock) {
        const std::span<std::byte> block = frame.subspan(at, kBlock);
        // At 625/50, byte 72000 starts sequence 6 of 12, the first of the second half.
        const bool secondHalf = at / kSequence % perSegment >= perSegment / 2;
        std::size_t end = 0;
        // The top three bits name the section: 1 is subcode, 2 VAUX, 3 audio. Header and video
        // blocks match no case, so end stays 0 and they are left alone.
        switch (std::to_integer<UInt8>(block[0]) >> 5) {
        case 1: end = areas & kDVSubcodePacks ? kBlock : 0; break;
        case 2: end = areas & kDVVAUXPacks ? kBlock : 0; break;
        case 3:
            if (areas & kDVAAUXPacks ||
                (areas & kDVSecondHalfAAUXSourcePacks && secondHalf &&
                 std::to_integer<UInt8>(block[kPackStart]) == 0x50) ||
                (areas & kDVAAUXSourceControlPacks && std::to_integer<UInt8>(block[kPackStart]) == 0x51)) {
                // Only the pack is blanked, because the audio samples follow it in the same block.
                end = kPackStart + kAAUXPackSize;
            }
            break;
        }
        if (end != 0)
            std::fill(block.begin() + kPackStart, block.begin() + static_cast<std::ptrdiff_t>(end), std::byte{0xFF});
    }
}

void MarkDVWidescreen(std::span<std::byte> frame) {
    constexpr std::size_t kBlock = 80, kPackStart = 3, kPackSize = 5;
    constexpr std::byte kSourceControlPack{0x61};
    for (std::size_t at = 0; at + kBlock <= frame.size(); at += kBlock) {
        if (std::to_integer<UInt8>(frame[at]) >> 5 != 2) continue;
        // A block has room for 15 packs, in bytes 3 to 77.
        for (std::size_t pack = at + kPackStart; pack + kPackSize <= at + kBlock; pack += kPackSize) {
            if (frame[pack] != kSourceControlPack) continue;
            // Only the three DISP bits and, in the next byte, the two BCSYS bits change; the other
            // bits are kept.
            frame[pack + 2] = (frame[pack + 2] & std::byte{0xF8}) | std::byte{2};
            frame[pack + 3] &= std::byte{0xFC};
        }
    }
}

Bytes DVAudioByFFmpeg(const Path& file, int channels) {
    constexpr std::size_t kPairSize = 4;
    std::vector<Bytes> pairs;
    pairs.reserve(std::size_t(channels / 2));
    for (int pair = 0; pair < channels / 2; ++pair) {
        pairs.push_back(FFmpeg("-i " + Quote(file) + " -map 0:a:" + std::to_string(pair) + " -f s16be"));
    }

    Bytes interleaved;
    // Four bytes are one 16-bit sample for both channels of a pair, so with 4 channels each step
    // adds 8 bytes. The first pair sets the length and the others must be at least as long; with
    // fewer than 2 channels, at() throws.
    for (std::size_t offset = 0; offset < pairs.at(0).size(); offset += kPairSize) {
        for (const Bytes& pair : pairs) Append(interleaved, ByteSpan(pair).subspan(offset, kPairSize));
    }
    return interleaved;
}

}  // namespace Cairn::Testing
