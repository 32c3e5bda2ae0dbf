/*
 * Pulls audio through a rate-changing unit, which in turn pulls its input out of the queue while
 * it renders. Pass notes the front's time, the frame count and the source format before RenderInto
 * starts, because DoRenderCallback takes frames from the queue meanwhile. ChooseRate sets the
 * speed, RenderInto asks for chunks that the queue can cover, and MakeOutput trims and stamps the
 * result. Pass and the callback share the counters and the pending flags without a lock, so the
 * callback has to run inside the pass.
 */
#include "Bundle/Units/Synchronizer/Audio/ClockFollowingResampler.h"

#include <cmath>
#include <cstring>

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Synchronizer_Audio.Debug"};

// A chunk stays this many frames short of what the queue covers, so that the unit's phase never asks for more.
constexpr UInt32 kChunkMargin = 8;
constexpr UInt32 kFirstPullMargin = 4;
// A smaller request is not rendered at all; outside a flush the frames stay queued until more have
// come.
constexpr UInt32 kSmallestChunk = 11;
constexpr int kMostRenders = 4;

SInt32 TimescaleOf(const AudioStreamBasicDescription& format) {
    return static_cast<SInt32>(format.mSampleRate);
}

UInt32 FramesFor(double sampleRate, double seconds) {
    return static_cast<UInt32>(std::ceil(sampleRate * seconds));
}

}  // namespace

// Replaces the unit but leaves the counters alone. A caller that swaps a used unit calls Reset
// first, because a nonzero mFramesConsumedTotal would make the new unit's first pass skip the
// latency discard.
void ClockFollowingResampler::Setup(const Ref<OrbFormatDescription>& format, bool useTimePitch) {
    Close();
    mFormat = format;
    mASBD = format->GetStreamBasicDescription();
    const Ref<PlaybackRateUnit> unit =
        PlaybackRateUnit::Create(useTimePitch ? kAudioUnitSubType_TimePitch : kAudioUnitSubType_Varispeed);
    AudioStreamBasicDescription canonical = mASBD;
    // The callback relies on one buffer a channel, so the flag is set even for one-channel audio
    // that came without it.
    canonical.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    unit->SetStreamFormat(AudioUnitScope::Input, canonical);
    unit->SetStreamFormat(AudioUnitScope::Output, canonical);
    unit->SetRenderQuality(kRenderQuality_Medium);
    unit->SetRenderCallback([this](UInt32&, const AudioTimeStamp&, UInt32, UInt32 frames, AudioBufferList& data) {
        return DoRenderCallback(frames, data);
    });
    unit->SetMaximumFramesPerSlice(kMaxFramesPerSlice);
    unit->Initialize();
    // Assigned last: a throw above leaves mUnit null, and Exists() goes on saying that there is no
    // unit.
    mUnit = unit;
}

void ClockFollowingResampler::Close() {
    mUnit = nullptr;
}

// With restartSequence false the next output continues the numbering, as is needed when more audio
// of the same stream follows a flush.
void ClockFollowingResampler::Reset(bool restartSequence) {
    if (mUnit) {
        KEL_LOG(sLog, 1, "resetting %p", mUnit.Get());
        mUnit->Reset();
    }
    mFlushing = false;
    mFramesConsumedTotal = 0;
    mFramesKept = 0;
    mFramesDiscarded = 0;
    mPendingDiscontinuityFlags = 0;
    mPerFrameCorrection = 0;
    if (restartSequence) mLastSequenceNumber = kNoSequenceNumber;
}

Status ClockFollowingResampler::DoRenderCallback(UInt32 frames, AudioBufferList& data) {
    const UInt64 queued = mQueue.GetFrameCount();
    // A short request is refused whole, before anything is taken, so the queued frames are still
    // there when RenderInto asks for less. In a flush the request is filled up with zeros instead.
    if (queued < frames && !mFlushing) {
        KEL_LOG(sLog, 2, "*** Resampler asks for %u, but I've only got %llu frames, returning 'LESS' ***", frames,
                static_cast<unsigned long long>(queued));
        return kResamplerErr_NotEnoughInput;
    }
    std::vector<std::span<float>> planes;
    for (AudioBuffer& buffer : data) planes.emplace_back(reinterpret_cast<float*>(buffer.mData.data()), frames);
    const Status status = CatchStatus([&] {
        const UInt32 provided = mQueue.Provide(frames, planes, mPendingDiscontinuityFlags);
        if (provided < frames) {
            KEL_LOG(sLog, 2, "(Flushing) zeroing %u frames in input buffer", frames - provided);
            for (const std::span<float> plane : planes) std::fill(plane.begin() + provided, plane.end(), 0.0F);
        }
    });
    if (status != kNoErr) return status;
    // Counts the zeros of a flush too. Any value but 0 ends the first pull, which is why Pass
    // reads it before rendering.
    mFramesConsumedTotal += frames;
    KEL_LOG(sLog, 2, "Providing %u frames", frames);
    // A debug dump never fails the audio; one that cannot take these frames (another format) is let go.
    if (mDebugFile && CatchStatus([&] { mDebugFile->WriteABLAsync(data, frames); }) != kNoErr) mDebugFile = nullptr;
    return kNoErr;
}

