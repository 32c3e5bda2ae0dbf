/*
 * Holds what happens to a movie file from its start to its end, and the merge that writes queued
 * frames and sound to it in decode order. A start or resume opens the file, gives it the in point
 * and prunes the lists; a stop or pause meets in finishCurrentFile, which writes up to the GOP at
 * mCurrentGOPIndex before it sets the out point. Flags on each record (written, reported, left out
 * at report, in a finished file) carry the state between these steps, so their order matters.
 * Reset and _cleanup empty the lists under mFileWriterMutex.
 */
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_BFrame.h"

#include "Bundle/Utility/Logging.h"

#include <algorithm>
#include <utility>

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_BFrame.Debug"};

// Stands for "nothing left" in the decode-time merge, so that a source that has run out loses the
// comparison against one that still has data.
constexpr SInt64 kLargest = std::numeric_limits<SInt64>::max();

// PTS + duration of the buffer, in the PTS's timescale; invalid without both.
OrbTime EndOf(const OrbSampleBuffer& buffer) {
    const OrbTime pts = buffer.GetPresentationTimeStamp();
    const OrbTime duration = buffer.GetDuration();
    if (!pts.IsNumeric() || !duration.IsNumeric()) return kOrbTimeInvalid;
    const OrbTime end = pts + duration;
    // Two timescales can give a sum in another one, and callers expect the PTS's own. With a PTS
    // of 1000/600 and a duration of 1001/30000, a sum of 51001/30000 goes back to about 1020/600.
    return end.timescale == pts.timescale ? end : end.ConvertScale(pts.timescale);
}

}  // namespace

// The base is told of one video input, so input 0 is the picture and sound list a belongs to input
// 1 + a.
KELUBFrameFileOutput::KELUBFrameFileOutput(ComponentInstance& instance, UInt32 numAudioInputs)
    : KELUQTFileOutputBase(instance, 1, numAudioInputs) {}

KELUBFrameFileOutput::~KELUBFrameFileOutput() {
    _cleanup();
}

// Lifecycle
// ------------------------------------------------------------------------------------------------------------

void KELUBFrameFileOutput::SetInitialElementMediaTypes() {
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        GetInput(i).FixMediaType(i < GetNumVideoInputs() ? kMediaType_Video : kMediaType_Audio);
    }
}

// Refused once initialized. The old lists are sized for the old inputs, so they are dropped before
// the base changes the count, and the media types are set again for the new set of inputs.
void KELUBFrameFileOutput::SetBusCount(Scope scope, UInt32 count) {
    Require(!IsInitialized(), kCairnErr_WrongState);
    Require(scope == Scope::Input, kCairnErr_InvalidScope);
    Require(count > 0, kCairnErr_InvalidValue);
    if (count != GetInputCount()) _cleanup();
    KELUQTFileOutputBase::SetBusCount(scope, count);
    SetInitialElementMediaTypes();
}

// Which inputs are connected decides the render path, so the host connects before it initializes.
void KELUBFrameFileOutput::Initialize() {
    // Both flags are settled before the base initializes, and the sound lists get their number
    // here too, one for each sound input whether it is connected or not.
    mHasVideo = GetInputCount() > 0 && HasInput(0);
    mHasAudio = false;
    for (UInt32 i = GetNumVideoInputs(); i < GetInputCount(); ++i) mHasAudio |= HasInput(i);
    initializeAudioStorage();
    KELUQTFileOutputBase::Initialize();
}

// A second start does nothing. CreateQTFileWriter hands mBFrameStarted to each new writer, and it
// turns true only after the base has started, so a writer made inside the base's Start is given
// false.
void KELUBFrameFileOutput::Start() {
    if (mBFrameStarted) return;
    KELUQTFileOutputBase::Start();
    mDiscontinuityFlagsForGOPStart = 0;
    mBreakAwaitingSound = 0;
    mBFrameStarted = true;
}

void KELUBFrameFileOutput::Stop() {
    // A stop without a start does nothing, and the flag stays true until the base has finished
    // stopping.
    if (!mBFrameStarted) return;
    KELUQTFileOutputBase::Stop();
    mBFrameStarted = false;
}

