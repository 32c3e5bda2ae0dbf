#pragma once

// Starts the video and audio presentation units of one graph together, and keeps them on one output timebase.
//
// The host makes one, registers a (synchronizer, output) pair for each track it presents, and hands it to every
// synchronizer and output as property 5906. The coordinator's own timebase C runs on the source's clock, beside the
// graph's timebase T: it starts at rate 0 and is anchored when the audio outputs have primed.
//
// Reset is synchronous and posts Reset before it returns; the Note calls only record; only Idle steps the start-up
// forward. Posts go out on CairnGraphGetNotificationCenter() with the coordinator as the object, with no lock held,
// in the order of kCairnOutputCoordinatorNotification_*, every one of them even when a medium is absent. No post comes
// from inside a Note call.

#include <memory>

#include "Platform/MediaCore/Clock.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn {

class CairnUnit;

class CairnOutputCoordinator final : public Object {
public:
    enum class Medium { Video, Audio };
    enum State : UInt32 {
        kState_VideoSynchronizersPriming = 1,
        kState_VideoOutputsPriming = 2,
        kState_WaitingForAudioOutputs = 3,
        kState_StartingToRun = 4,
        kState_Running = 5,
    };

    // `sourceClock` is the clock of the source that the graph's timebase runs on.
    static Ref<CairnOutputCoordinator> Create(Ref<OrbClock> sourceClock);
    ~CairnOutputCoordinator() override;

    // Before the first Reset: one pair for each presented track.
    void RegisterOutput(Medium medium, CairnUnit& synchronizer, CairnUnit& output);
    // The host's source; once the source's render notifications have shown its flag 2, Reset is ignored until Stop.
    void NoteSourceEnded();
    void NoteStopped();

    UInt32 GetState() const;
    void Idle();
    void Reset();
    void NoteVideoOutputSynchronizerPrimed(CairnUnit* unit, const OrbTime& lowestPresentationTime);
    void NoteVideoOutputPrimed(CairnUnit* unit);
    void NoteAudioOutputPrimed(CairnUnit* unit, const OrbTime& latency);
    void CheckOutputTimebaseRate(const OrbSampleBuffer& buffer);
    // Possibly invalid. An audio synchronizer's call is also its request for V, which times the pre-roll.
    OrbTime GetEarliestVideoPresentationTime();
    CairnUnit* GetOutputUnitForSynchronizerUnit(const CairnUnit* unit) const;
    OrbTimebase* GetCoordinatedOutputTimebase() const;
    UInt32 GetNumberOfAudioOuputUnitsBeingCoordinated() const;

private:
    explicit CairnOutputCoordinator(Ref<OrbClock> sourceClock);

    struct State_;
    std::unique_ptr<State_> mState;
};

}  // namespace Cairn
