/*
 * Feeds pulled buffers into the input queues and answers what the mix asks of them: which inputs
 * have ended, how far apart their starts lie, how many frames can be mixed and what all channels
 * look like side by side. _EnqueueSourceData queues or holds back each buffer and reports what it
 * met. The alignment needs audio in the queues and sets the time from which the mix counts on.
 * mPrimaryInput, picked at the first buffer that can be accepted, sets the sample rate for the
 * others. These functions work on mMixerInputs without taking mMutex themselves, so the caller
 * must hold it.
 */
#include "Bundle/Units/Mux/AudioMixer/KEL_Unit_Mux_AudioMixer.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_AudioMixer.Debug"};

// A queue that holds this much is emptied, so that one fast input cannot hold memory while another starves.
constexpr double kMaximumQueueSeconds = 5.0;
// Hard discontinuities for the mixer: every flag but this one, 0x2 included.
constexpr UInt32 kIgnoredDiscontinuities = kDiscontinuity_Soft;

unsigned long long Value(const OrbTime& time) {
    return static_cast<unsigned long long>(time.value);
}
unsigned Scale(const OrbTime& time) {
    return static_cast<unsigned>(time.timescale);
}

}  // namespace

// A second pass over the same entries is possible because a buffer that is held back stays where
// it was. The pass goes on after a refused buffer, so one bad input does not keep the others from
// being queued.
KELUAudioMixer::EnqueueReport KELUAudioMixer::_EnqueueSourceData(std::vector<Ref<OrbSampleBuffer>>& entries,
                                                                 std::span<InputState> inputs, bool firstPass,
                                                                 Status& status) {
    EnqueueReport report;
    // Each refusal is logged, but status keeps the first failure, or one the caller passed in.
    const auto fail = [&](UInt32 i) {
        KEL_LOG(sLog, 1, "%p *** Detected non conformant sbuf on mInputs[ %u ]", this, i);
        if (status == kNoErr) status = kCairnErr_BadInputData;
    };
    for (UInt32 i = 0; i < entries.size() && i < mMixerInputs.size(); ++i) {
        if (!IsConnected(i)) continue;
        MixerInput& input = *mMixerInputs[i];
        if (input.GetBufferQueueFullness() >= kMaximumQueueSeconds) {
            KEL_LOG(sLog, 2, "%p ***Clearing mInputs[ %u ] because it's too full, adding dataWasDropped flag", this, i);
            input.Clear(true);
            // Stays pending until _Mix puts it on the next output buffer, which tells the receiver
            // of the gap.
            mPendingDiscontinuityFlags |= kDiscontinuity_DataLost;
        }
        // One connected input that is not at its end clears this. With no input connected it stays
        // true.
        if (!IsInputAtEnd(i)) report.allAtEndOfData = false;
        const Ref<OrbSampleBuffer>& buffer = entries[i];
        if (!buffer) continue;

        // A buffer without data is a marker and is never queued. With markers on inputs 0 and 2 in
        // one call, only the one on input 0 is asked for its reason.
        if (!buffer->GetDataBuffer()) {
            if (!report.sawNoDataBuffer) {
                report.sawNoDataBuffer = true;
                if (const std::optional<SInt32> reason = GetNoDataReason(*buffer)) report.noDataReason = *reason;
                KEL_LOG(sLog, 1, "%p ***Detected noData (%u) on mInputs[ %u ]", this,
                        static_cast<unsigned>(report.noDataReason), i);
            }
            continue;
        }

        // Needed only where a format would be taken on. A buffer that matches the format its queue
        // already holds goes in without this test.
        const bool canonical = SampleBufferFormatDescriptionIsCanonical(*buffer);
        // Against the buffer pulled before it, and against what the queue holds.
        const bool formatDiffers =
            input.HoldsFormat() &&
            (GetInput(i).FormatChanged() || !Equal(buffer->GetFormatDescription(), input.GetFormatDescription()));
        // Only the first pass stops here. On a later one the same buffer goes on to the queue
        // instead of being reported again.
        if (firstPass && (buffer->GetDiscontinuityFlags() & ~kIgnoredDiscontinuities) != 0) {
            KEL_LOG(sLog, 1, "%p ***Detected discontinuity (%x) on mInputs[ %u ]", this,
                    buffer->GetDiscontinuityFlags(), i);
            report.sawDiscontinuities = true;
            // A format that changes with the discontinuity must not survive the flush.
            if (formatDiffers) report.sawFormatChange = true;
            continue;
        }

        // With no primary yet there is no rate to compare with, so being canonical is enough.
        if (mPrimaryInput < 0) {
            if (!canonical) {
                fail(i);
                continue;
            }
            mPrimaryInput = static_cast<SInt32>(i);
        } else if (input.HoldsFormat()) {
            if (formatDiffers) {
                if (canonical) {
                    KEL_LOG(sLog, 1, "%p *** Detected a format change on mInputs[ %u ] mid-stream!", this, i);
                    report.sawFormatChange = true;
                } else {
                    fail(i);
                }
                continue;
            }
        } else {
            if (!canonical) {
                fail(i);
                continue;
            }
            // An input that joins later must run at the primary's rate. With the primary at 48000,
            // a first buffer at 44100 is reported as a format change and stays in entries.
            const double primaryRate = mMixerInputs[mPrimaryInput]->GetASBD().mSampleRate;
            if (buffer->GetFormatDescription()->GetStreamBasicDescription().mSampleRate != primaryRate) {
                KEL_LOG(sLog, 1, "%p *** Detected sbuf w/ non-matching sample rate on mInputs[ %u ]", this, i);
                report.sawFormatChange = true;
                continue;
            }
        }

        input.EnqueueSBuf(buffer, inputs[i].flags);
        KEL_LOG(sLog, 2, "%p Enqueued %8u samples on mInputs[ %u ] w/ pts = %10llu / %8u, dur = %10llu / %8u", this,
                static_cast<unsigned>(buffer->GetNumSamples()), i, Value(buffer->GetPresentationTimeStamp()),
                Scale(buffer->GetPresentationTimeStamp()), Value(buffer->GetDuration()), Scale(buffer->GetDuration()));
        // Null marks the buffer as taken; an entry still set after the pass was not queued.
        entries[i] = nullptr;
    }

    for (UInt32 i = 0; i < mMixerInputs.size(); ++i) {
        // Only here does holding a format mean having queued audio since the last clear. An input that has ended
        // queues nothing more: it keeps the format it had, and one that never had any fails the set-up.
        if (IsConnected(i) && !HasInputEnded(i) && !mMixerInputs[i]->HasQueuedSinceClear()) {
            report.allHaveFormat = false;
        }
    }
    return report;
}

