#include "Platform/Files/DataHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Cairn {
namespace {

constexpr SInt64 kWritebackStep = 8 << 20;

}  // namespace

Ref<DataHandler> DataHandler::CreateFile(const Path& path, Existing existing) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (existing == Existing::Refuse ? O_EXCL : O_TRUNC);
    const int file = TEMP_FAILURE_RETRY(open(path.c_str(), flags, DEFFILEMODE));
    if (file < 0) Throw(errno == EEXIST ? kFileErr_AlreadyExists : StatusFromErrno(errno));
    return Adopt(new DataHandler(path, file));
}

DataHandler::DataHandler(Path path, int file)
    : mPath(std::move(path)), mFile(file), mCanSeek(lseek(file, 0, SEEK_CUR) >= 0) {}

DataHandler::~DataHandler() {
    if (IsOpen()) close(mFile);
}

void DataHandler::Write(SInt64 offset, ByteSpan bytes) {
    Require(IsOpen(), kCairnErr_WrongState);
    Require(mCanSeek || offset == mSize, kFileErr_NotSupported);

    while (!bytes.empty()) {
        const ssize_t written = TEMP_FAILURE_RETRY(mCanSeek ? pwrite(mFile, bytes.data(), bytes.size(), offset)
                                                            : write(mFile, bytes.data(), bytes.size()));
        if (written < 0) Throw(StatusFromErrno(errno));
        Require(written > 0, kFileErr_DiskFull);
        bytes = bytes.subspan(written);
        offset += written;
        mSize = std::max(mSize, offset);
    }
    if (mSize - mWritebackOffset >= kWritebackStep) StartWriteback();
}

// The disk works while the file grows, which keeps the final flush short. Errors are left for that flush to report.
void DataHandler::StartWriteback() {
    sync_file_range(mFile, mWritebackOffset, mSize - mWritebackOffset, SYNC_FILE_RANGE_WRITE);
    mWritebackOffset = mSize;
}

void DataHandler::FlushData() {
    Require(IsOpen(), kCairnErr_WrongState);
    // EINVAL is the answer of a file that has no disk behind it.
    if (TEMP_FAILURE_RETRY(fdatasync(mFile)) != 0 && errno != EINVAL) Throw(StatusFromErrno(errno));
}

void DataHandler::CloseForWrite() {
    if (IsOpen() && close(std::exchange(mFile, -1)) != 0 && errno != EINTR) Throw(StatusFromErrno(errno));
}

}  // namespace Cairn
