#pragma once

// The audio synchronizer's FIFO of input buffers and markers without data. Buffers hold float PCM, one channel after
// another (non-interleaved, or one channel); the front one may be partly taken.

#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

class AudioSyncQueue {
public:
    AudioSyncQueue() { mBuffers.reserve(32); }

    void Push(Ref<OrbSampleBuffer> buffer) { mBuffers.push_back(std::move(buffer)); }
    // The buffer pushed last, taken back.
    void PopBack() { mBuffers.pop_back(); }
    Ref<OrbSampleBuffer> TakeFront();
    // From the back.
    void Clear();
    // Puts `buffer` in the place of the one at `index`; a front that was partly taken is whole again.
    void Replace(std::size_t index, Ref<OrbSampleBuffer> buffer);
    void Erase(std::size_t index);

    bool IsEmpty() const { return mBuffers.empty(); }
    OrbSampleBuffer& Front() const { return *mBuffers.front(); }
    const std::vector<Ref<OrbSampleBuffer>>& Buffers() const { return mBuffers; }

    UInt32 GetFrontFramesConsumed() const { return mFrontFramesConsumed; }
    // Of the buffers up to the first marker, less what the front has given.
    UInt64 GetFrameCount() const;

    // Copies up to `frames` frames into one plane a channel, from the front on and until a marker, and takes what it
    // used up. The flags of each buffer first touched are added to `flags`. Answers the frames copied.
    UInt32 Provide(UInt32 frames, std::span<const std::span<float>> planes, UInt32& flags);

private:
    std::vector<Ref<OrbSampleBuffer>> mBuffers;
    UInt32 mFrontFramesConsumed = 0;
};

// The frames of a sample buffer: its sample count.
inline UInt64 FramesOf(const OrbSampleBuffer& buffer) {
    return buffer.GetNumSamples();
}

}  // namespace KEL::Unit
