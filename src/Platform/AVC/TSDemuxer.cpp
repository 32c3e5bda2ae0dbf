#include "Platform/AVC/TSDemuxer.h"

namespace Cairn {
namespace {

using Message = VantaTSDemuxerMessage;
using StreamType = VantaTSDemuxerStreamType;

constexpr std::size_t kMaximumPESSize = 16 << 20;
constexpr std::size_t kMaximumEarlyPackets = 8192;  // half a second of HDV, which repeats its tables every tenth
constexpr std::size_t kMaximumHeldAudioFrames = 32;
constexpr SInt64 kMaximumSilencedAudioFrames = 48;  // a little over a second
constexpr SInt64 kAudioTimeTolerance = 90;          // a millisecond
constexpr SInt64 kAudioFrameTicks = 2160;
constexpr SInt64 kTimeStampMask = (SInt64{1} << 33) - 1;

bool IsMPEGAudioStreamID(UInt8 id) {
    return (id & 0xE0) == 0xC0;
}

// ISO/IEC 11172-3, 2.4.1.3: MPEG-1 layer II, 384 kb/s, 48 kHz, no padding, and any mode but single channel.
bool IsHDVAudioFrame(ByteSpan frame) {
    constexpr UInt32 kMask = 0xFFFEFE00, kWanted = 0xFFFCE400, kSingleChannel = 0xC0;
    const auto header = ByteReader(frame).Read<UInt32>();
    return (header & kMask) == kWanted && (header & kSingleChannel) != kSingleChannel;
}

// A frame with the header of `model` whose bit allocations are all zero: it decodes to silence.
Ref<OrbBlockBuffer> SilentAudioFrame(ByteSpan model) {
    constexpr std::byte kWithoutCRC{0x01};
    std::vector<std::byte> bytes(kHDVAudioFrameSize);
    std::copy_n(model.begin(), 4, bytes.begin());
    bytes[1] |= kWithoutCRC;
    return OrbBlockBuffer::CreateWithMemoryBlock(std::move(bytes));
}

bool HoldsHDVAudioFrames(const PESHeader& header, ByteSpan payload) {
    if (!IsMPEGAudioStreamID(header.streamID) || payload.size() % kHDVAudioFrameSize != 0) return false;
    for (; !payload.empty(); payload = payload.subspan(kHDVAudioFrameSize)) {
        if (!IsHDVAudioFrame(payload)) return false;
    }
    return true;
}

}  // namespace

void VantaTSDemuxer::NextTSPacket(TransportPacket::Bytes bytes, UInt64 hostTime) {
    const TransportPacket packet(bytes);
    if (!packet.HasSyncByte()) [[unlikely]] {
        if (std::exchange(mIsInSync, false)) {
            mAudio.Close();
            Fail(mVideo, Message::SyncLost);
        }
        return;
    }

    mIsInSync = true;
    if (mStreams) {
        Route(packet, hostTime);
    } else {
        AwaitProgram(bytes, hostTime);
    }
}

// A recording begins anywhere, and its first picture may well come before its first tables.
void VantaTSDemuxer::AwaitProgram(TransportPacket::Bytes bytes, UInt64 hostTime) {
    if (const auto streams = mTables.NextPacket(TransportPacket(bytes))) {
        Follow(*streams);
        for (const EarlyPacket& early : std::exchange(mEarlyPackets, {})) {
            Route(TransportPacket(early.bytes), early.hostTime);
        }
        return;
    }

    if (mEarlyPackets.size() == kMaximumEarlyPackets) mEarlyPackets.pop_front();
    CopyBytes(bytes, mEarlyPackets.emplace_back(EarlyPacket{.hostTime = hostTime}).bytes);
}

void VantaTSDemuxer::Route(const TransportPacket& packet, UInt64 hostTime) {
    const UInt16 pid = packet.GetPID();
    if (pid == kNullPID) return;

    if (pid == mVideo.GetPID()) {
        Assemble(mVideo, packet, hostTime);
    } else if (pid == mAudio.GetPID()) {
        Assemble(mAudio, packet, hostTime);
    } else if (pid == mStreams->videoAuxiliaryPID) {
        ReadVideoAuxiliary(packet);
    } else if (const auto streams = mTables.NextPacket(packet)) {
        Follow(*streams);
    }

    if (packet.HasAdaptationField() && !packet.HasTransportError()) {
        if (const auto pack = ParseHDV1PackData(packet.GetPrivateData())) mClient.OnHDV1PackData(*pack);
    }
}

void VantaTSDemuxer::Follow(const ProgramStreams& streams) {
    mStreams = streams;
    const auto follow = [this](PESAssembler& stream, UInt16 pid) {
        if (stream.GetPID() == pid) return;
        if (stream.IsOpen()) EndAtNextStart(stream);
        stream.Follow(pid);
    };
    follow(mVideo, streams.videoPID);
    follow(mAudio, streams.audioPID);
}

void VantaTSDemuxer::Assemble(PESAssembler& stream, const TransportPacket& packet, UInt64 hostTime) {
    if (packet.HasTransportError()) [[unlikely]] {
        const bool isAudio = &stream == &mAudio;
        if (isAudio) LoseAudio();
        stream.Follow(stream.GetPID());  // the packet's counter is not to be trusted either
        if (!isAudio) Fail(stream, Message::TransportError);
        return;
    }
    if (!packet.HasPayload()) return;

    switch (stream.CheckContinuity(packet)) {
    case PESAssembler::Continuity::Next: break;
    case PESAssembler::Continuity::Duplicate: return;
    case PESAssembler::Continuity::Gap:
        if (&stream == &mAudio) {
            LoseAudio();
        } else if (packet.StartsPayloadUnit()) {
            EndBeforeGap(stream);
        } else {
            Fail(stream, Message::ContinuityGap);
        }
        break;
    }

    if (packet.StartsPayloadUnit()) {
        if (stream.IsOpen()) EndAtNextStart(stream);
        stream.Open(hostTime);
    }
    if (!stream.IsOpen()) return;

    stream.Append(packet.GetPayload());
    const std::size_t declared = stream.GetDeclaredSize();
    if (declared != 0 && stream.GetSize() >= declared) {
        Deliver(stream);
    } else if (stream.GetSize() > kMaximumPESSize) {
        Fail(stream, Message::OversizedPES);
    }
}

// The packets lost before one that starts a PES packet lie between two packets, or were the tail of the open one. A
// picture, whose length is not declared, is taken to end where the next begins, as it does where two recordings were
// joined.
void VantaTSDemuxer::EndBeforeGap(PESAssembler& stream) {
    if (stream.IsOpen() && stream.GetDeclaredSize() == 0) EndAtNextStart(stream);
    Fail(stream, Message::ContinuityGap);
}

// Lost sound costs no pictures: the whole frames before the loss go on, and the frames that it took are replaced by
// silence once the next frame's time stamp tells how many they were.
void VantaTSDemuxer::LoseAudio() {
    if (mSound == Sound::Usable) DeliverWholeAudioFrames();
    mAudio.Close();
    mAudioLost = true;
}

void VantaTSDemuxer::DeliverWholeAudioFrames() {
    if (!mAudio.IsOpen()) return;
    mAudio.Close();
    if (const std::optional<PESHeader> header = ParsePESHeader(mAudio.GetBytes())) {
        const ByteSpan payload = mAudio.GetBytes().subspan(header->size);
        DeliverAudio(*header, payload.first(payload.size() - payload.size() % kHDVAudioFrameSize));
    }
}

// After a loss, the frames between the last one and `frame`. Where the time stamps do not measure a loss, as where two
// recordings were joined, they show the break themselves.
void VantaTSDemuxer::SilenceLostAudio(const VantaTSDemuxerPESPacket& frame) {
    if (!std::exchange(mAudioLost, false)) return;
    const std::optional<SInt64> frames = FramesMissingBefore(frame.header.dts, mNextAudioDTS);
    if (!frames) return;
    PESHeader header = frame.header;
    header.dts = header.pts = *mNextAudioDTS;
    for (SInt64 i = 0; i < *frames; ++i) {
        mHeldAudio.push_back({StreamType::Audio, header, SilentAudioFrame(frame.payload->GetDataPointer()),
                              frame.startTimeStamp,
                              /*isSilence=*/true});
        header.dts = header.pts = (header.pts + kAudioFrameTicks) & kTimeStampMask;
    }
    mSilencedAudioFrames += static_cast<UInt64>(*frames);
}

// How many whole frames a loss took between the frame expected at `next` and the one at `dts`; none where the time
// stamps measure no loss.
std::optional<SInt64> VantaTSDemuxer::FramesMissingBefore(SInt64 dts, std::optional<SInt64> next) {
    if (!next) return std::nullopt;
    const SInt64 gap = (dts - *next) & kTimeStampMask;
    const SInt64 frames = (gap + kAudioTimeTolerance) / kAudioFrameTicks;
    const SInt64 error = gap - frames * kAudioFrameTicks;
    if (frames > kMaximumSilencedAudioFrames || error < -kAudioTimeTolerance || error > kAudioTimeTolerance) {
        return std::nullopt;
    }
    return frames;
}

void VantaTSDemuxer::EndAtNextStart(PESAssembler& stream) {
    if (stream.GetSize() < PESHeader::kFixedSize) {
        stream.Close();  // nothing is lost: multiplexers send such stubs to wake a recorder
    } else if (stream.GetDeclaredSize() != 0) {
        Fail(stream, Message::MalformedPES);
    } else {
        Deliver(stream);
    }
}

void VantaTSDemuxer::Deliver(PESAssembler& stream) {
    stream.Close();
    const std::optional<PESHeader> header = ParsePESHeader(stream.GetBytes());
    if (!header) return Fail(stream, Message::MalformedPES);
    const ByteSpan payload = stream.GetBytes().subspan(header->size);
    if (payload.empty()) return;
    if (&stream == &mAudio) return DeliverAudio(*header, payload);

    mAwaitsFirstPicture = false;
    mClient.OnPESPacket({StreamType::Video, *header, stream.Lend(header->size, payload.size()), stream.GetHostTime()});
    ReleaseHeldAudio();
}

void VantaTSDemuxer::DeliverAudio(PESHeader header, ByteSpan payload) {
    if (!HoldsHDVAudioFrames(header, payload)) {
        if (mSound == Sound::Usable) Fail(mAudio, Message::AudioBecameUnusable);
        mSound = Sound::Unusable;
        mClient.OnPESPacket(
            {StreamType::OtherAudio, header, mAudio.Lend(header.size, payload.size()), mAudio.GetHostTime()});
        return;
    }

    mSound = Sound::Usable;
    EndPictureBeforeNewRecording(header);
    for (std::size_t offset = 0; offset < payload.size(); offset += kHDVAudioFrameSize) {
        VantaTSDemuxerPESPacket frame{StreamType::Audio, header, mAudio.Lend(header.size + offset, kHDVAudioFrameSize),
                                      mAudio.GetHostTime()};
        SilenceLostAudio(frame);
        mHeldAudio.push_back(std::move(frame));
        mNextAudioDTS = header.dts = header.pts = (header.pts + kAudioFrameTicks) & kTimeStampMask;
    }
    const bool pictureIsDue = mVideo.IsOpen() || (mAwaitsFirstPicture && mVideo.GetPID() != kNullPID);
    if (!mAudioDTSBeforeJump) ReleaseHeldAudio(pictureIsDue ? kMaximumHeldAudioFrames : 0);
}

// Sound whose time jumps further than a loss explains, and goes on from there, begins a new recording: the picture in
// hand is the last of the one before, and whole, also where the new recording sends more sound before its first
// picture than is held. Until the next packet of sound confirms the jump, nothing after it is given: one damaged time
// stamp, which the next packet contradicts, ends no picture.
void VantaTSDemuxer::EndPictureBeforeNewRecording(const PESHeader& header) {
    if (!mNextAudioDTS) return;
    const std::optional<SInt64> before = std::exchange(mAudioDTSBeforeJump, std::nullopt);
    if (!FramesMissingBefore(header.dts, mNextAudioDTS)) {
        if (!before || !FramesMissingBefore(header.dts, before)) mAudioDTSBeforeJump = mNextAudioDTS;
        return;
    }
    if (before && mVideo.IsOpen() && mVideo.GetDeclaredSize() == 0) EndAtNextStart(mVideo);
}

void VantaTSDemuxer::ReleaseHeldAudio(std::size_t keep) {
    while (mHeldAudio.size() > keep) {
        VantaTSDemuxerPESPacket frame = std::move(mHeldAudio.front());
        mHeldAudio.pop_front();
        mClient.OnPESPacket(std::move(frame));
    }
}

// A pack always fits into the transport packet that starts it.
void VantaTSDemuxer::ReadVideoAuxiliary(const TransportPacket& packet) {
    constexpr UInt8 kAuxiliaryStreamID = 0xBF;
    if (!packet.StartsPayloadUnit() || packet.HasTransportError()) return;

    const std::optional<PESHeader> header = ParsePESHeader(packet.GetPayload());
    if (!header || header->streamID != kAuxiliaryStreamID) return;
    if (const auto pack = ParseHDV2VideoFramePack(packet.GetPayload().subspan(header->size))) mClient.OnHDV2VAUX(*pack);
}

void VantaTSDemuxer::Fail(PESAssembler& stream, Message message) {
    if (&stream == &mVideo && stream.IsOpen() && stream.GetSize() >= PESHeader::kFixedSize) ++mLostPictures;
    stream.Close();
    if (&stream == &mAudio && mSound == Sound::Unusable) return;  // damage to what is left out costs no pictures
    ReleaseHeldAudio();
    mClient.OnFault(message);
}

void VantaTSDemuxer::Flush() {
    // A recording that is cut off in a sound packet keeps that packet's whole frames.
    if (mSound == Sound::Usable) DeliverWholeAudioFrames();
    mAudio.Close();

    if (mVideo.IsOpen()) EndAtNextStart(mVideo);
    ReleaseHeldAudio();
}

}  // namespace Cairn
