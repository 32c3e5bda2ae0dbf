/*
 * Lays out transport packets and program tables byte by byte. A section's generateContent works
 * out its length fields, writes the bytes and ends in Finish, which adds the CRC and pads to 183
 * bytes; a packet of a section kind takes such bytes through payloadSource. The packet's
 * generateContent first settles how the 188 bytes divide, then writes header and adaptation field,
 * and writeToOutputBuffer joins them with the payload. PES payload is only pointed to in between,
 * so its source must stay valid until the packet is written out.
 */
#include "Bundle/Mpeg2Mux/TransportStreamPacket.h"

#include <algorithm>
#include <cstring>

#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr std::byte kSyncByte{0x47};
constexpr std::byte kStuffing{0xFF};

// The HDV modes, whose tables name a network and carry the recorder's descriptors.
bool IsHDVMode(int mode) {
    return mode == 2 || mode == 3 || mode == 4 || mode == 7;
}

bool IsPESKind(TransportStreamPacket::Kind kind) {
    using K = TransportStreamPacket;
    return kind == K::MPEG2_VIDEO || kind == K::MPEG1_AUDIO || kind == K::AUDIO_AUXILIARY_STREAM ||
           kind == K::VIDEO_AUXILIARY_STREAM;
}

bool IsSectionKind(TransportStreamPacket::Kind kind) {
    using K = TransportStreamPacket;
    return kind == K::PROGRAM_ASSOCIATION_TABLE || kind == K::PROGRAM_MAP_TABLE ||
           kind == K::SELECTION_INFORMATION_TABLE;
}

// The upper four bits of the length share a byte with the flag and reserved bits in `high`: 0xB0
// and 17 give B0 11.
void WriteLength12(ByteWriter& writer, UInt8 high, int length) {
    writer.Write<UInt8>(static_cast<UInt8>(high | (length >> 8 & 0x0F)));
    writer.Write<UInt8>(static_cast<UInt8>(length));
}

// The 13-bit PID follows three reserved bits set to 1: 0x1000 gives F0 00.
void WritePID(ByteWriter& writer, UInt16 pid) {
    writer.Write<UInt8>(static_cast<UInt8>(0xE0 | (pid >> 8 & 0x1F)));
    writer.Write<UInt8>(static_cast<UInt8>(pid));
}

}  // namespace

// Takes the highest bit of each byte first, on a register that starts as all ones, so empty data
// answers 0xFFFFFFFF. Run over a section together with its CRC, the result is 0, which is how a
// receiver checks it.
UInt32 CyclicRedundancyCode::getCRC(ByteSpan data) {
    UInt32 crc = 0xFFFFFFFF;
    for (const std::byte byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (ToUInt8(byte) >> bit & 1) != 0;
            const bool top = (crc >> 31) != 0;
            crc <<= 1;
            // Comparing the incoming bit with the one just shifted out saves appending 32 zero
            // bits to the data.
            if (in != top) crc ^= polynomial;
        }
    }
    return crc;
}