// An input whose source has ended but whose queue still holds audio is not at its end by the
// second test, so that audio still gets mixed.
bool KELUAudioMixer::IsInputAtEnd(UInt32 input) const {
    const MixerInput& queue = *mMixerInputs[input];
    return queue.IsAtEndOfData() || (HasInputEnded(input) && !queue.HoldsAudio());
}

bool KELUAudioMixer::AreAllInputsAtEnd() const {
    for (UInt32 i = 0; i < mMixerInputs.size(); ++i) {
        if (IsConnected(i) && !IsInputAtEnd(i)) return false;
    }
    return true;
}

// The first loop must finish before the second, as each lead is measured from the earliest start
// of all. If input 0 starts at 1.00 s and input 1 at 1.02 s, both at 48000, input 1 gets 960
// frames of silence and input 0 none.
void KELUAudioMixer::_AlignInputBufferQueuesForStartup() {
    OrbTime start = kOrbTimePositiveInfinity;
    for (UInt32 i = 0; i < mMixerInputs.size(); ++i) {
        if (!IsConnected(i)) continue;
        const OrbTime earliest = mMixerInputs[i]->EarliestPTS();
        if (sLog.IsOn(2)) {
            const OrbTime shown = earliest.IsNumeric() ? earliest.ConvertScale(90000) : earliest;
            KEL_LOG_ERROR("%p [Input %u] earliest pts = %lld / %d (%lld / %d)", this, i,
                          static_cast<long long>(earliest.value), earliest.timescale,
                          static_cast<long long>(shown.value), shown.timescale);
        }
        if (earliest.IsValid() && earliest < start) start = earliest;
    }
    KEL_LOG(sLog, 1, "%p earliest pts = %10llu / %8u", this, Value(start), Scale(start));

    for (UInt32 i = 0; i < mMixerInputs.size(); ++i) {
        if (!IsConnected(i)) continue;
        MixerInput& input = *mMixerInputs[i];
        const OrbTime earliest = input.EarliestPTS();
        if (!earliest.IsValid()) continue;
        const OrbTime lead = earliest - start;
        if (lead.GetSeconds() <= 0.0) continue;
        // The silence counts towards the queue limit: 2 s queued and a lead of 3 s reach 5 s, and
        // the start-up throws.
        if ((input.GetBufferQueueDuration() + lead).GetSeconds() >= kMaximumQueueSeconds) {
            Throw(kCairnErr_PoolExhausted);
        }
        const auto rate = static_cast<SInt32>(input.GetASBD().mSampleRate);
        // Rounded to whole frames, so inputs line up to within half a frame: 480.48 frames become
        // 480.
        const OrbTime silence = lead.ConvertScale(rate, Rounding::HalfAwayFromZero);
        KEL_LOG(sLog, 1, "%p prepending dur = %10llu / %8u silence frames to mInputs[ %u ]", this, Value(silence),
                Scale(silence), i);
        input.AddSilenceToPrepend(static_cast<UInt64>(silence.value));
    }
    mNextOutputTime = start;
}

