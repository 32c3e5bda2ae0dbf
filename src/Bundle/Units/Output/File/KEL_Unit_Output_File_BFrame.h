#pragma once

// The movie file output. Input 0 takes compressed video in decode order, long-GOP with B frames or intra-only (DV);
// inputs 1 to N take sound. Either may be missing: a movie of sound alone is written too.
//
// On the writer thread, each queued record goes through one of three paths (video and sound, video only, sound only):
//
//     intake      times completed, flags gathered; a hard discontinuity holds everything back until a sync frame
//     posting     frames join their group of pictures (GOP) in the GopList, which indexes them by presentation time
//                 and says which can be reported; sound joins the list of its input
//     callbacks   the control token sees the frames in presentation order, with the sound between them, as soon as
//                 the frame shown next (and the sound up to its end) has arrived; it may start, pause, resume or stop
//                 a file at any of them
//     writing     the current writers get the frames in decode order, with the sound merged by decode time
//
// The last fully handled GOP stays in memory, so that a file that begins in the middle of a GOP gets the frames its
// first shown frame depends on; the movie's edit hides them.

#include <deque>
#include <optional>

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterB.h"
#include "Bundle/Units/Output/File/GopList.h"
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_QTBase.h"

namespace KEL::Unit {

class KELUBFrameFileOutput : public KELUQTFileOutputBase {
public:
    // Frames that may wait for their callbacks before a discontinuity is forced.
    static constexpr SInt32 kMaximumUnprocessedVideoFrames = 60;

    explicit KELUBFrameFileOutput(ComponentInstance& instance, UInt32 numAudioInputs = 1);
    ~KELUBFrameFileOutput() override;

protected:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    void SetBusCount(Scope scope, UInt32 count) override;

    void DoDeferredOutput(const DeferredOutputRecord& record) override;
    void DoEndOfDataBeforeFinalStop() override;
    SInt64 GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32 bus) override;
    SInt64 GetFileSize(UInt32 bus) override;
    OrbTime GetFileDuration(UInt32 bus) override;
    UInt32 BusForDefaultFileWritingControlCallback() override;
    void DoStartWriting(OrbSampleBuffer& buffer, UInt32 bus, const Dictionary& options) override;
    void DoPauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) override;
    void DoResumeWriting(OrbSampleBuffer& buffer, UInt32 bus) override;
    void DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) override;
    std::unique_ptr<Helpers::QTFileWriterBase> CreateQTFileWriter(const std::string& path) override;
    std::unique_ptr<Helpers::QTFileWriterBase> CloneQTFileWriter(Helpers::QTFileWriterBase& lastWriter) override;

