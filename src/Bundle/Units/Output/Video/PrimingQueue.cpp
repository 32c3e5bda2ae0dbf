/*
 * Decides for each frame whether priming goes on, by comparing its decode time with the lowest
 * presentation time queued so far. The frame that completes priming leaves the queue and that
 * lowest time unchanged, and stays with the caller.
 */
#include "Bundle/Units/Output/Video/PrimingQueue.h"

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

}  // namespace

PrimingQueue::Offered PrimingQueue::Offer(OrbSampleBuffer& frame, const NormalisedTiming& times) {
    // Clear keeps the old time for its readers, so it must go here, or a new run would be measured
    // against the previous one.
    if (mFrames.empty()) mLowestPTS = kOrbTimeInvalid;
    const auto push = [&] {
        KEL_LOG(sLog, 1, "priming... pushing %p (DTS %lld : %d, PTS = %lld : %d) onto priming queue",
                static_cast<void*>(&frame), static_cast<long long>(times.decode.value),
                static_cast<int>(times.decode.timescale), static_cast<long long>(times.presentation.value),
                static_cast<int>(times.presentation.timescale));
        mFrames.push_back(Retain(&frame));
    };
    if (!mLowestPTS.IsValid()) {
        push();
        mLowestPTS = times.presentation;
        KEL_LOG(sLog, 1, "first frame, lowest PTS = %lld : %d", static_cast<long long>(mLowestPTS.value),
                static_cast<int>(mLowestPTS.timescale));
        return Offered::Collected;
    }
    // With frames as (decode, presentation), (0, 2) sets the lowest to 2, (1, 5) is collected, and
    // (2, 3) completes priming because 2 is not below 2.
    if (times.decode < mLowestPTS) {
        push();
        if (times.presentation < mLowestPTS) {
            mLowestPTS = times.presentation;
            KEL_LOG(sLog, 1, "new lowest PTS = %lld : %d", static_cast<long long>(mLowestPTS.value),
                    static_cast<int>(mLowestPTS.timescale));
        }
        return Offered::Collected;
    }
    return Offered::Complete;
}

}  // namespace KEL::Unit::Output::Video
