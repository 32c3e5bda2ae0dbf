#pragma once

// Starts the video and audio presentation units of one graph together, and keeps them on one output timebase.
//
// The host makes one, registers a (synchronizer, output) pair for each track it presents, and hands it to every
// synchronizer and output as property 5906. The coordinator's own timebase C runs on the source's clock, beside the
// graph's timebase T: it starts at rate 0 and is anchored when the audio outputs have primed.
//
// Reset is synchronous and posts Reset before it returns; the Note calls only record; only Idle steps the start-up
// forward, one step a call (and from 4 to 5 at once). Posts go out on CairnGraphGetNotificationCenter() with the
// coordinator as the object, with no lock held, in the order of kCairnOutputCoordinatorNotification_*, every one of
// them even when a medium is absent. No post comes from inside a Note call.
//
// With audio, state 2 ends 0.25 s after the audio synchronizer last asked for V, so that the output's queue fills,
// and C is anchored so that it reads V when the first sound is heard. Audio that has not primed 0.9 s into state 2 is
// left out of this start; its late note makes the next Idle reset. Without audio, C reads V 0.1 s after the start.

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

    // Before the first Reset: one pair for each presented track. The units are lent: the host keeps them open while
    // the coordinator is in use. Idle and Reset come from the thread that pulls the graph; the rest from any thread.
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
