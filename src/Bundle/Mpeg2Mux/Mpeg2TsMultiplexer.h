#pragma once

// Turns groups of coded MPEG-2 pictures and MPEG-1 Layer II audio frames into a constant-rate stream of transport
// packets for HDV recorders and files.
//
//     Mpeg2TsMultiplexer mux;
//     mux.setOperationMode(4);
//     mux.numberOfPrograms = 1;
//     ... the public configuration fields of Multiplexer and the buffer sizes and rates below ...
//     mux.setMaximumBitrate(65'350);
//     mux.initialize(&sequenceInformation);
//     for (each group) written = mux.muxOneGroup(block, group);
//
// A group is whatever the caller hands over at once: a whole GOP, or one I or P picture with the B pictures that
// follow it. For every packet slot of the constant rate the multiplexer chooses a PCR packet, a table, HDV side data,
// audio or video PES bytes (as far as the decoder buffer model allows) or a null packet. What does not fit stays
// queued for the next call; a call without pictures sends what waits. Nothing refers to the caller's memory once a
// call returns. One thread at a time; no locks.
//
// The multiplexer keeps the schedule; what it decides by lies beside it, each piece with its own state: the mode's
// row of settings (OperationModeSettings), the audio main and video elementary buffers (DecoderBuffer), the mode-4
// auxiliary packs (AuxiliaryPackBuilder), and the clocks, whose 27 MHz and 54 MHz ticks do not mix (ClockTicks).

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Bundle/Mpeg2Mux/AuxiliaryPackBuilder.h"
#include "Bundle/Mpeg2Mux/DecoderBuffer.h"
#include "Bundle/Mpeg2Mux/HdvPacks.h"
#include "Bundle/Mpeg2Mux/MpegPacket.h"
#include "Bundle/Mpeg2Mux/Multiplexer.h"
#include "Bundle/Mpeg2Mux/OperationModeSettings.h"
#include "Bundle/Mpeg2Mux/TransportStreamPacket.h"

namespace KEL {

class Mpeg2TsMultiplexer final : public Multiplexer {
public:
    struct Group {
        std::span<const ByteSpan> audioFrames;
        std::span<const VideoElementaryStream::Picture> pictures;  // in decode order
        // One more than pictures: the last is the type of the next group's first picture.
        std::span<const SInt8> pictureTypes;
        // Empty, or one for each picture, with its timecode.
        std::span<const PictureCodingExtensionInformation> records;
        int gopLength = 0;  // for the video auxiliary packs only
        int picturesInGroup = 0;
    };

    Mpeg2TsMultiplexer();
    ~Mpeg2TsMultiplexer() override;

    void setOperationMode(MuxerOperationMode mode) override;
    // Counts only before the first group.
    void setImagingFrameRate(ImagingFrameRate rate) override;
    // The output block that a group of `extraBytes` more video bytes needs; 0 without a video bit rate.
    int getSuggestedMuxedBufferSize(int extraBytes) const override;
    // The multiplex rate in units of 400 bit/s; 0 derives it from the streams. Answers the rate in force.
    int setMaximumBitrate(int rate);
    // Starts a stream; `info` (may be null) feeds the program map.
    void initialize(const VideoElementaryStream::SequenceHeaderInformation* info);
    // Writes whole packets into `out` and answers the bytes written.
    std::size_t muxOneGroup(MutableByteSpan out, const Group& group);

    int numberOfPrograms = 1;
    // The decoder model, read by `initialize`. Its audio main and video elementary buffers are modelled byte by
    // byte, the audio transport buffer by its leak rate; `initialize` fixes the transport buffers at 512 bytes and
    // the system buffers at 512 and 1,536 bytes and 1 Mbit/s.
    BufferSettings videoTransportBuffer;
    BufferSettings videoMultiplexBuffer;
    BufferSettings videoElementaryBuffer;
    BufferSettings audioTransportBuffer;
    BufferSettings audioMainBuffer;
    BufferSettings systemTransportBuffer;
    BufferSettings systemMainBuffer;

    // Audio and video bytes that wait to be sent: a call without pictures sends them.
    std::size_t GetWaitingBytes() const;

    // For tests and traces.
    Ticks27MHz GetPacketPeriod() const { return mPacketPeriod; }

private:
    void EmptyBuffers();
    void BuildTables(const VideoElementaryStream::SequenceHeaderInformation* info);
    void ForgetPacks();
    void RestartSchedule();
    struct Tables;
    struct AuxiliaryPacks {
        std::vector<std::vector<std::byte>> audio;  // one slot per audio frame, empty for none
        std::vector<std::vector<std::byte>> video;  // one slot per picture
    };

