#pragma once

#include "Platform/Core/Ref.h"
#include "Platform/Files/FileSystem.h"

namespace Cairn {

// A file that is open for writing, by one thread at a time. Dropping it closes the file without a word, so a writer
// that cares for its data calls FlushData and CloseForWrite.
class DataHandler final : public Object {
public:
    enum class Existing {
        Overwrite,  // a regular file is emptied; a device or a FIFO is written to as it is
        Refuse,     // kFileErr_AlreadyExists
    };

    static Ref<DataHandler> CreateFile(const Path& path, Existing existing);

    const Path& GetPath() const { return mPath; }  // as it was given
    bool IsOpen() const { return mFile >= 0; }
    // The end of the furthest byte written; it stays known after closing.
    SInt64 GetFileSize() const { return mSize; }

    // Writes all of the bytes, or throws. A FIFO takes them only at its end.
    void Write(SInt64 offset, ByteSpan bytes);
    // Returns once the data is on the disk.
    void FlushData();
    // The file is closed even when this fails.
    void CloseForWrite();

private:
    DataHandler(Path path, int file);
    ~DataHandler() override;
    void StartWriteback();

    const Path mPath;
    int mFile;
    const bool mCanSeek;
    SInt64 mSize = 0;
    SInt64 mWritebackOffset = 0;  // the disk has been asked to take everything before it
};

}  // namespace Cairn