int TransportStreamPacket::generateContent() {
    // Cleared on each call, so values a caller puts here do not reach the packet. PID,
    // payload_unit_start_indicator, random_access_indicator, PCR_flag and the private data fields
    // keep what the caller set until it changes them.
    transport_error_indicator = transport_priority = transport_scrambling_control = 0;
    discontinuity_indicator = elementary_stream_priority_indicator = OPCR_flag = splicing_point_flag =
        adaptation_field_extension_flag = 0;

    if (IsPESKind(kind)) {
        // With 184 bytes or more on offer the packet has no adaptation field, so PCR_flag and
        // private data leave no trace in it.
        if (payloadOffered > MaxPayloadSize - 1) {
            payloadLength = MaxPayloadSize;
            adaptation_field_control = 1;
            adaptation_field_length = 0;
        } else {
            // A shorter rest is pushed to the packet's end by the adaptation field. 100 bytes give
            // a field length of 83, and 4 + 1 + 83 + 100 = 188; 183 bytes give length 0, the
            // length byte alone.
            payloadLength = std::max(payloadOffered, 0);
            adaptation_field_control = 3;
            adaptation_field_length = static_cast<UInt16>(MaxPayloadSize - 1 - payloadLength);
        }
    } else if (IsSectionKind(kind)) {
        // The extra byte is the pointer_field. The 183 bytes that Finish leaves make exactly 184,
        // so no adaptation field is needed; the sum must not go beyond that.
        payloadLength = payloadOffered + 1;
        adaptation_field_control = payloadLength == MaxPayloadSize ? 1 : 3;
        adaptation_field_length = adaptation_field_control == 3 ? UInt16(MaxPayloadSize - 1 - payloadLength) : 0;
    } else if (kind == NULL_PACKET) {
        payloadLength = MaxPayloadSize;
        adaptation_field_control = 1;
        adaptation_field_length = 0;
    } else {  // PCR_INFO, EMBEDDED_PACK_DATA
        payloadLength = 0;
        adaptation_field_control = 2;
        adaptation_field_length = MaxPayloadSize - 1;
    }

    std::byte* b = mBuffer.data();
    b[0] = kSyncByte;
    b[1] = ToByte(transport_error_indicator << 7 | payload_unit_start_indicator << 6 | transport_priority << 5 |
                  (PID >> 8 & 0x1F));
    b[2] = ToByte(PID);
    // Only the low four bits of the counter go out, so it may run past 15. Advancing it is left to
    // the caller.
    b[3] = ToByte(transport_scrambling_control << 6 | adaptation_field_control << 4 | (continuity_counter & 0x0F));
    int position = 4;
    // In adaptation_field_control, 2 stands for an adaptation field and 1 for a payload; 3 is
    // both.
    if (adaptation_field_control & 2) {
        b[position++] = ToByte(adaptation_field_length);
        if (adaptation_field_length > 0) {
            b[position++] =
                ToByte(discontinuity_indicator << 7 | random_access_indicator << 6 |
                       elementary_stream_priority_indicator << 5 | PCR_flag << 4 | OPCR_flag << 3 |
                       splicing_point_flag << 2 | transport_private_data_flag << 1 | adaptation_field_extension_flag);
            if (PCR_flag == 1) {
                // 33 bits of base, six reserved ones, nine bits of extension. A base of 90,000
                // with extension 0 gives 00 00 AF C8 7E 00.
                const UInt64 base = program_clock_reference_base;
                const UInt16 extension = program_clock_reference_extension;
                b[position++] = ToByte(base >> 25);
                b[position++] = ToByte(base >> 17);
                b[position++] = ToByte(base >> 9);
                b[position++] = ToByte(base >> 1);
                b[position++] = ToByte((base & 1) << 7 | 0x7E | (extension >> 8 & 1));
                b[position++] = ToByte(extension);
            }
            if (transport_private_data_flag == 1) {
                b[position++] = ToByte(transport_private_data_length);
                if (privateData) std::memcpy(b + position, privateData, transport_private_data_length);
                position += transport_private_data_length;
            }
        }
        // Stuffing closes the gap between the last field and the payload. With 100 payload bytes
        // and no optional field, bytes 6 to 87 become 0xFF.
        const int payloadStart = PacketSize - payloadLength;
        std::fill(b + std::min(position, payloadStart), b + payloadStart, kStuffing);
        position = std::max(position, payloadStart);
    }
    headerLength = position;

    if (IsSectionKind(kind)) {
        // A pointer of 0 says that the section starts in the very next byte. The section is copied
        // into mBuffer, so its source is no longer needed after this call.
        b[headerLength] = std::byte{0};  // pointer_field
        const int sectionBytes = PacketSize - headerLength - 1;
        if (payloadSource) std::memcpy(b + headerLength + 1, payloadSource, std::size_t(sectionBytes));
        mPayloadPointer = b + headerLength;
        return sectionBytes;
    }
    if (kind == NULL_PACKET) {
        std::fill(b + headerLength, b + PacketSize, std::byte{0});
        mPayloadPointer = b + headerLength;
        return 0;
    }
    if (IsPESKind(kind)) {
        // The answer tells the caller how far to move payloadSource and how much to take off
        // payloadOffered before the next packet.
        mPayloadPointer = payloadSource;
        return PacketSize - headerLength;
    }
    // Without a payload pointer writeToOutputBuffer copies the header part alone, which here is
    // all 188 bytes.
    mPayloadPointer = nullptr;
    return 0;
}

void TransportStreamPacket::writeToOutputBuffer(std::byte* out) const {
    // Before the first generateContent there is no header length to split at, so the buffer goes
    // out as it stands.
    if (headerLength == 0) {
        std::memcpy(out, mBuffer.data(), PacketSize);
        return;
    }
    std::memcpy(out, mBuffer.data(), std::size_t(headerLength));
    if (mPayloadPointer) std::memcpy(out + headerLength, mPayloadPointer, std::size_t(payloadLength));
}

