#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace KEL::Unit {

// The groups of pictures (GOPs) of the movie file output, oldest first. A sync frame begins a GOP; each GOP holds its
// frames in decode order, an index of them in presentation order, and a processing list: the run of frames, in
// presentation order, whose reports can be made now. A frame joins it once the frame shown after it has arrived (or
// the GOP is complete) and, where the sound decides, once the sound has reached the frame's end. The last
// GetNumberOfUnprocessedGOPs() GOPs are those whose reports are not all made. Used on the writer thread only.
class GopList {
public:
    // One buffered sample.
    struct TimeStampedBuffer {
        Ref<OrbSampleBuffer> mSampleBuffer;
        UInt32 mDiscontinuityFlags = 0;  // reported with it to the control token
        UInt32 mMediaSampleFlags = 0;    // video only
        bool mCallbackDone = false;      // reported to the control token
        bool mWrittenToFile = false;     // handed to the current writer
        bool mInFinishedFile = false;    // written, in decode order, to a file that ended before it was reported
        bool mLeftOutAtReport = false;   // reported while no file took it
        OrbSampleTimingInfo mTimingInfo;
        SMPTETime mSMPTETime;  // mFlags 0 without one
    };

    // An entry of a GOP's index in presentation order.
    struct PTSIndexPair {
        SInt64 mPTS = 0;  // in the timescale of the frame's decode time
        UInt32 mIndex = 0;
        bool mTimeCodeWritten = false;
        bool mContiguousWithNext = false;  // the next entry follows without a gap, or the GOP is complete
        bool mInProcessingList = false;
        OrbTime mEndTime;
    };

    struct PTSIndexProcessingPair {
        SInt64 mPTS = 0;
        UInt32 mIndex = 0;
    };

    // A sync frame and the frames that follow it in decode order until the next one.
    struct GOP {
        GOP(UInt32 discontinuityFlags, SInt64 frameDuration)
            : mFrameDuration(frameDuration), mDiscontinuityFlags(discontinuityFlags) {}
        void SetWrittenToFile(bool written);

        SInt64 mFrameDuration;
        OrbTime mEndPTS = kOrbTimeNegativeInfinity;  // the latest end of its frames
        OrbTime mProcessedEndPTS;                    // the end of the last frame moved into the processing list
        UInt32 mDiscontinuityFlags;
        UInt32 mNumberOfCallbacksDone = 0;
        bool mIsDone = false;                                 // no frame joins it any more
        std::vector<TimeStampedBuffer> mBuffers;              // decode order
        std::vector<PTSIndexPair> mPTSIndeces;                // presentation order
        std::vector<PTSIndexProcessingPair> mProcessingList;  // frames whose callbacks can be made now
    };

    // How far a processing list grows: over every frame that the next one follows without a gap, or only over those
    // whose end the sound has reached.
    enum class Reach { Contiguous, Sound };
    // Where a frame went in its GOP's index in presentation order.
    enum class Indexed { Duplicate, Apart, Contiguous };

    bool empty() const { return mGOPs.empty(); }
    std::size_t size() const { return mGOPs.size(); }
    GOP& operator[](std::size_t i) { return mGOPs[i]; }
    GOP& front() { return mGOPs.front(); }
    const GOP& front() const { return mGOPs.front(); }
    GOP& back() { return mGOPs.back(); }
    auto begin() { return mGOPs.begin(); }
    auto end() { return mGOPs.end(); }
    auto begin() const { return mGOPs.begin(); }
    auto end() const { return mGOPs.end(); }
    // The oldest GOP goes; it is never an unprocessed one.
    void pop_front() { mGOPs.pop_front(); }

    // A sync frame begins an unprocessed GOP at the end.
    GOP& BeginGOP(UInt32 discontinuityFlags, SInt64 frameDuration);
    // Every GOP goes; the last frame's presentation time stays, as a stream that goes on is judged against it.
    void Clear();
    void ForgetLastVideoPTS() { mLastVideoPTS = -1; }

    SInt32 GetNumberOfUnprocessedGOPs() const { return mNumberOfUnprocessedGOPs; }
    void NoteGOPProcessed() { --mNumberOfUnprocessedGOPs; }

    // Indexes the frame appended last to the last GOP. A frame shown at the time of one already indexed is not.
    Indexed buildVideoIndexList();
    // soundReach is the latest time that the sound has reached, read with Reach::Sound.
    void buildVideoIndexProcessingList(GOP& gop, Reach reach, OrbTime soundReach);
    void BuildUnprocessedProcessingLists(Reach reach, OrbTime soundReach);
    // The last GOP takes no more frames. With a reach, it builds its processing list that far when this made
    // entries contiguous.
    void noteCurrentGOPAsComplete(std::optional<Reach> build, OrbTime soundReach);

private:
    std::deque<GOP> mGOPs;
    SInt32 mNumberOfUnprocessedGOPs = 0;
    SInt64 mLastVideoPTS = -1;  // of the last frame appended at the end of an index
};

}  // namespace KEL::Unit
