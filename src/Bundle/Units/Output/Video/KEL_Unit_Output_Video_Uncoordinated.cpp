/*
 * Takes one buffer through a row of checks and, if it passes them all, sends it to the decoder,
 * holding the state lock throughout. A buffer that fails a check is left out with kNoErr, so a
 * skipped or dropped frame is no error to the caller; a failure status comes only from a caught
 * exception.
 */
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"
#include "Bundle/Utility/CAException.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

}  // namespace

// Shows the frame as soon as it is decoded. Nothing paces this path but the decoder, so the mentor's drop rules keep
// the frames in flight few.
Status KELUVideoOutput::DoUncoordinatedOutput(OrbSampleBuffer* buffer, ByteSpan data) {
    const CAMutex::Locker lock(mStateMutex);
    try {
        if (!buffer) return kNoErr;
        const UInt32 discontinuity = buffer->GetDiscontinuityFlags();
        // An empty buffer goes no further than this block, and only one that carries the no-data
        // marker can clear the picture.
        if (data.empty()) {
            if (discontinuity & kDiscontinuity_NoDataMarker) {
                KEL_LOG(sLog, 1, "No Data Proxy Buffer");
                if (mClearOnNoDataProxy) ClearQTVisualContext(kOrbTimeInvalid);
            } else {
                KEL_LOG(sLog, 1, "a buffer with no data... we are leaving");
            }
            return kNoErr;
        }

        const OrbSampleTimingInfo timing = buffer->GetSampleTimingInfo(0);
        // One of the two time stamps is enough, but a frame without a numeric duration is skipped
        // whatever its stamps say.
        if (!timing.duration.IsNumeric() ||
            !(timing.decodeTimeStamp.IsNumeric() || timing.presentationTimeStamp.IsNumeric())) {
            KEL_LOG(sLog, 1, "do not have a valid duration, or pts or dts time for %p (%d)", static_cast<void*>(buffer),
                    RetainCountOf(buffer));
            return kNoErr;
        }
        const UInt32 sampleFlags = Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*buffer);
        if (!PrepareToDisplayAFrame(*buffer, data, sampleFlags)) return kNoErr;

        // Read after the preparation above, so that the mentor judges by the counts as they stand
        // just before the request.
        const UInt32 sent = mStatistics.GetFramesSentToDecode();
        const UInt32 released = mStatistics.GetFramesReleasedFromDecode();
        const bool decode = mRealTimeSource ? mDecodeMentor.ShouldDecodeTrickPlaySource(sampleFlags, sent, released)
                                            : mDecodeMentor.ShouldDecodeNonRealtimeSource(sampleFlags, sent, released);
        if (!decode) return kNoErr;
        SendDecodeRequest(*buffer, data, nullptr, Output::Video::kDebugKind_Uncoordinated);
        return kNoErr;
    } catch (...) {
        // The lock was taken outside the try, so it is still held while the exception becomes a
        // status.
        return StatusOfCurrentException();
    }
}

}  // namespace KEL::Unit
