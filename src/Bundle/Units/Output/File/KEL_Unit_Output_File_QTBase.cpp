/*
 * Writes movies through chains of writers: one chain for each file, and one more writer in it
 * after each resume. Pausing drops the pointers to the current writers but keeps the chains, and
 * finishing moves the chains into a queue. One thread shared by the units of the process drains
 * that queue, post-processes each chain, joins the sound movie to the video movie where wanted,
 * and calls the completion callback. mFileChains owns the writers, while mCurrFileWriters and the
 * track vectors only point into them, so the pointers must be cleared before the chains are handed
 * over.
 */
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_QTBase.h"

#include <deque>
#include <mutex>

#include "Bundle/Utility/Logging.h"
#include "Platform/Movie/MovieFile.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_QTBase.Debug"};

constexpr SInt32 kPostProcessingThreadPriority = -31;
constexpr SInt32 kToDo_Finish = 1;

using QTFileWriterBase = Helpers::QTFileWriterBase;
using Chain = std::vector<std::unique_ptr<QTFileWriterBase>>;

// One file set to finish: the writers of each file, video movie first.
struct FileWriterPostProcessInfo {
    UInt64 identifier = 0;  // host nanoseconds when it was queued, for the log
    std::vector<Chain> files;
    FileCompletionCallback completion;
    bool cancel = false;
    bool audioInVideoMovie = true;
};

// The video movie gets a track for each track of the other movies, which refers to that movie's media.
Status ConjoinMovies(const FileWriterPostProcessInfo& info) {
    return CatchStatus([&] {
        // The last writer of the chain is the one asked for the path, as in the completion list,
        // so this runs only after post-processing.
        const Ref<DataReference> videoReference = DataReference::Create(info.files[0].back()->GetOutputFilePath());
        const Ref<Movie> videoMovie = NewMovieFromDataRef(*videoReference);
        bool added = false;
        for (std::size_t i = 1; i < info.files.size(); ++i) {
            const Ref<DataReference> reference = DataReference::Create(info.files[i].back()->GetOutputFilePath());
            const Ref<Movie> movie = NewMovieFromDataRef(*reference);
            // Track indexes start at 1, so a movie with two tracks is asked for 1 and 2.
            for (SInt64 t = 1; t <= movie->GetMovieTrackCount(); ++t) {
                const Track* source = movie->GetMovieIndTrack(t);
                Require(source != nullptr, kErr_OutOfMemory);
                Track& track = videoMovie->AddEmptyTrackToMovie(*source, nullptr);
                // The segment covers the whole source track, from 0 for its full duration, and is
                // placed at time 0 of the new track.
                source->InsertTrackSegment(track, 0, static_cast<TimeValue>(source->GetTrackDuration()), 0);
                added = true;
            }
        }
        // When the other movies hold no tracks, the video movie is left as it was written and its
        // storage is not opened.
        if (!added) return;
        const Ref<MovieStorage> storage = OpenMovieStorage(*videoReference);
        storage->UpdateMovieInStorage(*videoMovie);
        storage->CloseMovieStorage();
    });
}

void AsyncWriteMovieAndDeleteWriter(FileWriterPostProcessInfo& info) {
    // The code below calls front() and back() on each chain, which needs at least one writer in
    // it.
    std::erase_if(info.files, [](const Chain& chain) { return chain.empty(); });
    if (info.files.size() == 2) {
        // Writers are paired by position, so the video and sound of the same stretch between
        // pauses are synced. If the chains differ in length, say 3 and 2 after a resume that
        // failed midway, only pairs 0 and 1 are synced.
        for (std::size_t i = 0; i < info.files[0].size() && i < info.files[1].size(); ++i) {
            QTFileWriterBase::SyncFileWriters(*info.files[0][i], *info.files[1][i]);
        }
    }
    // Only the first writer is called, because each clone is linked after the writer that it
    // continues.
    for (Chain& chain : info.files) chain.front()->PostProcessMovie(info.cancel);
    // A cancelled set is neither joined nor reported to the completion callback.
    if (info.cancel) return;

    if (!info.audioInVideoMovie && info.files.size() == 2) {
        if (const Status status = ConjoinMovies(info)) {
            KEL_LOG_ERROR("### Err %d", status);
            // The error goes to the first writer of the video file, since that is the writer whose
            // status is reported below.
            info.files[0].front()->KeepFirstError(status);
        }
    }
    // The statuses are read only now, after the last writer of each chain has named its file.
    std::vector<Output::FinishedFile> finished;
    for (const Chain& chain : info.files) {
        finished.push_back({chain.back()->GetOutputFilePath().string(), chain.front()->GetStatus()});
    }
    Output::CallFileCompletionCallback(info.completion, finished);
}

