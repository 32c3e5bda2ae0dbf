#pragma once

// The video output's statistics counters: frames handed to a decoder, given back, emitted and shown. Every count has a
// total beside it. A new decoder restarts the decode mentor's counts of emitted and released frames, the mentor may
// clear its counts itself, and only Clear (at Stop) resets the totals.
//
// Threads: the pull thread notes what it sends and reads the frames in flight; the decoder's callbacks note the rest on
// their own threads, with no lock. Every count is atomic.

#include <atomic>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Output::Video {

class DecodeMentor;

class DecodeStatistics {
public:
    // The fourteen counts at one moment, in their order.
    struct Figures {
        UInt32 framesSentToDecode = 0;
        UInt32 framesReleasedFromDecode = 0;
        UInt32 framesEmittedByICM = 0;
        UInt32 framesReleased = 0;
        UInt32 framesDisplayedByVC = 0;
        UInt32 framesReleasedByVC = 0;
        UInt32 decodeRecordsAllocated = 0;
        UInt32 decodeRecordsFreed = 0;
        UInt32 totalFramesSentToDecode = 0;
        UInt32 totalFramesReleasedFromDecode = 0;
        UInt32 totalFramesEmittedByICM = 0;
        UInt32 totalFramesReleased = 0;
        UInt32 totalFramesDisplayedByVC = 0;
        UInt32 totalFramesReleasedByVC = 0;

        bool operator==(const Figures&) const = default;
    };

    void NoteSentToDecode();
    // A source frame that a decoder gave back.
    void NoteSourceReleased();
    void NoteEmitted();
    // An event of the visual context's image queue, or a picture that another target showed.
    void NoteImageQueueEvent(bool shown);
    // The completion records of a decompression sequence.
    void NoteRecordAllocated();
    void NoteRecordFreed();

    // A new decoder: the mentor's counts of emitted and released frames start again.
    void RestartMentorCounts();
    // Hands the mentor its counts after a release by the decoder, or after an event of the image queue; it may clear
    // them.
    void ReportDecoding(DecodeMentor& mentor);
    void ReportImageQueue(DecodeMentor& mentor);

    UInt32 GetFramesSentToDecode() const { return mFramesSentToDecode; }
    UInt32 GetFramesReleasedFromDecode() const { return mFramesReleasedFromDecode; }
    Figures Read() const;

    // Logs the totals (debug level 1) and sets every count to 0.
    void LogAndClear();

private:
    std::atomic<UInt32> mFramesSentToDecode = 0;
    std::atomic<UInt32> mFramesReleasedFromDecode = 0;
    std::atomic<UInt32> mFramesEmittedByICM = 0;
    std::atomic<UInt32> mFramesReleased = 0;
    std::atomic<UInt32> mFramesDisplayedByVC = 0;
    std::atomic<UInt32> mFramesReleasedByVC = 0;
    std::atomic<UInt32> mDecodeRecordsAllocated = 0;
    std::atomic<UInt32> mDecodeRecordsFreed = 0;
    std::atomic<UInt32> mTotalFramesSentToDecode = 0;
    std::atomic<UInt32> mTotalFramesReleasedFromDecode = 0;
    std::atomic<UInt32> mTotalFramesEmittedByICM = 0;
    std::atomic<UInt32> mTotalFramesReleased = 0;
    std::atomic<UInt32> mTotalFramesDisplayedByVC = 0;
    std::atomic<UInt32> mTotalFramesReleasedByVC = 0;
};

}  // namespace KEL::Unit::Output::Video
