/*
 * Turns an audio format, with its channel layout and magic cookie, into the big-endian bytes of a
 * sound description, and such bytes back into a format description. When writing, FormOf chooses
 * the movie's format code, the version follows from what the fixed fields can hold, extension
 * atoms are appended, and the total size is patched in last. When reading, the span is first cut
 * to the stated size, the fixed fields are read as their version lays them out, and the remaining
 * atoms are walked for a layout and a cookie. A fixed part that is cut short fails the call, while
 * a malformed atom only ends the walk and keeps what was already found. The two directions must
 * change together, since each skips or rebuilds bytes that the other wrote.
 */
#include "Platform/Audio/SoundDescription.h"

#include <bit>
#include <cmath>

#include "Platform/Audio/AudioConverterCookies.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

constexpr FourCC kTwos = "twos"_4cc;  // big-endian, or signed 8-bit
constexpr FourCC kSowt = "sowt"_4cc;  // little-endian
constexpr FourCC kRaw = "raw "_4cc;   // unsigned 8-bit
constexpr FourCC kMP4Audio = "mp4a"_4cc;
constexpr FourCC kWave = "wave"_4cc;
constexpr FourCC kFormatAtom = "frma"_4cc;
constexpr FourCC kChannelLayoutAtom = "chan"_4cc;
constexpr FourCC kESDSAtom = "esds"_4cc;

constexpr std::size_t kVersion0Size = 36;
constexpr std::size_t kVersion1Size = 52;
constexpr std::size_t kVersion2Size = 72;
constexpr SInt16 kVariableCompression = -2;
// Versions 0 and 1 store the rate as 16.16 fixed point, so its whole part has 16 bits: 48000 fits,
// 96000 needs version 2.
constexpr UInt32 kLargestVersion0Rate = 65535;
constexpr UInt32 kHighestStraightPCMFlags = 0x7F000000;

// MPEG-4 descriptors of an 'esds' atom.
enum : UInt8 { kESDescriptor = 0x03, kDecoderConfig = 0x04, kDecoderSpecificInfo = 0x05, kSLConfig = 0x06 };
constexpr UInt8 kObjectTypeAAC = 0x40;
// The stream type fills the top six bits, the upstream bit is clear and the reserved low bit is
// set: 5 << 2 | 1 is 0x15.
constexpr UInt8 kAudioStream = 0x05 << 2 | 1;

// The size counts its own eight-byte header, so four bytes of contents give a size of 12.
void WriteAtom(ByteWriter& writer, FourCC type, ByteSpan contents) {
    writer.Write<UInt32>(static_cast<UInt32>(8 + contents.size()));
    writer.Write<FourCC>(type);
    writer.WriteBytes(contents);
}

// Whether the bytes are one or more whole atoms.
bool IsAtomList(ByteSpan bytes) {
    while (bytes.size() >= 8) {
        const UInt32 size = LoadBigEndian<UInt32>(bytes.data());
        // A size below 8 could not cover its own header, and a size of 0 would keep the loop on
        // the same atom for ever.
        if (size < 8 || size > bytes.size()) return false;
        bytes = bytes.subspan(size);
    }
    return bytes.empty();
}

// Each length byte carries seven bits, highest first, and its top bit says that another follows. A
// length of 300 becomes 80 80 82 2C, since 300 is 2 × 128 + 44. Four bytes hold lengths below
// 2^28.
void WriteDescriptor(ByteWriter& writer, UInt8 tag, ByteSpan contents) {
    writer.Write<UInt8>(tag);
    // Four bytes of length, as movies write them, for any size.
    for (int shift = 21; shift > 0; shift -= 7)
        writer.Write<UInt8>(static_cast<UInt8>(0x80 | (contents.size() >> shift & 0x7F)));
    writer.Write<UInt8>(static_cast<UInt8>(contents.size() & 0x7F));
    writer.WriteBytes(contents);
}

