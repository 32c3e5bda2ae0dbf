/*
 * Turns sample buffers of arbitrary length into runs of float samples of whatever length is asked
 * for. EnqueueSBuf appends a buffer and adopts its format, which sizes mPlanes. DequeueFrames then
 * copies from the front of the queue into those planes, with mFramesConsumed marking the place in
 * the front buffer and mQueuedFrames counting what is left. The two counters and the queue have to
 * change together, and Clear resets them together.
 */
#include "Bundle/Units/Mux/AudioMixer/MixerInput.h"

#include <algorithm>
#include <cstring>

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/UnitRecords.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_AudioMixer.Debug"};

constexpr std::size_t kSampleSize = sizeof(float);

}  // namespace

bool SampleBufferFormatDescriptionIsCanonical(const OrbSampleBuffer& buffer) {
    const OrbFormatDescription* description = buffer.GetFormatDescription();
    if (!description || description->GetMediaType() != kMediaType_Audio) return false;
    const AudioStreamBasicDescription& format = description->GetStreamBasicDescription();
    // One channel has the same byte layout interleaved or not, so it passes either way.
    // DequeueFrames relies on these checks when it takes every sample as 4 bytes and each channel
    // as one unbroken run.
    return format.IsPCM() && (format.IsNonInterleaved() || format.mChannelsPerFrame == 1) &&
           (format.mFormatFlags & kAudioFormatFlagIsFloat) && format.mBitsPerChannel == 32 &&
           format.mChannelsPerFrame != 0;
}

AudioStreamBasicDescription MixerInput::GetASBD() const {
    return mFormat ? mFormat->GetStreamBasicDescription() : AudioStreamBasicDescription{};
}

SInt32 MixerInput::GetRate() const {
    return static_cast<SInt32>(GetASBD().mSampleRate);
}

void MixerInput::SetFormatDescription(Ref<OrbFormatDescription> description) {
    if (description == mFormat || Equal(description.Get(), mFormat.Get())) return;
    mFormat = std::move(description);
    mLayout.reset();
    if (mFormat && mFormat->GetChannelLayout()) {
        // A layout that cannot be expanded is not an error: mLayout stays empty, as for a
        // description without one.
        CatchStatus([&] { mLayout = Helpers::Audio::ExpandAudioChannelLayout(*mFormat->GetChannelLayout()); });
    }
    const UInt32 channels = GetASBD().mChannelsPerFrame;
    // DequeueFrames fails unless the caller's list has as many buffers as there are planes, so the
    // plane count must follow the format. Without a format there are none.
    if (channels != mPlanes.size()) mPlanes.assign(channels, {});
}

void MixerInput::EnqueueSBuf(const Ref<OrbSampleBuffer>& buffer, UInt32 pullFlags) {
    if (!buffer->GetDataBuffer()) return;
    mQueue.push_back({buffer, pullFlags});
    mQueuedFrames += buffer->GetNumSamples();
    mQueuedSinceClear = true;
    SetFormatDescription(Retain(buffer->GetFormatDescription()));
}

void MixerInput::Clear(bool keepFormat) {
    if (!keepFormat) SetFormatDescription(nullptr);
    mQueue.clear();
    mAtEndOfData = false;
    mQueuedSinceClear = false;
    mFramesConsumed = 0;
    mSilenceToPrepend = 0;
    mQueuedFrames = 0;
    // Here -1 means no number seen yet, so the first buffer after a clear never counts as a gap.
    mLastSequenceNumber = -1;
}

OrbTime MixerInput::EarliestPTS() const {
    return mQueue.empty() ? kOrbTimeInvalid : mQueue.front().buffer->GetPresentationTimeStamp();
}

OrbTime MixerInput::GetBufferQueueDuration() const {
    const SInt32 rate = GetRate();
    // A missing format gives rate 0, which cannot serve as a timescale. Otherwise 480 frames of
    // silence and 960 queued frames at 48000 Hz make 1440/48000, or 30 ms.
    if (rate <= 0) return kOrbTimeZero;
    return OrbTime::Make(static_cast<SInt64>(mSilenceToPrepend + mQueuedFrames), rate);
}

