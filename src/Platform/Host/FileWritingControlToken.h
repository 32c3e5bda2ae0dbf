#pragma once

#include <memory>

#include "Platform/Host/FileWritingHistory.h"
#include "Platform/Host/FileWritingKeys.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn {

class CairnFileWritingControlToken;
class CairnUnit;

// Decides, for each buffer that a file output reports on an input, whether a file starts, pauses, resumes or stops.
// It runs on the unit's writer thread, before the buffer is written.
struct FileWritingControlCallback {
    void (*proc)(void* refCon, UInt32 bus, CairnFileWritingControlToken* token) = nullptr;
    void* refCon = nullptr;

    bool operator==(const FileWritingControlCallback&) const = default;
};

// How a file is stopped or paused.
enum FileWritingFlag : UInt32 {
    kFileWritingFlag_AfterBuffer = 0x2,  // the buffer being reported is the file's last
    kFileWritingFlag_Cancel = 0x4,       // throw the file away; for a stop only
    kFileWritingFlag_TrimAudio = 0x40000000,
    kFileWritingFlag_TrimVideo = 0x80000000,

    kStopReason_Discontinuity = 0,
    kStopReason_NextFile = 1,
    kStopReason_End = 1 | kFileWritingFlag_AfterBuffer,
};

// Holds a file output's writing state, and turns a control callback's decisions into calls of the unit.
//
// Every call runs on the caller's thread and throws what the unit's handler throws. No lock is held meanwhile.
// "The buffer" is the one that the calling thread is reporting, inside TriggerFileWritingControlCallback.
class CairnFileWritingControlToken final : public Object {
public:
    // The unit's side. A buffer is null outside a trigger.
    class Handlers {
    public:
        virtual bool SupportsPauseAndResume() const = 0;
        virtual void StartWriting(OrbSampleBuffer& buffer, UInt32 bus, Dictionary& options) = 0;
        virtual void PauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) = 0;
        virtual void ResumeWriting(OrbSampleBuffer& buffer, UInt32 bus) = 0;
        virtual void StopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) = 0;
        virtual SInt64 GetFileSize(UInt32 bus) = 0;
        virtual OrbTime GetFileDuration(UInt32 bus) = 0;
        virtual SInt64 GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32 bus) = 0;

    protected:
        ~Handlers() = default;
    };

    static Ref<CairnFileWritingControlToken> Create(const CairnUnit* unit, Handlers& handlers);
    // How a host learns what a unit's control callback has decided. Null before the unit's first Initialize.
    static Ref<FileWritingHistory> CopyHistoryOfUnit(const CairnUnit& unit);
    const Ref<FileWritingHistory>& GetHistory() const { return mHistory; }

    // Reports one buffer to the callback. A start that fails inside it goes to the history; nothing that the callback
    // throws comes out here.
    void TriggerFileWritingControlCallback(UInt32 bus, OrbSampleBuffer& buffer, bool hasData, bool incompatible,
                                           FileWritingControlCallback callback);

    // For the history, of a buffer on an input without a callback: it goes to the file when one is open and not
    // paused, as the buffers that are reported do.
    void CountBufferWithoutCallback(const OrbSampleBuffer& buffer);
    // For the history, of a buffer that the unit gives up without reporting or writing it.
    void CountBufferLeftOut(const OrbSampleBuffer& buffer);
    // Of a buffer that was reported while no file was open, and so counted as left out, but that had gone into the
    // file before it was reported.
    void CountBufferWrittenAfterAll(const OrbSampleBuffer& buffer);
    // A buffer counted as left out that a file holds but does not show, because the source lost what it needs.
    void CountBufferHiddenAfterAll(const OrbSampleBuffer& buffer);

    // The buffer is the file's first. kCairnErr_WrongState unless UnitCanStartWriting.
    void StartWriting(Dictionary& options);
    // `paths`, when given, are where the files go. Outside a trigger, or while paused, there is no buffer to end after.
    // Does nothing unless the unit is writing.
    void StopWriting(const Array* paths, UInt32 flags);
    // Inside a trigger only.
    void PauseWriting(UInt32 flags);
    void ResumeWriting();

    bool UnitIsWriting() const { return mWriting; }
    bool UnitIsPaused() const { return mPaused; }
    bool UnitCanStartWriting() const;

    // A limit is reached when one more buffer like this one would pass it, since a stop still writes this one; when
    // this one would pass it already, a stop ends the file before it.
    // The size is each file's own. The duration runs on through the files that follow a break, and not in pauses.
    bool MaximumFileSizeHasBeenReached();
    bool MaximumRecordDurationHasBeenReached();
    // The free space at a destination is below that volume's reserve.
    bool CurrentVolumeIsOutOfDiskSpace();

    OrbSampleBuffer* GetSampleBuffer() const;
    bool BufferIsIncompatibleWithCurrentFile() const;
    UInt32 GetDiscontinuityFlags() const;

    // Of the file that the buffer's input goes to; 0 or invalid when the unit cannot tell.
    SInt64 GetFileSize();
    SInt64 GetCompletedFileSizeEstimate();
    OrbTime GetFileDuration();

private:
    struct Trigger;
    struct Progress;

    CairnFileWritingControlToken(const CairnUnit* unit, Handlers& handlers);
    ~CairnFileWritingControlToken() override;

    Trigger* GetTrigger() const;
    UInt32 GetBus() const;
    void AddEvent(FileWritingEvent::Kind kind, FileWritingEvent::Cause cause);

    const CairnUnit* const mUnit;
    Handlers& mHandlers;
    const Ref<FileWritingHistory> mHistory;
    std::atomic<bool> mWriting = false;
    std::atomic<bool> mPaused = false;

    std::mutex mProgressMutex;
    const std::unique_ptr<Progress> mProgress;
};

}  // namespace Cairn