    // Where the sequence header before the picture header starts; the picture's size when there is none.
    static std::size_t SequenceHeaderOffset(const VideoElementaryStream::Picture& picture);
    void AddGroup(const Group& group);
    void DetectPullDown(const Group& group);
    AuxiliaryPacks generateAudioAndVideoAuxiliaryStream(const Group& group);
    void QueueAuxiliaryStreams(const Group& group);
    void FillEmbeddedPackData(std::size_t unit);

    bool HasWork(const Group& group) const;
    void RemoveDecodedUnits();
    void StartAudioPES();
    void StartVideoPES();
    void WriteOnePacket(std::byte* out);
    void WritePCR(std::byte* out);
    void WriteTable(const TransportStreamPacket& packet, UInt8& counter, std::byte* out);
    struct CarriedBytes {
        int payload = 0;     // PES bytes
        int elementary = 0;  // the same without the PES header bytes among them
    };
    CarriedBytes WritePESPacket(PacketizedElementaryStreamPacket& pes, TransportStreamPacket& packet, UInt8& counter,
                                std::byte* out);
    void WriteWholePES(const PacketizedElementaryStreamPacket& pes, TransportStreamPacket& packet, UInt8& counter,
                       std::byte* out);
    void ControlRateAfterPCR();
    void RecomputePacketPeriod();
    std::size_t Prime(MutableByteSpan out);

    static std::size_t Unsent(const PacketizedElementaryStreamPacket& pes) {
        return pes.mTotalPacketSize > pes.mPosition ? pes.mTotalPacketSize - pes.mPosition : 0;
    }
    static std::size_t Queued(const AccessUnitStream& stream) {
        const std::size_t end = stream.GetOffset(stream.GetCount());
        return end > stream.GetConsumed() ? end - stream.GetConsumed() : 0;
    }

    const OperationModeSettings* mMode = &SettingsOfOperationMode(0);  // program, PIDs and side data

    int mMultiplexRate = 0;  // 400 bit/s
    Ticks27MHz mPacketPeriod = 0;
    Ticks27MHz mMinimumPacketPeriod = 0;
    Ticks27MHz mMaximumPacketPeriod = 101'520;  // 400 kbit/s
    Ticks27MHz mLargestPacketPeriod = 0;
    Ticks27MHz mPSIInterval = 1'350'000;
    Ticks27MHz mPCRInterval = 1'350'000;

    // When each kind of packet is next due; kNotDue for none.
    static constexpr Ticks27MHz kNotDue = -1;
    struct SendTimes {
        Ticks27MHz pat = 0, pmt = 0, sit = kNotDue, pcr = 0;
        Ticks27MHz audioPacket = 0;  // the earliest, by the audio transport buffer's leak rate
        Ticks27MHz audioAuxiliary = kNotDue, packData = kNotDue;
    } mNext;
    std::deque<bool> mAudioPackFlags;  // one per audio frame in mode 4: whether it has an auxiliary pack
    std::deque<Ticks27MHz> mVideoAuxiliarySendTimes;

    // Whether the stream has opened with a PCR and a one-byte packet of each stream, which a first call that has
    // nothing else to send writes.
    enum class Priming { Due, Done };
    struct Counters {
        UInt8 pat = 0, pmt = 0, sit = 0, audio = 0, video = 0, audioAuxiliary = 0, videoAuxiliary = 0;
    };
    // Where the stream stands; `initialize` sets it back to the start in one assignment.
    struct StreamPosition {
        Ticks27MHz now = 0;                   // the running time of the next packet slot
        Program_Clock_Reference systemClock;  // now, at the end of the last call
        SInt64 packetCount = 0;
        Counters counters;  // continuity, per PID
        int totalAudioFrames = 0, totalPictures = 0;
        Priming priming = Priming::Due;
    } mPosition;
    DecoderBuffer<Ticks1323MHz> mAudioMain{"audio"};      // removal times in ticks of 1323 MHz
    DecoderBuffer<Ticks54MHz> mVideoElementary{"video"};  // removal times in ticks of 54 MHz

    AuxiliaryPackBuilder mPacks;
    ImagingFrameRate mImagingFrameRate = kImagingFrameRateNotSet;
    EmbeddedPackData mPackData;

    std::unique_ptr<Tables> mTables;
    std::deque<std::unique_ptr<PacketizedElementaryStreamPacket>> mAudioAuxiliaryPES, mVideoAuxiliaryPES;

    bool mPullDownFlag = false;
    std::optional<int> mNextPictureVbvDelay;  // mode 4: of the picture that waits to start, once read
};

}  // namespace KEL