// The lock stays held through the base's Reset, so that the lists and the base's state change
// together as seen by whoever takes the same mutex.
void KELUBFrameFileOutput::Reset() {
    const CAMutex::Locker lock(mFileWriterMutex);
    cleanUpBufferLists();
    mGOPList.ForgetLastVideoPTS();
    mBreakAwaitingSound = 0;
    KELUQTFileOutputBase::Reset();
}

// The writer thread is waited for and the lists are emptied before the base takes down what they
// rely on.
void KELUBFrameFileOutput::Cleanup() {
    _cleanup();
    KELUQTFileOutputBase::Cleanup();
}

void KELUBFrameFileOutput::_cleanup() {
    // A host that uninitializes without Stop leaves the writer running: it is told to finish first.
    DetachWriterThread();
    // The wait comes before the lock: if the thread needed the mutex to finish its record, waiting
    // with it held would not end.
    WaitUntilThereisNoDeferredOutputThread();
    const CAMutex::Locker lock(mFileWriterMutex);
    // This counts the unreported records as left out, so it has to run before the lists themselves
    // are removed.
    cleanUpBufferLists();
    mAudioBufferLists.clear();
    mAudioCallbackCursors.clear();
}

// A recording that is stopped before its end still gets the frames that wait for a later one.
void KELUBFrameFileOutput::DoEndOfDataBeforeFinalStop() {
    // No frame can be waiting when there is no GOP, so a movie of sound alone returns here.
    if (!IsInitialized() || mGOPList.empty()) return;
    // The record carries one null buffer and zero flags for each input, so it brings no data, just
    // the end of the stream. As a GOP exists there is video, which leaves two paths to choose
    // from.
    RenderToOutput({.buffers = std::vector<Ref<OrbSampleBuffer>>(GetInputCount()),
                    .inputFlags = std::vector<UInt32>(GetInputCount()),
                    .ioFlags = kEndOfStream},
                   mHasAudio && mHasVideo ? Path::AudioVideo : Path::VideoOnly);
}

// Reports for the control token
// ----------------------------------------------------------------------------------------

UInt32 KELUBFrameFileOutput::FileIndexOfBus(UInt32 bus) const {
    // With one writer every bus maps to file 0. With two, video bus 0 gives file 0 and sound buses
    // 1 and 2 both give file 1.
    return GetNumFileWriters() == 1 || bus < GetNumVideoInputs() ? 0 : 1;
}

// Asks just the first writer of the chain, unlike the duration, which adds up the whole chain. An
// empty chain gives 0.
SInt64 KELUBFrameFileOutput::GetFileSize(UInt32 bus) {
    const auto chain = GetFileWriterChain(FileIndexOfBus(bus));
    return chain.empty() ? 0 : chain.front()->GetFileSize();
}

OrbTime KELUBFrameFileOutput::GetFileDuration(UInt32 bus) {
    OrbTime duration;
    // The first writer's duration is taken as it is, since the sum begins as an invalid time that
    // nothing can be added to. An empty chain returns that invalid time.
    for (const auto& writer : GetFileWriterChain(FileIndexOfBus(bus))) {
        const OrbTime d = writer->GetQTFileDuration();
        duration = duration.IsValid() ? duration + d : d;
    }
    return duration;
}

// What the file holds, what its writers and lists hold for it still, and the buffer: a fixed allowance in their place
// would stop a small file long before its limit, and could be passed by a large one's index. The buffer under report
// is counted once: a record of the lists holds it, or else it is counted on its own.
SInt64 KELUBFrameFileOutput::GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32 bus) {
    SInt64 bytes = GetFileSize(bus);
    // Without bytes in the file yet, nothing is added, so the estimate starts to count pending
    // data only once the file has a size.
    if (bytes <= 0) return bytes;
    const UInt32 file = FileIndexOfBus(bus);
    for (const auto& writer : GetFileWriterChain(file)) bytes += writer->GetUnwrittenBytesEstimate();
    const ListBytes lists = UnwrittenListBytes(file, buffer);
    // With 1000 bytes in the file, 200 in its writers and 300 in the lists, a buffer of 50 outside
    // the lists gives 1550. If the lists hold it, the result is 1500, as its bytes are in one of
    // the three already.
    bytes += lists.unwritten;
    if (!lists.holdsBuffer && buffer && buffer->GetDataBuffer())
        bytes += static_cast<SInt64>(buffer->GetDataBuffer()->GetDataLength());
    return bytes;
}

