/*
 * Reads the two parts of a packet whose place or size varies: the private data in an adaptation
 * field, and the head of a PES packet. Both are walked from the front, since each optional field
 * shifts what follows it.
 */
#include "Platform/AVC/TransportPacket.h"

namespace Cairn {
namespace {

constexpr UInt32 kStartCodePrefix = 0x000001;
constexpr UInt8 kPrivateStream2 = 0xBF;  // its packets have only the fixed header
constexpr UInt8 kHasPTSAndDTS = 3;

// Takes 40 bits: a prefix of 4, then 33 bits of time in three pieces, each closed by a marker bit
// that must stay out of the value.
SInt64 ReadTimeStamp(BitReader& bits) {
    bits.Skip(4);
    SInt64 time = 0;
    for (const unsigned width : {3, 15, 15}) {
        time = time << width | bits.Read(width);
        bits.Skip(1);  // marker_bit
    }
    return time;
}

}  // namespace

ByteSpan TransportPacket::GetPrivateData() const {
    constexpr UInt8 kPCRFlag = 0x10, kOPCRFlag = 0x08, kSplicingPointFlag = 0x04, kPrivateDataFlag = 0x02;
    constexpr std::size_t kClockReferenceSize = 6;

    ByteReader field(GetAdaptationField());
    const auto flags = field.Read<UInt8>();
    if (!(flags & kPrivateDataFlag)) return {};
    // With flags 0x16, a clock reference and a splicing byte come first, so the length is at
    // offset 1 + 6 + 1 = 8.
    if (flags & kPCRFlag) field.Skip(kClockReferenceSize);
    if (flags & kOPCRFlag) field.Skip(kClockReferenceSize);
    if (flags & kSplicingPointFlag) field.Skip(1);
    return field.ReadBytes(field.Read<UInt8>());
}

std::optional<PESHeader> ParsePESHeader(ByteSpan packet) {
    ByteReader bytes(packet);
    const auto startCode = bytes.Read<UInt32>();
    if (startCode >> 8 != kStartCodePrefix) return std::nullopt;
    PESHeader header{.streamID = static_cast<UInt8>(startCode)};
    bytes.Skip(sizeof(UInt16));  // PES_packet_length

    if (header.streamID != kPrivateStream2) {
        bytes.Skip(1);
        header.ptsDTSFlags = bytes.Read<UInt8>() >> 6;
        BitReader fields(bytes.ReadBytes(bytes.Read<UInt8>()));
        if (header.HasTimeStamps()) header.dts = header.pts = ReadTimeStamp(fields);
        if (header.ptsDTSFlags == kHasPTSAndDTS) header.dts = ReadTimeStamp(fields);
        // The header's own length must hold 5 bytes for each time stamp that its flags announce.
        if (fields.Overran()) return std::nullopt;
    }
    // With 10 bytes of time stamps this is 6 + 3 + 10 = 19.
    header.size = bytes.Position();
    return bytes.Overran() ? std::nullopt : std::optional(header);
}

}  // namespace Cairn
