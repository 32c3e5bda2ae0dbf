/*
 * Queues pulled media buffers for a writer thread, and carries the file-writing decisions of the
 * control token to a subclass that does the writing. Initialize prepares the record pool, the
 * token and the default callback; Start launches the writer, and DoOutput then fills records that
 * the writer drains in order. While a record is handled, the subclass triggers the input's control
 * callback through the token, and the token's answer comes back through StartWriting,
 * PauseWriting, ResumeWriting or StopWriting. The pulling and writer threads share the record
 * queue and the watermark state, while file work and token calls are serialized by two mutexes.
 * Stop only asks the writer to end, so a later Start or cleanup waits for it first.
 */
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_Base.h"

#include <algorithm>

#include "Bundle/Utility/Buffer.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Files/FileSystem.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_Base.Debug"};

constexpr SInt32 kWriterThreadPriority = -1;
// Added to the host time of one MDSuspendIndexing call to give the earliest time of the next.
constexpr UInt64 kIndexerDelay = 30 * kNanosecondsPerSecond;

// Fractions of queue fullness, handed to the informer twice, together with the six drop values
// below. With 50 records, 0.25 lies between 12 records (0.24) and 13 (0.26).
constexpr double kWatermarks[] = {0.25, 0.33, 0.38, 0.43, 0.47, 0.50};
constexpr UInt32 kFrameDropValues[] = {0, 1, 2, 3, 4, 5};

}  // namespace

// Each input gets one control callback slot, and a bus number indexes that table directly. The
// slots start empty, which is how Initialize can tell whether a client has filled one.
KELUFileOutputBase::KELUFileOutputBase(ComponentInstance& instance, UInt32 numVideoInputs, UInt32 numAudioInputs,
                                       UInt32 maxOutputFiles, bool pauseResumeSupported)
    : KELUOutputBase(instance, numVideoInputs + numAudioInputs),
      mPauseResumeSupported(pauseResumeSupported),
      mNumVideoInputs(numVideoInputs),
      mNumAudioInputs(numAudioInputs),
      mMaxNumOutputFiles(maxOutputFiles),
      mBusControlCallbacks(numVideoInputs + numAudioInputs) {}

KELUFileOutputBase::~KELUFileOutputBase() {
    _cleanup();
}

// Lifecycle ----------------------------------------------------------------------------------------------------------

void KELUFileOutputBase::Initialize() {
    // Every step runs even after an earlier one has failed, and the first error is kept. The
    // cleanup at the end then undoes whatever the steps managed to do before that error is thrown.
    Status first = kNoErr;
    const auto step = [&](auto&& work) { KeepFirstError(first, CatchStatus(work)); };

    step([&] { GetFileManager(); });
    step([&] { KELUOutputBase::Initialize(); });
    step([&] { MakeRecordPool(); });
    step([&] {
        const bool clientSetOne = std::ranges::any_of(mBusControlCallbacks, [](const auto& c) { return c.proc; });
        const UInt32 bus = BusForDefaultFileWritingControlCallback();
        // The default callback goes in only when no input has a callback of the client's, so a
        // single client callback on one bus is enough to keep it out. A subclass that names a bus
        // past the table gets no default.
        if (first == kNoErr && !clientSetOne && bus < mBusControlCallbacks.size()) {
            mBusControlCallbacks[bus] = {Output::KELUEarnestFileWritingControlProc, &mEarnestCallback};
        }
    });
    step([&] {
        // The token outlives _cleanup, so a second Initialize finds it here and goes on using it.
        if (mFileWritingControlToken) return;
        const Status status =
            CatchStatus([&] { mFileWritingControlToken = CairnFileWritingControlToken::Create(GetHostUnit(), *this); });
        if (status) KEL_LOG(sLog, 1, "CairnFileWritingControlTokenCreate failed (%d)", status);
        Check(status);
    });
    step([&] {
        // Also kept from one initialization to the next. The reset below has to run for a reused
        // informer too, so that the levels and the drop value start again together.
        if (!mWatermarkInformer) {
            mWatermarkInformer = std::make_unique<ProcessingBandwidthWatermarkInformer>(GetHostUnit(), kWatermarks,
                                                                                        kWatermarks, kFrameDropValues);
        }
        mWatermarkInformer->Reset();
        mWatermarkFrameDropValue = 0;
    });
    _reset();
    if (first != kNoErr) {
        _cleanup();
        Throw(first);
    }
}

