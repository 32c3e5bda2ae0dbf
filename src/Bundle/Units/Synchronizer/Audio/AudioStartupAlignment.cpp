/*
 * Finds the first queued buffer with data, compares its start with the video's, and then either
 * pads that buffer with silence or cuts audio from the queue until the two starts agree. Buffers
 * are not edited in place: a changed one is built anew and then swapped into the queue, so a
 * failure while building leaves the queue's buffer as it was. Buffers without data are stepped
 * over and stay queued.
 */
#include "Bundle/Units/Synchronizer/Audio/AudioStartupAlignment.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Synchronizer_Audio.Debug"};

// What is needed to find a sample in data that holds one channel's samples after another's;
// bytesPerFrame is the size of one frame in a single channel.
struct AudioLayout {
    SInt32 timescale;  // the sample rate
    UInt32 bytesPerFrame;
    UInt32 channels;
};

AudioLayout LayoutOf(const OrbSampleBuffer& buffer) {
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    Require(format != nullptr, kCairnErr_BadInputData);
    const AudioStreamBasicDescription& asbd = format->GetStreamBasicDescription();
    // A rate below 1 would become a timescale of 0 in the cast below, and a packet size of 0 would
    // make every offset in Remake 0.
    Require(asbd.mSampleRate >= 1 && asbd.mBytesPerPacket > 0, kCairnErr_BadInputData);
    return {static_cast<SInt32>(asbd.mSampleRate), asbd.mBytesPerPacket, asbd.mChannelsPerFrame};
}

SInt64 FramesIn(const OrbTime& time, SInt32 timescale) {
    return time.ConvertScale(timescale).value;
}

// `frames` frames of each channel of `old`, starting at `first`, after `silence` frames of zeros.
Ref<OrbSampleBuffer> Remake(const OrbSampleBuffer& old, const AudioLayout& layout, UInt64 silence, UInt64 first,
                            UInt64 frames, const OrbTime& start) {
    const UInt64 count = FramesOf(old);
    const Ref<OrbBlockBuffer> data = OrbBlockBuffer::CreateEmpty();
    // Each channel gets a block of its own, appended in channel order, so the new buffer keeps the
    // channel-after-channel layout of the old one.
    for (UInt32 channel = 0; channel < layout.channels; ++channel) {
        // The vector starts out zeroed, so the silence needs no writing; only the part after it is
        // filled.
        std::vector<std::byte> block((silence + frames) * layout.bytesPerFrame);
        const MutableByteSpan samples = MutableByteSpan(block).subspan(silence * layout.bytesPerFrame);
        // Channels lie a full `count` frames apart in the old data, however few are kept. With
        // 1024 frames of 4 bytes and `first` at 256, channel 1 is read from byte (1024 + 256) * 4
        // = 5120.
        old.GetDataBuffer()->CopyDataBytes((channel * count + first) * layout.bytesPerFrame, samples);
        data->AppendMemoryBlock(std::move(block));
    }
    // One frame's duration stands for every sample.
    const OrbSampleTimingInfo timing{.duration = OrbTime::Make(1, layout.timescale),
                                     .presentationTimeStamp = start,
                                     .decodeTimeStamp = kOrbTimeInvalid};
    Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = data,
                                                           .format = Retain(old.GetFormatDescription()),
                                                           .numSamples = silence + frames,
                                                           .timing = One(timing),
                                                           .sequenceNumber = old.GetSequenceNumber(),
                                                           .discontinuityFlags = old.GetDiscontinuityFlags()});
    // Create takes no attachments, so the source format has to be carried over by hand.
    const Value source = old.GetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription);
    if (!source.IsNull()) buffer->SetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription, source);
    return buffer;
}