private:
    using TimeStampedBuffer = GopList::TimeStampedBuffer;
    using PTSIndexPair = GopList::PTSIndexPair;
    using PTSIndexProcessingPair = GopList::PTSIndexProcessingPair;
    using GOP = GopList::GOP;
    using Reach = GopList::Reach;
    using AudioList = std::deque<TimeStampedBuffer>;
    enum class Path { AudioVideo, VideoOnly, AudioOnly };
    // What one record brought.
    struct Intake {
        UInt32 videoFlags = 0;
        UInt32 audioFlags = 0;
        bool gotVideo = false;
        bool gotAudio = false;
        bool gotMarker = false;
        bool endOfData = false;
        bool posted = false;  // the call's buffers are in the lists, or were given up there
    };

    // The paths; KEL_Unit_Output_File_BFrame_Paths.cpp.
    void RenderToOutput(const DeferredOutputRecord& record, Path path);
    // The debug lines of one buffer taken in.
    void LogIntake(Path path, UInt32 input, const OrbSampleBuffer& buffer, const OrbSampleTimingInfo& timing,
                   UInt32 flags);
    void TakeIn(const DeferredOutputRecord& record, Path path, Intake& intake);
    void TakeInAudioOnly(const DeferredOutputRecord& record, Intake& intake);
    void PostCallBuffers(const DeferredOutputRecord& record, Path path, Intake& intake);
    // True when the call ends here, at the end of the data.
    bool DoCallbackRounds(Path path, const Intake& intake);
    bool HaveEnoughAudio(GOP& gop, UInt32 gopIndex);
    static SInt64 FirstDecodablePTS(const GOP& gop, UInt32 gopIndex);
    void CountIfWrittenBeforeReport(TimeStampedBuffer& record);
    // The reports of a GOP's processing list, and its frames written as far as they can be. True when every frame of
    // the GOP has been reported and no frame joins it any more; false too when a report changed the lists.
    bool doVideoOnlyFileWritingControlCallbacks(GOP& gop, UInt32 gopIndex, bool haveEnoughDataToWrite);
    bool doAudioVideoFileWritingControlCallbacks(GOP& gop, UInt32 gopIndex, OrbTime firstVideoPTS,
                                                 bool haveEnoughDataToWrite);
    void doAudioOnlyFileWritingControlCallbacks(bool hasData);
    void ReportVideo(TimeStampedBuffer& record, GOP& gop, bool hasData);
    std::pair<UInt32, SInt64> findAudioBufferListWithLowestPTSForCallbacks(SInt32 timescale) const;

    // The lists; KEL_Unit_Output_File_BFrame_Lists.cpp.
    // A picture to post. A sync frame closes the GOP before it, whose processing list is built at once or left to
    // the caller.
    struct VideoPost {
        UInt32 flags = 0;
        bool startsGOP = false;
        bool buildClosedGOP = true;
        Reach reach = Reach::Contiguous;
    };
    // True when the picture meets a neighbour in presentation order, so that the processing list may grow.
    bool postVideoToLists(const DeferredOutputRecord& record, const VideoPost& post);
    // True when the call's sound was posted.
    bool postAudioToLists(const DeferredOutputRecord& record, UInt32 audioFlags);
    void postAudioAndVideoToLists(const DeferredOutputRecord& record, UInt32 audioFlags, UInt32 videoFlags,
                                  bool haveAudio, bool haveVideo, bool isGOPStart);
    void updateGOPsForEndOfData();
    void updateGOPsForDiscontinuity();
    void pruneBufferLists(bool keepAllGOPs, SInt32 numberOfUnprocessedGOPs);
    void cleanUpBufferLists();
    void NoteLeftOutUnlessReported(const TimeStampedBuffer& record);
    void initializeAudioStorage();
    bool sampleBufferOverflowsQTTrackDuration(UInt32 bus, const OrbSampleBuffer* buffer) const;
    OrbTime GetUntrimmedFileDurationForBusAndMediaType(UInt32 bus, FourCC mediaType) const;

    // Writing and files; KEL_Unit_Output_File_BFrame.cpp.
    void WriteRecord(TimeStampedBuffer& record, Helpers::QTFileWriterBase* writer, Helpers::QTTrackData* track);
    void writeDataToMovieFileWriter(UInt32 gopIndex);
    void writeAudioOnlyDataToMovieFileWriter();
    void WriteTimeCodeOfFramesUnsettledInTheFile();
    void WriteSoundUnderTheFramesInTheFile();
    void WriteFrameTimeCode(PTSIndexPair& entry, const TimeStampedBuffer& record);
    std::tuple<UInt32, SInt64, SInt64> findAudioBufferListWithLowestDTSForWriting(
        const std::vector<std::size_t>& cursors) const;
    void startNewFile(bool resume, OrbTime inPoint);
    // How a stop or a pause ends the current file, from the host's stop bits.
    struct FinishRequest {
        enum class Ending { Keep, Cancel, Pause };

        FinishRequest(Ending ending, OrbTime outPoint, UInt32 flags, const Array* paths = nullptr)
            : ending(ending),
              outPoint(outPoint),
              trimVideo((flags & kFileWritingFlag_TrimVideo) != 0),
              trimAudio((flags & kFileWritingFlag_TrimAudio) != 0),
              paths(paths) {}
        // Without an out point the file ends before the buffer under report: what the lists hold stays out of it.
        bool TossesGOP() const { return !outPoint.IsValid(); }

        Ending ending;
        OrbTime outPoint;
        bool trimVideo;
        bool trimAudio;
        const Array* paths;  // where the finished files go; null leaves them where they are
    };
    // Writes up to the GOP whose callbacks ran last.
    void finishCurrentFile(const FinishRequest& request);
    void setCurrentFileActive(bool active);
    void MarkEverythingUnwritten();
    void CountPicturesHiddenBefore(OrbTime inPoint);
    void NoteWhatTheFileHoldsUnreported(OrbTime outPoint);
    UInt32 FileIndexOfBus(UInt32 bus) const;
    // What the lists hold for a file, and whether the buffer under report is among their records.
    struct ListBytes {
        SInt64 unwritten = 0;
        bool holdsBuffer = false;
    };
    ListBytes UnwrittenListBytes(UInt32 file, const OrbSampleBuffer* buffer) const;
    void _cleanup();

    OrbTime mLatestAudioPTS = kOrbTimeNegativeInfinity;
    std::vector<AudioList> mAudioBufferLists;
    std::vector<std::size_t> mAudioCallbackCursors;
    UInt32 mDiscontinuityFlagsForGOPStart = 0;  // non-zero: in discontinuity
    UInt32 mBreakAwaitingSound = 0;             // the flags that the GOP after a break began with, until sound comes
    SInt32 mNumberOfUnprocessedVideoFrames = 0;
    UInt32 mCurrentGOPIndex = 0;  // whose callbacks ran last: where a stop or pause writes up to
    std::atomic<bool> mBFrameStarted = false;
    bool mForcedDiscontinuity = false;
    bool mHasVideo = false;
    bool mHasAudio = false;
    bool mAudioCursorsValid = false;  // a start or stop inside a report may have pruned the lists
    bool mReportEndedFile = false;    // the report being made stopped or paused the file after its buffer
    GopList mGOPList;
    OrbTime mFirstVideoPTS;
    UInt64 mCallCounter = 0;
    // The last logged times of each kind, for the A/V delta of the intake's debug lines.
    OrbSampleTimingInfo mLoggedVideoTiming, mLoggedAudioTiming;
};

}  // namespace KEL::Unit
