#pragma once

// The packet layer of a transport stream (ISO/IEC 13818-1, 2.4.3).

#include <optional>

#include "Platform/Core/Bytes.h"

namespace Cairn {

inline constexpr std::size_t kTransportPacketSize = 188;
inline constexpr std::byte kTransportSyncByte{0x47};
inline constexpr UInt16 kNullPID = 0x1FFF;

// A view of one packet. Every accessor stays inside it, whatever its lengths claim.
class TransportPacket {
public:
    using Bytes = std::span<const std::byte, kTransportPacketSize>;

    explicit TransportPacket(Bytes bytes) : mBytes(bytes) {}

    bool HasSyncByte() const { return mBytes[0] == kTransportSyncByte; }
    bool HasTransportError() const { return At(1) & 0x80; }
    bool StartsPayloadUnit() const { return At(1) & 0x40; }
    UInt16 GetPID() const { return LoadBigEndian<UInt16>(&mBytes[1]) & kNullPID; }
    bool HasAdaptationField() const { return At(3) & 0x20; }
    bool HasPayload() const { return At(3) & 0x10; }
    UInt8 GetContinuityCounter() const { return At(3) & 0x0F; }

    ByteSpan GetPayload() const {
        if (!HasPayload()) return {};
        return mBytes.subspan(HasAdaptationField() ? kHeaderSize + 1 + GetAdaptationField().size() : kHeaderSize);
    }

    bool HasDiscontinuityIndicator() const { return BitReader(GetAdaptationField()).ReadFlag(); }
    ByteSpan GetPrivateData() const;

private:
    static constexpr std::size_t kHeaderSize = 4;

    UInt8 At(std::size_t index) const { return ToUInt8(mBytes[index]); }

    // What follows adaptation_field_length.
    ByteSpan GetAdaptationField() const {
        if (!HasAdaptationField()) return {};
        const ByteSpan rest = mBytes.subspan(kHeaderSize + 1);
        return rest.first(std::min<std::size_t>(At(kHeaderSize), rest.size()));
    }

    Bytes mBytes;
};

// The head of a packetized elementary stream's packet (2.4.3.6). Times are in ticks of 90 kHz.
struct PESHeader {
    static constexpr std::size_t kFixedSize = 6;  // up to and including PES_packet_length

    UInt8 streamID = 0;
    UInt8 ptsDTSFlags = 0;  // 2 for a PTS, 3 for both
    SInt64 pts = 0;
    SInt64 dts = 0;  // the PTS when there is none
    std::size_t size = 0;

    bool HasTimeStamps() const { return ptsDTSFlags >= 2; }
};

// Empty without a start code, and for a packet that is shorter than its header says.
std::optional<PESHeader> ParsePESHeader(ByteSpan packet);

}  // namespace Cairn
