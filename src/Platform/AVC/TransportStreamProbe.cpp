/*
 * Runs the beginning of a stream through the demultiplexer itself and counts what comes out. The
 * client looks for the first picture that can open the stream, then measures the sound against
 * that picture's decoding time, so it relies on the order in which packets are delivered. After
 * the flush, the program's map tells which tracks there are, and the counts decide whether the
 * sound is usable.
 */
#include "Platform/AVC/TransportStreamProbe.h"

#include "Platform/AVC/TSDemuxer.h"

namespace Cairn {
namespace {

constexpr std::size_t kTimeStampPrefixSize = 4;

constexpr UInt32 kSequenceHeaderCode = 0x000001B3;
constexpr UInt32 kPictureStartCode = 0x00000100;
constexpr UInt8 kPictureTypeMask = 0x38;
constexpr UInt8 kIPicture = 0x08;

// Where a stream can start: an I picture with its sequence header before it.
bool StartsStream(ByteSpan picture) {
    bool hasSequenceHeader = false;
    // All ones, so that no code matches before four real bytes are in: from zero, a leading 01 B3
    // would pass for a sequence header.
    UInt32 window = ~UInt32{0};
    for (std::size_t i = 0; i < picture.size(); ++i) {
        window = window << 8 | ToUInt8(picture[i]);
        if (window == kSequenceHeaderCode) hasSequenceHeader = true;
        // The picture's type follows 10 bits of temporal reference, which puts it in bits 5 to 3
        // of the second byte after the code. Type 1 there reads 0x08.
        if (window == kPictureStartCode && i + 2 < picture.size()) {
            return hasSequenceHeader && (ToUInt8(picture[i + 2]) & kPictureTypeMask) == kIPicture;
        }
    }
    return false;
}

struct PacketCounts final : VantaTSDemuxer::Client {
    void OnPESPacket(VantaTSDemuxerPESPacket packet) override {
        switch (packet.streamType) {
        case VantaTSDemuxerStreamType::Video:
            if (!firstVideoDTS && StartsStream(packet.payload->GetDataPointer())) firstVideoDTS = packet.header.dts;
            if (!firstVideoDTS) ++picturesBeforeStart;
            break;
        case VantaTSDemuxerStreamType::Audio:
            ++audioFrames;
            // With the picture at 90000, a frame at 88000 counts as too early and the next, at
            // 90160, starts the sound. From then on no frame is compared again, even if time jumps
            // back.
            if (!startedAudio) startedAudio = firstVideoDTS && packet.header.dts >= *firstVideoDTS;
            if (!startedAudio) ++audioFramesBeforeStart;
            break;
        case VantaTSDemuxerStreamType::OtherAudio: ++otherAudio; break;
        }
    }

    std::size_t audioFrames = 0;
    std::size_t otherAudio = 0;
    std::optional<SInt64> firstVideoDTS;
    bool startedAudio = false;
    UInt32 picturesBeforeStart = 0;
    UInt32 audioFramesBeforeStart = 0;
};

}  // namespace

TransportStreamContents ProbeTransportStream(ByteSpan beginning) {
    const std::size_t prefix = beginning.empty() || beginning[0] == kTransportSyncByte ? 0 : kTimeStampPrefixSize;
    PacketCounts counts;
    VantaTSDemuxer demuxer(counts);
    // With the prefix, packets are read at 4, 196, 388 and so on; an incomplete last one is left
    // out.
    for (std::size_t at = prefix; at + kTransportPacketSize <= beginning.size(); at += prefix + kTransportPacketSize) {
        demuxer.NextTSPacket(beginning.subspan(at).first<kTransportPacketSize>());
    }
    demuxer.Flush();

    const ProgramStreams streams = demuxer.GetStreams().value_or(ProgramStreams{});
    TransportStreamContents contents{.hasMPEG2Video = streams.videoPID != kNullPID,
                                     .picturesBeforeStart = counts.picturesBeforeStart,
                                     .audioFramesBeforeStart = counts.audioFramesBeforeStart};
    if (streams.audioPID != kNullPID) {
        // Sound that is announced but has not begun yet gets the benefit of the doubt: the output has to be wired.
        const bool isUsable = counts.otherAudio == 0 || counts.audioFrames > counts.otherAudio;
        // Equal counts, such as 3 and 3, give Unsupported.
        contents.audio = isUsable ? TransportStreamAudio::Usable : TransportStreamAudio::Unsupported;
        contents.furtherAudioStreams = streams.audioStreamCount - 1;
    }
    return contents;
}

}  // namespace Cairn
