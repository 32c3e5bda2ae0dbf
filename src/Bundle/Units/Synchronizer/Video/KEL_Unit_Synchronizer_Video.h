#pragma once

// Re-times video frames, one frame a pull, by the method of property 7140:
//
//     0  frames pass unchanged
//     1  frames are laid on a grid of their durations, and a late frame is repeated (any other value too)
//     2  the same, but a late frame lasts longer instead
//     3  each frame's times are converted from the clock to the timebase (the default)
//
// The grid is for intra-only formats; others are recalculated. On the output side (direction 1), with a coordinator,
// a timebase and a clock, the unit instead queues frames from an I-frame on, tells the coordinator when it has
// primed, and hands the queue on once the coordinator has moved on. A master only anchors the timebase.
//
// Everything runs on the pull thread, but the coordinator's Reset notification, which only sets a flag.

#include <deque>
#include <optional>

#include "Bundle/Units/Synchronizer/Base/KEL_Unit_Synchronizer_Base.h"

namespace KEL::Unit {

class KELUVideoSynchronizer final : public KELUSynchronizerBase {
public:
    explicit KELUVideoSynchronizer(ComponentInstance& instance);
    ~KELUVideoSynchronizer() override;

    enum Method : UInt32 {
        kMethod_PassThrough = 0,
        kMethod_RepeatFrames = 1,
        kMethod_LengthenFrames = 2,
        kMethod_Recalculate = 3,
    };

private:
    // Where a frame-grid or coordinated measurement of the frame rate began (a debug aid, at level 3).
    struct RateMeasurement {
        OrbTime startTime;  // the presentation time of the frame that began it
        UInt64 startMs = 0;
        UInt64 startHostMs = 0;
        bool reportDue = false;
    };

    // The regular grid of presentation times that methods 1 and 2 lay frames on. p is the previous output's time
    // and d its duration; a frame on time arrives in the middle of [p + d/2, p + 3d/2].
    struct Grid {
        OrbTime previousOutputTime;
        OrbTime previousOutputDuration;
        OrbTime windowStart, windowEnd;
        OrbTime wideWindowStart, wideWindowEnd;  // [p + d/10, p + 19d/10]
    };

    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    void OutputCoordinatorNotificationHandler(Key name, const Value& payload) override;

    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32 flags, UInt32& ioFlags) override;
    Ref<OrbSampleBuffer> Retime(OrbSampleBuffer& input, UInt32 flags, UInt32& ioFlags);
    void ResetState();
    void CleanupState();

    // Shares the source's data; carries its flags, attachments and sample flags, and its sequence number unless one
    // is given.
    Ref<OrbSampleBuffer> CreateRetimedSampleBuffer(const OrbSampleTimingInfo& timing, const OrbSampleBuffer& source,
                                                   Ref<OrbBlockBuffer> dataBlock, UInt64 sequenceNumber);

    // Method 3.
    Ref<OrbSampleBuffer> RecalculateTimestamps(OrbSampleBuffer& input);

    // Methods 1 and 2.
    // A frame's place on the grid: where it starts, how long it lasts, and how many times it is repeated after.
    struct GridSlot {
        OrbTime time;
        OrbTime duration;
        UInt32 repeats = 0;
    };
    Ref<OrbSampleBuffer> SyncUsingIntegralFrameTiming(OrbSampleBuffer& input, UInt32& ioFlags);
    UInt32 TakeFormat(OrbFormatDescription& format);
    const OrbSampleTimingInfo& RequireOneTiming(OrbSampleBuffer& input);
    OrbTime ArrivalOnTimebase(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing);
    std::optional<GridSlot> PlaceOnGrid(const OrbTime& arrival, const OrbTime& duration);
    Ref<OrbSampleBuffer> RepeatPreviousFrame(UInt32& ioFlags);
    void ResetGrid();
    void PlaceWindows(const OrbTime& outputTime, const OrbTime& outputDuration);

    // The output side with a coordinator.
    Ref<OrbSampleBuffer> DoCoordinatedOutput(OrbSampleBuffer* input, UInt32& ioFlags);
    UInt32 CheckCoordinatedInput(OrbSampleBuffer& input);
    void FollowTrickPlay(OrbSampleBuffer& input, UInt32 hardFlags, bool& handOnAtOnce);
    Ref<OrbSampleBuffer> PrimeFrame(OrbSampleBuffer& frame, UInt32& ioFlags);
    Ref<OrbSampleBuffer> TakeFromQueue(UInt32& ioFlags);
    void ReleasePrimedFrames();

    // Rate measurements.
    bool MeasurementsOn(bool disabled) const;
    void RestartMeasurements();
    void StartMeasurement(RateMeasurement& measurement, const OrbSampleBuffer& frame, const char* which);
    void ReportMeasurements(const OrbSampleBuffer* input, const OrbSampleBuffer* output, bool disabled);
    void Report(RateMeasurement& measurement, const OrbSampleBuffer& frame, const char* heading);

    // Settings.
    UInt32 mSynchronizationMethod = kMethod_Recalculate;
    UInt32 mNumRequiredPrimedNonBFrames = 1;
    bool mDisableIntegralFrameMeasurements = false;
    bool mDisableCoordinatedOutputMeasurements = false;

    Ref<OrbFormatDescription> mFormatDescription;  // of the last data frame on the grid or the coordinated path
    bool mOnlyHasIFrames = false;

    // The frame grid.
    UInt64 mOutputSequenceNumber = kNoSequenceNumber;
    OrbSampleTimingInfo mOutputTiming = kOrbTimingInfoInvalid;  // its decode time stays invalid
    Grid mGrid;
    UInt32 mSyncErrorCount = 0;  // frames in a row outside the window; survives resets
    Ref<OrbSampleBuffer> mRepeatBuffer;
    Ref<OrbBlockBuffer> mRepeatBlockBuffer;
    UInt32 mRepeatsLeft = 0;

    // The recalculation's anchor: media time mFirstMediaTime falls on clock time mFirstClockTime.
    OrbTime mFirstClockTime;
    OrbTime mFirstMediaTime;

    // The coordinated path.
    UInt64 mLastInputSequenceNumber = kNoSequenceNumber;
    bool mInTrickPlay = false;
    std::atomic<bool> mOutputCoordinatorWasReset = false;  // set on the poster's thread
    bool mPrimed = false;
    UInt32 mNumPrimedNonBFrames = 0;
    OrbTime mLowestPrimedPresentationTime;
    std::deque<Ref<OrbSampleBuffer>> mPrimingQueue;

    // Rate measurements.
    RateMeasurement mInputMeasurement;
    RateMeasurement mOutputMeasurement;
    UInt64 mNextMeasurementReportMs = 0;
    static constexpr UInt64 kMeasurementReportIntervalMs = 10000;
};

}  // namespace KEL::Unit
