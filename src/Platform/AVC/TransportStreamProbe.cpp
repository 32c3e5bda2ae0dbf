#include "Platform/AVC/TransportStreamProbe.h"

#include "Platform/AVC/TSDemuxer.h"

namespace Cairn {
namespace {

constexpr std::size_t kTimeStampPrefixSize = 4;

struct PacketCounts final : VantaTSDemuxer::Client {
    void OnPESPacket(VantaTSDemuxerPESPacket packet) override {
        audioFrames += packet.streamType == VantaTSDemuxerStreamType::Audio;
        otherAudio += packet.streamType == VantaTSDemuxerStreamType::OtherAudio;
    }

    std::size_t audioFrames = 0;
    std::size_t otherAudio = 0;
};

}  // namespace

TransportStreamContents ProbeTransportStream(ByteSpan beginning) {
    const std::size_t prefix = beginning.empty() || beginning[0] == kTransportSyncByte ? 0 : kTimeStampPrefixSize;
    PacketCounts counts;
    VantaTSDemuxer demuxer(counts);
    for (std::size_t at = prefix; at + kTransportPacketSize <= beginning.size(); at += prefix + kTransportPacketSize) {
        demuxer.NextTSPacket(beginning.subspan(at).first<kTransportPacketSize>());
    }
    demuxer.Flush();

    const ProgramStreams streams = demuxer.GetStreams().value_or(ProgramStreams{});
    TransportStreamContents contents{.hasMPEG2Video = streams.videoPID != kNullPID};
    if (streams.audioPID != kNullPID) {
        // Sound that is announced but has not begun yet gets the benefit of the doubt: the output has to be wired.
        const bool isUsable = counts.otherAudio == 0 || counts.audioFrames > counts.otherAudio;
        contents.audio = isUsable ? TransportStreamAudio::Usable : TransportStreamAudio::Unsupported;
        contents.furtherAudioStreams = streams.audioStreamCount - 1;
    }
    return contents;
}

}  // namespace Cairn