// The bytes of the buffers in the lists that are still to go to the file.
KELUBFrameFileOutput::ListBytes KELUBFrameFileOutput::UnwrittenListBytes(UInt32 file,
                                                                         const OrbSampleBuffer* buffer) const {
    ListBytes lists;
    const auto add = [&](const TimeStampedBuffer& record) {
        // Set for a written record too: its bytes then count through the file or its writers, and
        // the caller must not add them again.
        if (buffer && record.mSampleBuffer.Get() == buffer) lists.holdsBuffer = true;
        const OrbBlockBuffer* data = record.mSampleBuffer ? record.mSampleBuffer->GetDataBuffer() : nullptr;
        if (data && !record.mWrittenToFile && !record.mInFinishedFile)
            lists.unwritten += static_cast<SInt64>(data->GetDataLength());
    };
    // One file takes both kinds of records. With two, file 0 counts the GOPs alone and file 1 the
    // sound lists alone.
    const bool oneFile = GetNumFileWriters() == 1;
    if (oneFile || file == 0) {
        for (const GOP& gop : mGOPList)
            for (const TimeStampedBuffer& record : gop.mBuffers) add(record);
    }
    if (oneFile || file == 1) {
        for (const AudioList& list : mAudioBufferLists)
            for (const TimeStampedBuffer& record : list) add(record);
    }
    return lists;
}

// The first connected input drives the control callback, so a movie without video is driven by its
// first connected sound input. With nothing connected the answer is 0.
UInt32 KELUBFrameFileOutput::BusForDefaultFileWritingControlCallback() {
    for (UInt32 i = 0; i < GetInputCount(); ++i) {
        if (HasInput(i)) return i;
    }
    return 0;
}

std::unique_ptr<Helpers::QTFileWriterBase> KELUBFrameFileOutput::CreateQTFileWriter(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::make_unique<Helpers::QTFileWriterB>(path, mBFrameStarted, GetFileManager(),
                                                    mNLELegacyVideoTimeScaleModeEnabled);
}

std::unique_ptr<Helpers::QTFileWriterBase> KELUBFrameFileOutput::CloneQTFileWriter(
    Helpers::QTFileWriterBase& lastWriter) {
    // The cast holds because CreateQTFileWriter and this method make no other kind of writer.
    return std::make_unique<Helpers::QTFileWriterB>(static_cast<Helpers::QTFileWriterB*>(&lastWriter));
}

// Writing in decode order
// ----------------------------------------------------------------------------------------------

// A write failure stays with the file as its status.
void KELUBFrameFileOutput::WriteRecord(TimeStampedBuffer& record, Helpers::QTFileWriterBase* writer,
                                       Helpers::QTTrackData* track) {
    // Lets the writing methods walk the lists from the front on each call without putting a record
    // into the same file twice.
    if (record.mWrittenToFile) return;
    if (writer && track) {
        if (const Status status = CatchStatus([&] { writer->WriteMovieData(*record.mSampleBuffer, *track); })) {
            KEL_LOG(sLog, 1, "writing %p failed (%d)", static_cast<void*>(record.mSampleBuffer.Get()), status);
            writer->KeepFirstError(status);
        }
        // Reported before the file began: the file holds it, also where its edit list begins later.
        if (std::exchange(record.mLeftOutAtReport, false)) NoteWrittenBeforeReport(*record.mSampleBuffer);
    }
    // Set even if the write failed or there was no writer or track, so a later pass does not try
    // the record again.
    record.mWrittenToFile = true;
}

// Looks at the record under each list's cursor and returns its list, decode time and presentation
// time. Heads at 100 and 90 give list 1 and 90; a tie goes to the lower list. When all lists are
// used up the index equals their number and both times are kLargest, which is how callers see the
// end. Raw values are compared, so the order means something only if the lists share a timescale.
std::tuple<UInt32, SInt64, SInt64> KELUBFrameFileOutput::findAudioBufferListWithLowestDTSForWriting(
    const std::vector<std::size_t>& cursors) const {
    UInt32 best = static_cast<UInt32>(mAudioBufferLists.size());
    SInt64 dts = kLargest;
    SInt64 pts = kLargest;
    for (UInt32 a = 0; a < mAudioBufferLists.size(); ++a) {
        if (cursors[a] >= mAudioBufferLists[a].size()) continue;
        const OrbSampleTimingInfo& timing = mAudioBufferLists[a][cursors[a]].mTimingInfo;
        if (best == mAudioBufferLists.size() || timing.decodeTimeStamp.value < dts) {
            best = a;
            dts = timing.decodeTimeStamp.value;
            pts = timing.presentationTimeStamp.value;
        }
    }
    return {best, dts, pts};
}

