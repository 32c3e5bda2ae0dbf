#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Core/Status.h"
#include "Platform/MediaCore/AudioTypes.h"
#include "Platform/MediaCore/Time.h"

namespace Cairn {

// The start or the stop of one file, or of one set of files that are written together.
struct FileWritingEvent {
    enum class Kind { Start, Stop };
    enum class Cause { Requested, Discontinuity, IncompatibleBuffer, MaximumFileSize, MaximumDuration, OutOfDiskSpace };

    // A break ends a file but not the recording.
    bool IsBreak() const { return cause == Cause::Discontinuity || cause == Cause::IncompatibleBuffer; }

    Kind kind = Kind::Start;
    Cause cause = Cause::Requested;  // of a stop

    // Of the buffer that was being reported. There is none at a stop from outside, such as the unit's own Stop.
    OrbTime time;
    std::optional<SMPTETime> timecode;
    UInt32 discontinuityFlags = 0;

    OrbTime recorded = kOrbTimeZero;  // how long the recording is by now, over all its files
    UInt64 buffersLeftOut = 0;        // at a start: the buffers with data that were reported since the last stop
};

// What a file output has done so far. Safe on any thread, and it may outlive the unit.
class FileWritingHistory final : public Object {
public:
    // Of the buffers with data on the inputs that have a control callback.
    struct Totals {
        UInt64 written = 0;
        UInt64 leftOut = 0;  // reported while no file was open, or while paused
    };

    std::vector<FileWritingEvent> GetEvents() const;
    std::optional<FileWritingEvent> GetLastEvent() const;
    Status GetLastStartFailure() const { return mLastStartFailure; }
    Totals GetTotals() const { return {mWritten, mLeftOut}; }

private:
    friend class CairnFileWritingControlToken;
    void Add(FileWritingEvent event);

    mutable std::mutex mMutex;
    std::vector<FileWritingEvent> mEvents;
    UInt64 mLeftOutAtLastEvent = 0;
    std::atomic<Status> mLastStartFailure = kNoErr;
    std::atomic<UInt64> mWritten = 0;
    std::atomic<UInt64> mLeftOut = 0;
};

}  // namespace Cairn
