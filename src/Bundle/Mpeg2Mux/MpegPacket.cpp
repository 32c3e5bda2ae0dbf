#include "Bundle/Mpeg2Mux/MpegPacket.h"

#include <algorithm>

#include "Bundle/Mpeg2Mux/VideoElementaryStream.h"
#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr UInt8 kProgramStreamMap = 0xBC;
constexpr UInt8 kPaddingStream = 0xBE;
constexpr UInt8 kPrivateStream2 = 0xBF;
constexpr UInt8 kFirstVideoStream = 0xE0;
constexpr std::size_t kShortHeaderSize = 6;
constexpr std::size_t kFullHeaderSize = 9;  // before the optional fields
constexpr std::size_t kTimeStampSize = 5;

// Streams whose packets have only the start code and the length.
bool HasShortHeader(UInt8 streamID) {
    switch (streamID) {
    case kProgramStreamMap:
    case kPaddingStream:
    case kPrivateStream2:
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
        return true;
    default: return false;
    }
}

void WriteTimeStamp(std::vector<std::byte>& bytes, UInt8 prefix, UInt64 stamp) {
    bytes.push_back(ToByte(prefix << 4 | (stamp >> 29 & 0x0E) | 1));
    bytes.push_back(ToByte(stamp >> 22));
    bytes.push_back(ToByte((stamp >> 14 & 0xFE) | 1));
    bytes.push_back(ToByte(stamp >> 7));
    bytes.push_back(ToByte((stamp << 1 & 0xFE) | 1));
}

UInt64 ReadTimeStamp(const std::byte* b) {
    return UInt64(ToUInt8(b[0]) >> 1 & 7) << 30 | UInt64{ToUInt8(b[1])} << 22 | UInt64(ToUInt8(b[2]) >> 1) << 15 |
           UInt64{ToUInt8(b[3])} << 7 | ToUInt8(b[4]) >> 1;
}

}  // namespace

ByteSpan MpegPacket::GetPayload() const {
    if (mPayloadPointer) return {mPayloadPointer, mPayloadSize};
    const std::size_t start = std::min(mHeaderSize, mContent.size());
    return ByteSpan(mContent).subspan(start, std::min(mPayloadSize, mContent.size() - start));
}

void PacketizedElementaryStreamPacket::generateContent(std::size_t firstPayloadBytes) {
    const bool aligned = mOperationMode != kUnalignedOperationMode;
    PES_scrambling_control = 0;
    PES_priority = 0;
    data_alignment_indicator = aligned ? 1 : 0;
    copyright = original_or_copy = ESCR_flag = ES_rate_flag = DSM_trick_mode_flag = additional_copy_info_flag =
        PES_CRC_flag = PES_extension_flag = 0;

    const bool shortHeader = stream_id == kPaddingStream || stream_id == kPrivateStream2;
    if (shortHeader) {
        PES_packet_length = static_cast<UInt32>(mPayloadSize);
        mHeaderSize = kShortHeaderSize;
        mTotalPacketSize = mHeaderSize + mPayloadSize;
    } else {
        const std::size_t stamps = PTS_DTS_flags == 2 ? kTimeStampSize : PTS_DTS_flags == 3 ? 2 * kTimeStampSize : 0;
        PES_header_data_length = static_cast<UInt32>(mStuffingCount + stamps);
        PES_packet_length = static_cast<UInt32>(PES_header_data_length + mPayloadSize + 3);
        mTotalPacketSize = PES_header_data_length + mPayloadSize + kFullHeaderSize;
        mHeaderSize = mTotalPacketSize - mPayloadSize;
    }

    // The payload bytes behind the header: never more than there are.
    const ByteSpan payload = GetPayload();
    std::size_t copied = 0;
    switch (mPayloadType) {
    case PAYLOAD_TYPE_AUDIO:
    case PAYLOAD_TYPE_VIDEO: copied = std::min(firstPayloadBytes, payload.size()); break;
    case PAYLOAD_TYPE_AUDIO_AUXILIARY_STREAM:
    case PAYLOAD_TYPE_VIDEO_AUXILIARY_STREAM: copied = payload.size(); break;
    default: break;
    }
    const std::vector<std::byte> copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(copied));

    mContent.clear();
    mContent.reserve(mHeaderSize + copied);
    ByteWriter writer(mContent);
    writer.Write<UInt32>(0x00000100 | stream_id);
    const bool unbounded = PES_packet_length >= 65'536 || (stream_id == kFirstVideoStream && !aligned);
    writer.Write<UInt16>(unbounded ? 0 : static_cast<UInt16>(PES_packet_length));
    if (!shortHeader) {
        writer.Write<UInt8>(0x80 | PES_scrambling_control << 4 | PES_priority << 3 | data_alignment_indicator << 2 |
                            copyright << 1 | original_or_copy);
        writer.Write<UInt8>(static_cast<UInt8>((PTS_DTS_flags & 3) << 6 | ESCR_flag << 5 | ES_rate_flag << 4 |
                                               DSM_trick_mode_flag << 3 | additional_copy_info_flag << 2 |
                                               PES_CRC_flag << 1 | PES_extension_flag));
        writer.Write<UInt8>(static_cast<UInt8>(PES_header_data_length));
        if (PTS_DTS_flags == 2) WriteTimeStamp(mContent, 0b0010, PTS);
        if (PTS_DTS_flags == 3) {
            WriteTimeStamp(mContent, 0b0011, PTS);
            WriteTimeStamp(mContent, 0b0001, DTS);
        }
        writer.Fill(mStuffingCount, std::byte{0xFF});
    }
    writer.WriteBytes(copy);
    if (mPayloadType == PAYLOAD_TYPE_AUDIO_AUXILIARY_STREAM || mPayloadType == PAYLOAD_TYPE_VIDEO_AUXILIARY_STREAM)
        mPayloadPointer = nullptr;
    mPosition = mHeaderSize;
}