// An 'esds' atom's contents around an AAC stream's configuration.
std::vector<std::byte> ESDSFor(ByteSpan audioSpecificConfig) {
    // The descriptors nest, and each one's length comes before its contents, so they are built
    // from the innermost outwards.
    std::vector<std::byte> config;
    ByteWriter configWriter(config);
    configWriter.Write<UInt8>(kObjectTypeAAC);
    configWriter.Write<UInt8>(kAudioStream);
    // With the two bytes above, these 11 make up the 13 fixed bytes that ConfigInESDS skips.
    configWriter.Fill(3 + 4 + 4);  // buffer size, largest and average rate: unknown
    WriteDescriptor(configWriter, kDecoderSpecificInfo, audioSpecificConfig);

    std::vector<std::byte> es;
    ByteWriter esWriter(es);
    esWriter.Write<UInt16>(0);  // ES ID
    esWriter.Write<UInt8>(0);   // no dependencies, URL or priority
    WriteDescriptor(esWriter, kDecoderConfig, config);
    const std::byte sl[] = {std::byte{0x02}};
    WriteDescriptor(esWriter, kSLConfig, sl);

    std::vector<std::byte> atom(4);  // version and flags
    ByteWriter atomWriter(atom);
    WriteDescriptor(atomWriter, kESDescriptor, es);
    return atom;
}

// The configuration in an 'esds' atom's contents, or nothing.
std::optional<ByteSpan> ConfigInESDS(ByteSpan esds) {
    // One flat loop walks the nested descriptors. For the two that contain others it skips only
    // the fixed fields, so their children come up as the next descriptors; what it does not know
    // it skips whole. The result is a view into the caller's bytes and lasts no longer than they
    // do.
    ByteReader reader(esds);
    reader.Skip(4);
    // Reads a tag and its length, which may take one to four bytes: 02 and 80 80 80 02 both mean
    // 2. A length that runs past the remaining bytes gives nothing, so the caller may rely on it
    // for skipping and reading.
    const auto descriptor = [&](UInt8& tag) -> std::optional<std::size_t> {
        tag = reader.Read<UInt8>();
        std::size_t length = 0;
        for (int i = 0; i < 4; ++i) {
            const UInt8 byte = reader.Read<UInt8>();
            length = length << 7 | (byte & 0x7F);
            if (!(byte & 0x80)) break;
        }
        if (reader.Overran() || length > reader.Remaining()) return std::nullopt;
        return length;
    };
    UInt8 tag = 0;
    while (reader.Remaining() > 0) {
        const auto length = descriptor(tag);
        if (!length) return std::nullopt;
        if (tag == kESDescriptor) {
            reader.Skip(2);  // ES ID
            // The flags say which optional fields follow, in this order: a two-byte ID of the
            // stream depended on, a URL behind its one-byte length, and a two-byte clock reference
            // ID. Missing one would put the next tag in the wrong place.
            const UInt8 flags = reader.Read<UInt8>();
            if (flags & 0x80) reader.Skip(2);
            if (flags & 0x40) reader.Skip(reader.Read<UInt8>());
            if (flags & 0x20) reader.Skip(2);
        } else if (tag == kDecoderConfig) {
            reader.Skip(13);
        } else if (tag == kDecoderSpecificInfo) {
            return reader.ReadBytes(*length);
        } else {
            reader.Skip(*length);
        }
        // The skips above may go past the end, so this is checked once for each descriptor before
        // the loop goes on.
        if (reader.Overran()) return std::nullopt;
    }
    return std::nullopt;
}

// A 16-byte head is followed by 20 bytes for each description: label, flags and three coordinates.
// Two descriptions make 56 bytes. ReadChannelLayout relies on the same sizes.
std::vector<std::byte> ChannelLayoutAtomContents(const AudioChannelLayout& layout) {
    std::vector<std::byte> contents;
    ByteWriter writer(contents);
    writer.Write<UInt32>(0);  // version and flags
    writer.Write<UInt32>(layout.mChannelLayoutTag);
    writer.Write<UInt32>(layout.mChannelBitmap);
    writer.Write<UInt32>(static_cast<UInt32>(layout.mChannelDescriptions.size()));
    for (const AudioChannelDescription& channel : layout.mChannelDescriptions) {
        writer.Write<UInt32>(channel.mChannelLabel);
        writer.Write<UInt32>(channel.mChannelFlags);
        for (const float coordinate : channel.mCoordinates) writer.Write<UInt32>(std::bit_cast<UInt32>(coordinate));
    }
    return contents;
}

