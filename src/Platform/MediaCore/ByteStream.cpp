/*
 * Serves a file's bytes and properties through a descriptor that stays open as long as the stream
 * object. CreateForFile opens and checks the file, then hands the descriptor over. Read is the one
 * path to the contents, and the MIME type is worked out on request from a short Read at offset 0.
 */
#include "Platform/MediaCore/ByteStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace Cairn {
namespace {

constexpr std::size_t kSniffedBytes = 12;

// The MIME type that a file's first bytes tell, as a desktop finds it: an MPEG audio frame or an ID3 tag, a WAVE or an
// AIFF header, or an MPEG pack header. Empty when they tell none of these.
std::string MIMETypeOf(ByteSpan start) {
    // A byte past the end reads as 0, so short files need no length check at each test.
    const auto byte = [&](std::size_t at) { return at < start.size() ? std::to_integer<UInt8>(start[at]) : 0; };
    const auto text = [&](std::size_t at, std::string_view expected) {
        if (start.size() < at + expected.size()) return false;
        return std::equal(expected.begin(), expected.end(), start.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
    };
    if (text(0, "RIFF") && text(8, "WAVE")) return "audio/wav";
    if (text(0, "FORM") && (text(8, "AIFF") || text(8, "AIFC"))) return "audio/aiff";
    if (text(0, "ID3")) return "audio/mpeg";
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 1 && byte(3) == 0xBA) return "video/mpeg";
    // Eleven bits of frame sync, then a header whose bit rate and sample rate are not the reserved values (an ADTS
    // header, layer 0, has neither).
    const bool adts = (byte(1) & 0xF6) == 0xF0;
    // Layer, bit rate and sample rate in turn. FF FB 90 passes as a frame: the layer bits are 2,
    // the bit rate index is 9 and the sample rate index is 0. FF F1 passes as ADTS instead.
    const bool frame = (byte(1) & 0x06) != 0 && (byte(2) & 0xF0) != 0xF0 && (byte(2) & 0x0C) != 0x0C;
    if (start.size() >= 4 && byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0 && (adts || frame)) return "audio/mpeg";
    return {};
}

class FileByteStream final : public OrbByteStream {
public:
    FileByteStream(std::filesystem::path path, int descriptor) : mPath(std::move(path)), mDescriptor(descriptor) {}
    ~FileByteStream() override { close(mDescriptor); }

    std::size_t Read(SInt64 offset, MutableByteSpan destination) const override {
        Require(offset >= 0, kErr_Param);
        std::size_t done = 0;
        while (done < destination.size()) {
            // pread takes its own offset and leaves the descriptor's position alone, so concurrent
            // reads do not disturb each other. It may return less than asked, hence the loop.
            const ssize_t count = pread(mDescriptor, destination.data() + done, destination.size() - done,
                                        static_cast<off_t>(offset + static_cast<SInt64>(done)));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) Throw(StatusFromErrno(errno));
            // In a file of 10 bytes, reading 8 at offset 6 gets 4, then 0, and answers 4; reading
            // at offset 10 gets 0 at once and throws. An empty destination answers 0 at any offset
            // that is not negative.
            if (count == 0 && done == 0) Throw(kOrbErr_EndOfStream);
            if (count == 0) break;
            done += static_cast<std::size_t>(count);
        }
        return done;
    }

    Value CopyProperty(Key key) const override {
        if (key == kOrbByteStreamProperty_URL) return mPath.string();
        if (key == kOrbByteStreamProperty_MIMEType) {
            std::array<std::byte, kSniffedBytes> start{};
            std::size_t length = 0;
            // A file that cannot be read, or is empty, has no MIME type rather than an error.
            if (CatchStatus([&] { length = Read(0, start); }) != kNoErr) return {};
            std::string type = MIMETypeOf(ByteSpan(start).first(length));
            return type.empty() ? Value() : Value(std::move(type));
        }
        if (key == kOrbByteStreamProperty_FileType) return {};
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
    // A directory can be opened read-only, so it is turned away here. No stream owns the
    // descriptor yet, so it is closed by hand.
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