// The one thread of the process that finishes movies, in the order their sets were queued.
class PostProcessing {
public:
    // The first unit constructed creates the object and its thread. Initialization of a local
    // static is thread-safe in C++, so units made at the same time still share one.
    static PostProcessing& Get() {
        // Never destroyed: it lives as long as the bundle, and a request may outlive every unit.
        static PostProcessing* const sInstance = new PostProcessing;
        return *sInstance;
    }

    bool IsRunning() const { return static_cast<bool>(mThread); }

    void Queue(FileWriterPostProcessInfo info) {
        KEL_LOG(sLog, 1, "queuing %" PRIu64, info.identifier);
        {
            const std::lock_guard lock(mMutex);
            KEL_LOG(sLog, 1, "%zu on queue before %" PRIu64 " was posted", mQueue.size(), info.identifier);
            mQueue.push_back(std::move(info));
        }
        // The signal comes after the push. Given earlier, it could wake the thread to an empty
        // queue, and the set would then wait for the next signal.
        mThread.AddToDo(kToDo_Finish);
    }

private:
    PostProcessing() {
        KEL_LOG(sLog, 1, "creating post-processing thread");
        // A failure here is only logged and leaves mThread empty, which Initialize of each unit
        // turns into kCairnErr_ObjectMissing. Run gets its worker as an argument and does not
        // touch mThread, which may not be assigned yet when the thread begins.
        if (const Status status = CatchStatus([&] {
                mThread = KELThread::Create([this](KELThread::Worker& worker) { Run(worker); },
                                            kPostProcessingThreadPriority);
            })) {
            KEL_LOG_ERROR("KELThreadCreate returned error %d!", status);
        }
    }

    void Run(KELThread::Worker& worker) {
        KEL_LOG(sLog, 1, "has been entered, and we are now calling EnterMoviesOnThread()");
        // QuickTime has to be entered on each thread that uses it, so all movie work of this
        // thread lies between this call and ExitMoviesOnThread.
        EnterMoviesOnThread(0);
        for (;;) {
            KEL_LOG(sLog, 1, "waiting for signal");
            const KELThread::WaitResult result = worker.WaitSignal();
            KEL_LOG(sLog, 1, "we've been signaled with %d", static_cast<int>(result));
            if (result == KELThread::WaitResult::Killed) break;
            // SetToDo(0) takes the pending bits and leaves none. Asking again until it gives 0
            // picks up work that was posted during Drain, before the thread waits again.
            for (SInt32 toDo = worker.SetToDo(0); toDo != 0; toDo = worker.SetToDo(0)) {
                KEL_LOG(sLog, 1, "to-do value = %d", static_cast<int>(toDo));
                if (toDo & kToDo_Finish) Drain();
            }
        }
        ExitMoviesOnThread();
        KEL_LOG(sLog, 1, "is exiting");
    }

    // Takes sets until the queue is empty, so one signal is enough for several queued sets.
    void Drain() {
        for (;;) {
            std::optional<FileWriterPostProcessInfo> info;
            {
                const std::lock_guard lock(mMutex);
                if (mQueue.empty()) return;
                // The set is moved out under the lock but processed without it, so units can queue
                // more while a long movie is written. Its writers are destroyed on this thread at
                // the end of each round.
                info = std::move(mQueue.front());
                mQueue.pop_front();
                KEL_LOG(sLog, 1, "processing %" PRIu64 ", %zu left on queue", info->identifier, mQueue.size());
            }
            // An error ends only this set, and the loop goes on with the next.
            if (const Status status = CatchStatus([&] { AsyncWriteMovieAndDeleteWriter(*info); })) {
                KEL_LOG_ERROR("### Err %d", status);
            }
        }
    }

