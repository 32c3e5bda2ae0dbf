#pragma once

// Movie files: a 4096-byte header, media data in one 'mdat' atom from offset 4096 on, and the movie last.
//
// Writing one: write MakeMovieFileHeader() at 0, media data after it, then, when the data ends at `end`,
// MakeMediaDataHeader(end) at 0 and DataHAddMovie. Until the movie is added the file has no index: a process that
// is killed leaves media that no player can find.

#include "Platform/Files/DataHandler.h"
#include "Platform/Movie/MovieAtoms.h"

namespace Cairn {

inline constexpr SInt64 kMovieFileHeaderSize = 4096;
inline constexpr std::size_t kMediaDataHeaderSize = 48;

// An 'mdat' of 32 bytes of filler, a 'wide' atom, and an 'mdat' that runs to the end of the file; the rest zero.
std::vector<std::byte> MakeMovieFileHeader();
// The first 48 bytes once the media data ends at `end`: one 'mdat' from 40 on, or from 32 on with a 64-bit size in
// place of the 'wide' atom when `end` is 4 GiB or more.
std::vector<std::byte> MakeMediaDataHeader(SInt64 end);

// An alias of the handler's file.
Ref<DataReference> DataHGetDataRef(const DataHandler& handler);
// Appends the movie's atom at the end of the file. Returns the offset it was written at.
SInt64 DataHAddMovie(DataHandler& handler, const Movie& movie);

// The last 'moov' at the top level of the file. kMovieErr_NoMovieFound when there is none; a file error as it is.
Ref<Movie> NewMovieFromDataRef(const DataReference& reference);

// A movie file opened to replace its movie.
class MovieStorage final : public Object {
public:
    static Ref<MovieStorage> OpenMovieStorage(const DataReference& reference);

    // Appends the new 'moov', then makes the old one a 'free' atom: at every moment the file holds a whole movie.
    // When the new one cannot be written whole, the file is cut back and keeps the old.
    void UpdateMovieInStorage(const Movie& movie);
    // Returns once the file is on the disk.
    void CloseMovieStorage();

private:
    MovieStorage(Path path, int file) : mPath(std::move(path)), mFile(file) {}
    ~MovieStorage() override;

    const Path mPath;
    int mFile;
};

inline Ref<MovieStorage> OpenMovieStorage(const DataReference& reference) {
    return MovieStorage::OpenMovieStorage(reference);
}

}  // namespace Cairn
