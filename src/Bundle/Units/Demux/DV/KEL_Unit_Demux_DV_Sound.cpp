/*
 * Turns a frame's sound into PCM buffers on the audio output. MakeAudioBuffer reads the samples
 * straight from the frame, or through the tuner while that is tuning, and MakeSilence fills in for
 * a frame without sound once the stream has had some. Both end in EmitAudio, which stamps the
 * buffer, queues it and moves the output's time on by the samples sent; DrainTuner sends what the
 * tuner still holds the same way. mSilenceCounter follows the frames with sound too, so that
 * silence takes up the sample cycle where they left it.
 */
#include "Bundle/Units/Demux/DV/KEL_Unit_Demux_DV.h"
#include "Bundle/Units/Demux/DV/KEL_Unit_Demux_DV_Timing.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"

namespace KEL::Unit {
namespace {

using namespace DVTiming;
using Helpers::DVFormatDescriptions;
using Helpers::DVFrameMinder;

constexpr std::size_t kBytesPerSample = 2;
constexpr std::size_t kSmallestAudioBuffer = 2000;  // sample frames

// The output's description tells its rate in hertz, while the sample cycle is looked up by this
// type. Rates other than 32000 and 44100 count as 48 kHz.
DVFrameMinder::DVSampleRate SampleRateOfHertz(UInt32 hertz) {
    switch (hertz) {
    case 32000: return DVFrameMinder::DVSampleRate::k32kHz;
    case 44100: return DVFrameMinder::DVSampleRate::k44kHz;
    default: return DVFrameMinder::DVSampleRate::k48kHz;
    }
}

// Steps the position in the locked cycle of 525/60 past a frame that held `count` samples, first moving it to where
// that count belongs when it is not the one expected.
void FollowCycle(DVFrameMinder::DVSampleRate rate, bool is525_60, unsigned count, UInt16& counter) {
    constexpr UInt16 kLongestCycle = 100;
    // GetNumSampleFrames steps the counter it is given, so the search works on a copy. At 48 kHz
    // the 525/60 cycle is one frame of 1600 samples and four of 1602: if 1600 is expected and 1602
    // arrives, the counter moves to the first position that gives 1602. A count found at no
    // position, as resampling can produce, leaves the counter in place. The last call then steps
    // it past this frame.
    UInt16 probe = counter;
    if (DVFrameMinder::GetNumSampleFrames(rate, is525_60, probe) != count) {
        for (UInt16 position = 0; position < kLongestCycle; ++position) {
            probe = position;
            if (DVFrameMinder::GetNumSampleFrames(rate, is525_60, probe) != count) continue;
            counter = position;
            break;
        }
    }
    DVFrameMinder::GetNumSampleFrames(rate, is525_60, counter);
}

}  // namespace

void KELUDVDemux::MakeAudioBuffer(const Frame& frame) {
    OutputState& output = Out(kDemuxBus_Audio);
    DVFrameMinder minder(frame.bytes);
    // Sound that its source-control pack says was not played at a speed that gives it (0 or 0x7F) is silenced. Where
    // the pack is blank the samples are read: those that the tape lost are error samples, and concealed.
    const UInt8 speed = minder.GetSpeedByte() & 0x7F;
    mAudioValid = !minder.HasAudioSourceControl() || (speed != 0 && speed != 0x7F);
    const auto& audio = frame.audio;
    if (!audio) {
        // Until the first sound arrives there is nothing to keep in step, and such frames give no
        // buffer.
        if (mStreamHasAudio) MakeSilence(frame);
        return;
    }
    if (!mStreamHasAudio) {
        // Sound that begins after frames without it starts with its frame.
        mStreamHasAudio = true;
        output.timing.presentationTimeStamp = mFrameTime;
    }

    const UInt32 rate = DVFrameMinder::GetHertz(audio->rate);
    OrbFormatDescription* description =
        DVFormatDescriptions::GetAudioDescription(rate, audio->channels, audio->layoutIndex);
    if (!description) {
        output.pendingFlags |= kDiscontinuity_UnusableFormat;
        return;
    }
    // Compared before output.current is replaced below. The tuner starts over, since what it has
    // gathered belongs to the old rate or channel layout.
    if (output.current && output.current != description) {
        output.pendingFlags |= kDiscontinuity_FormatChanged;
        mTuner.Reset();
    }
    // Only a change to locked sound resets the tuner here, not each locked frame. The first locked
    // frame counts as such a change, as mPreviousLocked starts out false.
    if (audio->locked && !mPreviousLocked) mTuner.Reset();
    mPreviousLocked = audio->locked;
    output.current = description;

    // Comes before IsTuning is asked, so the tuner already knows this frame's sample count.
    if (!audio->locked) mTuner.Measure(audio->samples, minder.Is525_60(), rate);
    std::vector<std::byte> samples;
    UInt32 count = 0;
    if (mTuner.IsTuning()) {
        const Status status = CatchStatus([&] {
            // The tuner may have nothing to give yet; count then stays 0 and no buffer goes out
            // for this frame.
            if (auto tuned = mTuner.Tune(&minder)) {
                samples = std::move(tuned->samples);
                count = tuned->sampleCount;
            }
        });
        if (status != kNoErr) {
            output.pendingFlags |= kDiscontinuity_UnusableFormat;
            return;
        }
    } else {
        count = audio->samples;
        // Extraction gets room for at least 2000 sample frames, and the surplus is cut off
        // afterwards so that the data matches the sample count. For 1602 stereo samples that is
        // 8000 bytes, cut to 6408.
        samples.resize(std::max<std::size_t>(count, kSmallestAudioBuffer) * audio->channels * kBytesPerSample);
        minder.ExtractAudio(samples, audio->bits, audio->channels, count);
        samples.resize(std::size_t{count} * audio->channels * kBytesPerSample);
    }
    if (count == 0) return;
    FollowCycle(audio->rate, minder.Is525_60(), count, mSilenceCounter);
    if (!mAudioValid) {
        // Only the content is cleared: the buffer keeps its length, so the time stamps after it do
        // not move.
        std::ranges::fill(samples, std::byte{0});
        CountSilence(count, rate, true);
    }
    EmitAudio(std::move(samples), count, audio->channels, rate, frame.hostTime);
}

// A frame without its sound in a stream that has sound: a frame's worth of silence keeps the sound in step.
void KELUDVDemux::MakeSilence(const Frame& frame) {
    const OutputState& output = Out(kDemuxBus_Audio);
    // Without a description there is no rate or channel count to make silence in.
    if (!output.current) return;
    const AudioStreamBasicDescription& format = output.current->GetStreamBasicDescription();
    const auto rate = static_cast<UInt32>(format.mSampleRate);
    const bool is525_60 = DVFrameMinder(frame.bytes).Is525_60();
    // Also steps the counter. At 48 kHz in 525/60, five silent frames in a row add up to 8008
    // samples, the exact length of five frames at 1601.6 each.
    const UInt32 count = DVFrameMinder::GetNumSampleFrames(SampleRateOfHertz(rate), is525_60, mSilenceCounter);
    std::vector<std::byte> silence(std::size_t{count} * format.mChannelsPerFrame * kBytesPerSample);
    CountSilence(count, rate, false);
    EmitAudio(std::move(silence), count, format.mChannelsPerFrame, rate, frame.hostTime);
}

void KELUDVDemux::EmitAudio(std::vector<std::byte> samples, UInt32 sampleCount, UInt32 channels, UInt32 rate,
                            std::optional<UInt64> hostTime) {
    OutputState& output = Out(kDemuxBus_Audio);
    for (UInt32 channel = 0; channel < channels && channel < mDebugFiles.size(); ++channel) {
        if (!mDebugFiles[channel]) continue;
        // Samples are interleaved, so each channel is picked out into its own file: in stereo,
        // sample 3 of channel 1 starts at byte 14. This must run before the samples are moved into
        // the block buffer.
        for (UInt32 i = 0; i < sampleCount; ++i) {
            std::fwrite(&samples[(std::size_t{i} * channels + channel) * kBytesPerSample], kBytesPerSample, 1,
                        mDebugFiles[channel]);
        }
    }

    const auto timescale = static_cast<SInt32>(rate);
    // The duration is that of one sample frame, not of the buffer; the sample count tells the
    // rest.
    output.timing.duration = OrbTime::Make(1, timescale);
    output.timing.presentationTimeStamp = InTimescale(output.timing.presentationTimeStamp, timescale);
    const std::size_t sampleSize = kBytesPerSample * channels;
    const Status status = CatchStatus([&] {
        Ref<OrbSampleBuffer> buffer =
            OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(samples)),
                                     .format = Retain(output.current),
                                     .numSamples = sampleCount,
                                     .timing = One(output.timing),
                                     .sizes = One(sampleSize),
                                     .sequenceNumber = output.sequenceNumber + 1,
                                     .discontinuityFlags = output.pendingFlags});
        if (hostTime) AttachHostTime(*buffer, *hostTime);
        KEL_LOG(sDVDemuxLog, 2, "A - PTS = %lld : %d",
                static_cast<long long>(output.timing.presentationTimeStamp.value),
                output.timing.presentationTimeStamp.timescale);
        mOutputQueue.push_back(std::move(buffer));
    });
    // The pending flags are cleared only once a buffer has carried them out, so after a failure
    // they wait for the next one together with this flag.
    if (status != kNoErr) {
        output.pendingFlags |= kDiscontinuity_UnusableFormat;
        return;
    }
    ++output.sequenceNumber;
    output.pendingFlags = 0;
    output.timing.presentationTimeStamp += OrbTime::Make(sampleCount, timescale);
}

