#pragma once

// The video preview sink. It decodes each frame of one video stream and shows it on one of three targets: a visual
// context (6020), a client's display procedure (6021, with the pixel-buffer attributes of 6301) or a graphics world
// (6022), in that order of preference.
//
// With an output coordinator (5906) and a timebase (7101) it takes part in the coordinated start-up; CoordinatorLink
// holds the coordinator and the time bases that frames are scheduled on:
//
//     coordinator state 2   frames from a sync frame on are primed (PrimingQueue) until a decode time reaches the
//                           lowest display time; they are decoded at once, the earliest is shown, and the coordinator
//                           is told
//     state 3               later frames wait on standby (StandbyQueue), at most 60
//     StartingToRun         the other primed frames, then the standby queue and each new frame, are scheduled on a
//                           time base that follows the coordinated output timebase
//     Reset notification    the next pull drops everything primed or waiting, and the decoder
//
// Each buffer's discontinuity flags first pass the PlayModeTracker, which says when the decoder starts again. Without
// a coordinator, in trick play, or when TimebaseUsage says the timebase is not used, each frame is shown as soon as it
// is decoded, with the decode mentor's simple drop rules against a decoder that falls behind. A clearing of the visual
// context shows when its ClearingRequest says. The DecoderSession holds the format, the options and the one decoder,
// dropped on a new format or target, at Stop and when the play mode or the coordinator starts again, and made anew
// from the next sync frame. DecodeStatistics counts what goes to the decoders and comes back; DebugFiles records what
// the sessions are given.
//
// Threads: the host's pull, property and lifecycle calls; the decoder's callbacks on their own threads, which take no
// lock and touch only the atomic DecodeStatistics, the DecoderSession's two atomic facts, the mentor's reports, the
// client's procedure, the source frames they release and the sequence's SequenceFrame records, each of those one call
// at a time; the coordinator's notifications on the poster's thread. mStateMutex is held for a whole property change,
// pull and StartingToRun; the Reset notification only sets a flag.

#include "Bundle/KELUPublic/OtherBases/KELUOutputBase.h"
#include "Bundle/PublicUtility/TimingTracker.h"
#include "Bundle/Units/Output/Video/CoordinatorLink.h"
#include "Bundle/Units/Output/Video/DebugFiles.h"
#include "Bundle/Units/Output/Video/DecodeStatistics.h"
#include "Bundle/Units/Output/Video/DecoderSession.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video_DecodeMentor.h"
#include "Bundle/Units/Output/Video/PlayModeTracker.h"
#include "Bundle/Units/Output/Video/PrimingQueue.h"
#include "Bundle/Units/Output/Video/SequenceFrame.h"
#include "Bundle/Units/Output/Video/StandbyQueue.h"
#include "Bundle/Units/Output/Video/TimebaseUsage.h"
#include "Bundle/Units/Output/Video/TrackingPrintSchedule.h"
#include "Bundle/Utility/CAMutex.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Platform/Host/UnitRecords.h"
#include "Platform/Video/DecompressionSequence.h"

namespace KEL::Unit {

// Inside a catch block: the status of what was thrown, logged as an error; -1 with `unknownMessage` for anything that
// carries none. With `exceptionApart` an exception object's status is told as "caught exception".
Status StatusOfCurrentException(const char* unknownMessage = "caught an unknown error", bool exceptionApart = false);

class KELUVideoOutput final : public KELUOutputBase {
public:
    static constexpr UInt32 kTimingTrackerWindow = 100;  // frames

    explicit KELUVideoOutput(ComponentInstance& instance);
    ~KELUVideoOutput() override;

private:
    // One frame handed to the graphics world's sequence, until its completion frees it.
    struct DecodeRecord {
        KELUVideoOutput* unit;
        Output::Video::SequenceFrame frame;
    };

    // Lifecycle and properties (KEL_Unit_Output_Video.cpp).
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void _Cleanup();
    void Reset() override;
    void Start() override;
    void Stop() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    void SetOwnProperty(const PropertyAddress& address, PropertyValue value);
    // Which target property changed: every change drops the session, all but the display procedure's the sequence.
    enum class TargetChange { VisualContext, DisplayCallback, GraphicsWorld, PixelBufferAttributes };
    void NewTarget(TargetChange change);
    Readiness CanRenderNow() override { return {}; }
    Ref<Array> AvailableFormats(UInt32 bus) override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;
    void DoOutput(std::span<const InputState> inputs, UInt32 flags, UInt32& ioFlags) override;
    void OutputBuffer(OrbSampleBuffer* buffer);

