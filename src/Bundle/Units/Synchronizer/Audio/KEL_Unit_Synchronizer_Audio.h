#pragma once

// Keeps float PCM in step with a clock and the graph's timebase. One input and one output, both 'soun'.
//
//     direction 0, input side   follows a source: passes audio through as the timebase master (anchoring the
//                               timebase) or when clock and timebase cannot drift, and otherwise resamples it from
//                               the clock onto the timebase
//     direction 1, output side  feeds an audio output: resamples from the timebase onto the output's device clock
//                               when they may drift, and takes part in the output coordinator's start-up
//
// The output side's start-up, driven by the coordinator's notifications:
//
//     free running -> holding    Reset: the queue is emptied, input is queued and nothing is handed on
//     any -> aligning            AllVideoOutputSynchronizersPrimed: the next call with audio queued cuts or pads its
//                                start to the earliest video time, then hands on output in that call (free running)
//
// and follows the sync corrections that its audio output posts: an amount of s seconds lowers the rate of each
// resampling pass by s x (queued seconds) / 4.75.
//
// Renders come on the graph's thread. The output side, the coordinator's notifications, the correction listener and
// a set of 'cora' serialise on one lock, which a notification posted inside an output-side render finds already held
// by its own thread.

#include "Bundle/Units/Helpers/Audio/CAFFile.h"
#include "Bundle/Units/Synchronizer/Audio/AudioSyncQueue.h"
#include "Bundle/Units/Synchronizer/Audio/ClockFollowingResampler.h"
#include "Bundle/Units/Synchronizer/Base/KEL_Unit_Synchronizer_Base.h"
#include "Bundle/Utility/CAMutex.h"

namespace KEL::Unit {

// A correction is spread over this much audio.
inline constexpr double kSyncCorrectionSeconds = 4.75;
// What the unit asks of its audio output's sync check.
inline constexpr OrbTime kSyncCheckInterval = OrbTime::Make(5, 1);

class KELUAudioSynchronizer final : public KELUSynchronizerBase {
public:
    explicit KELUAudioSynchronizer(ComponentInstance& instance);
    ~KELUAudioSynchronizer() override;

private:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32 flags, UInt32& ioFlags) override;
    Ref<OrbSampleBuffer> DoOneToOneForInput(OrbSampleBuffer* input, UInt32& ioFlags);
    Ref<OrbSampleBuffer> DoOneToOneForOutput(OrbSampleBuffer* input, UInt32& ioFlags);
    Ref<OrbSampleBuffer> ResampleOnOutputSide(OrbSampleBuffer* input, bool formatChanged, bool ended, UInt32& ioFlags);

    // Start-up and sync correction.
    void OutputCoordinatorNotificationHandler(Key name, const Value& payload) override;
    bool _AlignInputBufferQueueWithEarliestVideoPTS();
    OrbTime EarliestVideoTime(const OrbTime& audioStart);
    void SetSyncCorrectionAmount(const OrbTime& amount);
    void ListenForSyncCorrections();

    // True when the input's format differs from the one kept; kCairnErr_BadInputData unless it is float PCM.
    bool CheckFormat(const OrbSampleBuffer& input) const;
    void AcceptFormat(const OrbSampleBuffer& input, bool forceNonInterleaved);
    // Flushes the old audio when a new format or a marker arrives: whatever was consumed or is still queued.
    bool NeedsFlush() const;
    // Before a new format or a marker: ends the old stream's resampling, gives what it held (unless `giveHeld` is
    // false), queues the input for the next pull, and asks for that pull.
    Ref<OrbSampleBuffer> FlushBefore(OrbSampleBuffer* input, bool formatChanged, bool forceNonInterleaved,
                                     bool giveHeld, UInt32& ioFlags);
    void SetupResampler(const OrbSampleBuffer& input);
    Ref<OrbSampleBuffer> RunPass();
    ResamplingLines Lines() const;

    void _Reset(bool restartSequence);
    void _Cleanup();
    void RestartStatistics();
    void _PrintFrameIOStatistics();
    void PostNotification(Key name);

    AudioSyncQueue mInputBufferQueue;
    ClockFollowingResampler mResampler{mInputBufferQueue};
    bool mUseTimePitch = false;
    Ref<OrbFormatDescription> mFormatDescription;
    AudioStreamBasicDescription mASBD{};

    bool mHoldOutput = false;
    bool mAlignPending = false;
    bool mAlignedThisCall = false;
    CAMutex mOutputRenderMutex{"KELUAudioSynchronizer_OutputRenderMutex"};

    // Output-side statistics since the last alignment.
    UInt64 mFramesIn = 0;
    UInt64 mFramesOut = 0;
    UInt64 mLastStatisticsTime = 0;
    UInt64 mStatisticsStartTime = 0;

    OrbTime mSyncCorrectionAmount = kOrbTimeZero;
    CairnUnit* mOutputUnit = nullptr;  // lent by the coordinator
    OrbNotificationCenter::Listener mSyncCorrectionListener;

    const bool mWriteDebugFiles;
    Ref<Helpers::Audio::CairnCAFFile> mDebugFile;
};

}  // namespace KEL::Unit