// Sizes the records and the per-input notes for the present number of inputs, which is why
// SetBusCount refuses to run once the unit is initialized.
void KELUFileOutputBase::MakeRecordPool() {
    const UInt32 inputs = GetInputCount();
    mDeferredOutputQueue.Make(inputs);
    mLastOnInputs.assign(inputs, {});
}

void KELUFileOutputBase::ResetPerInputState() {
    std::ranges::fill(mLastOnInputs, LastOnInput{});
}

// Start clears only the per-input notes. The timecode check therefore keeps its state across a
// Stop and a Start, and loses it in Reset or Initialize.
void KELUFileOutputBase::_reset() {
    ResetPerInputState();
    mTimecodeCheck.Reset();
}

void KELUFileOutputBase::Start() {
    if (mStarted) return;
    Require(IsInitialized(), kCairnErr_Uninitialized);
    ResetPerInputState();
    // A writer told to end by the last Stop may still be finishing its file. Waiting for it here
    // keeps two writers from draining the same queue.
    WaitUntilThereisNoDeferredOutputThread();
    if (!mWriter.HasThread()) {
        KEL_LOG(sLog, 1, "creating writing thread");
        const Status status = CatchStatus([&] {
            mWriter.Launch([this](KELThread::Worker& worker) { RunWriterThread(worker); }, kWriterThreadPriority);
        });
        if (status) {
            KEL_LOG_ERROR("KELThreadCreate returned error %d!", status);
            EndWriterThread();
        } else {
            PropertyChanged(kCairnUnitProperty_WriterThreadActive);
        }
    }
    if (const Status status = CatchStatus([&] { KELUOutputBase::Start(); })) {
        // The writer was launched before the base started, so a failed start has to send it away
        // again. mStarted stays false.
        DetachWriterThread();
        Throw(status);
    }
    mStarted = true;
}

// The writer is told to end even when the base fails to stop, and only then is the error thrown.
// After such a failure mStarted stays true, so another Stop tries the base again.
void KELUFileOutputBase::Stop() {
    if (!mStarted) return;
    const Status status = CatchStatus([&] { KELUOutputBase::Stop(); });
    if (status == kNoErr) mStarted = false;
    DetachWriterThread();
    Check(status);
}

// The writer ends by itself, once it has written what is queued and finished the open file.
void KELUFileOutputBase::DetachWriterThread() {
    mWriter.Detach();
}

// Holding the writer mutex keeps the reset from running in the middle of the final steps of a
// writer that is still ending after Stop.
void KELUFileOutputBase::Reset() {
    const CAMutex::Locker lock(mFileWriterMutex);
    Require(IsInitialized(), kCairnErr_Uninitialized);
    Require(!mStarted, kCairnErr_WrongState);
    KELUOutputBase::Reset();
    _reset();
}

void KELUFileOutputBase::Cleanup() {
    _cleanup();
    KELUOutputBase::Cleanup();
}

// Shared by the destructor, Cleanup and a failed Initialize.
void KELUFileOutputBase::_cleanup() {
    DetachWriterThread();
    // This wait must come before the lock below. The ending writer takes mFileWriterMutex for its
    // last stop and again in EndWriterThread, so waiting with the mutex held would deadlock.
    WaitUntilThereisNoDeferredOutputThread();

    const CAMutex::Locker lock(mFileWriterMutex);
    mLastOnInputs.clear();
    mDeferredOutputQueue.Clear();  // releases what is still queued
    mFileManager = nullptr;
    for (FileWritingControlCallback& callback : mBusControlCallbacks) {
        // Only the default callback is taken out, recognized by its refCon. Callbacks set by a
        // client stay for the next Initialize, which can then choose a default bus afresh if there
        // are none.
        if (callback.refCon == &mEarnestCallback) callback = {};
    }
    if (mWatermarkInformer) {
        mWatermarkInformer->Reset();
        mWatermarkFrameDropValue = 0;
    }
}

