// A transport stream from outside, through the master demultiplexer to its muxed, video and audio outputs.

#include "FuzzSupport.h"
#include "Platform/Host/DemuxBuses.h"

using namespace Cairn;
using namespace Cairn::Fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    const ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
    Graph graph;
    CairnUnit& master = graph.Add(UnitKind::MasterDemux);
    const auto format = OrbFormatDescription::CreateMuxed(kMuxedStreamType_MPEG2Transport);
    graph.Connect(graph.Make<ChunkProducer>(bytes, 188 * 20, format).GetOutput(), master);
    for (const UInt32 bus : {kDemuxBus_Muxed, kDemuxBus_Video, kDemuxBus_Audio}) graph.Make<Drain>(Port{master, bus});
    RunToEnd(graph);
    return 0;
}