void PadWithSilence(AudioSyncQueue& queue, std::size_t index, const OrbTime& audioStart, const OrbTime& videoStart) {
    const OrbSampleBuffer& buffer = *queue.Buffers()[index];
    const AudioLayout layout = LayoutOf(buffer);
    // In the sample rate's timescale the value of the gap is a number of frames: half a second at
    // 48000 gives 24000.
    const OrbTime gap = (audioStart - videoStart).ConvertScale(layout.timescale);
    // Checked before Remake, so that a far-off start is refused before memory is taken for its
    // silence.
    if (gap.GetSeconds() > kLongestStartupSilence) {
        KEL_LOG_ERROR("### difference duration seconds %lf > 10.0", gap.GetSeconds());
        Throw(kCairnErr_AudioVideoTooFarApart);
    }
    KEL_LOG(sLog, 1, "video is earlier than audio by %f seconds", gap.GetSeconds());
    queue.Replace(index, Remake(buffer, layout, static_cast<UInt64>(gap.value), 0, FramesOf(buffer),
                                videoStart.ConvertScale(audioStart.timescale)));
}

// False when the queue ran out before V.
bool CutBefore(AudioSyncQueue& queue, std::size_t index, const OrbTime& videoStart) {
    while (index < queue.Buffers().size()) {
        const OrbSampleBuffer& buffer = *queue.Buffers()[index];
        if (!buffer.GetDataBuffer()) {
            ++index;
            continue;
        }
        const AudioLayout layout = LayoutOf(buffer);
        const UInt64 count = FramesOf(buffer);
        const OrbTime start = buffer.GetPresentationTimeStamp();
        // Can hold on the first pass only if the caller let V equal the start; normally it is met
        // after earlier buffers were erased.
        if (start >= videoStart) {  // the audio before V is gone, and this buffer begins after a gap, or at V
            if (start > videoStart) PadWithSilence(queue, index, start, videoStart);
            return true;
        }
        // The end follows from the frame count and the sample rate, not from the buffer's own
        // duration.
        const OrbTime end = start + OrbTime::Make(static_cast<SInt64>(count), layout.timescale);
        // At 48000, a buffer of 1024 frames from 48000 ends at 49024; with V at 48480, 544 frames
        // are kept and the first 480 are cut.
        const SInt64 kept = end > videoStart ? FramesIn(end - videoStart, layout.timescale) : 0;
        if (kept <= 0) {
            KEL_LOG(sLog, 1, "trimming entire sbuf %p (%llu frames)", &buffer, static_cast<unsigned long long>(count));
            // The next buffer moves into this index, so it must not be advanced. The log line
            // comes first because the queue's reference to the buffer ends here.
            queue.Erase(index);
            continue;
        }
        queue.Replace(index, Remake(buffer, layout, 0, count - kept, kept, videoStart.ConvertScale(layout.timescale)));
        return true;
    }
    // The buffers erased so far stay erased, so the next call starts from whatever has been queued
    // since.
    return false;
}

}  // namespace

bool AlignQueueWithEarliestVideoTime(AudioSyncQueue& queue, const std::function<OrbTime()>& earliestVideoTime) {
    const std::vector<Ref<OrbSampleBuffer>>& buffers = queue.Buffers();
    std::size_t index = 0;
    while (index < buffers.size() && !buffers[index]->GetDataBuffer()) ++index;
    // Returns before the video time is asked for, as there is no audio start to compare it with.
    if (index == buffers.size()) return false;

    const OrbTime audioStart = buffers[index]->GetPresentationTimeStamp();
    KEL_LOG(sLog, 1, "Earliest audio pts { %lld / %d }", static_cast<long long>(audioStart.value),
            audioStart.timescale);
    OrbTime videoStart = earliestVideoTime();
    // Making the two starts equal lets the next line report the queue as aligned without touching
    // it.
    if (!videoStart.IsValid()) videoStart = audioStart;
    // A start that is valid but not numeric gives no gap to measure, so the queue is passed as it
    // is.
    if (!videoStart.IsNumeric() || !audioStart.IsNumeric() || videoStart == audioStart) return true;
    if (videoStart < audioStart) {
        PadWithSilence(queue, index, audioStart, videoStart);
        return true;
    }
    return CutBefore(queue, index, videoStart);
}

}  // namespace KEL::Unit