void KELUFileOutputBase::WaitUntilThereisNoDeferredOutputThread() {
    mWriter.WaitUntilGone();
}

void KELUFileOutputBase::SetBusCount(Scope scope, UInt32 count) {
    Require(!IsInitialized(), kCairnErr_WrongState);
    Require(scope == Scope::Input, kCairnErr_InvalidScope);
    Require(count > 0, kCairnErr_InvalidValue);
    mNumAudioInputs = count - 1;
    mBusControlCallbacks.resize(mNumVideoInputs + count - 1);
    KELUOutputBase::SetBusCount(scope, count);
}

// The pulling thread --------------------------------------------------------------------------------------------------

Readiness KELUFileOutputBase::CanRenderNow() {
    // Reports that the unit cannot render while all records are in use, as DoOutput throws when it
    // finds no free one.
    if (mDeferredOutputQueue.GetFreeCount() == 0) return {false, 1};
    return {true, 0};
}

void KELUFileOutputBase::DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) {
    Require(IsInitialized() && mDeferredOutputQueue.IsMade(), kCairnErr_Uninitialized);
    if (mDeferredOutputQueue.GetFreeCount() == 0) {
        KEL_LOG(sLog, 1, "free queue is empty -- this is BAD and should not have HAPPENED");
        Throw(kCairnErr_PoolExhausted);
    }
    const bool endOfData = ioFlags & kEndOfStream;
    // A pull without a single buffer takes no record, unless it ends the data: the end must reach
    // the writer even when it comes with nothing to write.
    if (!endOfData &&
        std::ranges::none_of(inputs, [](const InputState& input) { return static_cast<bool>(input.buffer); }))
        return;

    DeferredOutputRecord* const taken = mDeferredOutputQueue.TakeFree();
    if (!taken) {
        KEL_LOG(sLog, 1, "Ruh-roh Raggy!  We couldn't get a valid pointer off the queue");
        Throw(kErr_OutOfMemory);
    }
    DeferredOutputRecord& record = *taken;
    for (std::size_t i = 0; i < inputs.size() && i < record.buffers.size(); ++i) {
        // The record holds its own reference to the buffer, since the writer gets to it after this
        // call may have returned.
        record.buffers[i] = inputs[i].buffer;
        record.inputFlags[i] = inputs[i].flags;
    }
    record.flags = flags;
    record.ioFlags = ioFlags;

    if (endOfData) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            KEL_LOG(sLog, 1, "end of data buffer %zu:  %p, hints 0x%08x", i, static_cast<void*>(inputs[i].buffer.Get()),
                    inputs[i].flags);
        }
        // This has to precede the queueing. A writer that is already draining could otherwise
        // handle the record, and report the end as handled, before this thread had said that it
        // would wait for it.
        mWriter.ExpectEndOfData();
    }
    if (!mDeferredOutputQueue.Queue(record)) {
        KEL_LOG(sLog, 1,
                "oh boy, we got error %d when trying to enqueue output for deferred processing -- THIS IS BAD!!!",
                kOrbErr_SimpleQueueFull);
        // The record was already taken off the free queue, so without this a failed enqueue would
        // shrink the pool by one record.
        if (!mDeferredOutputQueue.GiveBack(record)) {
            KEL_LOG(sLog, 1, "Hey!  We couldn't put the pointer back on the free queue");
        }
        Throw(kOrbErr_SimpleQueueFull);
    }
    // Checked after the enqueue, so the fullness includes the record just added. A value comes
    // back only when there is a new one to store; otherwise the drop value stays as it was.
    if (const auto value = mWatermarkInformer->CheckRisingLevel(mDeferredOutputQueue.GetFullness())) {
        mWatermarkFrameDropValue = *value;
    }
    mWriter.Wake();
    // The pull that ends the data returns once the writer has written that record, or has gone.
    if (endOfData) mWriter.WaitForEndOfData();
}