void KELUDVDemux::CountSilence(UInt32 sampleCount, UInt32 rate, bool atNoSoundSpeed) {
    if (rate == 0) return;
    // Multiplied in 64 bits before dividing: 1602 samples at 48000 give 33,375,000 ns, but the
    // product on the way is far beyond 32 bits.
    const UInt64 nanoseconds = UInt64{sampleCount} * kNanosecondsPerSecond / rate;
    // The counters are atomic one by one, not as a group: a reader on another thread may see the
    // frame counted before its length is added.
    ++mSilencedFrames;
    mSilencedNanoseconds += nanoseconds;
    if (!atNoSoundSpeed) return;
    ++mSilencedAtSpeedFrames;
    mSilencedAtSpeedNanoseconds += nanoseconds;
}

void KELUDVDemux::DrainTuner() {
    if (!mTuner.IsTuning() || !Out(kDemuxBus_Audio).current) return;
    // No frame comes with the drained samples, so the current time stands in for a frame's host
    // time.
    const UInt64 now = GetHostTime();
    std::optional<AudioSampleRateTuner::Output> drained;
    // A null minder asks for what is held without giving a new frame. Channels and rate then come
    // from the tuner's own output.
    const Status status = CatchStatus([&] { drained = mTuner.Tune(nullptr); });
    if (status != kNoErr) {
        Out(kDemuxBus_Audio).pendingFlags |= kDiscontinuity_UnusableFormat;
        return;
    }
    if (drained) EmitAudio(std::move(drained->samples), drained->sampleCount, drained->channels, drained->rate, now);
}

}  // namespace KEL::Unit
