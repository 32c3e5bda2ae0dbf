#pragma once

#include <atomic>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit {

// What the audio output's threads tell each other about playing, as flags of one word. Several threads write it, each
// its own flags (below), so the flags stay apart; one word lets the device side see them all at one moment, and lets a
// notice that changes several change them at once.
//
//     flag                                   set by                          cleared by
//     kRunning                               Start, a rebuild (pulling)      Stop, clean-up
//     kRealTimeMode                          Start                           Start
//     kCoordinatorGreenLight                 construction, coordinator       coordinator's Reset
//     kSendPrimedNoteOnFirstPlay             coordinator                     the IO thread, once it has sent the note
//     kFlushQueues                           coordinator's Reset             coordinator
//     kReconfiguringForDefaultDeviceChange   the system's listener           Start, the pull that rebuilds
//     kWaitingForQueueToFill                 Start, a rebuild, coordinator,  coordinator's Reset, the IO thread
//                                            the IO thread
//     kResetRequested                        the message thread, the         Start, the pull that asks for it
//                                            device's listener
//     kDeviceStopSeen                        the device's listener           Start, a rebuild, the device's listener
//
// "Coordinator" is the thread that posts the output coordinator's notifications. Every change is sequentially
// consistent, as the flags' own stores were.
enum class PlayFlag : UInt16 {
    kRunning = 1 << 0,                              // Start succeeded and Stop has not; the IO thread plays only then
    kRealTimeMode = 1 << 1,                         // a timebase at Start: sync checks, and no dropping of a full queue
    kCoordinatorGreenLight = 1 << 2,                // the IO thread may play what is queued
    kSendPrimedNoteOnFirstPlay = 1 << 3,            // the next cycle that plays first sends the primed message
    kFlushQueues = 1 << 4,                          // pulled input is thrown away and the live queue emptied
    kReconfiguringForDefaultDeviceChange = 1 << 5,  // the next pull rebuilds for the new default device
    kWaitingForQueueToFill = 1 << 6,                // playback waits until the live queue is 5% full
    kResetRequested = 1 << 7,                       // the next pull asks the coordinator to reset
    kDeviceStopSeen = 1 << 8,                       // the device said that it stopped running
};

// A set of flags, as one thread read them at one moment.
class PlayFlags {
public:
    constexpr PlayFlags() = default;
    constexpr PlayFlags(PlayFlag flag) : mBits(static_cast<UInt16>(flag)) {}  // implicit: a flag is a set of one

    constexpr bool Has(PlayFlag flag) const { return (mBits & static_cast<UInt16>(flag)) != 0; }
    constexpr UInt16 Bits() const { return mBits; }
    static constexpr PlayFlags FromBits(UInt16 bits) {
        PlayFlags flags;
        flags.mBits = bits;
        return flags;
    }
    friend constexpr PlayFlags operator|(PlayFlags a, PlayFlags b) { return FromBits(a.mBits | b.mBits); }
    friend constexpr bool operator==(PlayFlags, PlayFlags) = default;

private:
    UInt16 mBits = 0;
};

constexpr PlayFlags operator|(PlayFlag a, PlayFlag b) {
    return PlayFlags(a) | PlayFlags(b);
}

class PlayState {
public:
    explicit PlayState(PlayFlags initial) : mFlags(initial.Bits()) {}

    PlayFlags Load() const { return PlayFlags::FromBits(mFlags.load()); }
    bool Has(PlayFlag flag) const { return Load().Has(flag); }
    void Set(PlayFlags flags) { mFlags.fetch_or(flags.Bits()); }
    void Clear(PlayFlags flags) { mFlags.fetch_and(static_cast<UInt16>(~flags.Bits())); }
    void Assign(PlayFlag flag, bool on) { on ? Set(flag) : Clear(flag); }
    // Both in one step: no thread sees one change without the other.
    void Change(PlayFlags set, PlayFlags clear);
    // Clears the flag; true when it was set.
    bool Take(PlayFlag flag) {
        return (mFlags.fetch_and(static_cast<UInt16>(~static_cast<UInt16>(flag))) & static_cast<UInt16>(flag)) != 0;
    }

private:
    std::atomic<UInt16> mFlags;
};

// What the device side sees of the play queue and of the unit in a cycle.
struct CycleView {
    float fill = 0;        // of the live queue, after the elements made before the last reset have gone
    bool playing = false;  // an element is begun
    bool coordinated = false;
    bool messageChannelOpen = false;
};

// What one device cycle does, in the order of the cases: each case holds only where none before it does.
enum class CycleAction {
    kSilenceWhileReconfiguring,
    kSilenceWhileStopped,  // skipping one element if the coordinator allows play
    kSilenceWhileHeld,     // by the coordinator; emptying the live queue while it flushes
    kSilenceRanDry,        // nothing queued: wait for the queue to fill, asking the coordinator to reset
    kSilenceWhileFilling,  // waiting, below 5%
    kSilenceUnprimed,      // the primed message is due and the message channel is not open
    kPlay,
};

// The steps of a cycle besides its action, taken in the order of the fields.
struct CycleDecision {
    CycleAction action = CycleAction::kPlay;
    bool skipOne = false;       // kSilenceWhileStopped: the element begun, or else the next live one, goes unplayed
    bool flush = false;         // kSilenceWhileHeld: every live element goes unplayed
    bool askReset = false;      // kSilenceRanDry: the coordinator is asked to reset
    bool stopWaiting = false;   // the queue has filled enough to play
    bool dropToResume = false;  // the queue is full and not in real time: drop down to the resume fill
    bool sendPrimed = false;    // kPlay: the primed message goes first

    friend bool operator==(const CycleDecision&, const CycleDecision&) = default;
};

// The live queue's fill at which a wait ends, and down to which a full queue drops: a tenth of a second of two.
inline constexpr float kResumeFill = 0.05F;

CycleDecision DecideCycle(PlayFlags flags, const CycleView& view);

}  // namespace KEL::Unit
