#pragma once

// Bytes that can be read at any offset, such as a file's. Format readers take their input from one.

#include <filesystem>

#include "Platform/Core/Status.h"
#include "Platform/Core/Value.h"

namespace Cairn {

// Strings.
inline const Key kOrbByteStreamProperty_URL{"URL"};  // a file's path
inline const Key kOrbByteStreamProperty_MIMEType{"MIMEType"};
inline const Key kOrbByteStreamProperty_FileType{"FileType"};  // four characters
// A number of bytes.
inline const Key kOrbByteStreamProperty_Length{"Length"};

// A stream that lacks an operation answers kOrbErr_UnsupportedOperation. Safe on any thread.
class OrbByteStream : public Object {
public:
    // Read-only. Throws the file status when it cannot be opened.
    static Ref<OrbByteStream> CreateForFile(const std::filesystem::path& path);

    // Copies the bytes at `offset` into the destination, and answers how many: fewer only across the end of the
    // stream. A read that begins at the end or past it throws kOrbErr_EndOfStream, so that a reader that goes on
    // until a read fails does end.
    virtual std::size_t Read(SInt64 offset, MutableByteSpan destination) const;
    // The null value when the stream has no such property; kOrbErr_PropertyNotSupported for a key it does not know.
    virtual Value CopyProperty(Key key) const;
};

}  // namespace Cairn
