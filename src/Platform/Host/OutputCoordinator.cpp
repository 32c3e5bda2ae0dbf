/*
 * Walks the start-up of a graph's outputs through its states and anchors the output timebase C so
 * that picture and sound begin together. Units report through the Note calls, which store what
 * they learn in `Startup`; Idle then has Step check those notes, moves the state on and posts the
 * matching notification. Pairs have to be registered first, since a priming note from a unit in no
 * pair is dropped. One mutex guards the notes and is released before each post, because a listener
 * may call back in. A start-up is begun again by a direct Reset, or by a flag that the next Idle
 * picks up.
 */
#include "Platform/Host/OutputCoordinator.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Core/Status.h"
#include "Platform/Host/GraphNotifications.h"

namespace Cairn {
namespace {

// Times on the source's clock.
constexpr OrbTime kAudioPreRoll = OrbTime::Make(1, 4);        // after the audio synchronizer last took V
constexpr OrbTime kAudioTimeOut = OrbTime::Make(9, 10);       // after the video outputs began to prime
constexpr OrbTime kStartWithoutAudio = OrbTime::Make(1, 10);  // from now to the first picture, without audio
// A sync frame this far behind C cannot be caught up by showing late frames at once.
constexpr OrbTime kHopelesslyLate = OrbTime::Make(1, 1);

}  // namespace

// `mutex` guards the pairs, the notes, `generation` and `sourceEnded`. `state` is written under it
// too, but is atomic so that GetState can read it without the lock.
struct CairnOutputCoordinator::State_ {
    struct Pair {
        Medium medium;
        const CairnUnit* synchronizer;
        CairnUnit* output;
    };

    struct VideoSynchronizerNote {
        const CairnUnit* unit;
        OrbTime lowestPresentationTime;
    };

    struct AudioOutputNote {
        const CairnUnit* unit;
        OrbTime firstHeardAt;  // the note's clock time plus the output's latency
    };

    // What one start-up has learnt; each Reset starts it over.
    struct Startup {
        std::vector<VideoSynchronizerNote> videoSynchronizers;
        std::vector<const CairnUnit*> videoOutputs;
        std::vector<AudioOutputNote> audioOutputs;
        OrbTime earliestVideoTime;      // V
        OrbTime videoOutputsSince;      // when state 2 began
        OrbTime lastAskedForVideoTime;  // invalid until the audio synchronizer has asked
        bool withoutAudio = false;      // the audio missed its time-out
        bool resetDue = false;          // for the next Idle
    };

    // The timebase is made from the member, not from the moved-from parameter. That relies on
    // `sourceClock` being declared before `outputTimebase`.
    State_(Ref<OrbClock> clock) : sourceClock(std::move(clock)), outputTimebase(OrbTimebase::Create(sourceClock)) {}

    OrbTime Now() const { return sourceClock->GetTime(); }

    // A null unit is refused first, so it cannot match a pair.
    bool IsRegistered(Medium medium, const CairnUnit* unit, bool asOutput) const {
        return unit && std::ranges::any_of(pairs, [&](const Pair& pair) {
                   return pair.medium == medium && (asOutput ? pair.output : pair.synchronizer) == unit;
               });
    }

    bool HasAudio() const {
        return std::ranges::any_of(pairs, [](const Pair& pair) { return pair.medium == Medium::Audio; });
    }
    bool WithAudio() const { return HasAudio() && !startup.withoutAudio; }

    // True when there is no video pair at all, so a graph with audio alone passes through the
    // video states; V then stays invalid.
    bool AllVideoSynchronizersNoted() const {
        return std::ranges::all_of(pairs, [&](const Pair& pair) {
            return pair.medium != Medium::Video || std::ranges::any_of(startup.videoSynchronizers, [&](auto& note) {
                       return note.unit == pair.synchronizer;
                   });
        });
    }

    bool AllVideoOutputsNoted() const {
        return std::ranges::all_of(pairs, [&](const Pair& pair) {
            return pair.medium != Medium::Video || std::ranges::count(startup.videoOutputs, pair.output) > 0;
        });
    }

