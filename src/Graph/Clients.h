#pragma once

// The host's own ends of a graph. Each adds its client-edge unit, and is made with Graph::Make.

#include "Graph/Graph.h"
#include "Platform/Host/Clients.h"

namespace Cairn {

class Producer : public CairnProducer {
public:
    explicit Producer(Graph& graph);
    ~Producer() override { mUnit->Close(); }

    Port GetOutput() const { return *mUnit; }

private:
    const Ref<CairnUnit> mUnit;
};

// A producer of a finite stream. It sends the end as an empty call of its own, and keeps answering it until Reset.
class StreamProducer : public Producer {
public:
    using Producer::Producer;

    Ref<OrbSampleBuffer> PullInput(UInt32 bus, UInt32 flags, UInt32& ioFlags) final;
    void Reset() final;

    // Ends the stream here, so that everything downstream is flushed as at its natural end.
    void EndNow() { mEnded = true; }

protected:
    // Null at the end.
    virtual Ref<OrbSampleBuffer> ReadNext() = 0;
    virtual void Rewind() = 0;

private:
    bool mEnded = false;
};

class Consumer : public CairnConsumer {
public:
    Consumer(Graph& graph, Port from);
    ~Consumer() override { mUnit->Close(); }

    CairnUnit& GetUnit() const { return *mUnit; }

private:
    const Ref<CairnUnit> mUnit;
};

}  // namespace Cairn
