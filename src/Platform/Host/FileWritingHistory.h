#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Core/Status.h"
#include "Platform/MediaCore/AudioTypes.h"
#include "Platform/MediaCore/SampleBuffer.h"
#include "Platform/MediaCore/Time.h"

namespace Cairn {

// Buffers of one kind, and how long they last together.
struct FileWritingTally {
    UInt64 buffers = 0;
    OrbTime duration = kOrbTimeZero;

    bool operator==(const FileWritingTally&) const = default;
};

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
    UInt64 buffersLeftOut = 0;        // the buffers with data left out since the event before, or the first
    // Of a stop: what the source lost after it and before the next start, as the buffers that came told.
    FileWritingTally picturesLost;
    FileWritingTally soundLost;
};

// What a file output has done so far. Safe on any thread, and it may outlive the unit.
class FileWritingHistory final : public Object {
public:
    using Tally = FileWritingTally;

    // Of the buffers with data on every input. A buffer is left out when it came while no file was open or while
    // paused, or when the unit gave it up without writing it.
    struct Totals {
        UInt64 written = 0;
        UInt64 leftOut = 0;
        Tally picturesLeftOut;  // of video buffers
        Tally soundLeftOut;     // of audio buffers
        // What the source lost, as its buffers told, while a file was open or before the first: what it lost after a
        // stop is the stop's.
        Tally picturesLost;
        Tally soundLost;
    };

    std::vector<FileWritingEvent> GetEvents() const;
    std::optional<FileWritingEvent> GetLastEvent() const;
    Status GetLastStartFailure() const { return mLastStartFailure; }
    Totals GetTotals() const;

private:
    friend class CairnFileWritingControlToken;
    void Add(FileWritingEvent event);
    // Buffers without data count for nothing.
    void Count(const OrbSampleBuffer& buffer, bool written);
    // A buffer counted as left out that is in a file after all.
    // When it is lost as well, it is told with the stop before the file.
    void Recount(const OrbSampleBuffer& buffer, bool isLost = false);
    void CountLost(const OrbSampleBuffer& buffer, UInt64 lost, bool ofFileBegun = false);
    Tally& LostTallyFor(FourCC kind, bool ofFileBegun);
    void CountLeftOut(const OrbSampleBuffer& buffer, UInt64 count);

    mutable std::mutex mMutex;
    std::vector<FileWritingEvent> mEvents;
    UInt64 mLeftOutAtLastEvent = 0;
    UInt64 mCountedAtLastEvent = 0;
    std::atomic<Status> mLastStartFailure = kNoErr;
    UInt64 mWritten = 0;
    UInt64 mLeftOut = 0;
    Tally mPicturesLeftOut;
    Tally mSoundLeftOut;
    Tally mPicturesLost;
    Tally mSoundLost;
};

}  // namespace Cairn
