#pragma once

// Raw DV from a file, as the demultiplexers take it: runs of whole DIF blocks under the muxed 'dv  ' description
// without constituents, each one sample with one size entry, numbered from 0, without flags or host times.
//
//     DVFileSource& tape = graph.Make<DVFileSource>("tape.dv");
//     CairnUnit& demux = graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
//     ... graph.Run(); if (tape.GetTrailingBytes() > 0 || !tape.GetGridBreaks().empty()) warn

#include <cstdio>
#include <filesystem>

#include "Graph/Clients.h"
#include "Graph/DVGrid.h"

namespace Cairn {

class DVFileSource : public StreamProducer {
public:
    // Throws the file status when it cannot be opened.
    DVFileSource(Graph& graph, const std::filesystem::path& path);
    ~DVFileSource() override;

    // Of this pass, for a progress bar.
    UInt64 GetBytesRead() const { return mBytesRead; }
    // What the file holds after its last whole frame, which no output gets; known once the stream has ended.
    std::size_t GetTrailingBytes() const { return mTrailingBytes; }
    // Where bytes off the block grid were passed over, in the order of the file.
    const std::vector<DVGridBreak>& GetGridBreaks() const { return mGrid.GetBreaks(); }

protected:
    Ref<OrbSampleBuffer> ReadNext() override;
    void Rewind() override;

private:
    void IdentifyFirstFrame(ByteSpan bytes);
    std::size_t CountTrailingBytes();

    std::FILE* mFile = nullptr;
    const Ref<OrbFormatDescription> mFormat;
    UInt64 mSequenceNumber = 0;
    std::size_t mFrameSize = 0;  // of the first frame, 0 until it is known
    bool mIs720p = false;        // so that a frame is two pictures
    UInt64 mBytesRead = 0;
    std::size_t mTrailingBytes = 0;
    DVGrid mGrid;
    std::vector<std::byte> mAhead;  // read, and neither handed on nor passed over yet
    const Ref<OrbMemoryPool> mPool = OrbMemoryPool::Create();
};

}  // namespace Cairn