// The writer thread ---------------------------------------------------------------------------------------------------

void KELUFileOutputBase::RunWriterThread(KELThread::Worker& worker) {
    KEL_LOG(sLog, 1, "has been entered");
    bool stop = false;
    while (!stop) {
        KEL_LOG(sLog, 1, "waiting for signal");
        const KELThread::WaitResult result = worker.WaitSignal();
        KEL_LOG(sLog, 1, "we've been signaled with %d", static_cast<int>(result));
        // A killed wait skips the rest of the queue, but still goes through the end-of-data step
        // and the last stop below.
        if (result == KELThread::WaitResult::Killed) break;
        // A stop comes after every record that DoOutput accepted, so those are written first.
        for (SInt32 toDo = worker.SetToDo(0); toDo != 0 && !stop; toDo = worker.SetToDo(0)) {
            DrainDeferredOutputQueue();
            stop = toDo & WriterThread::kToDo_Stop;
        }
    }
    {
        const CAMutex::Locker writer(mFileWriterMutex);
        // An error here is only logged, so that the stop which finishes the open file still takes
        // place.
        if (const Status status = CatchStatus([&] { DoEndOfDataBeforeFinalStop(); })) {
            KEL_LOG(sLog, 1, "the end of the data could not be handled (%d)", status);
        }
        const CAMutex::Locker token(mFileWritingControlTokenMutex);
        // There is no buffer to end after, so null is passed. The token reaches the subclass
        // through StopWriting.
        if (const Status status =
                CatchStatus([&] { mFileWritingControlToken->StopWriting(nullptr, kStopReason_End); })) {
            KEL_LOG_ERROR("CairnFileWritingControlTokenStopWriting failed (%d)", status);
        }
    }
    KEL_LOG(sLog, 1, "is exiting");
    // Both locks are released by now, and EndWriterThread takes the writer mutex itself.
    EndWriterThread();
}

void KELUFileOutputBase::EndWriterThread() {
    {
        const CAMutex::Locker lock(mFileWriterMutex);
        // Listeners hear of the change only if the thread still counted as active.
        if (mWriter.Deactivate()) PropertyChanged(kCairnUnitProperty_WriterThreadActive);
    }
    // Comes last and outside the lock, because a thread that waits for the writer to be gone, such
    // as the one in _cleanup, goes on to take the same mutex.
    mWriter.Finish();
}

void KELUFileOutputBase::DrainDeferredOutputQueue() {
    // The record stays at the head of the queue while it is written and returns to the pool
    // afterwards, so the pulling thread cannot refill it in the meantime.
    while (DeferredOutputRecord* const oldest = mDeferredOutputQueue.GetOldest()) {
        DeferredOutputRecord& record = *oldest;
        // The level falls as the writer takes a record, though the record leaves the queue only once it is written.
        if (const auto value = mWatermarkInformer->CheckFallingLevel(mDeferredOutputQueue.GetFullnessWithoutOldest())) {
            mWatermarkFrameDropValue = *value;
        }
        if (TokenSaysWriting()) CheckTheIndexer();
        // One failed record does not end the drain. The error is logged, the record is given back
        // and the next one follows.
        if (const Status status = CatchStatus([&] { DoDeferredOutput(record); })) {
            KEL_LOG(sLog, 1, "deferred output failed (%d)", status);
        }
        // Read before the record is given back, since the pulling thread may refill it from then
        // on.
        const bool endOfData = record.ioFlags & kEndOfStream;
        if (!mDeferredOutputQueue.GiveBackOldest()) {
            KEL_LOG(sLog, 1, "Hey!  We couldn't put the pointer back on the free queue");
        }
        // Reached after a failed write as well, so the pull that waits in DoOutput is released
        // either way.
        if (endOfData) mWriter.NoteEndOfDataHandled();
    }
}