// Merges the GOPs up to gopIndex with the sound that begins before the end of that GOP. Video at
// decode times 0, 10, 20 with an end of 30, and sound at 0, 8, 16, 24, 32, goes out as V0 A0 A8
// V10 A16 V20 A24; the sound at 32 stays in its list for a later call.
void KELUBFrameFileOutput::writeDataToMovieFileWriter(UInt32 gopIndex) {
    Helpers::QTFileWriterBase* video = GetCurrFileWriter(false);
    Helpers::QTFileWriterBase* sound = GetCurrFileWriter(true);
    if (!video || !sound || mGOPList.empty()) return;
    // The index may come from a report made before the lists were pruned, so it is held to the
    // last GOP. The check for an empty list has to come first, or the subtraction would wrap.
    gopIndex = std::min<UInt32>(gopIndex, static_cast<UInt32>(mGOPList.size() - 1));
    const SInt64 end = mGOPList[gopIndex].mEndPTS.value;

    std::vector<std::size_t> cursors(mAudioBufferLists.size(), 0);
    auto [a, aDTS, aPTS] = findAudioBufferListWithLowestDTSForWriting(cursors);
    // Sound is ordered by decode time but bounded by presentation time. The first head at or past
    // the end stops the sound of all lists for this call.
    bool audioPending = aPTS < end;
    UInt32 gop = 0;
    std::size_t frame = 0;
    bool videoPending = !mGOPList[0].mBuffers.empty();
    while (audioPending || videoPending) {
        const SInt64 vDTS = videoPending ? mGOPList[gop].mBuffers[frame].mTimingInfo.decodeTimeStamp.value : kLargest;
        if (audioPending && aDTS < vDTS) {
            WriteRecord(mAudioBufferLists[a][cursors[a]], sound, mAudioTrackData[a]);
            ++cursors[a];
            std::tie(a, aDTS, aPTS) = findAudioBufferListWithLowestDTSForWriting(cursors);
            audioPending = aPTS < end;
        } else {
            // At equal decode times the video frame goes first.
            WriteRecord(mGOPList[gop].mBuffers[frame], video, mVideoTrackData.empty() ? nullptr : mVideoTrackData[0]);
            // Steps to the next GOP that has frames. videoPending is tested before the GOP is
            // read, which keeps the loop from reading past gopIndex: with gopIndex 1, the end of
            // GOP 0 leaves it true and the end of GOP 1 makes it false.
            for (++frame; videoPending && frame >= mGOPList[gop].mBuffers.size(); ++gop) {
                frame = 0;
                videoPending = gop + 1 <= gopIndex;
            }
        }
    }

    // The timecode track takes the frames in presentation order, each once its place in that order is settled.
    for (UInt32 g = 0; g <= gopIndex; ++g) {
        GOP& group = mGOPList[g];
        // The entries run in presentation order while mBuffers is in decode order, and mIndex
        // links the two. Frames decoded with PTS 0, 30, 10, 20 are visited through indices 0, 2,
        // 3, 1.
        for (PTSIndexPair& entry : group.mPTSIndeces) {
            if (entry.mContiguousWithNext && !entry.mTimeCodeWritten)
                WriteFrameTimeCode(entry, group.mBuffers[entry.mIndex]);
        }
    }
}

// A file that ends holds frames written in decode order whose place in presentation order was still open, as the last
// frames before a size limit: the timecode track labels them too, so that it ends with the pictures.
void KELUBFrameFileOutput::WriteTimeCodeOfFramesUnsettledInTheFile() {
    for (GOP& group : mGOPList) {
        for (PTSIndexPair& entry : group.mPTSIndeces) {
            const TimeStampedBuffer& record = group.mBuffers[entry.mIndex];
            if (record.mWrittenToFile && !entry.mTimeCodeWritten) WriteFrameTimeCode(entry, record);
        }
    }
}

