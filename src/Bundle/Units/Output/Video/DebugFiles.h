#pragma once

// Three files that record every frame a video output hands to a decompression session, and every clearing, so that
// the decoder's input reads back in order: the order file has one byte of kind per record, the media file the bytes,
// the lengths file each record's length as a big-endian 32-bit number. A file that cannot be opened, or that fails a
// write, is closed and left out; nothing is recorded without the order file.
//
// Opened at Start and closed at Stop, on the host's thread; written on the pull thread.

#include <cstdio>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Output::Video {

// What a record is, in the order file.
enum DebugKind : UInt8 {
    kDebugKind_Uncoordinated = 1,
    kDebugKind_PrimedFirstDecode = 2,
    kDebugKind_PrimedAtStart = 3,
    kDebugKind_Scheduled = 4,
    kDebugKind_ClearOnCurrentSession = 5,
    kDebugKind_ClearOnTemporarySession = 6,
};

class DebugFiles : Pinned {
public:
    struct Paths {
        const char* order;
        const char* media;
        const char* lengths;
    };
    static constexpr Paths kPaths{"/Users/Shared/KELUVideoOutputOrder", "/Users/Shared/KELUVideoOutputMedia",
                                  "/Users/Shared/KELUVideoOutputLengths"};

    DebugFiles() = default;
    ~DebugFiles() { Close(); }

    // The paths must outlive the files.
    void Open(const Paths& paths = kPaths);
    bool IsRecording() const { return mOrderFile != nullptr; }
    // Only while recording.
    void Write(DebugKind kind, ByteSpan data);
    // Closes those open, each with a log line.
    void Close();

private:
    Paths mPaths = kPaths;
    std::FILE* mOrderFile = nullptr;
    std::FILE* mMediaFile = nullptr;
    std::FILE* mLengthsFile = nullptr;
};

}  // namespace KEL::Unit::Output::Video
