/*
 * Builds the header that frames a movie file's media data, and finds, loads, appends and replaces
 * its 'moov' atom. Loading walks the top-level atoms to the last 'moov', reads it whole and passes
 * it to NewMovieFromAtom. Replacing runs the other way: PutMovieIntoAtom's bytes go to the end of
 * the file, and after that the former atom is renamed. As the walk keeps the last match, the new
 * movie is found even between those two writes.
 */
#include "Platform/Movie/MovieFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

// The 'wide' atom fills the 8 bytes from 32 to 40. Giving it up lets the 'mdat' header grow from 8
// bytes to 16 while the media data stays where it is.
constexpr SInt64 kFirstMediaDataAtom = 32;
constexpr SInt64 kSecondMediaDataAtom = 40;
constexpr SInt64 k4GiB = SInt64{1} << 32;

struct AtomPlace {
    SInt64 offset;
    SInt64 size;
};

// Owns the descriptor and closes it, unless Release has handed it on to a new owner.
class File : Pinned {
public:
    File(const Path& path, int flags) : mFile(TEMP_FAILURE_RETRY(open(path.c_str(), flags | O_CLOEXEC))) {
        if (mFile < 0) Throw(StatusFromErrno(errno));
    }
    ~File() {
        if (mFile >= 0) close(mFile);
    }
    int Get() const { return mFile; }
    int Release() { return std::exchange(mFile, -1); }

private:
    int mFile;
};

// pread may return fewer bytes than asked for, so the loop advances by what came. A file that ends
// before the span is full is an error, not a short result.
void ReadAt(int file, SInt64 offset, MutableByteSpan bytes) {
    while (!bytes.empty()) {
        const ssize_t count = TEMP_FAILURE_RETRY(pread(file, bytes.data(), bytes.size(), offset));
        if (count < 0) Throw(StatusFromErrno(errno));
        if (count == 0) Throw(kFileErr_EndOfFile);
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        offset += count;
    }
}

void WriteAt(int file, SInt64 offset, ByteSpan bytes) {
    while (!bytes.empty()) {
        const ssize_t count = TEMP_FAILURE_RETRY(pwrite(file, bytes.data(), bytes.size(), offset));
        if (count < 0) Throw(StatusFromErrno(errno));
        Require(count > 0, kFileErr_DiskFull);
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        offset += count;
    }
}

SInt64 FileSize(int file) {
    const off_t size = lseek(file, 0, SEEK_END);
    if (size < 0) Throw(StatusFromErrno(errno));
    return size;
}

// The last 'moov' among the file's top-level atoms; the walk stops at an atom that runs past the end.
std::optional<AtomPlace> FindMovieAtom(int file) {
    const SInt64 size = FileSize(file);
    std::optional<AtomPlace> found;
    SInt64 offset = 0;
    while (size - offset >= 8) {
        std::byte header[16];
        ReadAt(file, offset, std::span(header, 8));
        SInt64 atomSize = LoadBigEndian<UInt32>(header);
        const FourCC type = LoadBigEndian<UInt32>(header + 4);
        // A size of 1 means that a 64-bit size follows the type; 0 means that the atom runs to the
        // end of the file.
        if (atomSize == 1) {
            if (size - offset < 16) break;
            ReadAt(file, offset + 8, std::span(header + 8, 8));
            atomSize = static_cast<SInt64>(LoadBigEndian<UInt64>(header + 8));
        } else if (atomSize == 0) {
            atomSize = size - offset;
        }
        // The minimum of 8 keeps the walk moving forward, and also stops it at a 64-bit size of
        // 2^63 or more, which the cast turns negative.
        if (atomSize < 8 || atomSize > size - offset) break;
        if (type == "moov"_4cc) found = AtomPlace{offset, atomSize};
        offset += atomSize;
    }
    return found;
}

}  // namespace

std::vector<std::byte> MakeMovieFileHeader() {
    std::vector<std::byte> header;
    ByteWriter writer(header);
    writer.Write<UInt32>(static_cast<UInt32>(kFirstMediaDataAtom));
    writer.Write<UInt32>("mdat"_4cc);
    for (int i = 0; i < 6; ++i) writer.Write<UInt32>("ftyp"_4cc);
    writer.Write<UInt32>(8);
    writer.Write<UInt32>("wide"_4cc);
    writer.Write<UInt32>(0);  // to the end of the file
    writer.Write<UInt32>("mdat"_4cc);
    writer.Fill(kMovieFileHeaderSize - writer.Position());
    return header;
}

