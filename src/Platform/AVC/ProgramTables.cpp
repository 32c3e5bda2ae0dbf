/*
 * Finds the streams of one program by reading two tables in turn. Packets are gathered into
 * sections, with a separate buffer for each table, and a section is used only once it is complete
 * and passes its checks. The association table gives the program's number and the PID of its map,
 * so no map is recognised until that has been read. The map is then boiled down to one PID for
 * each kind of stream, and an answer comes only from the packet that completes a good one.
 */
#include "Platform/AVC/ProgramTables.h"

namespace Cairn {
namespace {

constexpr UInt16 kAssociationPID = 0;
constexpr UInt8 kAssociationTableID = 0x00;
constexpr UInt8 kMapTableID = 0x02;
constexpr std::byte kStuffing{0xFF};
// Lengths fill the low twelve bits of a 16-bit field; the upper four hold other bits.
constexpr UInt16 kLengthMask = 0x0FFF;
constexpr std::size_t kSectionPrefixSize = 3;  // table_id and section_length

enum StreamType : UInt8 {
    kMPEG2Video = 0x02,
    kMPEG1Audio = 0x03,
    kMPEG2Audio = 0x04,
    kPrivateData = 0x06,
    kHDVVideoAuxiliary = 0xA1,
};
// AAC in its three wrappings, then PCM, AC-3, DTS and their kin.
constexpr UInt8 kOtherAudioTypes[] = {0x0F, 0x11, 0x1C, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x87};
// Teletext, other VBI data and subtitles.
constexpr UInt8 kTextDescriptorTags[] = {0x45, 0x46, 0x56, 0x59};

bool IsAmong(UInt8 value, std::span<const UInt8> values) {
    return std::ranges::find(values, value) != values.end();
}

// Private data is how some multiplexers label MPEG audio, and how DVB labels all other sound.
bool IsOtherAudio(UInt8 type, ByteSpan descriptors) {
    if (type != kPrivateData) return IsAmong(type, kOtherAudioTypes);
    // The body reads a tag, and the loop's step reads the length and skips that many bytes.
    // Without any descriptor the stream counts as sound.
    for (ByteReader bytes(descriptors); bytes.Remaining() > 0; bytes.Skip(bytes.Read<UInt8>())) {
        if (IsAmong(bytes.Read<UInt8>(), kTextDescriptorTags)) return false;
    }
    return true;
}

// The section includes its own stored CRC, and running the sum over that as well leaves zero when
// nothing has changed.
bool PassesCRC(ByteSpan section) {
    constexpr UInt32 kPolynomial = 0x04C11DB7;
    UInt32 crc = ~UInt32{0};
    for (const std::byte byte : section) {
        crc ^= UInt32{ToUInt8(byte)} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc << 1 ^ (crc >> 31 ? kPolynomial : 0);
    }
    return crc == 0;
}

struct Table {
    UInt16 id;  // of the stream or the program
    ByteSpan body;
};

// Empty for another table, for one that is not in force yet, and for damage.
std::optional<Table> OpenTable(ByteSpan section, UInt8 tableID) {
    ByteReader bytes(section);
    if (bytes.Read<UInt8>() != tableID) return std::nullopt;
    bytes.Skip(sizeof(UInt16));
    const auto id = bytes.Read<UInt16>();
    const bool isCurrent = bytes.Read<UInt8>() & 1;
    const bool isFirstSection = bytes.Read<UInt8>() == 0;
    bytes.Skip(1);
    // Only section number 0 is taken, so programs or streams listed in later sections are not
    // seen. The size check keeps the subtraction below from wrapping.
    if (!isCurrent || !isFirstSection || bytes.Remaining() < sizeof(UInt32) || !PassesCRC(section)) return std::nullopt;
    return Table{id, bytes.ReadBytes(bytes.Remaining() - sizeof(UInt32))};
}

// Adds a packet's bytes to those gathered, and hands out every section that is then complete.
void GatherSections(std::vector<std::byte>& gathered, const TransportPacket& packet, auto onSection) {
    const auto add = [&](ByteSpan bytes) {
        gathered.insert(gathered.end(), bytes.begin(), bytes.end());
        while (gathered.size() >= kSectionPrefixSize && gathered[0] != kStuffing) {
            // The length counts what follows its own field: 02 B0 17 gives 3 + 0x017, a section of
            // 26 bytes. As a size is at least 3, each round of the loop removes something.
            const std::size_t size = kSectionPrefixSize + (LoadBigEndian<UInt16>(&gathered[1]) & kLengthMask);
            if (gathered.size() < size) return;
            // The section is a view into the gathered bytes, which are erased next, so the
            // callback must not keep it.
            onSection(ByteSpan(gathered).first(size));
            gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(size));
        }
        if (!gathered.empty() && gathered[0] == kStuffing) gathered.clear();
    };

