#pragma once

// The base of the file-writing sinks. The pulling thread only queues; everything else runs on the unit's writer thread:
//
//     DoOutput             (pulling thread) retains the buffers into one of 50 records and wakes the writer; at the
//                          end of the data it waits until the writer has written that record (or has gone)
//     DoDeferredOutput     (writer thread) for each record, in order; the subclass reports each buffer through
//       TriggerVideoCallback / TriggerAudioCallback, where the control callback may start, pause, resume or stop a
//       file, and then writes the buffer when the token says so
//     Stop                 tells the writer to end: it writes what is queued, finishes the open file and clears
//                          property 102
//
// The records and their two queues are a DeferredOutputQueue; the writer's handle and life, and the wait at the end of
// the data, a WriterThread.
//
// Locks: mFileWriterMutex before mFileWritingControlTokenMutex, never the other way round. DoOutput takes neither.

#include <optional>

#include "Bundle/KELUPublic/OtherBases/KELUOutputBase.h"
#include "Bundle/PublicUtility/KEL_Unit_Output_EarnestFileWritingControlCallback.h"
#include "Bundle/PublicUtility/ProcessingBandwidthWatermarkInformer.h"
#include "Bundle/Units/Helpers/FileManager/KEL_Unit_Helpers_FileManager.h"
#include "Bundle/Units/Output/File/DeferredOutputQueue.h"
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_TimecodeCheck.h"
#include "Bundle/Units/Output/File/WriterThread.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::Unit {

class KELUFileOutputBase : public KELUOutputBase, protected CairnFileWritingControlToken::Handlers {
public:
    static constexpr UInt32 kDeferredOutputQueueSize = DeferredOutputQueue::kSize;

    // The video inputs come first, then the audio inputs.
    KELUFileOutputBase(ComponentInstance& instance, UInt32 numVideoInputs, UInt32 numAudioInputs, UInt32 maxOutputFiles,
                       bool pauseResumeSupported);
    ~KELUFileOutputBase() override;

protected:
    // What a subclass notes of the last buffer that it handled on an input. Start, Reset and Initialize clear it.
    struct LastOnInput {
        UInt64 sequenceNumber = kNoSequenceNumber;
        OrbSampleTimingInfo timing;
        UInt32 mediaSampleFlags = 0;
        SMPTETime smpteTime;
    };

    // The framework's side.
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    bool BusCountWritable(Scope scope) override { return scope == Scope::Input; }
    void SetBusCount(Scope scope, UInt32 count) override;

