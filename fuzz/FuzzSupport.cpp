/*
 * Turns a span of outside bytes into input for the fuzz targets, either as a stream read by offset
 * or as a producer that cuts the span into buffers for a graph. RunThroughMasterDemux joins the
 * pieces: ChunkProducer cuts, MakeSample copies each cut into a buffer, the demultiplexer splits
 * them, and a Drain on each output reads what arrives. The stream and the producer hold a view and
 * no copy, so the input must outlive them.
 */
#include "FuzzSupport.h"

#include <algorithm>
#include <cstring>

#include "Platform/Core/HostTime.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn::Fuzzing {

// Outside bytes may make a road stand still; an offline graph then fails, and this soon.
constexpr UInt64 kStallTimeout = kNanosecondsPerSecond / 2;

std::size_t MemoryByteStream::Read(SInt64 offset, MutableByteSpan destination) const {
    // This test comes before the cast, which would turn a negative offset into a huge one and
    // report the end of the stream instead. With 10 bytes, a read of 8 at offset 6 gives 4, and
    // one at offset 10 throws.
    if (offset < 0) Throw(kErr_Param);
    if (static_cast<UInt64>(offset) >= mBytes.size()) Throw(kOrbErr_EndOfStream);
    const std::size_t count = std::min(destination.size(), mBytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(destination.data(), mBytes.data() + offset, count);
    return count;
}

Value MemoryByteStream::CopyProperty(Key key) const {
    if (key == kOrbByteStreamProperty_Length) return static_cast<SInt64>(mBytes.size());
    return {};
}

ChunkProducer::ChunkProducer(Graph& graph, ByteSpan bytes, std::size_t chunk, Ref<OrbFormatDescription> format)
    : StreamProducer(graph), mBytes(bytes), mChunk(chunk), mFormat(std::move(format)) {}

Ref<OrbSampleBuffer> ChunkProducer::ReadNext() {
    if (mAt >= mBytes.size()) return nullptr;
    const std::size_t size = std::min(mChunk, mBytes.size() - mAt);
    const ByteSpan piece = mBytes.subspan(mAt, size);
    mAt += size;
    // The three invalid times leave the buffer untimed. Rewind sets back mAt alone, so the
    // sequence numbers go on rising over a second pass.
    return MakeSample(piece, mFormat, mSequenceNumber++, {kOrbTimeInvalid, kOrbTimeInvalid, kOrbTimeInvalid});
}

Ref<OrbSampleBuffer> MakeSample(ByteSpan bytes, const Ref<OrbFormatDescription>& format, UInt64 sequenceNumber,
                                const OrbSampleTimingInfo& timing, std::size_t samples) {
    // The max keeps a count of 0 from dividing by zero. 7680 bytes as 1920 samples make one size
    // of 4.
    const std::size_t sizes[] = {bytes.size() / std::max<std::size_t>(samples, 1)};
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock({bytes.begin(), bytes.end()}),
                                    .format = format,
                                    .numSamples = samples,
                                    .timing = std::span(&timing, 1),
                                    .sizes = sizes,
                                    .sequenceNumber = sequenceNumber});
}

void Touch(const OrbSampleBuffer& buffer) {
    const OrbBlockBuffer* data = buffer.GetDataBuffer();
    if (!data) return;
    std::vector<std::byte> scratch;
    // Nothing uses the sum; volatile keeps the compiler from dropping the reads with it.
    volatile std::byte sum{};
    for (const std::byte byte : data->AccessDataBytes(scratch)) sum = sum ^ byte;
}

void Drain::ProcessBuffer(OrbSampleBuffer& buffer, UInt32, UInt32, UInt32&) {
    Touch(buffer);
}

void RunToEnd(Graph& graph) {
    graph.SetStallTimeout(kStallTimeout);
    CatchStatus([&] { graph.Run(); });
}

void RunThroughMasterDemux(ByteSpan bytes, std::size_t chunk, Ref<OrbFormatDescription> format) {
    Graph graph;
    CairnUnit& master = graph.Add(UnitKind::MasterDemux);
    graph.Connect(graph.Make<ChunkProducer>(bytes, chunk, std::move(format)).GetOutput(), master);
    for (const UInt32 bus : {kDemuxBus_Muxed, kDemuxBus_Video, kDemuxBus_Audio}) graph.Make<Drain>(Port{master, bus});
    RunToEnd(graph);
}

}  // namespace Cairn::Fuzzing