void KELUFileOutputBase::CheckTheIndexer() {
    const UInt64 now = GetHostTime();
    // The next time starts at 0, so the first check suspends at once. After a call at 100 seconds,
    // one at 130 does nothing, and the first one later than 130 suspends again.
    if (now > mNextIndexerSuspendTime) {
        MDSuspendIndexing();
        mNextIndexerSuspendTime = now + kIndexerDelay;
    }
}

Helpers::KELFileManager& KELUFileOutputBase::GetFileManager() {
    // Made on first use and kept until _cleanup drops it. Initialize asks for it early, so that a
    // failure shows up there and not in the middle of a recording.
    if (!mFileManager) mFileManager = std::make_unique<Helpers::KELFileManager>(mRealTimeGraph, mExcludedVolumes.Get());
    return *mFileManager;
}

// With 7 noted last, 8 gives no flag, while 10 or a repeated 7 gives the data-lost flag. The first
// buffer after a reset is never flagged, as there is nothing to compare it with.
UInt32 KELUFileOutputBase::NoteSequenceNumber(UInt32 input, const OrbSampleBuffer& buffer) {
    UInt64& last = mLastOnInputs.at(input).sequenceNumber;
    const UInt64 number = buffer.GetSequenceNumber();
    const bool gap = last != kNoSequenceNumber && number != last + 1;
    // Stored after a gap too, so that one loss is flagged once: after 7 and 10, the number 11
    // counts as continuous.
    last = number;
    return gap ? UInt32{kDiscontinuity_DataLost} : 0;
}

// Properties ----------------------------------------------------------------------------------------------------------

PropertyInfo KELUFileOutputBase::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_WriterThreadActive: RequireGlobalElement(address); return ReadOnly<UInt8>();
    case kCairnUnitProperty_RealTimeGraph: RequireGlobalElement(address); return Writable<UInt8>();
    case kCairnUnitProperty_UnitIsWriting: RequireScope(address, Scope::Global); return ReadOnly<UInt8>();
    case kCairnUnitProperty_FileWritingOptions: RequireGlobalElement(address); return Writable<Dictionary*>();
    case kCairnUnitProperty_FileWritingControlCallback:
        RequireScope(address, Scope::Global);
        Require(address.element < mBusControlCallbacks.size(), kCairnErr_InvalidElement);
        return Writable<FileWritingControlCallback>();
    case kCairnUnitProperty_ExcludedVolumes: RequireScope(address, Scope::Global); return Writable<Array*>();
    default: return KELUOutputBase::GetPropertyInfo(address);
    }
}

void KELUFileOutputBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_WriterThreadActive: {
        // EndWriterThread clears the activity under this same lock. A read can therefore have to
        // wait while the writer is busy with a record.
        const CAMutex::Locker lock(mFileWriterMutex);
        return result.Set<UInt8>(mWriter.IsActive());
    }
    case kCairnUnitProperty_RealTimeGraph: return result.Set<UInt8>(mRealTimeGraph);
    case kCairnUnitProperty_UnitIsWriting: return result.Set<UInt8>(TokenSaysWriting());
    case kCairnUnitProperty_FileWritingOptions: return result.Set(mEarnestCallback.CopyFileWritingOptionsDictionary());
    case kCairnUnitProperty_FileWritingControlCallback: return result.Set(mBusControlCallbacks[address.element]);
    case kCairnUnitProperty_ExcludedVolumes:
        // The caller gets a copy, so changes made to it do not reach the stored list.
        return result.Set(mExcludedVolumes ? mExcludedVolumes->Copy() : Ref<Array>());
    default: return KELUOutputBase::GetProperty(address, result);
    }
}

void KELUFileOutputBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    switch (address.id) {
    case kCairnUnitProperty_WriterThreadActive:
    case kCairnUnitProperty_UnitIsWriting: Throw(kCairnErr_NotWritable);
    case kCairnUnitProperty_RealTimeGraph: {
        // The byte as given is held against the stored 0 or 1: 7 over 1 is a change that is announced.
        const auto realTime = value.As<UInt8>();
        RequireGlobalElement(address);
        if (realTime == UInt8{mRealTimeGraph}) return value.MarkUnannounced();
        // Kept as a bool, so a 7 that was set reads back as 1.
        mRealTimeGraph = realTime != 0;
        return;
    }
    case kCairnUnitProperty_FileWritingOptions: {
        RequireGlobalElement(address);
        const Dictionary* options = value.As<Dictionary*>();
        mEarnestCallback.SetFileWritingOptionsDictionary(options);
        if (options) return;
        // Null options end the recording; the stop is not a new value for the listeners.
        StopWritingFromOutside();
        return value.MarkUnannounced();
    }
    case kCairnUnitProperty_FileWritingControlCallback: {
        RequireScope(address, Scope::Global);
        const auto callback = value.As<FileWritingControlCallback>();
        Require(address.element < mBusControlCallbacks.size(), kCairnErr_InvalidElement);
        // The new callback is stored in either case; the exchange hands back the old one, and
        // equal values are not announced.
        if (std::exchange(mBusControlCallbacks[address.element], callback) == callback) value.MarkUnannounced();
        return;
    }
    case kCairnUnitProperty_ExcludedVolumes: {
        RequireScope(address, Scope::Global);
        const Array* volumes = value.As<Array*>();
        if (Equal(volumes, mExcludedVolumes.Get())) return value.MarkUnannounced();
        // The stored list is a copy of its own, so later changes to the caller's array have no
        // effect here. Null clears the list.
        mExcludedVolumes = volumes ? volumes->Copy() : nullptr;
        return;
    }
    default:
        // What the output base takes, such as the output-enabled byte, is announced here once more.
        KELUOutputBase::SetProperty(address, value);
        if (!value.IsUnannounced()) PropertyChanged(address);
        return;
    }
}

// A recording that the host ends with null options stops at once, ahead of what is queued.
void KELUFileOutputBase::StopWritingFromOutside() {
    // The writer holds this mutex while it works on a record, so the stop falls between two
    // records and the caller may wait for the current one. The order of the two locks matches that
    // of the writer.
    const CAMutex::Locker writer(mFileWriterMutex);
    const CAMutex::Locker token(mFileWritingControlTokenMutex);
    if (mFileWritingControlToken) mFileWritingControlToken->StopWriting(nullptr, kStopReason_End);
}

// The token's calls ---------------------------------------------------------------------------------------------------

void KELUFileOutputBase::StartWriting(OrbSampleBuffer& buffer, UInt32 bus, Dictionary& options) {
    // The new options go in before the parse, which reads the member, and the old ones are kept in
    // case the start fails.
    std::optional<Output::FileWritingOptions> previous =
        std::exchange(mFileWritingOptions, Output::FileWritingOptions(Retain(&options)));
    const Status status = CatchStatus([&] {
        // Must run before DoStartWriting, so that the subclass finds the new paths and switches
        // there.
        ParseFileWritingOptions();
        DoStartWriting(buffer, bus, options);
    });
    if (status != kNoErr) {
        mFileWritingOptions = std::move(previous);
        // Parsing the restored options again brings the paths, switches and completion callback
        // back in line with them. An error of this second parse is dropped, so that the caller
        // sees why the start itself failed.
        CatchStatus([&] { ParseFileWritingOptions(); });
        Throw(status);
    }
}

void KELUFileOutputBase::PauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) {
    DoPauseWriting(buffer, bus, flags);
}

void KELUFileOutputBase::ResumeWriting(OrbSampleBuffer& buffer, UInt32 bus) {
    DoResumeWriting(buffer, bus);
}

void KELUFileOutputBase::StopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) {
    DoStopWriting(buffer, bus, paths, flags);
}