// A file whose last GOP is left out still holds the frames written ahead of their report: the sound under them goes
// with them, so that it ends with the pictures.
void KELUBFrameFileOutput::WriteSoundUnderTheFramesInTheFile() {
    Helpers::QTFileWriterBase* sound = GetCurrFileWriter(true);
    if (!sound) return;
    OrbTime end = kOrbTimeInvalid;
    for (const GOP& group : mGOPList) {
        for (const TimeStampedBuffer& record : group.mBuffers) {
            const OrbTime ends = EndOf(*record.mSampleBuffer);
            // Takes the latest end, not that of the last frame in the list: with B frames, a
            // picture ending at 40 can stand before one ending at 20, and the sound has to reach
            // 40.
            if (record.mWrittenToFile && ends.IsNumeric() && (!end.IsNumeric() || end < ends)) end = ends;
        }
    }
    // No frame in the file means no pictures to match, so no sound is added.
    if (!end.IsNumeric()) return;
    for (UInt32 a = 0; a < mAudioBufferLists.size(); ++a) {
        for (TimeStampedBuffer& record : mAudioBufferLists[a]) {
            // Stopping at the first late record relies on each list being in presentation order. A
            // buffer that begins before the end is written whole, even if it runs past it.
            if (record.mTimingInfo.presentationTimeStamp.ConvertScale(end.timescale) >= end) break;
            WriteRecord(record, sound, mAudioTrackData[a]);
        }
    }
}

void KELUBFrameFileOutput::WriteFrameTimeCode(PTSIndexPair& entry, const TimeStampedBuffer& record) {
    Helpers::QTFileWriterBase* video = GetCurrFileWriter(false);
    Helpers::QTTrackData* timeCode = mTimecodeTrackData.empty() ? nullptr : mTimecodeTrackData[0];
    if (!video || !timeCode) return;
    OrbSampleTimingInfo timing = record.mTimingInfo;
    // Timecode samples are written in presentation order, so their decode time is set to the
    // presentation time; the frame's own decode time would bring the reordering into that track.
    timing.decodeTimeStamp = timing.presentationTimeStamp;
    if (const Status status = CatchStatus(
            [&] { video->WriteTimeCodeData(timing, record.mSMPTETime, mValidateTimeCodeWhenWriting, *timeCode); })) {
        video->KeepFirstError(status);
    }
    // Set after a failed write as well; the error stays with the writer and the entry is not tried
    // again. Without a writer or timecode track the method returned earlier and the entry stays
    // open.
    entry.mTimeCodeWritten = true;
}

// Merges all sound lists by decode time until none has a record left. There is no GOP whose end
// could bound it, so everything in the lists goes to the file.
void KELUBFrameFileOutput::writeAudioOnlyDataToMovieFileWriter() {
    Helpers::QTFileWriterBase* sound = GetCurrFileWriter(true);
    if (!sound) return;
    std::vector<std::size_t> cursors(mAudioBufferLists.size(), 0);
    for (auto [a, dts, pts] = findAudioBufferListWithLowestDTSForWriting(cursors); a < mAudioBufferLists.size();
         std::tie(a, dts, pts) = findAudioBufferListWithLowestDTSForWriting(cursors)) {
        WriteRecord(mAudioBufferLists[a][cursors[a]], sound, mAudioTrackData[a]);
        ++cursors[a];
    }
}

// Files
// ----------------------------------------------------------------------------------------------------------------

void KELUBFrameFileOutput::DoStartWriting(OrbSampleBuffer& buffer, UInt32, const Dictionary&) {
    startNewFile(false, buffer.GetPresentationTimeStamp());
}

// A resume in the retained GOPs needs the frames that its first shown frame refers to, which the paused file has.
void KELUBFrameFileOutput::DoResumeWriting(OrbSampleBuffer& buffer, UInt32 bus) {
    // A file that still has a current writer is not paused, so there is nothing to resume.
    if (GetCurrFileWriter(bus >= GetNumVideoInputs())) return;
    startNewFile(true, buffer.GetPresentationTimeStamp());
    // The records still carry the written marks from before the pause. Cleared, they let the next
    // write start again at the first retained GOP.
    MarkEverythingUnwritten();
}