std::vector<std::byte> MakeMediaDataHeader(SInt64 end) {
    Require(end >= kMovieFileHeaderSize, kErr_Param);
    std::vector<std::byte> header = MakeMovieFileHeader();
    header.resize(kMediaDataHeaderSize);
    ByteWriter writer(header);
    // An end of 10000 gives a size of 9960 at 40. An end of exactly 4 GiB gives a 1 at 32 and the
    // 64-bit size 4294967264 at 40, now counted from 32.
    if (end < k4GiB) {
        writer.WriteAt<UInt32>(kSecondMediaDataAtom, static_cast<UInt32>(end - kSecondMediaDataAtom));
    } else {
        writer.WriteAt<UInt32>(kFirstMediaDataAtom, 1);
        writer.WriteAt<UInt32>(kFirstMediaDataAtom + 4, "mdat"_4cc);
        writer.WriteAt<UInt64>(kSecondMediaDataAtom, static_cast<UInt64>(end - kFirstMediaDataAtom));
    }
    return header;
}

Ref<DataReference> DataHGetDataRef(const DataHandler& handler) {
    return DataReference::Create(handler.GetPath());
}

SInt64 DataHAddMovie(DataHandler& handler, const Movie& movie) {
    const SInt64 offset = handler.GetFileSize();
    handler.Write(offset, PutMovieIntoAtom(movie, handler.GetPath()));
    return offset;
}

Ref<Movie> NewMovieFromDataRef(const DataReference& reference) {
    const File file(reference.GetPath(), O_RDONLY);
    const std::optional<AtomPlace> place = FindMovieAtom(file.Get());
    Require(place.has_value(), kMovieErr_NoMovieFound);
    std::vector<std::byte> atom(static_cast<std::size_t>(place->size));
    ReadAt(file.Get(), place->offset, atom);
    return NewMovieFromAtom(atom, reference.GetPath());
}

Ref<MovieStorage> MovieStorage::OpenMovieStorage(const DataReference& reference) {
    File file(reference.GetPath(), O_RDWR);
    return Adopt(new MovieStorage(reference.GetPath(), file.Release()));
}

MovieStorage::~MovieStorage() {
    if (mFile >= 0) close(mFile);
}

void MovieStorage::UpdateMovieInStorage(const Movie& movie) {
    Require(mFile >= 0, kCairnErr_WrongState);
    // Built before the file is touched, so a movie that cannot be put into an atom leaves the file
    // as it was. The old atom is looked up before the append, which would otherwise become the
    // last 'moov'.
    const std::vector<std::byte> atom = PutMovieIntoAtom(movie, mPath);
    const std::optional<AtomPlace> old = FindMovieAtom(mFile);
    const SInt64 end = FileSize(mFile);
    try {
        WriteAt(mFile, end, atom);
    } catch (...) {
        // What could not be written whole goes, and the old movie stays the file's.
        [[maybe_unused]] const int ignored = ftruncate(mFile, end);
        throw;
    }
    if (old) {
        std::byte type[4];
        StoreBigEndian<UInt32>(type, "free"_4cc);
        // The type lies 4 bytes into the atom with either form of size. The size itself stays, so
        // a later walk still steps over the freed atom.
        WriteAt(mFile, old->offset + 4, type);
    }
}

void MovieStorage::CloseMovieStorage() {
    if (mFile < 0) return;
    // EINVAL, from a file that cannot be synced, is let pass. The error is saved because close may
    // change errno, and the descriptor is given up before anything is thrown, so neither a second
    // call nor the destructor closes it again.
    const bool synced = TEMP_FAILURE_RETRY(fdatasync(mFile)) == 0 || errno == EINVAL;
    const int error = errno;
    const bool closed = close(std::exchange(mFile, -1)) == 0 || errno == EINTR;
    if (!synced) Throw(StatusFromErrno(error));
    if (!closed) Throw(StatusFromErrno(errno));
}

}  // namespace Cairn
