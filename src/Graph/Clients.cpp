/*
 * Ties the host's producers and consumers to their edge units in a graph.
 */
#include "Graph/Clients.h"

namespace Cairn {

Producer::Producer(Graph& graph) : mUnit(Retain(&graph.Add(UnitKind::InputFromProcs))) {
    InstallOn(*mUnit);
}

Ref<OrbSampleBuffer> StreamProducer::PullInput(UInt32, UInt32, UInt32& ioFlags) {
    // Once mEnded is set, by a null read or by EndNow, ReadNext is not called until Reset.
    Ref<OrbSampleBuffer> buffer = mEnded ? nullptr : ReadNext();
    mEnded = !buffer;
    if (mEnded) ioFlags = kEndOfStream;
    return buffer;
}

void StreamProducer::Reset() {
    mEnded = false;
    Rewind();
}

Consumer::Consumer(Graph& graph, Port from) : mUnit(Retain(&graph.Append(from, UnitKind::OutputToProcs))) {
    InstallOn(*mUnit);
}

}  // namespace Cairn
