/*
 * Builds the audio files packet by packet. For the CAF file, ALAC parts of different lengths are
 * split into chunks, and their packets go into one list with the number of frames in each; both
 * the packet table and the data chunk are then written from that list, so their order agrees. The
 * AMR file needs no encoder: each frame is a header byte and seeded noise.
 */
#include "Support/AudioFixtures.h"

#include <map>
#include <utility>

#include "Platform/Core/Bytes.h"

namespace Cairn::Testing {

namespace {

// The chunks of a CAF file by type; the data chunk's size may be left open.
std::map<std::string, ByteSpan> CAFChunks(ByteSpan file) {
    std::map<std::string, ByteSpan> chunks;
    // The file header takes 8 bytes and each chunk header 12: four of type, eight of size. The
    // spans point into the file's bytes, which must outlive the map.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::string type(reinterpret_cast<const char*>(&file[at]), 4);
        const auto size = LoadBigEndian<SInt64>(&file[at + 4]);
        const std::size_t length = size < 0 ? file.size() - at - 12 : static_cast<std::size_t>(size);
        chunks[type] = file.subspan(at + 12, length);
        at += 12 + length;
    }
    return chunks;
}

// The numbers of a CAF packet table: seven bits a byte, high bits first.
std::vector<UInt64> ReadVarints(ByteSpan bytes) {
    std::vector<UInt64> numbers;
    UInt64 number = 0;
    for (const std::byte b : bytes) {
        // A set top bit says that more bytes follow: 0xA0 0x00 gives 0x20 << 7, or 4096.
        number = number << 7 | (ToUInt8(b) & 0x7F);
        if ((ToUInt8(b) & 0x80) == 0) numbers.push_back(std::exchange(number, 0));
    }
    return numbers;
}

// Of an AMR narrow-band frame by its type, its header byte included.
constexpr std::size_t kAMRFrameBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 6, 6, 6, 1, 1, 1, 1};

void WriteVarint(ByteWriter& out, UInt64 number) {
    // Groups are gathered from the low end and written in reverse, so only the last byte written
    // lacks the top bit: 4096 becomes 0xA0 0x00, and 0 still takes one byte.
    std::vector<UInt8> groups{static_cast<UInt8>(number & 0x7F)};
    for (number >>= 7; number != 0; number >>= 7) groups.push_back(static_cast<UInt8>(0x80 | (number & 0x7F)));
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) out.Write<UInt8>(*g);
}

}  // namespace

// ffmpeg encodes each part, whose last packet is short; the parts are joined packet by packet.
Path VariableFramesFile(const Path& folder) {
    std::vector<std::pair<Bytes, UInt64>> packets;  // and their frames
    Bytes description, cookie;
    for (const UInt64 frames : {5000, 3000, 10000, 30000}) {
        const Path part =
            Fixture("alac-" + std::to_string(frames) + ".caf",
                    "-f lavfi -i sine=frequency=440:sample_rate=44100 -af atrim=end_sample=" + std::to_string(frames) +
                        " -ac 2 -c:a alac -sample_fmt s16p");
        const Bytes file = ReadFile(part);
        std::map<std::string, ByteSpan> chunks = CAFChunks(file);
        description.assign(chunks["desc"].begin(), chunks["desc"].end());
        cookie.assign(chunks["kuki"].begin(), chunks["kuki"].end());
        const UInt64 perPacket = LoadBigEndian<UInt32>(&description[20]);
        // The table's header is 24 bytes; with a fixed number of frames per packet, sizes alone
        // follow it.
        const std::vector<UInt64> sizes = ReadVarints(chunks["pakt"].subspan(24));
        ByteSpan data = chunks["data"].subspan(4);  // after the edit count
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // A part of 5000 frames at 4096 a packet gives 4096 and then 904.
            const UInt64 length = i + 1 < sizes.size() ? perPacket : frames - perPacket * i;
            packets.emplace_back(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sizes[i])), length);
            data = data.subspan(sizes[i]);
        }
    }
    // With 0 here, a reader has to take each packet's length from the packet table, so that table
    // holds pairs of size and frames.
    StoreBigEndian<UInt32>(&description[20], 0);

    Bytes bytes;
    ByteWriter out(bytes);
    out.WriteBytes(MakeBytes({'c', 'a', 'f', 'f', 0, 1, 0, 0}));
    const auto chunk = [&](const char* type, const auto& write) {
        out.WriteBytes(MakeBytes({type[0], type[1], type[2], type[3]}));
        const std::size_t size = out.Position();
        out.Write<SInt64>(0);
        write();
        // The size is known only after the body is written, and it leaves out its own 8 bytes.
        out.WriteAt<SInt64>(size, static_cast<SInt64>(out.Position() - size - 8));
    };
    chunk("desc", [&] { out.WriteBytes(description); });
    chunk("kuki", [&] { out.WriteBytes(cookie); });
    chunk("pakt", [&] {
        UInt64 total = 0;
        for (const auto& packet : packets) total += packet.second;
        out.Write<SInt64>(std::ssize(packets));
        out.Write<SInt64>(static_cast<SInt64>(total));
        out.Write<UInt64>(0);  // no priming or remainder frames
        for (const auto& [data, frames] : packets) {
            WriteVarint(out, data.size());
            WriteVarint(out, frames);
        }
    });
    chunk("data", [&] {
        out.Write<UInt32>(1);
        for (const auto& packet : packets) out.WriteBytes(packet.first);
    });
    Path path = folder / "varying.caf";
    WriteFile(path, bytes);
    return path;
}

Path AMRFile(const Path& folder, UInt8 frameType, std::size_t frames) {
    Bytes bytes = MakeBytes({'#', '!', 'A', 'M', 'R', '\n'});
    // 32 bytes a frame cover the longest payload, the 31 bytes of type 7.
    const Bytes noise = RandomBytes(frames * 32, frameType);
    for (std::size_t f = 0; f < frames; ++f) {
        // The type sits above the three low bits, and 0x04 marks a good frame: type 7 gives 0x3C.
        bytes.push_back(std::byte(frameType << 3 | 0x04));
        const std::size_t payload = kAMRFrameBytes[frameType & 15] - 1;
        Append(bytes, std::span(noise).subspan(f * 32, payload));
    }
    Path path = folder / "speech.amr";
    WriteFile(path, bytes);
    return path;
}

}  // namespace Cairn::Testing
