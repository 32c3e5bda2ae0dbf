#pragma once

// Descriptions, files and judges for the movie tests.

#include <string>

#include "Platform/Movie/MovieFile.h"
#include "Support/Files.h"

namespace Cairn::Testing {

// A video sample description with no extensions but those given, as whole atoms.
Bytes ImageDescriptionBytes(FourCC codec, UInt16 width, UInt16 height, ByteSpan extensions = {});
// Version 0 PCM, 16 bits: 'twos' or 'sowt'.
Bytes PCMSoundDescriptionBytes(FourCC format, UInt16 channels, UInt32 sampleRate);
// Version 2 'lpcm': any depth, integer or float, any number of channels.
Bytes LPCMSoundDescriptionBytes(UInt32 channels, double sampleRate, UInt32 bits, UInt32 formatFlags);
// Version 1 for a compressed format with packets of `framesPerPacket` frames.
Bytes CompressedSoundDescriptionBytes(FourCC format, UInt16 channels, UInt32 sampleRate, UInt32 framesPerPacket);
// A timecode description: 24-hour, not drop frame.
Bytes TimeCodeDescriptionBytes(TimeScale timeScale, TimeValue frameDuration, UInt8 framesPerSecond);

// The contents of the first atom on a path such as "trak/mdia/minf/stbl/stss", below the atom `bytes` holds; empty
// when there is none.
std::optional<ByteSpan> FindAtomPath(ByteSpan bytes, const std::string& path);
// The numbers of a full atom that holds a count of entries and then the entries' 32-bit numbers.
std::vector<UInt32> NumberTable(ByteSpan contents, std::size_t numbersPerEntry = 1);

// A movie file being made: the header first, media data as it is appended, the movie last.
class MovieFileBuilder : Pinned {
public:
    explicit MovieFileBuilder(const Path& path);

    const Path& GetPath() const { return mPath; }
    DataHandler& GetHandler() { return *mHandler; }
    Ref<DataReference> GetDataReference() const { return DataHGetDataRef(*mHandler); }
    // Returns the offset the bytes went to.
    SInt64 Append(ByteSpan bytes);
    // Up to the next multiple of 4096, as padded chunks are.
    void Pad();
    void Finish(const Movie& movie);

private:
    Path mPath;
    Ref<DataHandler> mHandler;
    SInt64 mEnd = kMovieFileHeaderSize;
};

// The MD5 of each picture or sound frame that ffmpeg decodes from a stream ("v" or "a"), in order.
std::vector<std::string> DecodedHashes(const Path& file, const std::string& stream, const std::string& input = "");
// What `ffmpeg -v error -i file -f null -` says: empty when it plays without a word.
std::string PlaybackErrors(const Path& file);

}  // namespace Cairn::Testing