    ByteReader payload(packet.GetPayload());
    // In a packet that starts a section, the first byte tells how many bytes before that start
    // still belong to the previous one.
    const ByteSpan continuation =
        packet.StartsPayloadUnit() ? payload.ReadBytes(payload.Read<UInt8>()) : payload.Rest();
    // With nothing gathered, these bytes are the middle of a section whose beginning was not seen.
    if (!gathered.empty()) add(continuation);
    if (packet.StartsPayloadUnit()) {
        // What the continuation did not complete never will be; left in place, it would be joined
        // to the new section.
        gathered.clear();
        add(payload.Rest());
    }
}

}  // namespace

std::optional<ProgramStreams> ProgramTables::NextPacket(const TransportPacket& packet) {
    std::optional<ProgramStreams> streams;
    if (packet.GetPID() == kAssociationPID) {
        GatherSections(mAssociationBytes, packet, [&](ByteSpan section) { ReadAssociation(section); });
    } else if (packet.GetPID() == mMapPID) {
        GatherSections(mMapBytes, packet, [&](ByteSpan section) {
            // A section that is turned down does not erase an answer from an earlier one in the
            // same packet.
            if (const auto found = ReadMap(section)) streams = found;
        });
    }
    return streams;
}

void ProgramTables::ReadAssociation(ByteSpan section) {
    const std::optional<Table> table = OpenTable(section, kAssociationTableID);
    if (!table) return;

    for (ByteReader entries(table->body); entries.Remaining() >= sizeof(UInt32);) {
        const auto number = entries.Read<UInt16>();
        const UInt16 pid = entries.Read<UInt16>() & kNullPID;
        // Its PID does not lead to a program map. If no other entry follows, the program chosen
        // before stays.
        if (number == 0) continue;  // the network table
        mProgramNumber = number;
        mMapPID = pid;
        return;
    }
}

std::optional<ProgramStreams> ProgramTables::ReadMap(ByteSpan section) const {
    const std::optional<Table> table = OpenTable(section, kMapTableID);
    // Maps of several programs may share a PID, so the number has to match too.
    if (!table || table->id != mProgramNumber) return std::nullopt;

    ByteReader bytes(table->body);
    bytes.Skip(sizeof(UInt16));  // PCR_PID
    bytes.Skip(bytes.Read<UInt16>() & kLengthMask);

    ProgramStreams streams;
    UInt16 otherAudioPID = kNullPID;
    while (bytes.Remaining() > 0) {
        const auto type = bytes.Read<UInt8>();
        const UInt16 pid = bytes.Read<UInt16>() & kNullPID;
        const ByteSpan descriptors = bytes.ReadBytes(bytes.Read<UInt16>() & kLengthMask);
        const auto keepFirst = [pid](UInt16& chosen) { chosen = chosen == kNullPID ? pid : chosen; };

        const bool isMPEGAudio = type == kMPEG1Audio || type == kMPEG2Audio;
        if (type == kMPEG2Video) keepFirst(streams.videoPID);
        if (type == kHDVVideoAuxiliary) keepFirst(streams.videoAuxiliaryPID);
        if (isMPEGAudio || IsOtherAudio(type, descriptors)) {
            // Both kinds are counted, but kept apart until the end: with AC-3 listed first and
            // MPEG audio second, audioPID is the second stream's and the count is 2.
            keepFirst(isMPEGAudio ? streams.audioPID : otherAudioPID);
            ++streams.audioStreamCount;
        }
    }
    if (streams.audioPID == kNullPID) streams.audioPID = otherAudioPID;
    // A length that runs past the table discards the whole map, rather than giving streams read
    // from misplaced bytes.
    return bytes.Overran() ? std::nullopt : std::optional(streams);
}

}  // namespace Cairn