// A rate above 1 uses up input faster than it gives output. The correction grows with the queue:
// 2000 queued frames at 0.000001 each lower a relative rate of 1.0 to 0.998, and the pass then
// expects about 2004 frames from 2000.
double ClockFollowingResampler::ChooseRate(const ResamplingLines& lines, UInt64 queued) {
    const double relative = OrbSyncGetRelativeRate(lines.from, lines.to);
    const double adjustment = lines.corrected ? static_cast<double>(queued) * mPerFrameCorrection : 0.0;
    double rate = relative - adjustment;
    // Lines that stand still, or a correction out of all proportion, would ask the unit for nothing or for all.
    if (!std::isfinite(rate) || rate < kPlaybackRateMinimum || rate > kPlaybackRateMaximum) {
        // NaN and infinity become 1.0 and not the nearest limit. Pass divides by the answer, so
        // neither may get through.
        const double kept =
            std::isfinite(rate) ? std::clamp(rate, double{kPlaybackRateMinimum}, double{kPlaybackRateMaximum}) : 1.0;
        KEL_LOG(sLog, 1, "[%s]: playrate %f is out of range, using %f", lines.side, rate, kept);
        rate = kept;
    }
    KEL_LOG(sLog, 2, "[%s]: Setting resampler playrate to %f, (relative %.10f - adjustment = %.10f)", lines.side, rate,
            relative, adjustment);
    mUnit->SetParameter(kPlaybackRateParam_Rate, static_cast<float>(rate));
    mLastRate = rate;
    return rate;
}

