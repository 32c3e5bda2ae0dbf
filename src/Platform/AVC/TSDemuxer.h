#pragma once

// Turns the packets of an HDV transport stream into pictures, audio frames and side data.

#include <array>
#include <deque>

#include "Platform/AVC/HDVPacks.h"
#include "Platform/AVC/PESAssembler.h"
#include "Platform/AVC/ProgramTables.h"
#include "Platform/Core/HostTime.h"

namespace Cairn {

// HDV sound is MPEG-1 layer II stereo, 384 kb/s at 48 kHz.
inline constexpr std::size_t kHDVAudioFrameSize = 1152;

enum class VantaTSDemuxerStreamType : UInt32 {
    Video = 0,       // one coded picture
    Audio = 1,       // one frame of HDV sound
    OtherAudio = 2,  // any other sound, as it came
};

// The payload is writable. It goes back to its pool from any thread, and may outlive the demultiplexer.
struct VantaTSDemuxerPESPacket {
    VantaTSDemuxerStreamType streamType = VantaTSDemuxerStreamType::Video;
    PESHeader header;
    Ref<OrbBlockBuffer> payload;             // one run
    UInt64 startTimeStamp = kHostTimeNever;  // the host time that came with its first transport packet
    bool isSilence = false;                  // put in place of a frame that was lost
};

// Each of these means that data is lost.
enum class VantaTSDemuxerMessage : UInt32 {
    TransportError = 1,
    ContinuityGap = 2,
    MalformedPES = 3,
    AudioBecameUnusable = 4,
    OversizedPES = 5,
    SyncLost = 6,
};

// Used from one thread. The client is called inside NextTSPacket and Flush, in the order in which the packets began.
class VantaTSDemuxer : Pinned {
public:
    class Client {
    public:
        virtual void OnPESPacket(VantaTSDemuxerPESPacket packet) = 0;
        virtual void OnFault(VantaTSDemuxerMessage) {}
        virtual void OnHDV1PackData(const VantaTSDemuxerHDV1PackDataStruct&) {}
        virtual void OnHDV2VAUX(const VantaTSDemuxerHDV2VideoFramePackStruct&) {}

    protected:
        ~Client() = default;
    };

    explicit VantaTSDemuxer(Client& client) : mClient(client) {}

    void NextTSPacket(TransportPacket::Bytes packet, UInt64 hostTime = kHostTimeNever);
    // At the end of the stream. A picture's PES length is 0, so it ends only where the next one starts.
    void Flush();

    // Empty until the program's map has come.
    const std::optional<ProgramStreams>& GetStreams() const { return mStreams; }
    // The frames of sound that were lost and given as silence, since the start.
    UInt64 GetSilencedAudioFrames() const { return mSilencedAudioFrames; }
    // The pictures that a fault cut off and that were never given, since the last call.
    UInt64 TakeLostPictures() { return std::exchange(mLostPictures, 0); }

private:
    struct EarlyPacket {
        std::array<std::byte, kTransportPacketSize> bytes;
        UInt64 hostTime;
    };
    enum class Sound { Unknown, Usable, Unusable };

    void AwaitProgram(TransportPacket::Bytes bytes, UInt64 hostTime);
    void Route(const TransportPacket& packet, UInt64 hostTime);
    void Follow(const ProgramStreams& streams);
    void Assemble(PESAssembler& stream, const TransportPacket& packet, UInt64 hostTime);
    void EndBeforeGap(PESAssembler& stream);
    void LoseAudio();
    void DeliverWholeAudioFrames();
    void SilenceLostAudio(const VantaTSDemuxerPESPacket& frame);
    static std::optional<SInt64> FramesMissingBefore(SInt64 dts, std::optional<SInt64> next);
    void EndAtNextStart(PESAssembler& stream);
    void Deliver(PESAssembler& stream);
    void DeliverAudio(PESHeader header, ByteSpan payload);
    void EndPictureBeforeNewRecording(const PESHeader& header);
    void ReleaseHeldAudio(std::size_t keep = 0);
    void ReadVideoAuxiliary(const TransportPacket& packet);
    void Fail(PESAssembler& stream, VantaTSDemuxerMessage message);

    Client& mClient;
    ProgramTables mTables;
    std::optional<ProgramStreams> mStreams;
    std::deque<EarlyPacket> mEarlyPackets;  // those before the first program map
    PESAssembler mVideo{1 << 20};
    PESAssembler mAudio{64 << 10};
    std::deque<VantaTSDemuxerPESPacket> mHeldAudio;  // waits for the picture that began before it
    Sound mSound = Sound::Unknown;
    std::optional<SInt64> mNextAudioDTS;        // of the frame after the last one
    std::optional<SInt64> mAudioDTSBeforeJump;  // what was next, while a jump in the sound's time is unconfirmed
    bool mAudioLost = false;
    UInt64 mSilencedAudioFrames = 0;
    UInt64 mLostPictures = 0;
    bool mAwaitsFirstPicture = true;
    bool mIsInSync = false;
};

}  // namespace Cairn