std::size_t PacketizedElementaryStreamPacket::getHeaderSizeExcludingStuffing(SInt8 ptsDtsFlags) const {
    if (stream_id == kPaddingStream) return kShortHeaderSize;
    const bool audio = stream_id >= 0xC0 && stream_id <= 0xDF;
    const bool video = stream_id >= 0xE0 && stream_id <= 0xEF;
    if (!audio && !video) return 0;
    switch (ptsDtsFlags) {
    case 0: return kFullHeaderSize;
    case 2: return kFullHeaderSize + kTimeStampSize;
    case 3: return kFullHeaderSize + 2 * kTimeStampSize;
    default: return 0;
    }
}

std::size_t PacketizedElementaryStreamPacket::parse(ByteSpan packet) {
    if (packet.size() < kShortHeaderSize || LoadBigEndian<UInt32>(packet.data()) >> 8 != 1) return 0;
    const UInt8 id = ToUInt8(packet[3]);
    const UInt32 length = LoadBigEndian<UInt16>(&packet[4]);

    std::size_t headerSize = kShortHeaderSize;
    std::size_t payloadSize = length;
    if (!HasShortHeader(id)) {
        if (packet.size() < kFullHeaderSize) return 0;
        const SInt8 flags = static_cast<SInt8>(ToUInt8(packet[7]) >> 6);
        const UInt32 headerDataLength = ToUInt8(packet[8]);
        headerSize = kFullHeaderSize + headerDataLength;
        const std::size_t stamps = flags == 2 ? kTimeStampSize : flags == 3 ? 2 * kTimeStampSize : 0;
        if (packet.size() < headerSize || headerDataLength < stamps) return 0;
        if (length != 0 && length < headerDataLength + 3) return 0;
        PTS_DTS_flags = flags;
        PES_header_data_length = headerDataLength;
        if (flags == 2 || flags == 3) PTS = DTS = ReadTimeStamp(&packet[kFullHeaderSize]);
        if (flags == 3) DTS = ReadTimeStamp(&packet[kFullHeaderSize + kTimeStampSize]);
        payloadSize = length == 0 ? 0 : length - headerDataLength - 3;
    }
    const std::size_t available = packet.size() - headerSize;
    if (length == 0 || payloadSize > available) payloadSize = available;

    stream_id = id;
    PES_packet_length = length;
    mHeaderSize = headerSize;
    mPayloadSize = payloadSize;
    mPayloadPointer = packet.data() + headerSize;
    mTotalPacketSize = headerSize + payloadSize;
    return mTotalPacketSize;
}

void PacketizedElementaryStreamPacket::consolidate() {
    if (!mPayloadPointer) return;
    std::vector<std::byte> content(
        mContent.begin(), mContent.begin() + static_cast<std::ptrdiff_t>(std::min(mHeaderSize, mContent.size())));
    content.insert(content.end(), mPayloadPointer, mPayloadPointer + mPayloadSize);
    mContent = std::move(content);
    mPayloadPointer = nullptr;
}

int PacketizedElementaryStreamPacket::getVbvDelay() const {
    const ByteSpan payload = GetPayload();
    const std::optional<std::size_t> found = FindStartCode(payload, StartCode::kPicture, payload.size());
    if (!found) return -1;
    const auto b = [&](std::size_t i) { return ToUInt8(payload[*found + i]); };
    return (b(2) & 7) << 13 | b(3) << 5 | b(4) >> 3;
}

}  // namespace KEL
