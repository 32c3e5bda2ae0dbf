#pragma once

// What the fuzz targets share: bytes as a byte stream, as a stream of buffers, and a graph run that may fail but must
// end.

#include "Graph/Clients.h"
#include "Platform/MediaCore/ByteStream.h"
#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn::Fuzzing {

class MemoryByteStream final : public OrbByteStream {
public:
    explicit MemoryByteStream(ByteSpan bytes) : mBytes(bytes) {}

    std::size_t Read(SInt64 offset, MutableByteSpan destination) const override;
    Value CopyProperty(Key key) const override;

private:
    const ByteSpan mBytes;
};

// The bytes in buffers of `chunk` bytes under one description, the last one shorter.
class ChunkProducer final : public StreamProducer {
public:
    ChunkProducer(Graph& graph, ByteSpan bytes, std::size_t chunk, Ref<OrbFormatDescription> format);

private:
    Ref<OrbSampleBuffer> ReadNext() override;
    void Rewind() override { mAt = 0; }

    const ByteSpan mBytes;
    const std::size_t mChunk;
    const Ref<OrbFormatDescription> mFormat;
    std::size_t mAt = 0;
    UInt64 mSequenceNumber = 0;
};

// Takes whatever arrives, and looks at every byte of it, so that a buffer that lies about its size is caught.
class Drain final : public Consumer {
public:
    using Consumer::Consumer;

    void ProcessBuffer(OrbSampleBuffer& buffer, UInt32 input, UInt32 flags, UInt32& ioFlags) override;
};

// One buffer of `samples` samples with one size and one timing entry.
Ref<OrbSampleBuffer> MakeSample(ByteSpan bytes, const Ref<OrbFormatDescription>& format, UInt64 sequenceNumber,
                                const OrbSampleTimingInfo& timing, std::size_t samples = 1);

// Reads every byte of the buffer's data.
void Touch(const OrbSampleBuffer& buffer);

// Runs the graph to its end; a thrown status is a result like any other.
void RunToEnd(Graph& graph);

// The bytes, in chunks under the description, through the master demultiplexer to all its outputs.
void RunThroughMasterDemux(ByteSpan bytes, std::size_t chunk, Ref<OrbFormatDescription> format);

}  // namespace Cairn::Fuzzing