void KELUBFrameFileOutput::startNewFile(bool resume, OrbTime inPoint) {
    KEL_LOG(sLog, 1, "in point = %" PRId64 " : %d", inPoint.value, inPoint.timescale);
    if (resume) {
        KEL_LOG(sLog, 1, "resuming");
        ResumeWritingToCurrentFile();
    } else {
        setCurrentFileActive(true);
    }
    if (inPoint.IsValid()) {
        // With a single file both calls can give the same writer, which then gets the same point
        // twice.
        for (Helpers::QTFileWriterBase* writer : {GetCurrFileWriter(false), GetCurrFileWriter(true)}) {
            if (writer) writer->SetMovieInPointPTS(inPoint);
        }
    }
    CountPicturesHiddenBefore(inPoint);
    // Keeps every GOP, since the file may need their frames as references; just sound from before
    // the earliest kept frame can go.
    pruneBufferLists(true, static_cast<SInt32>(mGOPList.size()));
}

// The frames of the first GOP that are shown before the in point go into the file, which hides them: their references
// were lost.
void KELUBFrameFileOutput::CountPicturesHiddenBefore(OrbTime inPoint) {
    if (!inPoint.IsNumeric()) return;
    for (GOP& gop : mGOPList) {
        for (TimeStampedBuffer& record : gop.mBuffers) {
            // Concerns frames that were reported while no file took them. Clearing the mark keeps
            // WriteRecord from counting the same frame again when it is written.
            if (record.mLeftOutAtReport && record.mTimingInfo.presentationTimeStamp < inPoint) {
                NoteHiddenBeforeReport(*record.mSampleBuffer);
                record.mLeftOutAtReport = false;
            }
        }
    }
}

// Asking for the present state does nothing. The flag changes last, so a start or finish that
// throws leaves it as it was.
void KELUBFrameFileOutput::setCurrentFileActive(bool active) {
    if (active == mCurrentFileActive) return;
    if (active) {
        Require(!GetOutputFilePaths().empty(), kCairnErr_InvalidValue);
        StartWritingToFile(GetOutputFilePaths(), mCurrentFileOptions.mAudioInVideoMovie);
    } else {
        FinishWritingToCurrentFile(mCancelCurrentFile);
    }
    mCurrentFileActive = active;
}

void KELUBFrameFileOutput::DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) {
    OrbTime outPoint;
    // The out point is the buffer's end: a PTS of 300 and a duration of 10 at timescale 600 give
    // 310. Otherwise it stays invalid, which tells finishCurrentFile to leave out what is still
    // unwritten.
    if ((flags & kFileWritingFlag_AfterBuffer) && buffer && GetCurrFileWriter(bus >= GetNumVideoInputs())) {
        outPoint = EndOf(*buffer);
    }
    mReportEndedFile = (flags & kFileWritingFlag_AfterBuffer) && buffer;
    // Caught just to be logged and thrown on. After a failure the two steps of bookkeeping below
    // do not run.
    const Status status = CatchStatus([&] {
        const auto ending =
            flags & kFileWritingFlag_Cancel ? FinishRequest::Ending::Cancel : FinishRequest::Ending::Keep;
        finishCurrentFile(FinishRequest(ending, outPoint, flags, paths));
    });
    if (status != kNoErr) {
        KEL_LOG_ERROR("### Err %d", status);
        Throw(status);
    }
    // Has to come before MarkEverythingUnwritten, which clears the very marks that this step
    // reads.
    NoteWhatTheFileHoldsUnreported(outPoint);
    MarkEverythingUnwritten();
}

// Frames go to the file in decode order, so a frame shown later can be in it before its report. Without an out
// point the file shows it; with one, only what begins before the out point.
void KELUBFrameFileOutput::NoteWhatTheFileHoldsUnreported(OrbTime outPoint) {
    const auto note = [&](TimeStampedBuffer& record) {
        // Frames already reported were counted at their report and are passed over.
        if (!record.mWrittenToFile || record.mCallbackDone) return;
        const OrbTime pts = record.mTimingInfo.presentationTimeStamp;
        // With an out point of 310, a written frame at 300 counts as in the file and one at 310
        // does not; that one can still go to the next file or be counted as left out.
        record.mInFinishedFile = !outPoint.IsNumeric() || pts.ConvertScale(outPoint.timescale) < outPoint;
    };
    for (GOP& gop : mGOPList) std::ranges::for_each(gop.mBuffers, note);
    for (AudioList& list : mAudioBufferLists) std::ranges::for_each(list, note);
}

