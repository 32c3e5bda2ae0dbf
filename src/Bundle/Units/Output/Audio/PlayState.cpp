/*
 * Updates the shared flag word without a lock, and turns one reading of it, with a view of the
 * queue, into the steps of a device cycle. DecideCycle touches no shared state, so equal arguments
 * give equal decisions.
 */
#include "Bundle/Units/Output/Audio/PlayState.h"

namespace KEL::Unit {

void PlayState::Change(PlayFlags set, PlayFlags clear) {
    UInt16 bits = mFlags.load();
    // A failed exchange reloads bits, so the next try starts from what another thread has just
    // written. A flag in both sets ends up set.
    while (!mFlags.compare_exchange_weak(bits, static_cast<UInt16>((bits & ~clear.Bits()) | set.Bits()))) {
    }
}

CycleDecision DecideCycle(PlayFlags flags, const CycleView& view) {
    using enum PlayFlag;
    using enum CycleAction;
    if (flags.Has(kReconfiguringForDefaultDeviceChange)) return {.action = kSilenceWhileReconfiguring};
    if (!flags.Has(kRunning)) return {.action = kSilenceWhileStopped, .skipOne = flags.Has(kCoordinatorGreenLight)};
    if (!flags.Has(kCoordinatorGreenLight)) return {.action = kSilenceWhileHeld, .flush = flags.Has(kFlushQueues)};

    const bool waiting = flags.Has(kWaitingForQueueToFill);
    // A cycle runs dry with nothing queued and nothing begun: an element begun plays on.
    if (view.fill == 0 && !view.playing) return {.action = kSilenceRanDry, .askReset = view.coordinated && !waiting};
    // A waiting queue at 0.04 stays silent and one at 0.05 plays; without the wait, any fill above
    // zero plays.
    if (waiting && view.fill < kResumeFill) return {.action = kSilenceWhileFilling};
    CycleDecision decision{.stopWaiting = waiting, .dropToResume = !flags.Has(kRealTimeMode) && view.fill == 1.0F};
    if (flags.Has(kSendPrimedNoteOnFirstPlay)) {
        if (!view.messageChannelOpen) {
            decision.action = kSilenceUnprimed;
            return decision;
        }
        decision.sendPrimed = true;
    }
    return decision;
}

}  // namespace KEL::Unit
