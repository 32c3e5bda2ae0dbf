/*
 * Thins out decoded frames according to the bandwidth watermarks that dependent units report.
 * AddWatermarkListeners subscribes to those units, the handler passes each reported value to
 * mSkipper, and SkipFrames asks mSkipper about each frame. A frame then goes on, yields nothing,
 * or makes room for a frame held earlier.
 */
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor.h"
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Host/GraphNotifications.h"
#include "Platform/Host/Unit.h"

namespace KEL::Unit {

using namespace Helpers;

void KELUVideoDecompressor::AddWatermarkListeners() {
    mSkipper.StopFollowing();
    const Array* units = GetDependentUnits();
    if (!units || units->GetCount() == 0) return;
    OrbNotificationCenter& centre = CairnGraphGetNotificationCenter();
    std::vector<const void*> followed;
    for (const Value& value : *units) {
        const auto* unit = value.As<CairnUnit>();
        if (!unit) continue;
        followed.push_back(unit);
        mWatermarkListeners.push_back(centre.AddListener(
            kCairnUnitNotification_ProcessingBandwithWatermarkReached, unit,
            [this](const OrbNotificationCenter::Notification& notification) {
                if (!notification.object || notification.payload.IsNull()) return;
                dependentUnitProcessingWatermarkNotificationHandler(notification.object, notification.payload);
            }));
    }
    mSkipper.Follow(followed);
}

// Call this without holding mStateMutex: clearing waits for running handlers, and they take that
// mutex. Listeners go first, so no late handler reports to a skipper that has stopped following.
void KELUVideoDecompressor::RemoveWatermarkListeners() {
    mWatermarkListeners.clear();  // each removal waits for its running calls
    mSkipper.StopFollowing();
}

void KELUVideoDecompressor::dependentUnitProcessingWatermarkNotificationHandler(const void* object,
                                                                                const Value& payload) {
    CAMutex::Locker lock(mStateMutex);
    // A payload that is not an integer clears the unit's drop value. An integer keeps its low 32
    // bits, so -1 becomes 4294967295.
    const std::optional<SInt64> number = payload.AsInteger();
    mSkipper.SetDropValue(object,
                          number ? std::optional(static_cast<UInt32>(static_cast<SInt32>(*number))) : std::nullopt);
}

// The held frame goes on in this call's place, so the numbering stays consecutive.
Ref<OrbSampleBuffer> KELUVideoDecompressor::ReEmitHeldFrame(const OrbTime& dropped, UInt64 outputNumber) {
    const FrameSkipper::Resend held = mSkipper.TakeHeldFrame(dropped);
    Ref<OrbSampleBuffer> clone = cloneBuffer(held.frame, outputNumber, held.duration);
    // Reported only once the clone exists, so an exception from cloneBuffer skips this step.
    mSkipper.HeldFrameSent();
    return clone;
}

// A null result means that this input produces no output now. A frame that goes on is the input
// itself, with a reference added and outputNumber unused.
Ref<OrbSampleBuffer> KELUVideoDecompressor::SkipFrames(OrbSampleBuffer& input, const OrbSampleTimingInfo& timing,
                                                       UInt64 outputNumber) {
    switch (mSkipper.Decide(input, timing)) {
    case FrameSkipper::Verdict::kGoesOn: return Retain(&input);
    case FrameSkipper::Verdict::kConsumed: return nullptr;
    case FrameSkipper::Verdict::kHeldFrameGoesOn: return ReEmitHeldFrame(timing.duration, outputNumber);
    }
    return nullptr;
}

}  // namespace KEL::Unit
