#pragma once

// The 188-byte transport packets (ISO/IEC 13818-1) and the PSI sections that the transport-stream multiplexer writes.
//
// Each object is a template: the multiplexer sets its fields once, then calls generateContent for every packet it
// sends (PES data, PCR, pack data) or once at set-up (sections, null packet), and writeToOutputBuffer copies the
// packet out. Plain computation, no shared state: any number of multiplexers may run on any threads.

#include <array>
#include <vector>

#include "Bundle/Utility/KEL.h"

namespace KEL {

// CRC_32 of ISO/IEC 13818-1 Annex A: no reflection, no final XOR.
class CyclicRedundancyCode {
public:
    static constexpr UInt32 polynomial = 0x04C11DB7;

    CyclicRedundancyCode() = delete;
    static UInt32 getCRC(ByteSpan data);
};

class TransportStreamPacket {
public:
    static constexpr int PacketSize = 188;
    static constexpr int MaxPayloadSize = 184;

    enum Kind : int {
        PROGRAM_ASSOCIATION_TABLE = 0,
        PROGRAM_MAP_TABLE = 1,
        MPEG2_VIDEO = 2,
        MPEG1_AUDIO = 3,
        PCR_INFO = 4,  // adaptation field only
        SELECTION_INFORMATION_TABLE = 5,
        NULL_PACKET = 6,
        AUDIO_AUXILIARY_STREAM = 7,
        VIDEO_AUXILIARY_STREAM = 8,
        EMBEDDED_PACK_DATA = 9,  // adaptation field only, with 40 bytes of private data
    };

    explicit TransportStreamPacket(Kind kind) : kind(kind) {}

    // Builds header and adaptation field for the current fields and answers the payload bytes this packet takes from
    // the payload source (for sections: the section bytes copied behind the pointer field).
    int generateContent();
    // Copies the 188 bytes of the packet to `out`.
    void writeToOutputBuffer(std::byte* out) const;
    // The packet as generateContent left it in the buffer; whole for every kind but the PES kinds.
    const std::array<std::byte, PacketSize>& GetBuffer() const { return mBuffer; }

    Kind kind;
    int payloadOffered = 0;         // PES kinds: bytes of the PES packet still to send; sections: the section's bytes
    int headerLength = 0;           // output: header and adaptation field
    int payloadLength = 0;          // output
    int lastVideoPayloadBytes = 0;  // the elementary-stream bytes the last video packet carried

    UInt8 transport_error_indicator = 0;
    UInt8 payload_unit_start_indicator = 0;
    UInt8 transport_priority = 0;
    UInt16 PID = 0;
    UInt8 transport_scrambling_control = 0;
    UInt8 adaptation_field_control = 0;
    UInt8 continuity_counter = 0;
    UInt16 adaptation_field_length = 0;

    UInt8 discontinuity_indicator = 0;
    UInt8 random_access_indicator = 0;
    UInt8 elementary_stream_priority_indicator = 0;
    UInt8 PCR_flag = 0;
    UInt8 OPCR_flag = 0;
    UInt8 splicing_point_flag = 0;
    UInt8 transport_private_data_flag = 0;
    UInt8 transport_private_data_length = 0;
    UInt8 adaptation_field_extension_flag = 0;

    UInt64 program_clock_reference_base = 0;       // 33 bits, 90 kHz
    UInt16 program_clock_reference_extension = 0;  // 9 bits, 27 MHz within a base tick

    const std::byte* payloadSource = nullptr;  // PES kinds: the next byte to send; sections: the section
    const std::byte* privateData = nullptr;

private:
    std::array<std::byte, PacketSize> mBuffer{};
    const std::byte* mPayloadPointer = nullptr;  // where writeToOutputBuffer takes the payload from
};

// What every section has: a buffer of which the first 183 bytes are handed to the packet.
struct PSISection {
    static constexpr int kSectionBytesInPacket = TransportStreamPacket::MaxPayloadSize - 1;  // behind the pointer

    ByteSpan GetSection() const { return ByteSpan(sectionBuffer).first(std::size_t(sectionByteCount)); }

    int operationMode = 0;
    int sectionByteCount = 0;
    std::array<std::byte, 1024> sectionBuffer{};

protected:
    // Appends the CRC of the bytes so far and pads the section with 0xFF; answers the CRC.
    UInt32 Finish(std::vector<std::byte>& bytes);
};

struct ProgramAssociationSection : PSISection {
    UInt32 generateContent();

    int numberOfPrograms = 1;
    int section_length = 0;
    UInt16 transport_stream_id = 1;
    UInt8 version_number = 0;
    UInt8 current_next_indicator = 1;
    UInt16 section_number = 0;
    UInt16 last_section_number = 0;
    UInt16 program_number = 0;
    UInt16 program_map_PID = 0;
    UInt32 CRC = 0;
    UInt16 network_PID = 0;
};

// Stream 0 is the audio, stream 1 the video; further streams are the operation mode's auxiliary streams.
struct ProgramMapSection : PSISection {
    UInt32 generateContent();
    void setNumElementaryStreams(int count);

    int numberOfElementaryStreams = 0;
    int section_length = 0;
    UInt16 program_number = 0;
    UInt8 version_number = 0;
    UInt8 current_next_indicator = 1;
    UInt8 section_number = 0;
    UInt8 last_section_number = 0;
    UInt16 PCR_PID = 0;
    int program_info_length = 0;
    int maximumBitrate = 0;  // 50 bytes per second
    std::vector<UInt8> stream_type;
    std::vector<UInt16> elementary_PID;
    std::vector<UInt16> ES_info_length;
    UInt32 CRC = 0;
    UInt8 frame_rate_code = 0;
    UInt8 profile_and_level_indication = 0;
    UInt8 chroma_format = 0;
    UInt8 frame_rate_extension_flag = 0;
};

struct SelectionInformationTable : PSISection {
    UInt32 generateContent();

    int section_length = 0;
    UInt8 version_number = 0;
    UInt8 current_next_indicator = 1;
    UInt8 section_number = 0;
    UInt16 last_section_number = 0;
    int transmission_info_loop_length = 0;
    int service_id = 0;
    int running_status = 0;
    int service_loop_length = 0;
    UInt32 CRC = 0;
};

}  // namespace KEL