    std::mutex mMutex;
    std::deque<FileWriterPostProcessInfo> mQueue;
    KELThread mThread;
};

UInt32 Low32(SInt64 value) {
    // Keeps the low 32 bits and does not clamp: 4294967297 becomes 1, and -1 becomes 4294967295.
    return static_cast<UInt32>(static_cast<UInt64>(value));
}

double Seconds(const OrbTime& time, double absent) {
    // An invalid or otherwise non-numeric time gives the fallback, which is 0.5 seconds for both
    // chunk durations.
    return time.IsNumeric() ? time.GetSeconds() : absent;
}

}  // namespace

KELUQTFileOutputBase::KELUQTFileOutputBase(ComponentInstance& instance, UInt32 numVideoInputs, UInt32 numAudioInputs)
    : KELUFileOutputBase(instance, numVideoInputs, numAudioInputs, 2, true) {
    PostProcessing::Get();
}

KELUQTFileOutputBase::~KELUQTFileOutputBase() {
    // Calls the non-virtual helper, since Cleanup has usually run before and a virtual call from a
    // destructor would not reach derived classes. Running the helper twice does no harm to the
    // vectors, which are then already empty.
    _cleanup();
}

void KELUQTFileOutputBase::Initialize() {
    KELUFileOutputBase::Initialize();
    Require(PostProcessing::Get().IsRunning(), kCairnErr_ObjectMissing);
    ClearTrackData();
}

void KELUQTFileOutputBase::Cleanup() {
    _cleanup();
    KELUFileOutputBase::Cleanup();
}

void KELUQTFileOutputBase::_cleanup() {
    // A host that uninitializes without Stop leaves the writer running: it is told to finish first.
    DetachWriterThread();
    WaitUntilThereisNoDeferredOutputThread();
    mVideoTrackData.clear();
    mAudioTrackData.clear();
    mTimecodeTrackData.clear();
}

// A set that the base announces is heard twice; one that it keeps unannounced stays unheard here too.
void KELUQTFileOutputBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    KELUFileOutputBase::SetProperty(address, value);
    if (!value.IsUnannounced()) PropertyChanged(address);
}

void KELUQTFileOutputBase::ClearTrackData() {
    // The vectors keep one entry for each input even without tracks, so an input index stays valid
    // and null means no track. With 1 video and 2 audio inputs the sizes are 1, 2 and 1, as
    // timecode follows the video inputs.
    mVideoTrackData.assign(GetNumVideoInputs(), nullptr);
    mAudioTrackData.assign(GetNumAudioInputs(), nullptr);
    mTimecodeTrackData.assign(GetNumVideoInputs(), nullptr);
}

void KELUQTFileOutputBase::ParseFileWritingOptions() {
    Require(GetFileWritingOptions().has_value(), kErr_Param);
    const Output::FileWritingOptions& options = *GetFileWritingOptions();
    mSettings = {
        .audioChunkDuration = Seconds(options.GetAudioChunkDuration(), 0.5),
        .videoChunkDuration = Seconds(options.GetVideoChunkDuration(), 0.5),
        .audioChunkBlockSize = static_cast<UInt32>(options.GetAudioChunkBlockSize()),
        .videoChunkBlockSize = static_cast<UInt32>(options.GetVideoChunkBlockSize()),
        .maximumAudioChunkSize = Low32(options.GetMaximumAudioChunkSize()),
        .maximumVideoChunkSize = Low32(options.GetMaximumVideoChunkSize()),
        .numberOfAudioFramesToTrim = static_cast<UInt32>(
            options.GetInteger(kPrivateCairnFileWritingOptionsKey_NumberOfAudioFramesToTrimFromAudioTrack)),
        .numberOfVideoFramesToTrim = static_cast<UInt32>(
            options.GetInteger(kPrivateCairnFileWritingOptionsKey_NumberOfVideoFramesToTrimFromVideoTrack)),
        .timecodeTrackEnabled = options.GetBoolean(kPrivateCairnFileWritingOptionsKey_TimecodeTrackEnabled),
        .videoTrackDimensionsAdjustmentUsingPASPEnabled =
            options.GetBoolean(kPrivateCairnFileWritingOptionsKey_VideoTrackDimensionsAdjustmentUsingPASPEnabled),
    };
    mNLELegacyVideoTimeScaleModeEnabled =
        options.GetBoolean(kPrivateCairnFileWritingOptionsKey_NLELegacyVideoTimeScaleModeEnabled);
    // The option is worded as a negative, so true turns the validation off.
    mValidateTimeCodeWhenWriting =
        !options.GetBoolean(kPrivateCairnFileWritingOptionsKey_DontValidateTimeCodeWhenWriting);
    KELUFileOutputBase::ParseFileWritingOptions();
}