UInt32 PSISection::Finish(std::vector<std::byte>& bytes) {
    // The CRC must be taken before the padding, since it covers the section from table_id up to
    // the CRC itself. The resize would cut a section that is longer than 183 bytes with its CRC.
    const UInt32 crc = CyclicRedundancyCode::getCRC(bytes);
    ByteWriter(bytes).Write<UInt32>(crc);
    bytes.resize(kSectionBytesInPacket, kStuffing);
    std::copy(bytes.begin(), bytes.end(), sectionBuffer.begin());
    sectionByteCount = kSectionBytesInPacket;
    return crc;
}

UInt32 ProgramAssociationSection::generateContent() {
    const bool network = IsHDVMode(operationMode);
    // Counts what follows the length field: 5 bytes of fixed fields, 4 for each program, 4 of CRC
    // and 4 for the network entry. One program gives 13, or 17 with a network. The mode decides on
    // that entry, not network_PID.
    section_length = 4 * numberOfPrograms + (network ? 13 : 9);

    std::vector<std::byte> bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt8>(0x00);  // table_id
    WriteLength12(writer, 0xB0, section_length);
    writer.Write<UInt16>(transport_stream_id);
    writer.Write<UInt8>(static_cast<UInt8>(0xC0 | version_number << 1 | current_next_indicator));
    writer.Write<UInt8>(static_cast<UInt8>(section_number));
    writer.Write<UInt8>(static_cast<UInt8>(last_section_number));
    if (network) {
        // Program number 0 marks the entry whose PID is the network's.
        writer.Write<UInt16>(0);
        WritePID(writer, network_PID);
    }
    writer.Write<UInt16>(program_number);
    WritePID(writer, program_map_PID);
    CRC = Finish(bytes);
    return CRC;
}

void ProgramMapSection::setNumElementaryStreams(int count) {
    numberOfElementaryStreams = count;
    // Wipes earlier entries, so types and PIDs have to be set after this call. The count must be
    // at least 2, because generateContent uses entries 0 and 1 unconditionally.
    stream_type.assign(std::size_t(count), 0);
    elementary_PID.assign(std::size_t(count), 0);
    ES_info_length.assign(std::size_t(count), 0);
}

