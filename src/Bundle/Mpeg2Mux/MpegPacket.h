#pragma once

// PES packets (ISO/IEC 13818-1) as the multiplexer builds and parses them.
//
// The multiplexer fills in the fields, then generateContent builds the header and copies the first payload bytes
// behind it; the rest of the payload is sent straight from the caller's memory, which must outlive the packet unless
// consolidate copies it.

#include <vector>

#include "Bundle/Utility/KEL.h"

namespace KEL {

class MpegPacket {
public:
    static constexpr int PAYLOAD_TYPE_AUDIO = 1;
    static constexpr int PAYLOAD_TYPE_VIDEO = 2;
    static constexpr int PAYLOAD_TYPE_AUDIO_AUXILIARY_STREAM = 3;
    static constexpr int PAYLOAD_TYPE_VIDEO_AUXILIARY_STREAM = 4;
    static constexpr int PAYLOAD_TYPE_PADDING_STREAM = 5;

    // In this mode the data_alignment_indicator is 0 and a video packet has no length.
    static constexpr int kUnalignedOperationMode = 4;

    MpegPacket() = default;
    MpegPacket(const MpegPacket&) = delete;
    MpegPacket& operator=(const MpegPacket&) = delete;
    virtual ~MpegPacket() = default;

    virtual void generateContent(std::size_t firstPayloadBytes) = 0;
    // The header's size for these PTS_DTS_flags, 0 for flags or a stream that has no such header.
    virtual std::size_t getHeaderSizeExcludingStuffing(SInt8 ptsDtsFlags) const = 0;
    // The size of the packet at the start of `packet`, or 0 when its header is cut off or wrong. A payload that is
    // cut off, or unbounded (length 0), ends with the bytes.
    virtual std::size_t parse(ByteSpan packet) = 0;

    // The payload: the caller's bytes, or those in the content.
    ByteSpan GetPayload() const;
    void SetPayload(ByteSpan payload) {
        mPayloadPointer = payload.data();
        mPayloadSize = payload.size();
    }
    // The header, then the payload bytes that were copied behind it.
    ByteSpan GetContent() const { return mContent; }

    int mOperationMode = 0;
    int mPayloadType = 0;
    std::size_t mTotalPacketSize = 0;
    std::size_t mHeaderSize = 0;  // 6, or 9 + PES_header_data_length
    std::size_t mStuffingCount = 0;
    std::size_t mPayloadSize = 0;
    const std::byte* mPayloadPointer = nullptr;  // into the caller's elementary stream, or null
    UInt8 stream_id = 0;
    UInt32 PES_packet_length = 0;
    SInt8 PTS_DTS_flags = 1;  // every user sets 0, 2 or 3
    UInt64 PTS = 0;           // 33 bits, 90 kHz
    UInt64 DTS = 0;

protected:
    std::vector<std::byte> mContent;
};

class PacketizedElementaryStreamPacket final : public MpegPacket {
public:
    void generateContent(std::size_t firstPayloadBytes) override;
    std::size_t getHeaderSizeExcludingStuffing(SInt8 ptsDtsFlags) const override;
    std::size_t parse(ByteSpan packet) override;

    // Copies the payload into the content, so that the packet no longer needs the caller's memory.
    void consolidate();
    // The vbv_delay of the first picture header in the payload, or -1.
    int getVbvDelay() const;

    UInt8 PES_scrambling_control = 0xFF;  // generateContent sets each flag
    UInt8 PES_priority = 0xFF;
    UInt8 data_alignment_indicator = 0xFF;
    UInt8 copyright = 0xFF;
    UInt8 original_or_copy = 0xFF;
    UInt8 ESCR_flag = 0xFF;
    UInt8 ES_rate_flag = 0xFF;
    UInt8 DSM_trick_mode_flag = 0xFF;
    UInt8 additional_copy_info_flag = 0xFF;
    UInt8 PES_CRC_flag = 0xFF;
    UInt8 PES_extension_flag = 0xFF;
    UInt32 PES_header_data_length = 0;
    // The end of the header once generateContent has run; then the multiplexer's count of bytes sent.
    std::size_t mPosition = 0;
};

}  // namespace KEL
