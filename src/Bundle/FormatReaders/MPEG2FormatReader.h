#pragma once

// A format reader over an MPEG-2 program stream. It reads the stream forward, a mebibyte at a time as its cursors
// need samples, through an MPEG2Processor that fills one queue for video and one for audio. Each track keeps a
// window of its last 32 samples, and cursors point into that window; nothing is indexed, so a cursor reaches only
// what the window still holds, and the reader knows no exact duration and no sample locations.
//
// The tracks are the video (stream E0) and the audio (stream C0, or the first AC-3 sub-stream) that the first
// mebibyte holds, in that order. A queue that no cursor reads is trimmed to its last 5 seconds at every feed; the
// queue of a track that has a cursor keeps everything, so that no sample is lost when the other track runs ahead.
//
// Any thread may use the reader and its cursors: one thread feeds at a time, and a second that wants to waits for
// that feed and uses what it brought.

#include <array>
#include <mutex>

#include "Bundle/FormatReaders/MPEG2Processor.h"
#include "Platform/MediaCore/FormatReader.h"

namespace KEL::FormatReaders {

class MPEG2FormatReader final : public OrbFormatReader {
public:
    static constexpr std::size_t kWindowSize = 32;
    static constexpr std::size_t kFeedSize = 1 << 20;
    static constexpr SInt64 kQueueWindowSeconds = 5;

    // Opens with no tracks when the first mebibyte holds no stream that it reads.
    static Ref<OrbFormatReader> CreateFromStream(OrbByteStream& stream);

    SInt32 GetTrackCount() const override { return static_cast<SInt32>(mTracks.size()); }
    OrbTrackInfo GetTrackInfo(SInt32 index) const override;
    Value CopyTrackProperty(OrbTrackID track, Key key) override;
    Ref<OrbSampleCursorService> CopySampleCursorServiceForTrack(OrbTrackID track) override;
    // EstimatedDuration only; Duration is kOrbErr_ValueNotAvailable.
    Value CopyProperty(Key key) override;
    bool Equals(const Object& other) const override;
    std::string CopyDebugDescription() const override;

    class Cursor;
    class CursorService;
    struct Track;

private:
    explicit MPEG2FormatReader(OrbByteStream& stream);
    ~MPEG2FormatReader() override;

    Track& GetTrack(OrbTrackID track) const;
    // Reads `byteCount` bytes into the processor, unless another thread's feed serves instead. A failed read is
    // thrown; the end of the stream flushes the processor and marks both queues.
    void Feed(std::size_t byteCount, bool fromStart);
    // Moves the next queued sample into the track's window; kOrbErr_NoMoreSamples at the end of the stream.
    void Pull(Track& track);
    Ref<Cursor> CreateCursor(Track& track);
    // Back to the stream's start, when no cursor is alive and a window has moved on.
    void Rewind();

    Ref<OrbByteStream> mStream;
    std::recursive_mutex mFeedMutex;
    Ref<OrbBufferQueue> mAudioQueue = OrbBufferQueue::Create();
    Ref<OrbBufferQueue> mVideoQueue = OrbBufferQueue::Create();
    MPEG2Processor mProcessor{mAudioQueue, mVideoQueue};
    SInt64 mMark = 0;  // where the next feed reads on
    std::vector<std::unique_ptr<Track>> mTracks;
    std::atomic<SInt32> mLiveCursors = 0;
};

}  // namespace KEL::FormatReaders
