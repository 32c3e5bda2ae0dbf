/*
 * Merges each completion call into the progress kept from earlier calls, so the two ends may come
 * in either order or together. If one call ends the source and a later one the destination, the
 * first returns the source frame and the second reports the finish.
 */
#include "Bundle/Units/Output/Video/SequenceFrame.h"

#include "Platform/Video/DecompressionSequence.h"

namespace KEL::Unit::Output::Video {

SequenceFrame::Completion SequenceFrame::Complete(Status result, SInt16 flags) {
    const bool failed = result != kNoErr;
    Completion completion;
    if (flags & kCodecCompletion_Decoded) {
        completion.drawn = true;
        mDrawn = true;
    }
    const bool sourceEnded = HasSourceEnded() || (flags & kCodecCompletion_Source) || failed;
    const bool destinationEnded = HasDestinationEnded() || (flags & kCodecCompletion_Dest) || failed;
    // Compares with the progress before this call, which is why mProgress is updated only
    // afterwards; otherwise the source would never be handed back.
    if (sourceEnded && !HasSourceEnded()) {
        completion.sourceEnded = true;
        completion.source = std::move(mSource);
    }
    mProgress = sourceEnded && destinationEnded ? Progress::Finished
                : sourceEnded                   ? Progress::SourceEnded
                : destinationEnded              ? Progress::DestinationEnded
                                                : Progress::Pending;
    completion.finished = mProgress == Progress::Finished;
    return completion;
}

}  // namespace KEL::Unit::Output::Video