std::optional<AudioChannelLayout> ReadChannelLayout(ByteSpan contents) {
    ByteReader reader(contents);
    reader.Skip(4);
    // Braced initializers are evaluated from left to right, so the tag is read before the bitmap.
    // Function arguments would give no such order.
    AudioChannelLayout layout{.mChannelLayoutTag = reader.Read<UInt32>(), .mChannelBitmap = reader.Read<UInt32>()};
    const UInt32 count = reader.Read<UInt32>();
    // The count comes from the data, so it is held to what the remaining bytes can contain before
    // anything is appended: 40 bytes allow two descriptions. Dividing avoids the 32-bit overflow
    // that count * 20 could have.
    if (reader.Overran() || count > reader.Remaining() / 20) return std::nullopt;
    for (UInt32 i = 0; i < count; ++i) {
        AudioChannelDescription channel{.mChannelLabel = reader.Read<UInt32>(), .mChannelFlags = reader.Read<UInt32>()};
        for (float& coordinate : channel.mCoordinates) coordinate = std::bit_cast<float>(reader.Read<UInt32>());
        layout.mChannelDescriptions.push_back(channel);
    }
    return layout;
}

// What a movie calls the format, and whether its first version holds it.
struct MovieForm {
    FourCC format;
    bool fitsVersion0 = false;
};

// Compressed formats keep their own code except for two renamed ones, and do not fit version 0.
// PCM fits it only as 8-bit or 16-bit integers that pass the tests below; the rest becomes linear
// PCM with explicit flags, which takes version 2.
MovieForm FormOf(const AudioStreamBasicDescription& format) {
    if (!format.IsPCM()) {
        if (format.mFormatID == kAudioFormatMPEG) return {kAudioFormatMPEGLayer2};
        if (format.mFormatID == kAudioFormatAAC) return {kMP4Audio};
        return {format.mFormatID};
    }
    const UInt32 flags = format.mFormatFlags;
    const bool integer = !(flags & kAudioFormatFlagIsFloat);
    const bool plainRate =
        format.mSampleRate == std::floor(format.mSampleRate) && format.mSampleRate <= kLargestVersion0Rate;
    // The last test demands samples without padding. 16-bit stereo has 4 bytes in a frame, and 32
    // bits equal 16 × 2; 24-bit mono held in 4 bytes fails, as 32 is not 24.
    const bool plain = integer && plainRate && format.mChannelsPerFrame <= 2 &&
                       format.mBytesPerFrame * 8 == format.mBitsPerChannel * format.mChannelsPerFrame;
    if (plain && format.mBitsPerChannel == 16) {
        return {flags & kAudioFormatFlagIsBigEndian ? kTwos : kSowt, true};
    }
    // With one byte in a sample there is no byte order, so here the code tells signed from
    // unsigned instead.
    if (plain && format.mBitsPerChannel == 8) return {flags & kAudioFormatFlagIsSignedInteger ? kTwos : kRaw, true};
    return {kAudioFormatLinearPCM};
}

// The packet length for descriptions that state none, as version 0 has no field for it. 0 means
// that the code alone does not tell.
UInt32 FramesPerPacketOf(FourCC format) {
    switch (format) {
    case kAudioFormatMPEGLayer2:
    case kAudioFormatMPEGLayer3: return 1152;
    case kAudioFormatAC3: return 1536;
    case kAudioFormatAAC: return 1024;
    case kAudioFormatAMR: return 160;
    default: return 0;
    }
}

}  // namespace