// Called only when a file set starts, so options parsed later reach the writers of the next set
// and not those already made.
void KELUQTFileOutputBase::Configure(QTFileWriterBase& writer) const {
    writer.mAudioChunkDuration = mSettings.audioChunkDuration;
    writer.mVideoChunkDuration = mSettings.videoChunkDuration;
    writer.mAudioChunkBlockSize = mSettings.audioChunkBlockSize;
    writer.mVideoChunkBlockSize = mSettings.videoChunkBlockSize;
    writer.mMaximumAudioChunkSize = mSettings.maximumAudioChunkSize;
    writer.mMaximumVideoChunkSize = mSettings.maximumVideoChunkSize;
    writer.mNumberOfAudioFramesToTrim = mSettings.numberOfAudioFramesToTrim;
    writer.mNumberOfVideoFramesToTrim = mSettings.numberOfVideoFramesToTrim;
    writer.mVideoTrackDimensionsAdjustmentUsingPASPEnabled = mSettings.videoTrackDimensionsAdjustmentUsingPASPEnabled;
}

QTFileWriterBase* KELUQTFileOutputBase::GetCurrFileWriter(bool forAudio) const {
    // Sound goes to writer 1 unless the set has exactly one file. Without a set both entries are
    // null, so either choice returns null.
    return mFileChains.size() == 1 || !forAudio ? mCurrFileWriters[0] : mCurrFileWriters[1];
}

void KELUQTFileOutputBase::AddTracks(std::span<QTFileWriterBase* const> writers) {
    ClearTrackData();
    QTFileWriterBase& video = *writers[0];
    // With one file this is the same writer as the video one. With two files, 1 video and 2 audio
    // inputs, and all kinds enabled, file 0 gets a video and a timecode track and file 1 gets two
    // sound tracks.
    QTFileWriterBase& sound = *writers[writers.size() > 1 ? 1 : 0];
    if (mCurrentFileOptions.mVideoEnabled) {
        for (QTTrackData*& track : mVideoTrackData) track = &video.AddTrack(kVideoMediaType);
    }
    if (mCurrentFileOptions.mAudioEnabled) {
        for (QTTrackData*& track : mAudioTrackData) track = &sound.AddTrack(kSoundMediaType);
    }
    if (mCurrentFileOptions.mTimecodeEnabled) {
        for (QTTrackData*& track : mTimecodeTrackData) track = &video.AddTrack(kTimeCodeMediaType);
        video.mTimecodeTrackEnabled = mSettings.timecodeTrackEnabled;
    }
}