    // Decoding targets (KEL_Unit_Output_Video_Targets.cpp).
    bool PrepareToDisplayAFrame(OrbSampleBuffer& buffer, ByteSpan data, UInt32 sampleFlags);
    void CreateDecompressionSessionOrSequence(ByteSpan data, const OrbTime& frameDuration);
    void ApplyTimebaseUsageRule();
    void DecoderReset();
    void TrackVideoDecodingBuffer(const ICMDecompressionSession::TrackingInfo& info);
    void TrackVideoDecodingBufferInImageQueue(CVPixelBuffer* picture, UInt32 flags);
    static void SequenceFrameCompletionProc(Status result, SInt16 flags, void* refCon);
    // Hands a retained frame to the decoder; its reference goes with the request.
    void SendDecodeRequest(OrbSampleBuffer& buffer, ByteSpan data, const ICMFrameTimeRecord* record,
                           Output::Video::DebugKind kind);

    // The uncoordinated path (KEL_Unit_Output_Video_Uncoordinated.cpp).
    Status DoUncoordinatedOutput(OrbSampleBuffer* buffer, ByteSpan data);

    // Clearing (KEL_Unit_Output_Video_Clearing.cpp).
    void ClearQTVisualContext(const OrbTime& time);

    // The coordinated path (KEL_Unit_Output_Video_Coordinated.cpp).
    Status NewOutputCoordinator(CairnOutputCoordinator* coordinator);
    void OutputCoordinatorNotificationHandler(const Key& name);
    Status DoCoordinatedOutput(OrbSampleBuffer* buffer, ByteSpan data, bool& runUncoordinated);
    std::optional<bool> DecoderResetFor(OrbSampleBuffer& buffer, bool hasData);
    void PassStandbyUncoordinated(UInt32 state);
    void HandOverInState(UInt32 state, OrbSampleBuffer* buffer, ByteSpan data, bool hasData);
    void Prime(OrbSampleBuffer& buffer);
    void Standby(OrbSampleBuffer& buffer, const char* message, const char* fullMessage);
    void ReleasePrimedFrames();

    // Decoding and scheduling coordinated frames (KEL_Unit_Output_Video_Scheduling.cpp).
    Status DecompressPrimedFrames();
    Status SchedulePrimedFrames();
    Status ScheduleCoordinatedFrames(OrbSampleBuffer* buffer, ByteSpan data);
    void ScheduleAPreRetainedCoordinatedFrame(const Ref<OrbSampleBuffer>& buffer, ByteSpan data,
                                              ICMFrameTimeRecord& record);
    OrbTime CoordinatedNow(SInt32 timescale) const;
    // A queued frame's contiguous data.
    static ByteSpan DataOf(const OrbSampleBuffer& buffer);

    std::atomic<bool> mStarted = false;
    bool mRealTimeSource = false;
    std::atomic<bool> mCoordinatedPresentation = false;
    std::atomic<bool> mCoordinatorHasReset = false;
    // Two facts apart, not one state: StartingToRun is heard whether or not this unit has primed (the coordinator
    // need not wait for it), and a new coordinator ends the running without undoing the priming.
    bool mPrimed = false;  // the coordinator has been told
    bool mStartingToRun = false;
    Output::Video::PlayModeTracker mPlayMode;
    Ref<OrbTimebase> mTimebase;
    // The coordinator with its coordinated output timebase and the QuickTime time base that follows it.
    Output::Video::CoordinatorLink mCoordinator;
    Ref<QTVisualContext> mVisualContext;
    CairnVideoOutputGraphicsWorld mGraphicsWorld;
    Ref<Dictionary> mPixelBufferAttributes;
    CAMutex mStateMutex{"KELUVideoOutput state mutex"};
    // The timescale of the frame times last handed to the decoder, for the display procedure: the primed pictures,
    // the first to be shown, carry it as well as the scheduled ones. 0 while none was.
    std::atomic<SInt32> mLastQueuedTimescale = 0;
    OrbTime mLastQueuedPTS = kOrbTimeInvalid;
    Output::Video::DecodeMentor mDecodeMentor;
    CairnVideoOutputDisplayCallback mDisplayCallback;
    UInt32 mAllowedMaximumDecodeMode = Output::Video::kDecodeMode_All;
    UInt32 mDeinterlaceFieldMode = 0;
    UInt32 mCodecAccuracy = kCodecNormalQuality;
    // The descriptions, options and decoder; made after the two settings its options start from.
    Output::Video::DecoderSession mDecoder{mDeinterlaceFieldMode, mCodecAccuracy};
    Output::Video::TimebaseUsage mTimebaseUsage;
    SInt32 mFrameNumber = 0;
    UInt8 mClearOnNoDataProxy = 0;
    Output::Video::DecodeStatistics mStatistics;
    SInt32 mTrackingCallbackSleep = 0;  // microseconds
    Output::Video::TrackingPrintSchedule mTrackingPrint;
    Output::Video::PrimingQueue mPrimingQueue;
    Output::Video::StandbyQueue mStandbyQueue;
    TimingTracker mTimingTracker{kTimingTrackerWindow};
    Output::Video::DebugFiles mDebugFiles;
    bool mOutputCalled = false;  // DoOutput ran in this pull
};

}  // namespace KEL::Unit