// With 1024 frames queued on one input and 512 on another the answer is 512, so no running input
// is asked for more than it has. Inputs at their end are left out, or they would hold back those
// still running. If none is running the answer is 0.
UInt32 KELUAudioMixer::_GetNumInputFramesToPull() const {
    OrbTime least = kOrbTimePositiveInfinity;
    for (UInt32 i = 0; i < mMixerInputs.size(); ++i) {
        if (!IsConnected(i) || IsInputAtEnd(i)) continue;
        const OrbTime duration = mMixerInputs[i]->GetBufferQueueDuration();
        KEL_LOG(sLog, 3, "%p [Input %u] num input frames = %lld / %d", this, i, static_cast<long long>(duration.value),
                duration.timescale);
        if (duration < least) least = duration;
    }
    if (least == kOrbTimePositiveInfinity || mPrimaryInput < 0) return 0;
    const auto rate = static_cast<SInt32>(mMixerInputs[mPrimaryInput]->GetASBD().mSampleRate);
    return static_cast<UInt32>(least.ConvertScale(rate, Rounding::HalfAwayFromZero).value);
}

// Takes the first format found and adds only the channel counts of the rest: a stereo input
// followed by a mono one gives the stereo format with 3 channels. The other fields stay those of
// the first.
AudioStreamBasicDescription KELUAudioMixer::_GetAggregateInputASBD() const {
    AudioStreamBasicDescription aggregate{};
    for (const auto& input : mMixerInputs) {
        const AudioStreamBasicDescription format = input->GetASBD();
        if (aggregate.mFormatID == 0) {
            aggregate = format;
        } else {
            aggregate.mChannelsPerFrame += format.mChannelsPerFrame;
        }
    }
    return aggregate;
}

// Labels follow the order of the inputs, so label k belongs to channel k of the aggregate. A
// stereo input without a layout followed by a mono one gives Left, Right, Center.
std::optional<AudioChannelLayout> KELUAudioMixer::_GetAggregateInputChannelLayout() const {
    if (_GetAggregateInputASBD().mChannelsPerFrame == 0) return std::nullopt;
    AudioChannelLayout layout;
    for (const auto& input : mMixerInputs) {
        const UInt32 channels = input->GetASBD().mChannelsPerFrame;
        const std::optional<AudioChannelLayout>& own = input->GetChannelLayout();
        // A layout may describe fewer channels than the format has; the rest are labelled as if there were none.
        const std::size_t described = own ? std::min<std::size_t>(own->mChannelDescriptions.size(), channels) : 0;
        for (std::size_t c = 0; c < channels; ++c) {
            if (c < described) {
                layout.mChannelDescriptions.push_back(own->mChannelDescriptions[c]);
            } else if (channels == 2) {
                layout.mChannelDescriptions.push_back(
                    {.mChannelLabel = c == 0 ? kAudioChannelLabel_Left : kAudioChannelLabel_Right});
            } else {
                layout.mChannelDescriptions.push_back({.mChannelLabel = kAudioChannelLabel_Center});
            }
        }
    }
    return layout;
}

}  // namespace KEL::Unit
