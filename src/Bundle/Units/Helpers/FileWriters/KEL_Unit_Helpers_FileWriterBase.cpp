#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_FileWriterBase.h"

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

const char* Shown(const Path& path) {
    return path.empty() ? "(NONE)" : path.c_str();
}

}  // namespace

struct FileWriterBase::File {
    Ref<DataHandler> dataHandler;  // null when no file could be made; closed once the file is finished
    Path writePath;
    Path renamePath;
    SInt64 writeOffset = 0;
    Status status = kNoErr;

    template <typename Step>
    void Attempt(Step step) {
        Cairn::KeepFirstError(status, CatchStatus(step));
    }

    void TakeRenamePath() {
        if (!renamePath.empty()) writePath = std::exchange(renamePath, {});
    }

    void Discard() {
        CatchStatus([&] { KELFileManager::DeleteFile(writePath); });
        TakeRenamePath();
    }

    void MoveIntoPlace() {
        if (GetFileKind(renamePath) == FileKind::Missing) {
            KELFileManager::RenameFile(writePath, renamePath);
        } else {
            KELFileManager::ReplaceFilePreservingOriginalACL(renamePath, writePath);
        }
        TakeRenamePath();
    }
};

FileWriterBase::FileWriterBase(const Path& path, bool graphIsRunning, KELFileManager& fileManager)
    : mFile(std::make_shared<File>()) {
    mFile->dataHandler = fileManager.CreateWriteDataHandler(path, graphIsRunning);
    mFile->writePath = HasFile() ? mFile->dataHandler->GetPath() : path;
    if (HasFile() && mFile->writePath != std::filesystem::absolute(path)) SetRenamePath(path);
    if (!HasFile()) {
        mFile->status = kFileErr_NoSuchVolume;
        KEL_LOG(sLog, 1, "Uh oh!  We didn't get a file!  This is very bad!");
    }
    KEL_LOG(sLog, 1, "[%p] Creating new filewriter, mWritePath='%s', mRenamePath='%s', graphIsRunning=%hhd",
            static_cast<void*>(this), Shown(mFile->writePath), Shown(mFile->renamePath), graphIsRunning);
}

FileWriterBase::FileWriterBase(FileWriterBase* previous)
    : mFile(previous->mFile), mBufferSequenceNumber(previous->mBufferSequenceNumber) {
    previous->mNextFileWriter = this;
}

FileWriterBase::~FileWriterBase() {
    _Cleanup(false);
}

void FileWriterBase::WriteMovieData(const OrbSampleBuffer& buffer) {
    const UInt64 number = buffer.GetSequenceNumber();
    const OrbBlockBuffer* data = buffer.GetDataBuffer();
    if (number == kNoSequenceNumber || buffer.GetSampleSizeArray().empty() || !buffer.DataIsReady()) return;
    if (!data || data->GetDataLength() == 0) return;

    KEL_LOG(sLog, 1, "sequence number = %" PRIu64 ", mBufferSequenceNumber + 1 = %" PRIu64 ", decode time = %" PRId64,
            number, mBufferSequenceNumber + 1, buffer.GetDecodeTimeStamp().value);
    if (mBufferSequenceNumber != kNoSequenceNumber && number != mBufferSequenceNumber + 1) {
        KEL_LOG(sLog, 1, "FileWriter Dropped Frames!!!");
    }
    mBufferSequenceNumber = number;
    mNativeFileDuration = buffer.GetDuration() + (mNativeFileDuration.IsValid() ? mNativeFileDuration : kOrbTimeZero);

    for (const OrbBlockBuffer::Run& run : data->GetRuns()) Append(run.bytes);
}

void FileWriterBase::Append(ByteSpan bytes) {
    WriteAt(mFile->writeOffset, bytes);
    mFile->writeOffset += std::ssize(bytes);
}

void FileWriterBase::WriteAt(SInt64 offset, ByteSpan bytes) {
    const Status status = CatchStatus([&] {
        Require(HasFile(), kFileErr_NoSuchVolume);
        mFile->dataHandler->Write(offset, bytes);
    });
    if (status) KEL_LOG(sLog, 1, "DataHWrite64 returned error %d!!!", status);
    KeepFirstError(status);
    Check(status);
}

void FileWriterBase::PostProcessMovie(bool cancel) {
    _Cleanup(cancel);
}

void FileWriterBase::_Cleanup(bool doCancelFile) {
    if (mNextFileWriter) {
        KEL_LOG(sLog, 1, "not moving files because we are not the last one (next file writer = %p)",
                static_cast<void*>(mNextFileWriter));
        return;
    }
    File& file = *mFile;
    KEL_LOG(sLog, 1, "[%p] mWritePath='%s', mRenamePath='%s', doCancelFile=%c, doRename=T, doCloseDataHandler=T",
            static_cast<void*>(this), Shown(file.writePath), Shown(file.renamePath), doCancelFile ? 'T' : 'F');
    // Without an open file the write path may be the user's, and name a file that is not ours.
    if (!HasFile() || !file.dataHandler->IsOpen()) return;

    if (!doCancelFile) file.Attempt([&] { file.dataHandler->FlushData(); });
    file.Attempt([&] { file.dataHandler->CloseForWrite(); });

    if (doCancelFile || GetFileSize() == 0) {
        KEL_LOG(sLog, 1, "%s", doCancelFile ? "cancelling" : "removing empty file");
        file.Discard();
    } else if (!file.renamePath.empty() && file.status == kNoErr) {
        file.Attempt([&] { file.MoveIntoPlace(); });
    }
}

bool FileWriterBase::HasFile() const {
    return static_cast<bool>(mFile->dataHandler);
}

SInt64 FileWriterBase::GetFileSize() const {
    return HasFile() ? mFile->dataHandler->GetFileSize() : 0;
}

DataHandler* FileWriterBase::GetDataHandler() const {
    return mFile->dataHandler.Get();
}

SInt64 FileWriterBase::GetWriteOffset() const {
    return mFile->writeOffset;
}

Status FileWriterBase::GetStatus() const {
    return mFile->status;
}

void FileWriterBase::KeepFirstError(Status status) {
    Cairn::KeepFirstError(mFile->status, status);
}

void FileWriterBase::SetStatus(Status status) {
    mFile->status = status;
}

void FileWriterBase::SetRenamePath(const Path& path) {
    mFile->renamePath = path;
}

const Path& FileWriterBase::GetOutputFilePath() const {
    return mFile->writePath;
}

}  // namespace KEL::Unit::Helpers