// Each pass of the loop takes from one source only. The buffers handed back point into mPlanes, so
// they hold good only until the next call or a change of channel count.
void MixerInput::DequeueFrames(UInt32 frames, AudioBufferList& buffers, UInt32& discontinuityFlags,
                               Ref<OrbSampleBuffer>* firstBuffer) {
    Require(buffers.size() == mPlanes.size(), kCairnErr_BadInputData);
    const std::size_t byteCount = std::size_t{frames} * kSampleSize;
    for (std::vector<std::byte>& plane : mPlanes) {
        if (plane.size() < byteCount) plane.resize(byteCount);
    }

    UInt32 filled = 0;
    bool touched = false;
    while (filled < frames) {
        const UInt32 wanted = frames - filled;
        if (mSilenceToPrepend > 0) {
            const auto silence = static_cast<UInt32>(std::min<UInt64>(wanted, mSilenceToPrepend));
            for (auto& plane : mPlanes) std::memset(plane.data() + filled * kSampleSize, 0, silence * kSampleSize);
            mSilenceToPrepend -= silence;
            filled += silence;
            KEL_LOG(sLog, 3, "%p MixerInput provided %llu frames of prepended silence", this,
                    static_cast<unsigned long long>(silence));
        } else if (!mQueue.empty()) {
            BufferQueueElement& front = mQueue.front();
            const OrbSampleBuffer& buffer = *front.buffer;
            if (!touched && firstBuffer) *firstBuffer = front.buffer;
            touched = true;

            const std::size_t samples = buffer.GetNumSamples();
            // Asked for 512 frames with 800 of 1024 already taken, this pass copies 224 and the
            // next wants 288.
            const auto count = static_cast<UInt32>(std::min<std::size_t>(wanted, samples - mFramesConsumed));
            for (std::size_t c = 0; c < mPlanes.size(); ++c) {
                // The channels lie one after another in the block, each `samples` long. With 1024
                // samples and 256 taken, channel 1 is read from byte (1024 + 256) * 4 = 5120.
                const std::size_t offset = (c * samples + mFramesConsumed) * kSampleSize;
                buffer.GetDataBuffer()->CopyDataBytes(
                    offset, MutableByteSpan(mPlanes[c]).subspan(filled * kSampleSize, count * kSampleSize));
            }
            // A buffer may be visited by several calls, but its flags and number count once, when
            // its first frame is taken.
            if (mFramesConsumed == 0) {
                discontinuityFlags |= buffer.GetDiscontinuityFlags();
                const auto number = static_cast<SInt64>(buffer.GetSequenceNumber());
                if (mLastSequenceNumber != -1 && number != mLastSequenceNumber + 1) {
                    discontinuityFlags |= kDiscontinuity_DataLost;
                }
                mLastSequenceNumber = number;
            }
            mFramesConsumed += count;
            mQueuedFrames -= count;
            filled += count;
            // End of data is noted only when the last frame has been taken, not when the buffer is
            // queued. A buffer of no frames also ends here, so it cannot stall the loop.
            if (mFramesConsumed == samples) {
                if (front.pullFlags & kEndOfStream) mAtEndOfData = true;
                // Both `front` and `buffer` refer into the erased element and must not be used
                // after this.
                mQueue.erase(mQueue.begin());
                mFramesConsumed = 0;
            }
        } else {
            for (auto& plane : mPlanes) std::memset(plane.data() + filled * kSampleSize, 0, wanted * kSampleSize);
            KEL_LOG(sLog, 3, "%p MixerInput's buffer queue ran dry, producing %lu frames of silence", this,
                    static_cast<unsigned long>(wanted));
            filled = frames;
        }
    }

    for (std::size_t c = 0; c < mPlanes.size(); ++c) {
        // A plane may be longer than this request because it never shrinks after a larger one, so
        // only the first byteCount bytes are handed out.
        buffers[c] = {1, MutableByteSpan(mPlanes[c]).first(byteCount)};
    }
}

}  // namespace KEL::Unit