SoundDescription QTSoundDescriptionCreate(const AudioStreamBasicDescription& format,
                                          const std::optional<AudioChannelLayout>& layout, ByteSpan magicCookie) {
    // The channel count must not be 0, as version 1 divides by it below.
    Require(format.mSampleRate > 0 && format.mChannelsPerFrame > 0, kAudioErr_FormatNotSupported);
    // A single channel passes, because its bytes are the same whether interleaved or not.
    Require(!(format.IsNonInterleaved() && format.mChannelsPerFrame > 1), kAudioErr_FormatNotSupported);
    Require(format.mFormatID != kAudioFormatALAC || !magicCookie.empty(), kAudioErr_FormatNotSupported);
    const MovieForm form = FormOf(format);
    const bool fitsVersion1 = !format.IsPCM() && format.mChannelsPerFrame <= 2 &&
                              format.mSampleRate == std::floor(format.mSampleRate) &&
                              format.mSampleRate <= kLargestVersion0Rate && format.mFormatID != kAudioFormatALAC;
    // 16-bit stereo PCM at 48000 gets version 0 and stereo AAC at 44100 version 1. Six-channel
    // AAC, AAC at 96000, 24-bit PCM and any 'alac' get version 2.
    const UInt16 version = form.fitsVersion0 ? 0 : fitsVersion1 ? 1 : 2;

    SoundDescription bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt32>(0);  // the size, known at the end
    writer.Write<FourCC>(form.format);
    writer.Fill(6);
    writer.Write<UInt16>(1);  // data reference index
    writer.Write<UInt16>(version);
    writer.Write<UInt16>(0);  // revision
    writer.Write<UInt32>(0);  // vendor
    if (version < 2) {
        writer.Write<UInt16>(static_cast<UInt16>(format.mChannelsPerFrame));
        writer.Write<UInt16>(static_cast<UInt16>(format.IsPCM() ? format.mBitsPerChannel : 16));
        writer.Write<SInt16>(version == 0 ? 0 : kVariableCompression);
        writer.Write<UInt16>(0);  // packet size
        // 44100 becomes 0xAC440000, which needs the unsigned type. The version was chosen so that
        // the rate is whole and at most 65535 here, so the shift loses nothing.
        writer.Write<UInt32>(static_cast<UInt32>(format.mSampleRate) << 16);
        if (version == 1) {
            writer.Write<UInt32>(format.mFramesPerPacket);
            writer.Write<UInt32>(format.mBytesPerPacket / format.mChannelsPerFrame);
            writer.Write<UInt32>(format.mBytesPerPacket);
            writer.Write<UInt32>(2);
        }
    } else {
        // In version 2 the old fields hold fixed values, and the real ones follow them. These six
        // fields take 16 bytes, which the reader skips in one step.
        writer.Write<UInt16>(3);
        writer.Write<UInt16>(16);
        writer.Write<SInt16>(kVariableCompression);
        writer.Write<UInt16>(0);
        writer.Write<UInt32>(65536);
        writer.Write<UInt32>(kVersion2Size);
        // The rate is stored as the bits of a double, so fractional and high rates survive
        // exactly.
        writer.Write<UInt64>(std::bit_cast<UInt64>(format.mSampleRate));
        writer.Write<UInt32>(format.mChannelsPerFrame);
        writer.Write<UInt32>(kHighestStraightPCMFlags);
        writer.Write<UInt32>(format.IsPCM() ? format.mBitsPerChannel : 0);
        writer.Write<UInt32>(format.mFormatFlags);
        writer.Write<UInt32>(format.mBytesPerPacket);
        writer.Write<UInt32>(format.mFramesPerPacket);
    }

    // A cookie given with PCM is left out, since the fixed fields and the format code already
    // describe PCM in full.
    if (!magicCookie.empty() && !format.IsPCM()) {
        if (format.mFormatID == kAudioFormatALAC && !IsAtomList(magicCookie)) {
            // A bare 'alac' cookie gets its own atom behind four bytes of version and flags, which
            // the reader takes off again. One that is already made of atoms goes in unchanged, and
            // neither is put inside 'wave'.
            std::vector<std::byte> contents(4);  // version and flags
            contents.insert(contents.end(), magicCookie.begin(), magicCookie.end());
            WriteAtom(writer, kAudioFormatALAC, contents);
        } else if (format.mFormatID == kAudioFormatALAC) {
            writer.WriteBytes(magicCookie);
        } else {
            std::vector<std::byte> wave;
            ByteWriter waveWriter(wave);
            std::byte formatCode[4];
            // The format atom repeats the movie's code, not the format ID, so for AAC it holds
            // 'mp4a'.
            StoreBigEndian<FourCC>(formatCode, form.format);
            WriteAtom(waveWriter, kFormatAtom, formatCode);
            if (IsAtomList(magicCookie)) {
                waveWriter.WriteBytes(magicCookie);
            } else if (format.mFormatID == kAudioFormatAAC) {
                // The converter's cookie is an ES descriptor; the atom is built around the configuration inside.
                WriteAtom(waveWriter, kESDSAtom, ESDSFor(AudioConversion::AudioSpecificConfigFromCookie(magicCookie)));
            } else {
                // Any other cookie sits in an atom named by the movie's format code, by which the
                // reader recognizes it.
                WriteAtom(waveWriter, form.format, magicCookie);
            }
            waveWriter.Fill(8);  // the terminator
            WriteAtom(writer, kWave, wave);
        }
    }
    if (layout) WriteAtom(writer, kChannelLayoutAtom, ChannelLayoutAtomContents(*layout));
    // This has to come after the last write, because the size covers every extension.
    writer.WriteAt<UInt32>(0, static_cast<UInt32>(bytes.size()));
    return bytes;
}

