/*
 * Writes the buffers of input 0 into one current file through a file writer that is held only
 * while that file is open. DoDeferredOutput takes a record under the file-writer lock, triggers
 * the video callback for its buffer, and then lets Write append the buffer if the control token
 * says writing and not paused. StartWritingToFile finishes the previous file before it makes a new
 * writer. FinishWritingToCurrentFile takes the writer out, post-processes it, and reports the path
 * and status through the completion callback unless the file is cancelled.
 */
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_Native.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_Native.Debug"};

}  // namespace

KELUNativeFileOutput::KELUNativeFileOutput(ComponentInstance& instance)
    : KELUFileOutputBase(instance, 1, 0, 1, false) {}

// The writer thread calls into this class, so it must have ended before this part of the unit goes.
KELUNativeFileOutput::~KELUNativeFileOutput() {
    DetachWriterThread();
    WaitUntilThereisNoDeferredOutputThread();
}

void KELUNativeFileOutput::Cleanup() {
    DetachWriterThread();
    WaitUntilThereisNoDeferredOutputThread();
    KELUFileOutputBase::Cleanup();
}

void KELUNativeFileOutput::Start() {
    if (mNativeStarted) return;
    KELUFileOutputBase::Start();
    // Set only after the base has started: if that throws, the flag stays false and Start can be
    // tried again. The early return keeps a repeated Start from reaching the base.
    mNativeStarted = true;
}

void KELUNativeFileOutput::Stop() {
    if (!mNativeStarted) return;
    KELUFileOutputBase::Stop();
    // If the base fails to stop, the flag stays true and Reset goes on refusing with
    // kCairnErr_WrongState.
    mNativeStarted = false;
}

void KELUNativeFileOutput::Reset() {
    const CAMutex::Locker lock(mFileWriterMutex);
    Require(IsInitialized(), kCairnErr_Uninitialized);
    Require(!mNativeStarted, kCairnErr_WrongState);
    // With no remembered format the next buffer counts as the first one, so DoDeferredOutput
    // reports no format change for it. The writer thread sets this field under the same lock.
    mLastFormat = nullptr;
    KELUFileOutputBase::Reset();
}

SInt64 KELUNativeFileOutput::GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32) {
    if (!mFileWriter) return 0;
    const OrbBlockBuffer* data = buffer ? buffer->GetDataBuffer() : nullptr;
    // With 1000 bytes in the file and 200 in the buffer, the estimate is 1200. A null buffer, or
    // one without data, adds nothing.
    return mFileWriter->GetFileSize() + (data ? static_cast<SInt64>(data->GetDataLength()) : 0);
}

SInt64 KELUNativeFileOutput::GetFileSize(UInt32 bus) {
    Require(bus == 0, kErr_Param);
    return mFileWriter ? mFileWriter->GetFileSize() : 0;
}

OrbTime KELUNativeFileOutput::GetFileDuration(UInt32 bus) {
    Require(bus == 0, kErr_Param);
    return mFileWriter ? mFileWriter->GetNativeFileDuration() : kOrbTimeInvalid;
}

void KELUNativeFileOutput::DoStartWriting(OrbSampleBuffer&, UInt32 bus, const Dictionary&) {
    Require(bus == 0, kCairnErr_InvalidElement);
    Require(!GetOutputFilePaths().empty(), kCairnErr_NoOutputPaths);
    StartWritingToFile(GetOutputFilePaths(), mCurrentFileOptions.mAudioInVideoMovie);
}

