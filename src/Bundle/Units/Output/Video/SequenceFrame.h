#pragma once

// One frame handed to a decompression sequence, from its submission until the sequence's last completion call for it:
// the source frame, with the one reference that goes with the submission, and what the calls have told so far. The
// sequence tells of the drawn picture, of the source data it no longer needs and of the destination it is done with,
// in one call or in several; a call with a failed result ends the source and the destination both. The source frame
// goes back once, at the first call that ends the source; the frame is finished once both have ended.
//
// On the sequence's completion thread, one call at a time.

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit::Output::Video {

class SequenceFrame {
public:
    // What one completion call brought.
    struct Completion {
        bool drawn = false;        // the picture was drawn
        bool sourceEnded = false;  // the first call to end the source: `source` goes back with it
        bool finished = false;     // no call follows: the frame's record may go
        Ref<OrbSampleBuffer> source;
    };

    explicit SequenceFrame(Ref<OrbSampleBuffer> source) : mSource(std::move(source)) {}

    // `flags` are the sequence's completion flags.
    Completion Complete(Status result, SInt16 flags);
    // Whether any call told of a drawn picture: a finished frame that was not drawn was dropped.
    bool WasDrawn() const { return mDrawn; }

private:
    enum class Progress { Pending, SourceEnded, DestinationEnded, Finished };

    bool HasSourceEnded() const { return mProgress == Progress::SourceEnded || mProgress == Progress::Finished; }
    bool HasDestinationEnded() const {
        return mProgress == Progress::DestinationEnded || mProgress == Progress::Finished;
    }

    Ref<OrbSampleBuffer> mSource;
    Progress mProgress = Progress::Pending;
    bool mDrawn = false;
};

}  // namespace KEL::Unit::Output::Video