void KELUFileOutputBase::ParseFileWritingOptions() {
    if (!mFileWritingOptions) return;
    const Output::FileWritingOptions& options = *mFileWritingOptions;
    // Cleared before the checks below, so a parse that throws leaves the old paths gone.
    // StartWriting makes up for it by parsing the previous options again.
    mOutputFilePaths.clear();
    // An empty path names no file, and a start with it would write nothing and finish nothing.
    if (std::optional<std::string> path = options.GetOutputFilePath(); path && !path->empty()) {
        // A single path takes precedence: the separate lists for video and audio are then not read
        // at all.
        mOutputFilePaths.push_back(std::move(*path));
    } else {
        std::vector<std::string> video = options.GetOutputFilePathsForVideo();
        const std::vector<std::string> audio = options.GetOutputFilePathsForAudio();
        // Empty entries still count here, as they are removed only further down. With a maximum of
        // 2, two video paths and one audio path are refused even if one of them is empty.
        Require(video.size() + audio.size() <= mMaxNumOutputFiles, kCairnErr_NoOutputPaths);
        mOutputFilePaths = std::move(video);
        mOutputFilePaths.insert(mOutputFilePaths.end(), audio.begin(), audio.end());
        std::erase(mOutputFilePaths, std::string());
        Require(!mOutputFilePaths.empty(), kCairnErr_NoOutputPaths);
    }
    // The key has the opposite sense of the switch it sets: if it is absent or false, the sound
    // goes into the video movie, and only true keeps it out.
    const std::optional<bool> reference =
        options.GetBooleanIfPresent(kPrivateCairnFileWritingOptionsKey_ReferenceAudioMoviesInVideoMovie);
    mCurrentFileOptions = {
        .mVideoEnabled = options.GetVideoEnabled(),
        .mAudioEnabled = options.GetAudioEnabled(),
        .mTimecodeEnabled = options.GetTimecodeEnabled(),
        .mAudioInVideoMovie = !reference.value_or(false),
    };
    mFileCompletionCallback = options.GetFileCompletionCallback();
}

void KELUFileOutputBase::StartWritingToFile(std::span<const std::string>, bool) {
    KEL_LOG(sLog, 1, "starting a new file");
}

void KELUFileOutputBase::ResumeWritingToCurrentFile() {
    KEL_LOG(sLog, 1, "resume file");
}

void KELUFileOutputBase::FinishWritingToCurrentFile(bool) {
    KEL_LOG(sLog, 1, "finishing file");
    // The request to throw the file away holds for one file. Overrides call this base method at
    // their end, so they can still read the flag before it is cleared.
    mCancelCurrentFile = false;
}

void KELUFileOutputBase::PauseWritingToCurrentFile() {
    KEL_LOG(sLog, 1, "pause file");
}

void KELUFileOutputBase::CallFileCompletionCallback(std::span<const Output::FinishedFile> files) const {
    Output::CallFileCompletionCallback(mFileCompletionCallback, files);
}

// Triggers ------------------------------------------------------------------------------------------------------------

void KELUFileOutputBase::TriggerVideoCallback(UInt32 bus, OrbSampleBuffer& buffer, UInt32 discontinuityFlags,
                                              bool hasData, bool incompatible) {
    // Held until the callback has returned, so the token's calls to StartWriting, StopWriting and
    // the others arrive with this mutex already taken.
    const CAMutex::Locker lock(mFileWritingControlTokenMutex);
    const SMPTETime smpte = GetValidSMPTETime(buffer);
    if (smpte.mFlags & kSMPTETimeValid) {
        KEL_LOG(sLog, 1, "TC at DTS %" PRId64 ", %2d : %2d : %2d . %2d (%u), buf flags = 0x%x",
                buffer.GetPresentationTimeStamp().value, smpte.mHours, smpte.mMinutes, smpte.mSeconds, smpte.mFrames,
                smpte.mCounter, buffer.GetDiscontinuityFlags());
    } else {
        KEL_LOG(sLog, 1, "TC at DTS %" PRId64 ", -- : -- : -- . -- (--), buf flags = 0x%x",
                buffer.GetPresentationTimeStamp().value, buffer.GetDiscontinuityFlags());
    }
    // Without a callback the buffer is only counted, and the timecode check does not see it.
    if (!mBusControlCallbacks.at(bus).proc) return CountWithoutCallback(buffer);

    // The frame rate is the inverse of the duration: 1001 at a timescale of 30000 gives about
    // 29.97. An invalid or zero duration cannot be divided by and counts as 30 frames per second.
    const OrbTime duration = buffer.GetDuration();
    const double frameRate = duration.IsValid() && duration.value != 0
                                 ? static_cast<double>(duration.timescale) / static_cast<double>(duration.value)
                                 : 30.0;
    // The check receives the caller's flags, and what it returns is what the token gets to see.
    Trigger(bus, buffer, mTimecodeCheck.Check(buffer, smpte, frameRate, discontinuityFlags), hasData, incompatible);
}