Ref<OrbFormatDescription> OrbAudioFormatDescriptionCreateFromBigEndianSoundDescriptionData(ByteSpan description) {
    ByteReader reader(description);
    const UInt32 size = reader.Read<UInt32>();
    // The size must cover the version 0 fields at least and may not reach beyond the bytes given.
    // Extra bytes after the description are allowed.
    Require(size >= kVersion0Size && size <= description.size(), kAudioErr_BadFormat);
    description = description.first(size);
    // Reading starts again on the shortened span, so nothing behind the description, such as the
    // next entry, can be taken for a field or an atom.
    reader = ByteReader(description);
    reader.Skip(4);
    const FourCC movieFormat = reader.Read<FourCC>();
    reader.Skip(8);
    const UInt16 version = reader.Read<UInt16>();
    reader.Skip(6);

    AudioStreamBasicDescription format;
    std::size_t fixedSize = kVersion0Size;
    if (version < 2) {
        const UInt16 channels = reader.Read<UInt16>();
        const UInt16 sampleSize = reader.Read<UInt16>();
        reader.Skip(4);
        format.mSampleRate = reader.Read<UInt32>() / 65536.0;
        format.mChannelsPerFrame = channels;
        if (movieFormat == kTwos || movieFormat == kSowt || movieFormat == kRaw) {
            UInt32 flags = kAudioFormatFlagIsPacked;
            if (movieFormat != kRaw) flags |= kAudioFormatFlagIsSignedInteger;
            // 'twos' also stands for signed 8-bit samples, which have no byte order, so the flag
            // is set only for wider ones.
            if (movieFormat == kTwos && sampleSize > 8) flags |= kAudioFormatFlagIsBigEndian;
            // This replaces the whole structure, so the rate and the channels read above are
            // passed in again.
            format = AudioStreamBasicDescription::PCM(format.mSampleRate, channels, sampleSize, flags);
        } else {
            format.mFormatID = movieFormat == kMP4Audio ? kAudioFormatAAC : movieFormat;
            format.mFramesPerPacket = FramesPerPacketOf(format.mFormatID);
        }
        if (version == 1) {
            fixedSize = kVersion1Size;
            const UInt32 framesPerPacket = reader.Read<UInt32>();
            reader.Skip(4);
            const UInt32 bytesPerFrame = reader.Read<UInt32>();
            reader.Skip(4);
            if (!format.IsPCM()) {
                // A zero keeps the value chosen from the format code, so AAC stays at 1024 frames.
                if (framesPerPacket) format.mFramesPerPacket = framesPerPacket;
                format.mBytesPerPacket = bytesPerFrame;
            }
        }
    } else {
        // Every version from 2 upwards is read with the layout of version 2.
        fixedSize = kVersion2Size;
        reader.Skip(16);
        format.mSampleRate = std::bit_cast<double>(reader.Read<UInt64>());
        format.mChannelsPerFrame = reader.Read<UInt32>();
        reader.Skip(4);
        format.mBitsPerChannel = reader.Read<UInt32>();
        format.mFormatFlags = reader.Read<UInt32>();
        format.mBytesPerPacket = reader.Read<UInt32>();
        format.mFramesPerPacket = reader.Read<UInt32>();
        format.mFormatID = movieFormat == kMP4Audio ? kAudioFormatAAC : movieFormat;
        // A PCM packet is one frame, so the two sizes are equal, and the description stores only
        // the packet's.
        if (format.IsPCM()) format.mBytesPerFrame = format.mBytesPerPacket;
    }
    // Reads past the end are caught here at once. The size check also keeps the subspan below in
    // range: a version 2 description that states 36 bytes fails, as it needs 72.
    Require(!reader.Overran() && description.size() >= fixedSize, kAudioErr_BadFormat);

    std::optional<AudioChannelLayout> layout;
    std::vector<std::byte> cookie;
    for (ByteSpan atoms = description.subspan(fixedSize); atoms.size() >= 8;) {
        const UInt32 atomSize = LoadBigEndian<UInt32>(atoms.data());
        const FourCC type = LoadBigEndian<FourCC>(atoms.data() + 4);
        // This also keeps atomSize - 8 from wrapping below zero. Fewer than eight bytes at the end
        // are ignored by the loop's condition.
        if (atomSize < 8 || atomSize > atoms.size()) break;
        const ByteSpan contents = atoms.subspan(8, atomSize - 8);
        if (type == kChannelLayoutAtom) {
            layout = ReadChannelLayout(contents);
        } else if (type == kAudioFormatALAC && contents.size() > 4) {
            cookie.assign(contents.begin() + 4, contents.end());
        } else if (type == kWave) {
            // The atoms between the format and the terminator, or an AAC stream's configuration alone.
            for (ByteSpan inner = contents; inner.size() >= 8;) {
                const UInt32 innerSize = LoadBigEndian<UInt32>(inner.data());
                const FourCC innerType = LoadBigEndian<FourCC>(inner.data() + 4);
                if (innerSize < 8 || innerSize > inner.size() || innerType == 0) break;
                const ByteSpan innerContents = inner.subspan(8, innerSize - 8);
                if (innerType == kESDSAtom) {
                    // The bare configuration replaces whatever was gathered, so an AAC cookie
                    // written as an ES descriptor comes back without its wrapping. An unreadable
                    // 'esds' leaves the cookie alone.
                    if (const auto config = ConfigInESDS(innerContents)) cookie.assign(config->begin(), config->end());
                } else if (innerType == movieFormat && !IsAtomList(innerContents)) {
                    cookie.assign(innerContents.begin(), innerContents.end());
                } else if (innerType != kFormatAtom) {
                    // Other atoms are kept with their headers, one after another, so the cookie is
                    // an atom list that QTSoundDescriptionCreate can write back unchanged.
                    cookie.insert(cookie.end(), inner.begin(), inner.begin() + innerSize);
                }
                inner = inner.subspan(innerSize);
            }
        }
        atoms = atoms.subspan(atomSize);
    }
    return OrbFormatDescription::CreateAudio(format, std::move(layout), cookie);
}

}  // namespace Cairn
