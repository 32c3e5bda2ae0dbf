// A movie atom from outside, read into a movie and written out again.

#include "Platform/Movie/MovieAtoms.h"

using namespace Cairn;

extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    const ByteSpan atom(reinterpret_cast<const std::byte*>(data), size);
    const Path path = "/nonexistent/fuzz.mov";
    CatchStatus([&] {
        const Ref<Movie> movie = NewMovieFromAtom(atom, path);
        if (movie) PutMovieIntoAtom(*movie, path);
    });
    return 0;
}