// Unlike a stop, this leaves the written marks alone; DoResumeWriting clears them when the file
// goes on.
void KELUBFrameFileOutput::DoPauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) {
    if (!GetCurrFileWriter(bus >= GetNumVideoInputs())) return;
    const OrbTime outPoint = (flags & kFileWritingFlag_AfterBuffer) ? EndOf(buffer) : kOrbTimeInvalid;
    mReportEndedFile = flags & kFileWritingFlag_AfterBuffer;
    finishCurrentFile(FinishRequest(FinishRequest::Ending::Pause, outPoint, flags));
}

void KELUBFrameFileOutput::MarkEverythingUnwritten() {
    for (GOP& gop : mGOPList) gop.SetWrittenToFile(false);
    for (AudioList& list : mAudioBufferLists) {
        for (TimeStampedBuffer& record : list) record.mWrittenToFile = false;
    }
}

// Everything that belongs in the file is written first, then the out point, trimming and new names
// are set, and closing comes last, while the current writers can still be reached.
void KELUBFrameFileOutput::finishCurrentFile(const FinishRequest& request) {
    const OrbTime outPoint = request.outPoint;
    const bool pause = request.ending == FinishRequest::Ending::Pause;
    KEL_LOG(sLog, 1,
            "out point = %" PRId64
            " : %d, trim video duration = %d, trim audio duration = %d, toss GOP = %d, GOP "
            "index = %u",
            outPoint.value, outPoint.timescale, request.trimVideo, request.trimAudio, request.TossesGOP(),
            mCurrentGOPIndex);
    if (!request.TossesGOP()) {
        if (!mHasVideo && mHasAudio) {
            writeAudioOnlyDataToMovieFileWriter();
        } else {
            writeDataToMovieFileWriter(mCurrentGOPIndex);
        }
    }
    // Here the GOP was not written, so sound is added only up to the pictures already in the file.
    // A pause skips this and the timecode step, as the file goes on later.
    if (request.TossesGOP() && !pause && mHasVideo && mHasAudio) WriteSoundUnderTheFramesInTheFile();
    if (!pause) WriteTimeCodeOfFramesUnsettledInTheFile();
    Helpers::QTFileWriterBase* video = GetCurrFileWriter(false);
    Helpers::QTFileWriterBase* sound = GetCurrFileWriter(true);
    if (outPoint.IsValid()) {
        for (Helpers::QTFileWriterBase* writer : {video, sound}) {
            if (writer) writer->SetMovieOutPointPTS(outPoint);
        }
    }
    if (request.trimVideo && video) video->mTrimDurations = true;
    if (request.trimAudio && sound) sound->mTrimDurations = true;
    if (pause) {
        KEL_LOG(sLog, 1, "pausing");
        PauseWritingToCurrentFile();
        // A paused file stays the active one: it is neither renamed nor closed, and
        // mCurrentFileActive keeps its value.
        return;
    }
    const Array* paths = request.paths;
    if (request.ending == FinishRequest::Ending::Cancel) {
        // Set before setCurrentFileActive, which passes it on when it finishes the file. A
        // cancelled file ignores the paths.
        mCancelCurrentFile = true;
    } else if (paths) {
        // Paths beyond the number of files are ignored: three paths for two files use the first
        // two. An entry that is not a string leaves its file's name alone.
        for (UInt32 i = 0; i < std::min<UInt32>(static_cast<UInt32>(paths->GetCount()), GetNumFileWriters()); ++i) {
            const std::optional<std::string> path = paths->Get(i).AsString();
            if (!path) continue;
            KEL_LOG(sLog, 1, "setting Rename Current File property to %s for File Writer %ld", path->c_str(),
                    static_cast<long>(i));
            for (const auto& writer : GetFileWriterChain(i)) writer->SetRenamePath(*path);
        }
    }
    setCurrentFileActive(false);
}

}  // namespace KEL::Unit

KEL_UNIT_ENTRY(CairnUnitBFrameFileOutputEntry, KEL::Unit::KELUBFrameFileOutput)
