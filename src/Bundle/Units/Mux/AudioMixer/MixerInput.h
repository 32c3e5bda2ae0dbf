#pragma once

// The queue of one input of the audio mixer: the buffers taken from that input, and what lets the mixer's render
// callback take any number of frames from them across buffer boundaries. Only the pull thread touches it.

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

// 32-bit float PCM with one buffer a channel, or one channel: all the mixer takes.
bool SampleBufferFormatDescriptionIsCanonical(const OrbSampleBuffer& buffer);

class MixerInput : Pinned {
public:
    struct BufferQueueElement {
        Ref<OrbSampleBuffer> buffer;
        UInt32 pullFlags = 0;  // of the pull that delivered it
    };

    // All zero when the input holds no format.
    AudioStreamBasicDescription GetASBD() const;
    const OrbFormatDescription* GetFormatDescription() const { return mFormat.Get(); }
    bool HoldsFormat() const { return mFormat != nullptr; }
    // The description's layout as channel descriptions; none when it has none.
    const std::optional<AudioChannelLayout>& GetChannelLayout() const { return mLayout; }
    UInt32 GetChannelCount() const { return static_cast<UInt32>(mPlanes.size()); }

    // Nothing when the description equals the one held.
    void SetFormatDescription(Ref<OrbFormatDescription> description);
    // A buffer without data is ignored.
    void EnqueueSBuf(const Ref<OrbSampleBuffer>& buffer, UInt32 pullFlags);
    void Clear(bool keepFormat);

    // True once a buffer has been queued since the last clear.
    bool HasQueuedSinceClear() const { return mQueuedSinceClear; }
    bool IsAtEndOfData() const { return mAtEndOfData; }
    // Queued audio or silence still to hand out.
    bool HoldsAudio() const { return !mQueue.empty() || mSilenceToPrepend > 0; }
    // Of the front buffer, whatever has been taken from it; invalid when the queue is empty.
    OrbTime EarliestPTS() const;
    // The silence still to prepend and the queued frames not yet taken, at the input's sample rate.
    OrbTime GetBufferQueueDuration() const;
    double GetBufferQueueFullness() const { return GetBufferQueueDuration().GetSeconds(); }
    void AddSilenceToPrepend(UInt64 frames) { mSilenceToPrepend += frames; }

    // Fills one plane a channel with `frames` samples: the silence to prepend, then the queue, then zeros once the
    // queue runs dry. The flags gain those of each buffer that starts to contribute, and 0x40 for a gap in sequence
    // numbers. `firstBuffer`, when given, gets the first buffer touched.
    void DequeueFrames(UInt32 frames, AudioBufferList& buffers, UInt32& discontinuityFlags,
                       Ref<OrbSampleBuffer>* firstBuffer);

private:
    SInt32 GetRate() const;

    Ref<OrbFormatDescription> mFormat;
    std::optional<AudioChannelLayout> mLayout;
    std::vector<BufferQueueElement> mQueue;  // oldest first
    UInt32 mFramesConsumed = 0;              // of the front buffer
    SInt64 mLastSequenceNumber = -1;
    UInt64 mQueuedFrames = 0;                     // not yet taken
    std::vector<std::vector<std::byte>> mPlanes;  // scratch handed to the matrix mixer, one a channel
    bool mAtEndOfData = false;
    bool mQueuedSinceClear = false;
    UInt64 mSilenceToPrepend = 0;  // frames
};

}  // namespace KEL::Unit