void KELUFileOutputBase::TriggerAudioCallback(UInt32 bus, OrbSampleBuffer& buffer, UInt32 discontinuityFlags,
                                              bool hasData, bool incompatible) {
    const CAMutex::Locker lock(mFileWritingControlTokenMutex);
    // The bus counts across all inputs, so the first audio input follows the last video input. A
    // number outside the table throws.
    if (!mBusControlCallbacks.at(bus).proc) return CountWithoutCallback(buffer);
    Trigger(bus, buffer, discontinuityFlags, hasData, incompatible);
}

// The caller must hold mFileWritingControlTokenMutex, as both trigger methods do.
void KELUFileOutputBase::CountWithoutCallback(const OrbSampleBuffer& buffer) {
    if (mFileWritingControlToken) mFileWritingControlToken->CountBufferWithoutCallback(buffer);
}

void KELUFileOutputBase::NoteWrittenBeforeReport(const OrbSampleBuffer& buffer) {
    const CAMutex::Locker lock(mFileWritingControlTokenMutex);
    if (mFileWritingControlToken) mFileWritingControlToken->CountBufferWrittenAfterAll(buffer);
}

void KELUFileOutputBase::NoteHiddenBeforeReport(const OrbSampleBuffer& buffer) {
    const CAMutex::Locker lock(mFileWritingControlTokenMutex);
    if (mFileWritingControlToken) mFileWritingControlToken->CountBufferHiddenAfterAll(buffer);
}

void KELUFileOutputBase::NoteLeftOut(const OrbSampleBuffer* buffer) {
    const CAMutex::Locker lock(mFileWritingControlTokenMutex);
    // Callers may pass null for an input that held no buffer; nothing is counted then.
    if (buffer && mFileWritingControlToken) mFileWritingControlToken->CountBufferLeftOut(*buffer);
}

void KELUFileOutputBase::Trigger(UInt32 bus, OrbSampleBuffer& buffer, UInt32 flags, bool hasData, bool incompatible) {
    Ref<OrbSampleBuffer> marked = Retain(&buffer);
    // A copy is made only if the flags add something. A buffer with 0x1 and flags of 0x1 goes
    // through as it is, while flags of 0x2 produce a copy marked 0x3.
    if ((buffer.GetDiscontinuityFlags() | flags) != buffer.GetDiscontinuityFlags()) {
        marked = buffer.CreateCopy();
        marked->SetDiscontinuityFlags(buffer.GetDiscontinuityFlags() | flags);
    }
    const Status status = CatchStatus([&] {
        mFileWritingControlToken->TriggerFileWritingControlCallback(bus, *marked, hasData, incompatible,
                                                                    mBusControlCallbacks[bus]);
    });
    // The error goes on to the subclass after it is logged. If DoDeferredOutput lets it through,
    // the drain loop catches it and continues with the next record.
    if (status != kNoErr) {
        KEL_LOG_ERROR("### Err %d", status);
        Throw(status);
    }
}

}  // namespace KEL::Unit
