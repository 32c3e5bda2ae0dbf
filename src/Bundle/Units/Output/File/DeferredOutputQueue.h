#pragma once

#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/Queues.h"

namespace KEL::Unit {

// One queued DoOutput call.
struct DeferredOutputRecord {
    std::vector<Ref<OrbSampleBuffer>> buffers;  // one for each input, perhaps null
    std::vector<UInt32> inputFlags;
    UInt32 flags = 0;
    UInt32 ioFlags = 0;
};

// The fixed pool of records between a file output's pulling thread and its writer. The pulling thread takes a free
// record, fills it and queues it; the writer handles the oldest queued record and only then gives it back, so that a
// full queue holds every record not yet written. Each of the two queues has one producer and one consumer, and needs
// no lock. Making and clearing the pool are for the host's threads, while neither side runs.
class DeferredOutputQueue {
public:
    static constexpr UInt32 kSize = 50;

    // Makes the pool once for this many inputs (later calls keep it), then frees every record and releases what the
    // records held.
    void Make(UInt32 inputs);
    // Releases the pool and what is still queued.
    void Clear();
    bool IsMade() const { return static_cast<bool>(mFree); }

    // The pulling thread's side. None is free before Make.
    std::size_t GetFreeCount() const { return mFree ? mFree->GetCount() : 0; }
    DeferredOutputRecord* TakeFree();
    // False when the queue is full.
    [[nodiscard]] bool Queue(DeferredOutputRecord& record) { return mQueued->Enqueue(&record); }
    // From 0 to 1.
    float GetFullness() const;

    // The writer's side.
    DeferredOutputRecord* GetOldest();
    // The fullness once the oldest record has been given back.
    float GetFullnessWithoutOldest() const;
    // The oldest record leaves the queue for the free ones. False when the free ones refuse it.
    [[nodiscard]] bool GiveBackOldest();

    // A record that could not be queued releases what it holds and is free again. False when the free ones refuse it.
    [[nodiscard]] bool GiveBack(DeferredOutputRecord& record);

private:
    std::vector<DeferredOutputRecord> mRecords;
    Ref<OrbSimpleQueue<DeferredOutputRecord*>> mFree;
    Ref<OrbSimpleQueue<DeferredOutputRecord*>> mQueued;
};

}  // namespace KEL::Unit