UInt32 ProgramMapSection::generateContent() {
    constexpr std::size_t kAudio = 0, kVideo = 1;
    const bool recorder = operationMode == 2 || operationMode == 3 || operationMode == 7;
    const bool videoDescriptor = frame_rate_code != 0 && operationMode != 4;
    std::fill(ES_info_length.begin(), ES_info_length.end(), 0);
    if (recorder) {
        // These lengths are fixed by hand and must match the descriptors written below: 12 + 5 + 6
        // = 23 for the program, and 5 + 3 = 8 for video with its descriptor.
        program_info_length = 23;
        ES_info_length[kVideo] = videoDescriptor ? 8 : 3;
        ES_info_length[kAudio] = 3;
    } else if (operationMode == 4) {
        program_info_length = 13;
    } else {
        program_info_length = 5;
        if (videoDescriptor) ES_info_length[kVideo] = 5;
    }
    // The 13 are 9 bytes of fixed fields and 4 of CRC; each stream adds 5 and its descriptors.
    // Mode 3 with three streams and a video descriptor has 23 + 13 + 13 + 8 + 5 = 62.
    section_length = program_info_length + 13;
    for (const UInt16 length : ES_info_length) section_length += length + 5;

    std::vector<std::byte> bytes;
    ByteWriter writer(bytes);
    const auto maximumBitrateDescriptor = [&] {
        writer.Write<UInt8>(0x0E);
        writer.Write<UInt8>(3);
        // A 22-bit rate behind two reserved ones; 25 Mbit/s is 62,500 units of 400 bit/s.
        writer.Write<UInt8>(static_cast<UInt8>(0xC0 | (maximumBitrate >> 16 & 0x3F)));
        writer.Write<UInt16>(static_cast<UInt16>(maximumBitrate));
    };
    const auto stream = [&](std::size_t i) {
        writer.Write<UInt8>(stream_type[i]);
        WritePID(writer, elementary_PID[i]);
        WriteLength12(writer, 0xF0, ES_info_length[i]);
    };
    const auto streamIdentifier = [&](UInt8 componentTag) {
        writer.Write<UInt8>(0x52);
        writer.Write<UInt8>(1);
        writer.Write<UInt8>(componentTag);
    };

    writer.Write<UInt8>(0x02);  // table_id
    WriteLength12(writer, 0xB0, section_length);
    writer.Write<UInt16>(program_number);
    writer.Write<UInt8>(static_cast<UInt8>(0xC0 | (version_number << 1 | current_next_indicator)));
    writer.Write<UInt8>(section_number);
    writer.Write<UInt8>(last_section_number);
    WritePID(writer, PCR_PID);
    WriteLength12(writer, 0xF0, program_info_length);

    if (recorder) {
        writer.Write<UInt8>(0x05);  // registration
        writer.Write<UInt8>(10);
        writer.Write<UInt32>("MTRM"_4cc);
        writer.Write<UInt8>(operationMode == 2 ? 0xFF : 0x09);
        writer.Write<UInt8>(0x10);
        writer.Write<UInt32>(0xFFFFFFFF);
        maximumBitrateDescriptor();
        writer.Write<UInt8>(0x88);  // private
        writer.Write<UInt8>(4);
        writer.Write<UInt32>(0x0FFFFCFC);
    } else if (operationMode == 4) {
        writer.Write<UInt8>(0x05);  // registration
        writer.Write<UInt8>(11);
        writer.Write<UInt32>("TSHV"_4cc);
        writer.Write<UInt8>(0xFF);
        writer.Write<UInt8>(0x10);
        writer.Write<UInt8>(frame_rate_code == 3 || frame_rate_code == 6 ? 0x80 : 0x00);  // 25 or 50 Hz
        writer.Write<UInt32>(0xFFFFFFFF);
    } else {
        maximumBitrateDescriptor();
    }

    // Video is written ahead of audio although its index is higher. The streams from index 2 on
    // carry no descriptors, as their ES_info_length stays 0.
    stream(kVideo);
    if (videoDescriptor) {
        writer.Write<UInt8>(0x02);
        writer.Write<UInt8>(3);
        // Frame rate code 4 gives 0x22, and chroma_format 1 without the extension flag gives 0x5F
        // two bytes later.
        writer.Write<UInt8>(static_cast<UInt8>((frame_rate_code << 3 & 0x78) | 0x02));
        writer.Write<UInt8>(profile_and_level_indication);
        writer.Write<UInt8>(static_cast<UInt8>(chroma_format << 6 | frame_rate_extension_flag << 5 | 0x1F));
    }
    if (recorder) streamIdentifier(0x00);
    stream(kAudio);
    if (recorder) streamIdentifier(0x10);
    for (std::size_t i = 2; i < stream_type.size(); ++i) stream(i);
    CRC = Finish(bytes);
    return CRC;
}

UInt32 SelectionInformationTable::generateContent() {
    version_number = 0;
    current_next_indicator = 1;
    section_number = 0;
    last_section_number = 0;
    if (IsHDVMode(operationMode)) {
        running_status = 0;
        // The one descriptor of this loop: 2 bytes of tag and length and 8 of content. The
        // section_length then comes to 25.
        transmission_info_loop_length = 10;
        service_loop_length = 0;
    }
    section_length = transmission_info_loop_length + 15;

    std::vector<std::byte> bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt8>(0x7F);  // table_id
    WriteLength12(writer, 0xB0, section_length);
    writer.Write<UInt16>(0xFFFF);
    writer.Write<UInt8>(static_cast<UInt8>(0xC0 | version_number << 1 | current_next_indicator));
    writer.Write<UInt8>(section_number);
    writer.Write<UInt8>(static_cast<UInt8>(last_section_number));
    WriteLength12(writer, 0xF0, transmission_info_loop_length);
    writer.Write<UInt8>(0x63);  // partial transport stream descriptor
    writer.Write<UInt8>(8);
    // peak_rate in units of 400 bit/s behind two reserved bits: 82,500 or 49,275.
    if (operationMode == 4) {
        // The top two bits are the reserved ones, the rest is the rate: 0x014244 is 33 Mbit/s, and
        // 0x00C07B below is 19.71 Mbit/s.
        writer.Write<UInt8>(0xC1);
        writer.Write<UInt16>(0x4244);
    } else {
        writer.Write<UInt8>(0xC0);
        writer.Write<UInt16>(0xC07B);
    }
    writer.Fill(5, kStuffing);  // minimum_overall_smoothing_rate, maximum_overall_smoothing_buffer
    writer.Write<UInt16>(static_cast<UInt16>(service_id));
    writer.Write<UInt8>(static_cast<UInt8>(0x80 | running_status << 4 | (service_loop_length >> 8 & 0x0F)));
    writer.Write<UInt8>(static_cast<UInt8>(service_loop_length));
    CRC = Finish(bytes);
    return CRC;
}

}  // namespace KEL