Ref<OrbSampleBuffer> ClockFollowingResampler::Pass(const ResamplingLines& lines) {
    if (mQueue.IsEmpty()) {
        KEL_LOG(sLog, 1, "%s", "No buffers to return");
        return nullptr;
    }
    // A marker needs no unit and no time, so it goes out before the checks that audio has to pass.
    if (!mQueue.Front().GetDataBuffer()) {
        KEL_LOG(sLog, 1, "%s", "Returning no data buffer from front of input queue");
        return mQueue.TakeFront();
    }
    Require(mUnit != nullptr, kCairnErr_NotConfigured);

    // Read now, because rendering takes frames from the queue and the front buffer may be gone
    // afterwards.
    const UInt64 queued = mQueue.GetFrameCount();
    const Value sourceFormat =
        mQueue.Front().GetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription);
    OrbTime start = FrontStart();

    // After the first pull the unit holds its latency's worth of input, which comes out before the queue's front.
    const bool firstPull = mFramesConsumedTotal == 0;
    const UInt32 latency = FramesFor(mASBD.mSampleRate, mUnit->GetLatency());
    // With 480 frames of the front already taken and a latency of 32, the next frame out is the
    // front's frame 448. A first pull subtracts no latency, as it throws that part of the output
    // away.
    const SInt64 offset = SInt64{mQueue.GetFrontFramesConsumed()} - (firstPull ? 0 : latency);
    if (offset != 0) start += OrbTime::Make(offset, TimescaleOf(mASBD));
    OrbTime presentationTime = OrbSyncConvertTime(start, lines.from, lines.to);
    // Nothing has been rendered at this point, so the audio stays queued, within the limit, for a
    // later pass.
    if (!presentationTime.IsValid()) {
        KeepWaitingForTheMaster();
        return nullptr;
    }
    if (presentationTime.timescale != start.timescale)
        presentationTime = presentationTime.ConvertScale(start.timescale);

    // Output frames per input frame: at a rate of 1.25 the inverse is 0.8, and 1000 queued frames
    // make 800. A flush with a latency of 64 and a tail of 32 asks for 896.
    const double inverse = 1.0 / ChooseRate(lines, queued);
    UInt32 tail = 0;
    if (firstPull || mFlushing) {
        if (mFlushing) {
            tail = FramesFor(mASBD.mSampleRate, mUnit->GetTailTime());
            KEL_LOG(sLog, 1, "Flushing -- computed tail time %u and latency %u", tail, latency);
        } else {
            KEL_LOG(sLog, 1, "First pull - computed %u latency frames to pull and discard", latency);
        }
    }
    // A flush renders the unit empty: the latency and the tail come out after the last queued frame.
    const auto total =
        static_cast<UInt32>(std::ceil(inverse * static_cast<double>(queued))) + (mFlushing ? latency + tail : 0);
    KEL_LOG(sLog, 2, "calculated initial framesToPull = %u", total);

    // 1024 expected frames are asked for as 1016, or as 1012 at a first pull. With 22 expected, a
    // later pass asks for 14, but a first pull is left with 10 and gives nothing this time.
    UInt32 chunk = total;
    if (!mFlushing) {
        if (chunk > kChunkMargin) chunk -= kChunkMargin;
        if (firstPull) chunk = chunk > kFirstPullMargin ? chunk - kFirstPullMargin : 0;
    }
    if (chunk < kSmallestChunk) {
        KEL_LOG(sLog, 2, "Not enough frames available (%u) to pull through the varispeed, no resampling this round.",
                chunk);
        return nullptr;
    }

    // The unit renders straight into the output's memory, one block a channel.
    const UInt32 bytesPerFrame = mASBD.mBytesPerPacket;
    // For non-interleaved PCM, and for one channel, the bytes of a packet cover one channel's
    // frame. The blocks are sized for the whole total, and MakeOutput cuts off what was not
    // rendered.
    std::vector<std::vector<std::byte>> blocks(mASBD.mChannelsPerFrame,
                                               std::vector<std::byte>(std::size_t{total} * bytesPerFrame));
    const UInt32 done = RenderInto(blocks, total, chunk, inverse);

    // The latency's silence leads the first pull's output, a flush's included.
    UInt32 discarded = 0;
    if (firstPull && latency > 0) {
        discarded = std::min(latency, done);
        mFramesDiscarded = discarded;
        KEL_LOG(sLog, 2, "Discarding %u frames this round, computed latency was %u", discarded, latency);
        if (done <= latency) return nullptr;
        // Keeps the sum of both counts, which stamps the next render: 1012 rendered frames with 32
        // discarded are 980 + 32.
        mFramesKept -= discarded;
    }
    if (done == 0) return nullptr;
    return MakeOutput(blocks, discarded, done - discarded, presentationTime, sourceFormat);
}

// The time of the queue's front buffer, which must have one.
OrbTime ClockFollowingResampler::FrontStart() const {
    // One timing entry has to serve the whole buffer, since Pass reaches the frames inside it by
    // offset. The decode time stands in when there is no presentation time.
    const std::span<const OrbSampleTimingInfo> timing = mQueue.Front().GetSampleTimingInfoArray();
    Require(timing.size() == 1, kCairnErr_BadInputData);
    Require(timing[0].duration.IsNumeric(), kCairnErr_NoTiming);
    const OrbTime start =
        timing[0].presentationTimeStamp.IsNumeric() ? timing[0].presentationTimeStamp : timing[0].decodeTimeStamp;
    Require(start.IsNumeric(), kCairnErr_NoTiming);
    return start;
}

// Until the master's timebase starts, the queue keeps at most two seconds: older buffers are lost.
void ClockFollowingResampler::KeepWaitingForTheMaster() {
    UInt64 queued = mQueue.GetFrameCount();
    // At 48000 Hz the limit is 96000 frames: 94 buffers of 1024 make 96256, so one is dropped and
    // 95232 stay.
    const auto limit = static_cast<UInt32>(2 * mASBD.mSampleRate);
    while (queued > limit) {
        KEL_LOG(sLog, 2, "*** Dropping %llu frames due to comatose master sync unit ***",
                static_cast<unsigned long long>(FramesOf(mQueue.Front())));
        mQueue.TakeFront();
        mPendingDiscontinuityFlags |= kDiscontinuity_DataLost;
        queued = mQueue.GetFrameCount();
    }
    KEL_LOG(sLog, 2, "Master sync unit hasn't started the timebase yet, buffering %llu total frames...",
            static_cast<unsigned long long>(queued));
}

