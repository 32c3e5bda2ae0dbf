#pragma once

// Splits muxed DV into whole frames (output 0), pictures (output 1; two a frame at 720p) and 16-bit big-endian PCM
// (output 2). The framer assembles frames from the input's source packets and hands each back at once; pictures of
// DVCPRO HD recorded below the tape's rate wait until the pull-down is known, and unlocked audio may be resampled.
// Buffers leave one per call, in the order in which they were made. Runs on the pull thread and takes no lock; a
// frame's memory goes back to the framer's pool on whichever thread lets go of it last.
//
//     intake, frames    KEL_Unit_Demux_DV.cpp
//     pictures          KEL_Unit_Demux_DV_Pictures.cpp   pull-down and the pictures' timing
//     sound             KEL_Unit_Demux_DV_Sound.cpp      audio, silence and the tuner

#include <atomic>
#include <cstdio>
#include <deque>

#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/Units/Demux/DV/AudioSampleRateTuner.h"
#include "Bundle/Units/Demux/DV/FramesAwaitingAspect.h"
#include "Bundle/Units/Demux/DV/FramesAwaitingFormat.h"
#include "Bundle/Units/Demux/DV/VideoPullDownDetector.h"
#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Platform/AVC/DVFramer.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/DemuxBuses.h"

namespace KEL::Unit {

class KELUDVDemux final : public KELUOneToManyBase, private VantaDVFramer::Client {
public:
    explicit KELUDVDemux(ComponentInstance& instance);
    ~KELUDVDemux() override;

private:
    struct OutputState {
        OrbFormatDescription* current = nullptr;  // lent by the process-wide set
        Ref<OrbFormatDescription> defaultDescription;
        UInt32 pendingFlags = 0;
        UInt64 sequenceNumber = kNoSequenceNumber;
        OrbSampleTimingInfo timing;
    };

    // A picture that waits for the pull-down to lock.
    struct VideoBufferInfo {
        Ref<OrbBlockBuffer> data;
        std::optional<SMPTETime> smpteTime;
        std::optional<UInt64> hostTime;
        OrbFormatDescription* description = nullptr;
        double frameRate = 0;  // nominal
        UInt32 shootingRate = 0;
        bool pullDown = false;
        UInt32 discontinuityFlags = 0;
    };

    // What the buffers of one frame share. Its parameters are the frame's own where its packs tell them, and the
    // stream's where they are blank.
    struct Frame {
        const VantaDVFramerFrame& source;
        ByteSpan bytes;
        std::optional<SMPTETime> smpteTime;
        std::optional<UInt64> hostTime;
        Helpers::DVFrameMinder::VideoParameters video;
        std::optional<Helpers::DVFrameMinder::AudioParameters> audio;
    };

    // The channel layout of the stream's sound, which a frame that lacks one half's pack cannot tell.
    struct StreamLayout {
        Helpers::DVFrameMinder::DVSampleRate rate;
        unsigned channels = 0;
        unsigned layoutIndex = 0;
        bool known = false;
    };

    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    void SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested) override;
    void DoOneToMany(OrbSampleBuffer* input, UInt32 flags, std::span<const bool> wanted,
                     std::span<RenderedBusInfo> results, bool& pullAgain) override;

    void _Reset();
    void ResetTiming();
    void ReleaseQueues();
    void OpenDebugFiles();
    void CloseDebugFiles();

    void TakeIn(OrbSampleBuffer& input);
    void Flush();
    void EmitNoDataMarkers(SInt32 reason);
    void FeedPackets(const OrbSampleBuffer& input);

    void OnFrame(const VantaDVFramerFrame& frame) override;
    void SplitOrAwaitAspect(const VantaDVFramerFrame& frame,
                            const std::optional<Helpers::DVFrameMinder::VideoParameters>& video);
    bool IsAspectInDoubt(const Helpers::DVFrameMinder::VideoParameters& video) const;
    void SplitFrame(const VantaDVFramerFrame& frame, bool keepStreamAspect = false);
    void SplitFramesWithoutFormat();
    void SplitFramesAwaitingAspect(const std::optional<Helpers::DVFrameMinder::VideoParameters>& next);
    void BeginSound(Helpers::DVFrameMinder::AudioParameters audio);
    void OnBlocksMissing() override;
    std::optional<UInt64> CheckHostTime(const VantaDVFramerFrame& frame);
    void KeepStreamLayout(Helpers::DVFrameMinder::AudioParameters& audio);
    void MakeMuxedBuffer(const Frame& frame);
    void MakeVideoBuffers(const Frame& frame);
    void DrainVideoQueue();
    void MakeAudioBuffer(const Frame& frame);
    void MakeSilence(const Frame& frame);
    void EmitAudio(std::vector<std::byte> samples, UInt32 sampleCount, UInt32 channels, UInt32 rate,
                   std::optional<UInt64> hostTime);
    void DrainTuner();
    // A frame whose sound went out as silence: unreadable, or marked as played at a speed that gives none.
    void CountSilence(UInt32 sampleCount, UInt32 rate, bool atNoSoundSpeed);

    OutputState& Out(UInt32 bus) { return mOutputs[bus]; }

    bool mDescriptionsBuilt = false;
    bool mInitialized = false;
    std::unique_ptr<VantaDVFramer> mFramer;
    UInt8 mDVMode = kDVMode_625_50;

    VideoPullDownDetector mDetector;
    std::optional<UInt32> mShootingRate;  // of the last frame, once known
    bool mPhaseShiftDone = false;
    AudioSampleRateTuner mTuner;
    bool mPreviousLocked = false;

    std::array<OutputState, kDemuxBusCount> mOutputs;
    UInt64 mPreviousHostTime = kHostTimeNever;
    bool mFirstFrame = true;
    bool mStreamHasAudio = false;
    std::optional<Helpers::DVFrameMinder::VideoParameters> mLastVideo;  // of the last frame whose VAUX told them
    std::optional<StreamLayout> mStreamLayout;
    FramesAwaitingFormat mAwaitingFormat;
    FramesAwaitingAspect mAwaitingAspect;
    OrbTime mFrameTime;          // of the frame being split, on the muxed output
    UInt16 mSilenceCounter = 0;  // the locked cycle's position, followed by the frames with sound
    // The frames whose sound went out as silence, and its length; kept across resets, and read from any thread.
    std::atomic<UInt64> mSilencedFrames = 0;
    std::atomic<UInt64> mSilencedNanoseconds = 0;
    std::atomic<UInt64> mSilencedAtSpeedFrames = 0;  // of those, the frames played at a speed that gives no sound
    std::atomic<UInt64> mSilencedAtSpeedNanoseconds = 0;

    std::deque<VideoBufferInfo> mVideoQueue;
    std::deque<Ref<OrbSampleBuffer>> mOutputQueue;
    bool mAudioValid = false;
    std::array<std::FILE*, 8> mDebugFiles{};
};

}  // namespace KEL::Unit
