#pragma once

// Audio files, read and written packet by packet. A PCM packet is one frame. One thread at a time uses a file.

#include <filesystem>
#include <functional>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Ref.h"

namespace Cairn {

enum : Status {
    kAudioFileErr_UnsupportedFileType = "typ?"_4cc,
    kAudioFileErr_InvalidFile = "dta?"_4cc,
    kAudioFileErr_TooLarge = "off?"_4cc,  // for the sizes that its type can state
};

inline constexpr FourCC kAudioFileWAVEType = "WAVE"_4cc;
inline constexpr FourCC kAudioFileAIFFType = "AIFF"_4cc;
inline constexpr FourCC kAudioFileAIFCType = "AIFC"_4cc;
inline constexpr FourCC kAudioFileCAFType = "caff"_4cc;
inline constexpr FourCC kAudioFileMP2Type = "MPG2"_4cc;
inline constexpr FourCC kAudioFileMP3Type = "MPG3"_4cc;
inline constexpr FourCC kAudioFileAC3Type = "ac-3"_4cc;
inline constexpr FourCC kAudioFileAAC_ADTSType = "adts"_4cc;
inline constexpr FourCC kAudioFileAMRType = "amrf"_4cc;

// The frames of a decode that are sound: an encoder's delay comes first and its padding last. Counted in decoded
// frames at the sample rate, from the first packet's first frame.
struct AudioFilePacketTableInfo {
    SInt64 validFrames = 0;
    UInt32 primingFrames = 0;
    UInt32 remainderFrames = 0;
};

// MPEG audio, WAVE, AIFF, CAF, ADTS and AMR files, recognised by their content.
class AudioFileReader : public Object {
public:
    // Kept for the reader's life. What they throw comes out of the reader's call.
    struct Callbacks {
        // Answers how many bytes it read. It is never asked for a range that passes the size.
        std::function<std::size_t(SInt64 position, MutableByteSpan buffer)> read;
        std::function<SInt64()> getSize;
    };

    // kAudioFileErr_UnsupportedFileType, kAudioFileErr_InvalidFile, or kAudioErr_FormatNotSupported for its codec.
    static Ref<AudioFileReader> OpenWithCallbacks(Callbacks callbacks);

    // Frames per packet is 0 when the file says that its packets vary in length: each packet's description then
    // tells its frames. Bytes per packet is 0 for every compressed format.
    virtual const AudioStreamBasicDescription& GetDataFormat() const = 0;
    virtual ByteSpan GetMagicCookie() const = 0;
    virtual const std::optional<AudioChannelLayout>& GetChannelLayout() const = 0;
    virtual SInt64 GetDataOffset() const = 0;

    // Goes through all of a compressed file, once.
    virtual SInt64 GetPacketCount() = 0;
    // What the file's encoder tag says of its delay and padding; empty for a file without one, which decodes whole.
    virtual std::optional<AudioFilePacketTableInfo> GetPacketTableInfo() = 0;
    // In seconds, from the headers alone; empty when they do not tell.
    virtual std::optional<double> GetEstimatedDuration() const = 0;

    // Fewer than `count` at the end of the file, and none past it; kErr_Param for a negative packet. Start offsets
    // count from the data offset, and there can be gaps between packets.
    virtual std::vector<AudioStreamPacketDescription> GetPacketDescriptions(SInt64 firstPacket, UInt32 count) = 0;
    // The first frame of a packet; the packet after the last gives the number of frames. kErr_Param past that.
    virtual SInt64 GetFrameOfPacket(SInt64 packet) = 0;
    // The packet that holds a frame; a frame past the last gives the packet after the last. kErr_Param when negative.
    virtual AudioFramePacketTranslation GetPacketOfFrame(SInt64 frame) = 0;
    // Copies packets back to back, as many as exist and fit, and answers their number.
    virtual UInt32 ReadPackets(SInt64 firstPacket, UInt32 count, MutableByteSpan buffer) = 0;
};

// Call order: Create, the two setters, WritePackets again and again, Close. The header is written with the first
// packet. PCM is given interleaved in either byte order, and stored in the order that the file's type wants.
class AudioFileWriter : public Object {
public:
    // A file that exists keeps its place and is emptied. kAudioFileErr_UnsupportedFileType, or
    // kAudioErr_FormatNotSupported for a format that the type cannot hold, before the file is touched.
    static Ref<AudioFileWriter> Create(const std::filesystem::path& path, FourCC fileType,
                                       const AudioStreamBasicDescription& format);

    // kCairnErr_WrongState after the first packet. A layout that the file cannot state is left out.
    virtual void SetChannelLayout(const AudioChannelLayout& layout) = 0;
    virtual void SetMagicCookie(ByteSpan cookie) = 0;

    // Appends whole packets; descriptions are needed when they vary in size. After a failure to write, every later
    // call fails in the same way.
    virtual void WritePackets(ByteSpan data, std::span<const AudioStreamPacketDescription> descriptions = {}) = 0;

    // The bytes written so far. Any thread may ask.
    virtual SInt64 GetFileSize() const = 0;

    // Files are written without slack, so this only hands what is buffered to the system.
    virtual void Optimize() = 0;
    // Completes the header as far as it can, also after a failure, and then throws the file's first failure.
    // A writer that is let go closes silently.
    virtual void Close() = 0;
};

}  // namespace Cairn