// Renders up to `total` frames into the blocks, `chunk` first and then what the queue's rest makes at the rate's
// inverse, until the queue runs dry (unless flushing) or the renders run out. Answers the frames rendered.
UInt32 ClockFollowingResampler::RenderInto(std::vector<std::vector<std::byte>>& blocks, UInt32 total, UInt32 chunk,
                                           double inverse) {
    const UInt32 bytesPerFrame = mASBD.mBytesPerPacket;
    UInt32 done = 0;
    for (int renders = 0; done < total;) {
        // Traced for 20000 frames at rate 1, if the unit takes as many frames as it gives: 19992
        // is cut to 8192, then 11800 to 8192, then 3608 are rendered. The 8 left are below
        // kSmallestChunk and end the loop.
        if (chunk > kMaxFramesPerSlice) {
            chunk = kMaxFramesPerSlice;
            --renders;  // a cut render does not count
        }
        AudioBufferList list;
        for (std::vector<std::byte>& block : blocks) {
            list.push_back({1, MutableByteSpan(block).subspan(std::size_t{done} * bytesPerFrame,
                                                              std::size_t{chunk} * bytesPerFrame)});
        }
        KEL_LOG(sLog, 2, "[%p Render attempt %d]: Calling AudioUnitRender for %u frames (input frames = %llu)", this,
                renders, chunk, static_cast<unsigned long long>(mQueue.GetFrameCount()));
        UInt32 actionFlags = 0;
        AudioTimeStamp stamp;
        stamp.mSampleTime = static_cast<double>(mFramesKept + mFramesDiscarded);
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        const Status status = CatchStatus([&] { mUnit->Render(actionFlags, stamp, chunk, list); });
        const UInt64 left = mQueue.GetFrameCount();
        if (status == kNoErr) {
            mFramesKept += chunk;
            done += chunk;
            // A flush goes on with an empty queue, since the callback then feeds zeros that push
            // out what the unit holds.
            if (left == 0 && !mFlushing) break;
        } else if (status == kResamplerErr_NotEnoughInput) {
            KEL_LOG(sLog, 1, "%s", "#### Back from AudioUnitRender with error 'LESS', pulling again...");
        } else {
            Throw(status);
        }
        auto next = static_cast<UInt32>(inverse * static_cast<double>(left));
        // The same request could be refused again, so it is halved.
        if (next == chunk) next /= 2;
        if (!mFlushing && next > kChunkMargin) next -= kChunkMargin;
        chunk = mFlushing ? total - done : std::min(next, total - done);
        if (++renders >= kMostRenders || chunk < kSmallestChunk) break;
    }
    return done;
}

Ref<OrbSampleBuffer> ClockFollowingResampler::MakeOutput(std::vector<std::vector<std::byte>>& blocks, UInt32 discarded,
                                                         UInt32 kept, const OrbTime& presentationTime,
                                                         const Value& sourceFormat) {
    const UInt32 bytesPerFrame = mASBD.mBytesPerPacket;
    const Ref<OrbBlockBuffer> data = OrbBlockBuffer::CreateEmpty();
    for (std::vector<std::byte>& block : blocks) {
        if (discarded > 0) block.erase(block.begin(), block.begin() + std::size_t{discarded} * bytesPerFrame);
        block.resize(std::size_t{kept} * bytesPerFrame);
        data->AppendMemoryBlock(std::move(block));
    }
    const OrbSampleTimingInfo timing{.duration = OrbTime::Make(1, TimescaleOf(mASBD)),
                                     .presentationTimeStamp = presentationTime,
                                     .decodeTimeStamp = kOrbTimeInvalid};
    Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create({.data = data,
                                                           .format = mFormat,
                                                           .numSamples = kept,
                                                           .timing = One(timing),
                                                           .sequenceNumber = ++mLastSequenceNumber,
                                                           .discontinuityFlags = mPendingDiscontinuityFlags});
    // Cleared only after Create, so that a throw there keeps the flags for the next output.
    mPendingDiscontinuityFlags = 0;
    if (!sourceFormat.IsNull()) {
        output->SetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription, sourceFormat);
    }
    KEL_LOG(sLog, 2, "%s", "----------------------------------------");
    return output;
}

}  // namespace KEL::Unit
