#pragma once

// One synchronizer fed by a client-edge source whose clock moves only when told.

#include <deque>

#include "Graph/Clients.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/ManualClock.h"
#include "Support/Units.h"

namespace Cairn::Testing {

// Gives what was pushed, one buffer a pull; after End, the end.
class ClockedSource : public Producer {
public:
    ClockedSource(Graph& graph, Ref<OrbClock> clock) : Producer(graph), mClock(std::move(clock)) {}

    void Push(Ref<OrbSampleBuffer> buffer) { mWaiting.push_back(std::move(buffer)); }
    void End() { mEnded = true; }

    Ref<OrbClock> Clock() override { return mClock; }
    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32& ioFlags) override;

private:
    const Ref<OrbClock> mClock;
    std::deque<Ref<OrbSampleBuffer>> mWaiting;
    bool mEnded = false;
};

struct FrameSpec {
    OrbTime pts;
    OrbTime dts;
    OrbTime duration;
    UInt32 discontinuityFlags = 0;
    UInt64 sequenceNumber = kNoSequenceNumber;
    std::optional<UInt64> hostTime;
    UInt32 mediaSampleFlags = 0;  // MediaSampleFlag bits
};

// One sample of a few bytes.
Ref<OrbSampleBuffer> MakeFrame(Ref<OrbFormatDescription> format, const FrameSpec& spec);

struct SynchronizerRig {
    explicit SynchronizerRig(UnitKind kind);

    // Makes the clock-source unit the source, and the timebase run on the source's clock.
    void UseClockAndTimebase();
    void SetMaster(bool master) { unit.SetProperty<UInt8>(kCairnUnitProperty_IsTimebaseMaster, master); }
    void SetDirection(UInt32 direction) { unit.SetProperty(kCairnUnitProperty_SynchronizerDirection, direction); }
    void Initialize();
    // Pushes one buffer and renders once.
    RenderResult Pass(Ref<OrbSampleBuffer> buffer);

    Graph graph;
    const Ref<OrbManualClock> clock = OrbManualClock::Create(OrbTime::Make(1000, 1));
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    ClockedSource& source;
    CairnUnit& unit;
};

}  // namespace Cairn::Testing
