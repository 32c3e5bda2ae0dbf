/*
 * Writes QuickTime sample descriptions by hand, lays out movie files for tests, and reads results
 * back by walking atoms or running ffmpeg. The size at the start of a description has to match the
 * bytes written after it. A MovieFileBuilder is used in order: Append and Pad while mEnd marks the
 * end of the media data, then Finish, once.
 */
#include "MovieTestSupport.h"

#include <cstring>
#include <sstream>

#include "Platform/Core/Bytes.h"
#include "Support/Process.h"

namespace Cairn::Testing {

Bytes ImageDescriptionBytes(FourCC codec, UInt16 width, UInt16 height, ByteSpan extensions) {
    Bytes bytes;
    ByteWriter writer(bytes);
    // 86 counts the fixed fields, this size among them: width lands at offset 32, the 32-byte name
    // at 50, the last field ends at 86. A 16-byte extension atom makes it 102.
    writer.Write<UInt32>(static_cast<UInt32>(86 + extensions.size()));
    writer.Write<UInt32>(codec);
    writer.Fill(6);
    writer.Write<UInt16>(0);  // data reference: the movie sets it
    writer.Write<UInt16>(0);
    writer.Write<UInt16>(0);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(512);
    writer.Write<UInt16>(width);
    writer.Write<UInt16>(height);
    writer.Write<UInt32>(72 << 16);
    writer.Write<UInt32>(72 << 16);
    writer.Write<UInt32>(0);
    writer.Write<UInt16>(1);
    writer.Fill(32);  // no name
    writer.Write<UInt16>(24);
    writer.Write<SInt16>(-1);
    writer.WriteBytes(extensions);
    return bytes;
}

namespace {

// Writes the 36 bytes the sound descriptions here share; `size` is the full length, with whatever
// the caller adds after them. The rate is 16.16 fixed point, so it has to be below 65536.
void WriteSoundHeader(ByteWriter& writer, UInt32 size, FourCC format, UInt16 version, UInt16 channels,
                      SInt16 compression, UInt32 sampleRate) {
    writer.Write<UInt32>(size);
    writer.Write<UInt32>(format);
    writer.Fill(6);
    writer.Write<UInt16>(0);
    writer.Write<UInt16>(version);
    writer.Write<UInt16>(0);
    writer.Write<UInt32>(0);
    writer.Write<UInt16>(channels);
    writer.Write<UInt16>(16);
    writer.Write<SInt16>(compression);
    writer.Write<UInt16>(0);
    writer.Write<UInt32>(sampleRate << 16);
}

}  // namespace

Bytes PCMSoundDescriptionBytes(FourCC format, UInt16 channels, UInt32 sampleRate) {
    Bytes bytes;
    ByteWriter writer(bytes);
    WriteSoundHeader(writer, 36, format, 0, channels, 0, sampleRate);
    return bytes;
}

Bytes LPCMSoundDescriptionBytes(UInt32 channels, double sampleRate, UInt32 bits, UInt32 formatFlags) {
    Bytes bytes;
    ByteWriter writer(bytes);
    // Version 2 puts fixed values in the old fields (3 channels, compression -2, a rate of 1); the
    // real ones go in the 36 bytes added below.
    WriteSoundHeader(writer, 72, "lpcm"_4cc, 2, 3, -2, 1);
    StoreBigEndian<UInt16>(bytes.data() + 26, 16);
    writer.Write<UInt32>(72);
    UInt64 rate = 0;
    // Copies the double's bit pattern, so that its 64 bits are written unchanged instead of being
    // converted to an integer.
    std::memcpy(&rate, &sampleRate, sizeof rate);
    writer.Write<UInt64>(rate);
    writer.Write<UInt32>(channels);
    writer.Write<UInt32>(0x7F000000);
    writer.Write<UInt32>(bits);
    writer.Write<UInt32>(formatFlags);
    writer.Write<UInt32>(bits / 8 * channels);
    writer.Write<UInt32>(1);
    return bytes;
}

Bytes CompressedSoundDescriptionBytes(FourCC format, UInt16 channels, UInt32 sampleRate, UInt32 framesPerPacket) {
    Bytes bytes;
    ByteWriter writer(bytes);
    WriteSoundHeader(writer, 52, format, 1, channels, -2, sampleRate);
    writer.Write<UInt32>(framesPerPacket);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(2);
    return bytes;
}

Bytes TimeCodeDescriptionBytes(TimeScale timeScale, TimeValue frameDuration, UInt8 framesPerSecond) {
    Bytes bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt32>(34);
    writer.Write<UInt32>("tmcd"_4cc);
    writer.Fill(6);
    writer.Write<UInt16>(0);
    writer.Write<UInt32>(0);
    writer.Write<UInt32>(2);
    writer.Write<UInt32>(static_cast<UInt32>(timeScale));
    writer.Write<UInt32>(static_cast<UInt32>(frameDuration));
    writer.Write<UInt8>(framesPerSecond);
    writer.Write<UInt8>(0);
    return bytes;
}

// Goes down one level per name, into the first atom of that type, and does not return to a later
// sibling: with two 'trak' atoms the rest of the path is looked for in the first. `bytes` must
// hold the 8-byte outer header, and names need four characters, since four bytes are loaded.
std::optional<ByteSpan> FindAtomPath(ByteSpan bytes, const std::string& path) {
    // The outer atom's header first.
    ByteSpan contents = bytes.subspan(8);
    std::istringstream names(path);
    for (std::string name; std::getline(names, name, '/');) {
        const FourCC wanted = LoadBigEndian<UInt32>(reinterpret_cast<const std::byte*>(name.data()));
        std::optional<ByteSpan> found;
        ByteReader reader(contents);
        while (reader.Remaining() >= 8 && !found) {
            const UInt32 size = reader.Read<UInt32>();
            const FourCC type = reader.Read<UInt32>();
            // The size counts its own 8-byte header; testing for less than 8 first keeps the
            // unsigned subtraction from wrapping round.
            if (size < 8 || size - 8 > reader.Remaining()) return std::nullopt;
            const ByteSpan inside = reader.ReadBytes(size - 8);
            if (type == wanted) found = inside;
        }
        if (!found) return std::nullopt;
        contents = *found;
    }
    return contents;
}

std::vector<UInt32> NumberTable(ByteSpan contents, std::size_t numbersPerEntry) {
    ByteReader reader(contents);
    // Passes over version and flags. A count of 3 with 2 numbers per entry then gives 6 numbers,
    // in file order.
    reader.Skip(4);
    std::vector<UInt32> numbers(reader.Read<UInt32>() * numbersPerEntry);
    for (UInt32& number : numbers) number = reader.Read<UInt32>();
    return numbers;
}

MovieFileBuilder::MovieFileBuilder(const Path& path)
    : mPath(path), mHandler(DataHandler::CreateFile(path, DataHandler::Existing::Refuse)) {
    mHandler->Write(0, MakeMovieFileHeader());
}

SInt64 MovieFileBuilder::Append(ByteSpan bytes) {
    const SInt64 offset = mEnd;
    mHandler->Write(offset, bytes);
    mEnd += static_cast<SInt64>(bytes.size());
    return offset;
}

void MovieFileBuilder::Pad() {
    // Rounds up: an end of 5000 becomes 8192, so 3192 bytes are added, while 4096 stays as it is.
    const SInt64 padded = (mEnd + 4095) / 4096 * 4096;
    if (padded > mEnd) Append(Bytes(static_cast<std::size_t>(padded - mEnd)));
}

void MovieFileBuilder::Finish(const Movie& movie) {
    // The media data's end is final only now, so the start of the file is written again. mEnd does
    // not count the movie added next, so nothing may be appended after this.
    mHandler->Write(0, MakeMediaDataHeader(mEnd));
    DataHAddMovie(*mHandler, movie);
    mHandler->FlushData();
    mHandler->CloseForWrite();
}

std::vector<std::string> DecodedHashes(const Path& file, const std::string& stream, const std::string& input) {
    // `input` stands before -i, so its options apply to reading the file. Passthrough keeps ffmpeg
    // from repeating or dropping frames, which would change the number of hashes.
    std::istringstream output(OutputOf("ffmpeg -nostdin -v error " + input + " -i " + Quote(file) +
                                       " -map 0:" + stream + " -fps_mode passthrough -f framemd5 -"));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(output, line);) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

std::string PlaybackErrors(const Path& file) {
    const ProcessResult result = RunShell("ffmpeg -nostdin -v error -i " + Quote(file) + " -f null - 2>&1");
    // The exit code is added so that a failure without a message still gives a non-empty result.
    return result.out + result.err + (result.exitCode ? "exit " + std::to_string(result.exitCode) : "");
}

}  // namespace Cairn::Testing