    void DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32) override { return Array::Create(); }

    // The subclass's side. DoDeferredOutput runs on the writer thread, once for each record; it holds
    // mFileWriterMutex while it works.
    virtual void DoDeferredOutput(const DeferredOutputRecord& record) = 0;
    virtual UInt32 BusForDefaultFileWritingControlCallback() { return 0; }
    virtual void DoStartWriting(OrbSampleBuffer& buffer, UInt32 bus, const Dictionary& options) = 0;
    virtual void DoPauseWriting(OrbSampleBuffer&, UInt32, UInt32) {}
    virtual void DoResumeWriting(OrbSampleBuffer&, UInt32) {}
    // `buffer` is null when there is none to end after; `paths` are where the files go.
    virtual void DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) = 0;
    // On the writer thread, holding mFileWriterMutex, before its last stop: what still waits for a later buffer is
    // handled as at the end of the data, so that a recording that is stopped keeps its end.
    virtual void DoEndOfDataBeforeFinalStop() {}

    // File operations that the subclasses share; each override ends by calling the base's, which only logs.
    virtual void StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie);
    virtual void ResumeWritingToCurrentFile();
    virtual void FinishWritingToCurrentFile(bool cancel);
    virtual void PauseWritingToCurrentFile();
    // Takes the paths and the switches of the current options. kCairnErr_NoOutputPaths without paths that fit.
    virtual void ParseFileWritingOptions();

    // Report a buffer to the token with the input's control callback, which may start or stop a file before the
    // buffer is written. The token sees a copy marked with the flags; the caller's buffer is left as it is.
    void TriggerVideoCallback(UInt32 bus, OrbSampleBuffer& buffer, UInt32 discontinuityFlags, bool hasData,
                              bool incompatible);
    void TriggerAudioCallback(UInt32 bus, OrbSampleBuffer& buffer, UInt32 discontinuityFlags, bool hasData,
                              bool incompatible);

    // A buffer with data that is given up without being reported or written: the host tells the user of it.
    void NoteLeftOut(const OrbSampleBuffer* buffer);
    // A buffer that was written before it was reported, and reported once no file was open.
    void NoteWrittenBeforeReport(const OrbSampleBuffer& buffer);
    // The same for a picture that the file holds but cannot show, as its references were lost.
    void NoteHiddenBeforeReport(const OrbSampleBuffer& buffer);

    // What the token says now.
    bool TokenSaysWriting() const { return mFileWritingControlToken && mFileWritingControlToken->UnitIsWriting(); }
    bool TokenSaysPaused() const { return mFileWritingControlToken && mFileWritingControlToken->UnitIsPaused(); }

    // The data-lost flag for a buffer that does not follow the last one of its input by exactly one, and the note of
    // this one.
    UInt32 NoteSequenceNumber(UInt32 input, const OrbSampleBuffer& buffer);

    // Tells a writer thread that still runs to end, once it has written what is queued and finished the open file.
    void DetachWriterThread();
    void WaitUntilThereisNoDeferredOutputThread();
    void CheckTheIndexer();
    Helpers::KELFileManager& GetFileManager();
    void CallFileCompletionCallback(std::span<const Output::FinishedFile> files) const;
    // For files that are finished after the unit may be gone.
    const FileCompletionCallback& GetFileCompletionCallback() const { return mFileCompletionCallback; }

    std::vector<LastOnInput>& GetLastOnInputs() { return mLastOnInputs; }
    // Whether some video input, or some audio input, has a control callback.
    bool HasVideoBusCallback() const;
    bool HasAudioBusCallback() const;
    UInt32 GetNumVideoInputs() const { return mNumVideoInputs; }
    UInt32 GetNumAudioInputs() const { return mNumAudioInputs; }
    const std::vector<std::string>& GetOutputFilePaths() const { return mOutputFilePaths; }
    const std::optional<Output::FileWritingOptions>& GetFileWritingOptions() const { return mFileWritingOptions; }
    bool IsRealTimeGraph() const { return mRealTimeGraph; }
    void SetRealTimeGraph(bool realTime) { mRealTimeGraph = realTime; }

    // The switches of the current options, taken together from each new set.
    struct CurrentFileOptions {
        bool mVideoEnabled = true;
        bool mAudioEnabled = true;
        bool mTimecodeEnabled = true;
        bool mAudioInVideoMovie = true;  // false: the video movie refers to the sound in a movie of its own
    };

    CAMutex mFileWriterMutex{"KELUFileOutputBase_mFileWriterMutex"};
    bool mCancelCurrentFile = false;  // the current file is thrown away when it is next finished
    CurrentFileOptions mCurrentFileOptions;
    bool mCurrentFileActive = false;
    std::atomic<UInt32> mWatermarkFrameDropValue = 0;

private:
    // The token's calls, on the thread that made them.
    bool SupportsPauseAndResume() const override { return mPauseResumeSupported; }
    void StartWriting(OrbSampleBuffer& buffer, UInt32 bus, Dictionary& options) override;
    void PauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) override;
    void ResumeWriting(OrbSampleBuffer& buffer, UInt32 bus) override;
    void StopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) override;

    void Trigger(UInt32 bus, OrbSampleBuffer& buffer, UInt32 flags, bool hasData, bool incompatible);
    void CountWithoutCallback(const OrbSampleBuffer& buffer);
    void StopWritingFromOutside();

    void RunWriterThread(KELThread::Worker& worker);
    void DrainDeferredOutputQueue();
    void EndWriterThread();
    void MakeRecordPool();
    void ResetPerInputState();
    void _reset();
    void _cleanup();

    const bool mPauseResumeSupported;
    UInt32 mNumVideoInputs;
    UInt32 mNumAudioInputs;
    const UInt32 mMaxNumOutputFiles;

    std::vector<std::string> mOutputFilePaths;
    std::optional<Output::FileWritingOptions> mFileWritingOptions;
    FileCompletionCallback mFileCompletionCallback;

    Ref<CairnFileWritingControlToken> mFileWritingControlToken;
    CAMutex mFileWritingControlTokenMutex{"KELUFileOutputBase_FileWritingControlTokenMutex"};
    std::vector<FileWritingControlCallback> mBusControlCallbacks;
    Output::EarnestFileWritingControlCallback mEarnestCallback;
    std::unique_ptr<ProcessingBandwidthWatermarkInformer> mWatermarkInformer;

    std::vector<LastOnInput> mLastOnInputs;
    TimecodeDiscontinuityCheck mTimecodeCheck;

    std::unique_ptr<Helpers::KELFileManager> mFileManager;
    Ref<Array> mExcludedVolumes;
    std::atomic<bool> mRealTimeGraph = false;
    std::atomic<bool> mStarted = false;
    UInt64 mNextIndexerSuspendTime = 0;

    DeferredOutputQueue mDeferredOutputQueue;

    WriterThread mWriter;  // its activity is property 102
};

}  // namespace KEL::Unit