    bool AllAudioOutputsNoted() const {
        return std::ranges::all_of(pairs, [&](const Pair& pair) {
            return pair.medium != Medium::Audio ||
                   std::ranges::any_of(startup.audioOutputs, [&](auto& note) { return note.unit == pair.output; });
        });
    }

    // Each new request for V starts the wait again: requests at 10.00 s and 10.10 s hold state 2
    // until 10.35 s.
    bool AudioHasPreRolled(const OrbTime& now) const {
        return !WithAudio() ||
               (startup.lastAskedForVideoTime.IsNumeric() && now - startup.lastAskedForVideoTime >= kAudioPreRoll);
    }

    // Runs in states 2 and 3, both measured from the start of state 2. Audio outputs' notes are
    // recorded only in state 3, so a state 2 that itself lasts 0.9 s also ends in a start without
    // audio.
    void GiveUpOnLateAudio(const OrbTime& now) {
        if (WithAudio() && !AllAudioOutputsNoted() && now - startup.videoOutputsSince >= kAudioTimeOut) {
            startup.withoutAudio = true;
        }
    }

    // One step, when the notes allow it. Under `mutex`; gives what to post, and C's anchor when it is due.
    std::optional<Key> Step(const OrbTime& now, OrbTime& anchorMasterTime) {
        // The new state is stored before its notification is returned, so a listener that calls
        // GetState or a Note method already meets the state that accepts its note.
        switch (state.load()) {
        case kState_VideoSynchronizersPriming:
            if (!AllVideoSynchronizersNoted()) return std::nullopt;
            // V is the lowest time of all the video synchronizers, so that no track's first
            // picture is already past when C starts: notes of 5.0 s and 4.5 s give 4.5 s. The
            // first note is taken whatever its value, as V is invalid until then.
            for (const VideoSynchronizerNote& note : startup.videoSynchronizers) {
                if (!startup.earliestVideoTime.IsValid() || note.lowestPresentationTime < startup.earliestVideoTime) {
                    startup.earliestVideoTime = note.lowestPresentationTime;
                }
            }
            startup.videoOutputsSince = now;
            state = kState_VideoOutputsPriming;
            return kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed;
        case kState_VideoOutputsPriming:
            GiveUpOnLateAudio(now);
            if (!AllVideoOutputsNoted() || !AudioHasPreRolled(now)) return std::nullopt;
            state = kState_WaitingForAudioOutputs;
            return kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed;
        case kState_WaitingForAudioOutputs:
            GiveUpOnLateAudio(now);
            if (!WithAudio()) {
                anchorMasterTime = now + kStartWithoutAudio;
            } else if (AllAudioOutputsNoted()) {
                // The slowest output decides. One noted at 20.00 s with 0.05 s of latency and one
                // at 20.02 s with 0.10 s give 20.12 s. The list cannot be empty here, which max
                // requires: WithAudio means there is an audio pair, and each such pair has its
                // note.
                anchorMasterTime =
                    std::ranges::max(startup.audioOutputs, {}, &AudioOutputNote::firstHeardAt).firstHeardAt;
            } else {
                return std::nullopt;
            }
            state = kState_StartingToRun;
            return kCairnOutputCoordinatorNotification_StartingToRun;
        // States 4 and 5 have no step here; Idle itself goes from 4 to 5 once the posts are out.
        default: return std::nullopt;
        }
    }

    const Ref<OrbClock> sourceClock;
    const Ref<OrbTimebase> outputTimebase;  // C