void KELUQTFileOutputBase::StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie) {
    Require(IsInitialized(), kCairnErr_Uninitialized);
    // The old set is handed off before the new paths are counted, so a call without paths still
    // ends it.
    FinishWritingToCurrentFile(mCancelCurrentFile);
    CheckTheIndexer();
    // Counts the leading paths that are not empty, up to two: "a", "" gives 1, and "", "b" gives
    // 0.
    std::size_t count = 0;
    while (count < paths.size() && count < 2 && !paths[count].empty()) ++count;
    if (count == 0) {
        KEL_LOG(sLog, 1, "no file output paths have been set!");
        return;
    }
    // A separate sound movie needs both kinds of input, otherwise the second path is ignored and
    // one movie is written.
    if (count == 2 && (GetNumVideoInputs() == 0 || GetNumAudioInputs() == 0)) count = 1;

    Status status = CatchStatus([&] {
        std::vector<QTFileWriterBase*> writers;
        for (std::size_t i = 0; i < count; ++i) {
            std::unique_ptr<QTFileWriterBase> writer = CreateQTFileWriter(paths[i]);
            Require(writer != nullptr, kErr_OutOfMemory);
            writers.push_back(writer.get());
            // The writer joins its chain before its file is checked, so a locked file is still
            // given the error status and finished below.
            mFileChains.emplace_back().push_back(std::move(writer));
            Require(writers.back()->HasFile(), kFileErr_Locked);
            Configure(*writers.back());
        }
        AddTracks(writers);
        mCurrFileWriters = {writers[0], count == 2 ? writers[1] : nullptr};
        mCurrentFileAudioInVideoMovie = audioInVideoMovie;
        KELUFileOutputBase::StartWritingToFile(paths, audioInVideoMovie);
    });
    // Each file of the set gets the same status, so if the second cannot be opened the first
    // reports that error too.
    for (const Chain& chain : mFileChains) chain.back()->SetStatus(status);
    if (status != kNoErr) {
        // Passing false makes the failed set go through the queue as a normal one, so its error
        // also reaches the completion callback.
        FinishWritingToCurrentFile(false);
        Throw(status);
    }
}

void KELUQTFileOutputBase::PauseWritingToCurrentFile() {
    // The chains stay, so a resume can clone from them. Only the pointers are cleared, and the
    // reference in the loop makes the assignment reach the array itself.
    for (QTFileWriterBase*& writer : mCurrFileWriters) {
        if (writer) writer->FlushBuffersToFile();
        writer = nullptr;
    }
    ClearTrackData();
    KELUFileOutputBase::PauseWritingToCurrentFile();
}

void KELUQTFileOutputBase::ResumeWritingToCurrentFile() {
    Require(IsInitialized(), kCairnErr_Uninitialized);
    Require(!mFileChains.empty(), kCairnErr_WrongState);
    std::vector<QTFileWriterBase*> clones;
    const Status status = CatchStatus([&] {
        for (Chain& chain : mFileChains) {
            std::unique_ptr<QTFileWriterBase> clone = CloneQTFileWriter(*chain.back());
            Require(clone != nullptr, kErr_OutOfMemory);
            clones.push_back(clone.get());
            // The chain takes ownership while clones keeps a plain pointer, so the status can
            // still be recorded on the clones that were made before a failure.
            chain.push_back(std::move(clone));
            Require(clones.back()->HasFile(), kFileErr_Locked);
        }
        AddTracks(clones);
    });
    // Pads to two entries: a set of one file gives a clone and null, and a failure before the
    // first clone gives two nulls.
    clones.resize(2, nullptr);
    mCurrFileWriters = {clones[0], clones[1]};
    for (QTFileWriterBase* writer : mCurrFileWriters) {
        if (writer) writer->KeepFirstError(status);
    }
    Check(status);
    KELUFileOutputBase::ResumeWritingToCurrentFile();
}

void KELUQTFileOutputBase::FinishWritingToCurrentFile(bool cancel) {
    // Flushing and clearing must come before QueueForFinishing. After it the writers belong to the
    // finishing thread, which may destroy them at once.
    for (QTFileWriterBase*& writer : mCurrFileWriters) {
        if (writer) writer->FlushBuffersToFile();
        writer = nullptr;
    }
    ClearTrackData();
    QueueForFinishing(cancel);
    KELUFileOutputBase::FinishWritingToCurrentFile(cancel);
}

void KELUQTFileOutputBase::QueueForFinishing(bool cancel) {
    // Without a file set nothing is queued and no completion is called, though the caller still
    // runs the base.
    if (mFileChains.empty()) return;
    // The exchange leaves the member empty, so a second finish queues nothing. The callback and
    // the movie flag are taken now because the unit may have started another set, or be gone, when
    // the thread gets here.
    PostProcessing::Get().Queue({.identifier = GetHostTime(),
                                 .files = std::exchange(mFileChains, {}),
                                 .completion = GetFileCompletionCallback(),
                                 .cancel = cancel,
                                 .audioInVideoMovie = mCurrentFileAudioInVideoMovie});
}

}  // namespace KEL::Unit
