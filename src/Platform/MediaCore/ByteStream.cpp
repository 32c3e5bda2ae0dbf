#include "Platform/MediaCore/ByteStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Cairn {
namespace {

class FileByteStream final : public OrbByteStream {
public:
    FileByteStream(std::filesystem::path path, int descriptor) : mPath(std::move(path)), mDescriptor(descriptor) {}
    ~FileByteStream() override { close(mDescriptor); }

    std::size_t Read(SInt64 offset, MutableByteSpan destination) const override {
        Require(offset >= 0, kErr_Param);
        std::size_t done = 0;
        while (done < destination.size()) {
            const ssize_t count = pread(mDescriptor, destination.data() + done, destination.size() - done,
                                        static_cast<off_t>(offset + static_cast<SInt64>(done)));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) Throw(StatusFromErrno(errno));
            if (count == 0 && done == 0) Throw(kOrbErr_EndOfStream);
            if (count == 0) break;
            done += static_cast<std::size_t>(count);
        }
        return done;
    }

    Value CopyProperty(Key key) const override {
        if (key == kOrbByteStreamProperty_URL) return mPath.string();
        if (key == kOrbByteStreamProperty_MIMEType || key == kOrbByteStreamProperty_FileType) return {};
        if (key == kOrbByteStreamProperty_Length) {
            struct stat status {};
            if (fstat(mDescriptor, &status) != 0) Throw(StatusFromErrno(errno));
            return SInt64{status.st_size};
        }
        Throw(kOrbErr_PropertyNotSupported);
    }

private:
    const std::filesystem::path mPath;
    const int mDescriptor;
};

}  // namespace

Ref<OrbByteStream> OrbByteStream::CreateForFile(const std::filesystem::path& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) Throw(StatusFromErrno(errno));
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        Throw(kFileErr_BadName);
    }
    return MakeRef<FileByteStream>(path, descriptor);
}

std::size_t OrbByteStream::Read(SInt64, MutableByteSpan) const {
    Throw(kOrbErr_UnsupportedOperation);
}

Value OrbByteStream::CopyProperty(Key) const {
    Throw(kOrbErr_UnsupportedOperation);
}

}  // namespace Cairn