    mutable std::mutex mutex;
    std::vector<Pair> pairs;
    std::atomic<UInt32> state = kState_VideoSynchronizersPriming;
    UInt64 generation = 0;  // counts the Resets, so that a step's posts stop at a newer Reset
    bool sourceEnded = false;
    Startup startup;
};

CairnOutputCoordinator::CairnOutputCoordinator(Ref<OrbClock> sourceClock)
    : mState(std::make_unique<State_>(std::move(sourceClock))) {}

// Defined here, where State_ is complete, because unique_ptr needs the whole type to delete it.
CairnOutputCoordinator::~CairnOutputCoordinator() = default;

Ref<CairnOutputCoordinator> CairnOutputCoordinator::Create(Ref<OrbClock> sourceClock) {
    Require(sourceClock != nullptr, kErr_Param);
    return Adopt(new CairnOutputCoordinator(std::move(sourceClock)));
}

void CairnOutputCoordinator::RegisterOutput(Medium medium, CairnUnit& synchronizer, CairnUnit& output) {
    const std::lock_guard lock(mState->mutex);
    mState->pairs.push_back({medium, &synchronizer, &output});
}

void CairnOutputCoordinator::NoteSourceEnded() {
    const std::lock_guard lock(mState->mutex);
    mState->sourceEnded = true;
}

void CairnOutputCoordinator::NoteStopped() {
    const std::lock_guard lock(mState->mutex);
    mState->sourceEnded = false;
}

UInt32 CairnOutputCoordinator::GetState() const {
    return mState->state.load();
}

void CairnOutputCoordinator::Idle() {
    const OrbTime now = mState->Now();
    std::optional<Key> post;
    OrbTime anchorMasterTime;
    OrbTime earliestVideoTime;
    UInt64 generation = 0;
    {
        std::unique_lock lock(mState->mutex);
        // The flag is cleared as it is read, so one request gives one Reset. The lock has to go
        // first, since Reset takes the same mutex, which is not recursive.
        if (std::exchange(mState->startup.resetDue, false)) {
            lock.unlock();
            Reset();
            return;
        }
        post = mState->Step(now, anchorMasterTime);
        if (!post) return;
        // Copied under the lock, because a Reset after it is released would clear V and change the
        // generation.
        earliestVideoTime = mState->startup.earliestVideoTime;
        generation = mState->generation;
    }

    OrbNotificationCenter& center = CairnGraphGetNotificationCenter();
    if (*post != kCairnOutputCoordinatorNotification_StartingToRun) {
        center.PostNotification(*post, this);
        return;
    }
    OrbTimebase& c = *mState->outputTimebase;
    // With V at 4.5 s and an anchor of 20.12 s, C reads 4.5 s when the source's clock reads 20.12
    // s, and 5.0 s half a second later. Without a numeric V, C goes on from its own current time.
    // This comes before the post, so listeners to StartingToRun find C anchored.
    c.SetRateAndAnchorTime(1, earliestVideoTime.IsNumeric() ? earliestVideoTime : c.GetTime(), anchorMasterTime);
    center.PostNotification(*post, this);
    {
        // A listener, or another thread, may have reset the start-up meanwhile.
        const std::lock_guard lock(mState->mutex);
        // Without this check the state of a newer start-up would be overwritten with Running, and
        // its notes ignored.
        if (mState->generation != generation) return;
        mState->state = kState_Running;
    }
    center.PostNotification(kCairnOutputCoordinatorNotification_StartupComplete, this);
}

void CairnOutputCoordinator::Reset() {
    {
        const std::lock_guard lock(mState->mutex);
        if (mState->sourceEnded) return;  // the last pictures are still to be shown
        // Clears a pending `resetDue` as well, so a direct Reset also settles an earlier request.
        // The pairs stay, and C keeps its rate and anchor until the next start sets them.
        mState->startup = {};
        mState->state = kState_VideoSynchronizersPriming;
        ++mState->generation;
    }
    CairnGraphGetNotificationCenter().PostNotification(kCairnOutputCoordinatorNotification_Reset, this);
}

void CairnOutputCoordinator::NoteVideoOutputSynchronizerPrimed(CairnUnit* unit, const OrbTime& lowestPresentationTime) {
    const std::lock_guard lock(mState->mutex);
    if (mState->state != kState_VideoSynchronizersPriming || !lowestPresentationTime.IsNumeric()) return;
    if (!mState->IsRegistered(Medium::Video, unit, false)) return;
    auto& notes = mState->startup.videoSynchronizers;
    // A unit that notes again replaces its earlier time, so the latest one counts towards V.
    std::erase_if(notes, [&](const auto& note) { return note.unit == unit; });
    notes.push_back({unit, lowestPresentationTime});
}

void CairnOutputCoordinator::NoteVideoOutputPrimed(CairnUnit* unit) {
    const std::lock_guard lock(mState->mutex);
    if (mState->state != kState_VideoOutputsPriming || !mState->IsRegistered(Medium::Video, unit, true)) return;
    auto& notes = mState->startup.videoOutputs;
    if (std::ranges::count(notes, unit) == 0) notes.push_back(unit);
}

void CairnOutputCoordinator::NoteAudioOutputPrimed(CairnUnit* unit, const OrbTime& latency) {
    // Read before the lock, so that waiting for the mutex does not push back the time at which the
    // output is first heard.
    const OrbTime now = mState->Now();
    const std::lock_guard lock(mState->mutex);
    if (!mState->IsRegistered(Medium::Audio, unit, true)) return;
    // Tested before the state, because a late output may report in any state after the time-out,
    // also while running.
    if (mState->startup.withoutAudio) {
        // The presentation started without this output; start again with it.
        mState->startup.resetDue = true;
        return;
    }
    if (mState->state != kState_WaitingForAudioOutputs) return;
    auto& notes = mState->startup.audioOutputs;
    std::erase_if(notes, [&](const auto& note) { return note.unit == unit; });
    // A latency that is not numeric counts as none.
    notes.push_back({unit, latency.IsNumeric() ? now + latency : now});
}

void CairnOutputCoordinator::CheckOutputTimebaseRate(const OrbSampleBuffer& buffer) {
    if (GetState() < kState_StartingToRun) return;
    const OrbTime presentationTime = buffer.GetPresentationTimeStamp();
    const OrbTime outputTime = mState->outputTimebase->GetTime();
    if (!presentationTime.IsNumeric() || !outputTime.IsNumeric()) return;
    // With C at 12.0 s, a buffer for 10.9 s asks for a reset, while one for 11.0 s, exactly on the
    // limit, does not. A buffer ahead of C gives a negative difference and passes.
    if (outputTime - presentationTime <= kHopelesslyLate) return;
    // The source jumped without saying so, or the pull stalled: start again rather than race through old pictures.
    const std::lock_guard lock(mState->mutex);
    // The state is checked again under the lock, since a Reset may have come after the first check
    // and a fresh start-up should not be reset once more.
    if (mState->state >= kState_StartingToRun) mState->startup.resetDue = true;
}

OrbTime CairnOutputCoordinator::GetEarliestVideoPresentationTime() {
    const OrbTime now = mState->Now();
    const std::lock_guard lock(mState->mutex);
    // V is not settled in state 1, so a request made then does not start the pre-roll wait either.
    if (mState->state == kState_VideoSynchronizersPriming) return kOrbTimeInvalid;
    mState->startup.lastAskedForVideoTime = now;
    return mState->startup.earliestVideoTime;
}

CairnUnit* CairnOutputCoordinator::GetOutputUnitForSynchronizerUnit(const CairnUnit* unit) const {
    const std::lock_guard lock(mState->mutex);
    for (const State_::Pair& pair : mState->pairs) {
        if (pair.synchronizer == unit) return pair.output;
    }
    return nullptr;
}

OrbTimebase* CairnOutputCoordinator::GetCoordinatedOutputTimebase() const {
    return mState->outputTimebase.Get();
}

UInt32 CairnOutputCoordinator::GetNumberOfAudioOuputUnitsBeingCoordinated() const {
    const std::lock_guard lock(mState->mutex);
    // Counts registered pairs, so an audio output left out of the current start is still included.
    return static_cast<UInt32>(std::ranges::count(mState->pairs, Medium::Audio, &State_::Pair::medium));
}

}  // namespace Cairn
