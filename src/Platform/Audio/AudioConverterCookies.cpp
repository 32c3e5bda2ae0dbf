/*
 * Takes codec configurations out of magic cookies and wraps them up again. For AAC, reading goes
 * down through nested descriptors, each a tag, a length and a body, and writing builds the same
 * nest from the inside out, since a length precedes its body. For ALAC, the configuration is a
 * fixed record of 24 bytes, copied out or written field by field. Reading reports a damaged or
 * short cookie by an empty result and does not throw on its own account.
 */
#include "Platform/Audio/AudioConverterCookies.h"

#include <algorithm>

#include "Platform/Core/Bytes.h"

namespace Cairn::AudioConversion {
namespace {

constexpr UInt8 kESDescriptorTag = 3;
constexpr UInt8 kDecoderConfigTag = 4;
constexpr UInt8 kDecoderSpecificInfoTag = 5;
constexpr UInt8 kSLConfigTag = 6;

// A descriptor's tag and the bytes of its body. The length takes up to four bytes of seven bits.
struct Descriptor {
    UInt8 tag = 0;
    ByteSpan body;
};

// Seven bits of length come from each byte, and a clear top bit ends it: 0x22 alone and 0x80 0x80
// 0x80 0x22 both mean 34. Overrun is tested once, after the body, and covers the tag and length
// reads too.
std::optional<Descriptor> ReadDescriptor(ByteReader& reader) {
    Descriptor descriptor{.tag = reader.Read<UInt8>()};
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const UInt8 byte = reader.Read<UInt8>();
        length = length << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    descriptor.body = reader.ReadBytes(length);
    if (reader.Overran()) return std::nullopt;
    return descriptor;
}

// Gives the body of the first decoder-specific info found inside a decoder config, or nothing if a
// descriptor on the way is cut short.
std::vector<std::byte> FromESDescriptor(ByteSpan bytes) {
    ByteReader reader(bytes);
    const std::optional<Descriptor> es = ReadDescriptor(reader);
    if (!es || es->tag != kESDescriptorTag) return {};
    ByteReader body(es->body);
    body.Skip(2);  // ES_ID
    const UInt8 flags = body.Read<UInt8>();
    // Each flag announces an optional field, and the fields come in this order. One left unskipped
    // would make the next descriptor start in the wrong place.
    if (flags & 0x80) body.Skip(2);                   // dependsOn_ES_ID
    if (flags & 0x40) body.Skip(body.Read<UInt8>());  // URL
    if (flags & 0x20) body.Skip(2);                   // OCR_ES_Id
    while (body.Remaining() > 0) {
        const std::optional<Descriptor> inner = ReadDescriptor(body);
        if (!inner) return {};
        if (inner->tag != kDecoderConfigTag) continue;
        ByteReader config(inner->body);
        // 1 + 1 + 3 + 4 + 4 bytes, the same fields that MakeESDescriptorCookie writes before the
        // specific info.
        config.Skip(13);  // object type, stream type, buffer size and bit rates
        while (config.Remaining() > 0) {
            const std::optional<Descriptor> info = ReadDescriptor(config);
            if (!info) return {};
            if (info->tag == kDecoderSpecificInfoTag) return {info->body.begin(), info->body.end()};
        }
    }
    return {};
}

void WriteDescriptor(ByteWriter& writer, UInt8 tag, ByteSpan body) {
    writer.Write<UInt8>(tag);
    // Four length bytes, as most writers use, so that the size never moves what follows.
    const auto length = static_cast<UInt32>(body.size());
    // The top bit of the first three bytes says that more follow. A body of 300 bytes gives 0x80
    // 0x80 0x82 0x2C, as 2 * 128 + 44 = 300. The four bytes hold lengths below 2^28.
    writer.Write<UInt8>(0x80 | (length >> 21 & 0x7F));
    writer.Write<UInt8>(0x80 | (length >> 14 & 0x7F));
    writer.Write<UInt8>(0x80 | (length >> 7 & 0x7F));
    writer.Write<UInt8>(length & 0x7F);
    writer.WriteBytes(body);
}

// Scans every byte offset instead of walking from atom to atom, and gives the offset of the size
// field. Starting at 4 ensures that there is a size field before the type.
std::optional<std::size_t> FindAtom(ByteSpan bytes, FourCC type) {
    for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (LoadBigEndian<UInt32>(&bytes[i]) == type) return i - 4;
    return std::nullopt;
}

}  // namespace

std::vector<std::byte> AudioSpecificConfigFromCookie(ByteSpan cookie) {
    if (cookie.empty()) return {};
    constexpr std::size_t kFullAtomHeader = 12;  // size, type, version and flags
    if (const std::optional<std::size_t> atom = FindAtom(cookie, "esds"_4cc);
        atom && *atom + kFullAtomHeader <= cookie.size()) {
        // An atom that claims less than its header, or more than the cookie holds, ends with the cookie.
        const std::size_t start = *atom + kFullAtomHeader;
        // The size counts from the atom's first byte. Both branches below give an end no earlier
        // than the start, so the subtraction cannot wrap.
        const std::size_t size = LoadBigEndian<UInt32>(&cookie[*atom]);
        const std::size_t end = size < kFullAtomHeader ? cookie.size() : std::min(cookie.size(), *atom + size);
        return FromESDescriptor(cookie.subspan(start, end - start));
    }
    // A bare AudioSpecificConfig does not begin with 3: its top five bits hold the object type,
    // which would then be 0, the null type.
    if (std::to_integer<UInt8>(cookie[0]) == kESDescriptorTag) return FromESDescriptor(cookie);
    return {cookie.begin(), cookie.end()};
}

std::vector<std::byte> MakeESDescriptorCookie(ByteSpan audioSpecificConfig, UInt32 averageBitRate,
                                              UInt32 maximumBitRate, UInt32 bufferSize) {
    // With a specific config of 2 bytes, this part takes 5 + 2 = 7, the decoder config 13 + 7 =
    // 20, the body 3 + 25 + 6 = 34 and the cookie 39.
    std::vector<std::byte> specific;
    ByteWriter specificWriter(specific);
    WriteDescriptor(specificWriter, kDecoderSpecificInfoTag, audioSpecificConfig);

    std::vector<std::byte> config;
    ByteWriter configWriter(config);
    configWriter.Write<UInt8>(0x40);  // MPEG-4 audio
    configWriter.Write<UInt8>(0x15);  // audio stream
    // The buffer size is a 24-bit field, written as its high byte and its low sixteen bits.
    configWriter.Write<UInt8>(static_cast<UInt8>(bufferSize >> 16));
    configWriter.Write<UInt16>(static_cast<UInt16>(bufferSize));
    configWriter.Write<UInt32>(maximumBitRate);
    configWriter.Write<UInt32>(averageBitRate);
    configWriter.WriteBytes(specific);

    std::vector<std::byte> body;
    ByteWriter bodyWriter(body);
    bodyWriter.Write<UInt16>(0);  // ES_ID
    // Flags of 0 mean that none of the optional fields follow, so the decoder config comes next.
    bodyWriter.Write<UInt8>(0);
    WriteDescriptor(bodyWriter, kDecoderConfigTag, config);
    const std::byte sl[] = {std::byte{2}};  // predefined for MP4 files
    WriteDescriptor(bodyWriter, kSLConfigTag, sl);

    std::vector<std::byte> cookie;
    ByteWriter writer(cookie);
    WriteDescriptor(writer, kESDescriptorTag, body);
    return cookie;
}

std::optional<std::vector<std::byte>> ALACConfigFromCookie(ByteSpan cookie) {
    std::size_t start = 0;
    if (const std::optional<std::size_t> atom = FindAtom(cookie, "alac"_4cc))
        start = *atom + 12;  // size, type, version
    // Fewer than 24 bytes from the start count as no config; bytes after those 24 are dropped.
    if (start + kALACConfigSize > cookie.size()) return std::nullopt;
    const ByteSpan config = cookie.subspan(start, kALACConfigSize);
    return std::vector<std::byte>(config.begin(), config.end());
}

// The fields add up to kALACConfigSize and are big-endian, in the order the decoder expects. The
// two zeros before the sample rate are the largest frame size and the average bit rate, where 0
// means unknown.
std::vector<std::byte> MakeALACConfig(const ALACConfig& config) {
    std::vector<std::byte> bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt32>(config.frameLength);
    writer.Write<UInt8>(0);
    writer.Write<UInt8>(config.bitDepth);
    writer.Write<UInt8>(40);  // rice history mult, initial history and limit: the usual values
    writer.Write<UInt8>(10);
    writer.Write<UInt8>(14);
    writer.Write<UInt8>(config.channels);
    writer.Write<UInt16>(255);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(config.sampleRate);
    return bytes;
}

}  // namespace Cairn::AudioConversion