void KELUNativeFileOutput::StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie) {
    Require(IsInitialized(), kCairnErr_Uninitialized);
    // This comes before the paths are looked at, so a call with no path still ends the current
    // file and then returns.
    FinishWritingToCurrentFile(mCancelCurrentFile);
    if (paths.empty() || paths.front().empty()) return;

    CheckTheIndexer();
    mFileWriter = std::make_unique<Helpers::FileWriterBase>(paths.front(), mNativeStarted, GetFileManager());
    const Status status = mFileWriter->HasFile()
                              ? CatchStatus([&] { KELUFileOutputBase::StartWritingToFile(paths, audioInVideoMovie); })
                              : kFileErr_Locked;
    // The status goes into the writer before the error is thrown, because the finishing call
    // below, made without cancel, passes it to the completion callback.
    mFileWriter->SetStatus(status);
    if (status != kNoErr) {
        FinishWritingToCurrentFile(false);
        Throw(status);
    }
}

void KELUNativeFileOutput::FinishWritingToCurrentFile(bool cancel) {
    // The move empties the member first, so a nested finish finds no writer and a size query
    // returns 0. The local writer is destroyed at the end of this block, before the base finishes.
    if (std::unique_ptr<Helpers::FileWriterBase> writer = std::move(mFileWriter)) {
        if (mStopRenamePath) writer->SetRenamePath(*mStopRenamePath);
        writer->PostProcessMovie(cancel);
        if (!cancel) {
            // Path and status are read after post-processing, which comes after the rename path
            // was set.
            const Output::FinishedFile file{writer->GetOutputFilePath(), writer->GetStatus()};
            CallFileCompletionCallback(One(file));
        }
    }
    KELUFileOutputBase::FinishWritingToCurrentFile(cancel);
}

void KELUNativeFileOutput::DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) {
    Require(bus == 0, kCairnErr_InvalidElement);
    const bool cancel = flags & kFileWritingFlag_Cancel;
    if ((flags & kFileWritingFlag_AfterBuffer) && !cancel && buffer) Write(*buffer);
    if (paths && paths->GetCount() > 0) mStopRenamePath = paths->Get(0).AsString();

    // The error is caught so that the rename path is cleared on failure too. Otherwise the next
    // file to finish would be given this file's name.
    const Status status = CatchStatus([&] { FinishWritingToCurrentFile(cancel); });
    mStopRenamePath.reset();
    if (status != kNoErr) {
        KEL_LOG_ERROR("### Err %d", status);
        Throw(status);
    }
}

// A failure stays with the file as its status.
void KELUNativeFileOutput::Write(const OrbSampleBuffer& buffer) {
    if (!IsOutputEnabled() || !mFileWriter) return;
    CatchStatus([&] { mFileWriter->WriteMovieData(buffer); });
}

void KELUNativeFileOutput::DoDeferredOutput(const DeferredOutputRecord& record) {
    const CAMutex::Locker lock(mFileWriterMutex);
    Require(IsInitialized(), kCairnErr_Uninitialized);
    OrbSampleBuffer* buffer = record.buffers.at(0).Get();
    if (!buffer) return;
    KEL_LOG(sLog, 1, "processing %p", static_cast<void*>(buffer));

    const bool hasData = buffer->GetDataBuffer() != nullptr;
    // A buffer without data may pass and is announced with hasData false, but data without sample
    // sizes is refused.
    Require(!hasData || !buffer->GetSampleSizeArray().empty(), kCairnErr_BadInputData);
    const UInt32 discontinuity = buffer->GetDiscontinuityFlags() | NoteSequenceNumber(0, *buffer);

    // The description is compared here, where the buffers are taken in order, and not at the pull.
    OrbFormatDescription* format = buffer->GetFormatDescription();
    const bool formatChanged = mLastFormat && !Equal(mLastFormat.Get(), format);
    if (!mLastFormat || formatChanged) mLastFormat = Retain(format);

    TriggerVideoCallback(0, *buffer, discontinuity, hasData, formatChanged && TokenSaysWriting());
    // The token is asked after the callback, so a start, stop or pause made during the callback
    // already counts for this buffer.
    if (TokenSaysWriting() && !TokenSaysPaused()) Write(*buffer);
}

}  // namespace KEL::Unit

KEL_UNIT_ENTRY(CairnUnitNativeFileOutputEntry, KEL::Unit::KELUNativeFileOutput)
