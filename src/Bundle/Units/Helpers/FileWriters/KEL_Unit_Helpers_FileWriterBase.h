#pragma once

#include "Bundle/Units/Helpers/FileManager/KEL_Unit_Helpers_FileManager.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit::Helpers {

// Writes one file, for one thread at a time. The file may have a temporary name until it is finished.
//
// Writers can be chained: they share the file with its write offset, paths and status, and the last one finishes it.
// Every failure is kept as the file's status, the first one winning, whether or not it is also thrown.
class FileWriterBase : Pinned {
public:
    // Without a file, HasFile is false and the status is kFileErr_NoSuchVolume. The manager is not kept.
    FileWriterBase(const Path& path, bool graphIsRunning, KELFileManager& fileManager);
    // Continues the file of `previous`, the last of its chain. Neither owns the other.
    explicit FileWriterBase(FileWriterBase* previous);
    virtual ~FileWriterBase();

    virtual FileWriterBase* GetNextFileWriter() const { return mNextFileWriter; }

    // Appends the buffer's bytes as they are.
    void WriteMovieData(const OrbSampleBuffer& buffer);
    // Closes the file, and then deletes it when it is cancelled or empty, or else gives it its final name. A file whose
    // status is not 0 replaces nothing and stays where it is. Does not throw: the outcome is the status.
    virtual void PostProcessMovie(bool cancel);

    bool HasFile() const;
    SInt64 GetFileSize() const;
    OrbTime GetNativeFileDuration() const { return mNativeFileDuration; }  // of this writer's own buffers

    Status GetStatus() const;
    void KeepFirstError(Status status);
    void SetStatus(Status status);  // for the outcome of a start, which overrules the writer's own

    // Where the file is to go when it is finished; empty to leave it where it is.
    void SetRenamePath(const Path& path);
    // Where the data is. For a file that is gone or never was, the path that was asked for.
    const Path& GetOutputFilePath() const;

protected:
    SInt64 GetWriteOffset() const;
    // At the write offset, which moves on only when all of the bytes were written.
    void Append(ByteSpan bytes);
    // Leaves the write offset alone.
    void WriteAt(SInt64 offset, ByteSpan bytes);
    // Null when no file could be made.
    DataHandler* GetDataHandler() const;

    // What PostProcessMovie does. It acts once, and only in the last writer of a chain.
    void _Cleanup(bool doCancelFile);

private:
    struct File;

    const std::shared_ptr<File> mFile;
    FileWriterBase* mNextFileWriter = nullptr;
    UInt64 mBufferSequenceNumber = kNoSequenceNumber;
    OrbTime mNativeFileDuration;
};

}  // namespace KEL::Unit::Helpers
