#pragma once

// The audio synchronizer's resampler: audio queued at the pace of one time line comes out at the pace of another.
// Each pass plays what is queued through a varispeed (or time-pitch) unit at the relative rate of the two lines, less
// the sync correction, and stamps the result with the queue's front time converted onto the target line.
//
//     Setup(format, timePitch)    at the first buffer of a format
//     Pass(lines) ...             as buffers are queued; each gives at most one buffer
//     SetFlushing(); Pass(lines)  drains what the unit still holds, the queue's tail included
//     Reset(restartSequence)      forgets what was consumed and held; the next pass is a first pull again
//
// A first pull discards the unit's latency from the front of its output, so the first frame out is the first frame
// in. Everything runs on the pull thread; the unit's input callback runs inside the pass.

#include "Bundle/Units/Helpers/Audio/CAFFile.h"
#include "Bundle/Units/Synchronizer/Audio/AudioSyncQueue.h"
#include "Platform/Audio/PlaybackRateUnit.h"
#include "Platform/MediaCore/Clock.h"

namespace KEL::Unit {

// What the input callback answers when the queue cannot fill a request.
inline constexpr Status kResamplerErr_NotEnoughInput = "LESS"_4cc;

// The lines of one pass: the front time is on `from`, the output's on `to`.
struct ResamplingLines {
    const OrbTimeline& from;
    const OrbTimeline& to;
    const char* side;  // " IN" or "OUT", for the log
    bool corrected;    // the sync correction counts (a unit with an output coordinator)
};

class ClockFollowingResampler : Pinned {
public:
    static constexpr UInt32 kMaxFramesPerSlice = 8192;

    explicit ClockFollowingResampler(AudioSyncQueue& queue) : mQueue(queue) {}

    // For float PCM of this format; any unit before it is closed. A failure leaves none.
    void Setup(const Ref<OrbFormatDescription>& format, bool useTimePitch);
    void Close();
    bool Exists() const { return mUnit != nullptr; }

    // Output, a marker taken from the queue, or nothing yet.
    Ref<OrbSampleBuffer> Pass(const ResamplingLines& lines);

    void SetFlushing() { mFlushing = true; }
    bool IsFlushing() const { return mFlushing; }
    UInt64 GetFramesConsumedTotal() const { return mFramesConsumedTotal; }
    double GetLastRate() const { return mLastRate; }
    void SetLastRate(double rate) { mLastRate = rate; }

    // Lowers each pass's rate by the queued frames x this.
    void SetPerFrameCorrection(double correction) { mPerFrameCorrection = correction; }
    double GetPerFrameCorrection() const { return mPerFrameCorrection; }

    // The internal reset: the unit is reset, but kept.
    void Reset(bool restartSequence);

    // Every block of frames handed to the unit is also written here, while it is set.
    void SetDebugFile(Ref<Helpers::Audio::CairnCAFFile> file) { mDebugFile = std::move(file); }

private:
    Status DoRenderCallback(UInt32 frames, AudioBufferList& data);
    double ChooseRate(const ResamplingLines& lines, UInt64 queued);
    OrbTime FrontStart() const;
    void KeepWaitingForTheMaster();
    UInt32 RenderInto(std::vector<std::vector<std::byte>>& blocks, UInt32 total, UInt32 chunk, double inverse);
    Ref<OrbSampleBuffer> MakeOutput(std::vector<std::vector<std::byte>>& blocks, UInt32 discarded, UInt32 kept,
                                    const OrbTime& presentationTime, const Value& sourceFormat);

    AudioSyncQueue& mQueue;
    Ref<PlaybackRateUnit> mUnit;
    Ref<OrbFormatDescription> mFormat;
    AudioStreamBasicDescription mASBD;
    Ref<Helpers::Audio::CairnCAFFile> mDebugFile;

    bool mFlushing = false;
    UInt64 mFramesConsumedTotal = 0;  // 0: the next pass is a first pull
    UInt64 mFramesKept = 0;
    UInt32 mFramesDiscarded = 0;
    UInt64 mLastSequenceNumber = kNoSequenceNumber;
    UInt32 mPendingDiscontinuityFlags = 0;
    double mPerFrameCorrection = 0;
    double mLastRate = 1.0;
};

}  // namespace KEL::Unit
