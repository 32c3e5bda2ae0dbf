// Buffers for a track whose cursor cannot make them: its sample's bytes, or for audio the rest of its storage chunk,
// read from the unit's own byte stream.

#include "Bundle/Units/Input/OrbFormatReader/KEL_Unit_Input_OrbFormatReader.h"
#include "Bundle/Units/Input/OrbFormatReader/OFRLog.h"

namespace KEL::Unit {
namespace {

// Duration and decode time are asked for only if the cursor offers them, and are invalid
// otherwise. MarkTimeJump and TimelineTime then fall back on the presentation time.
OrbSampleTimingInfo TimingAt(const OrbSampleCursor& cursor) {
    return {.duration = cursor.Offers(OrbSampleCursorOperation::GetDuration) ? cursor.GetDuration() : kOrbTimeInvalid,
            .presentationTimeStamp = cursor.GetPresentationTimeStamp(),
            .decodeTimeStamp = cursor.Offers(OrbSampleCursorOperation::GetDecodeTimeStamp) ? cursor.GetDecodeTimeStamp()
                                                                                           : kOrbTimeInvalid};
}

void ReadFully(const OrbByteStream& stream, SInt64 offset, MutableByteSpan destination) {
    // A short read becomes an error, so a buffer with a partly filled end does not get out.
    Require(stream.Read(offset, destination) == destination.size(), kFileErr_EndOfFile);
}

// A sample may lie in several places in the stream; its pieces are joined in order into one block.
// Ranges of 300 and 200 bytes fill bytes 0 to 299 and 300 to 499 of a block of 500.
Ref<OrbSampleBuffer> CreateSingleSampleBuffer(const OrbSampleCursor& cursor, const Ref<OrbFormatDescription>& format,
                                              const OrbByteStream& stream) {
    const std::vector<OrbByteRange> ranges = cursor.GetSampleLocation();
    std::size_t total = 0;
    for (const OrbByteRange& range : ranges) total += range.size;
    const Ref<OrbBlockBuffer> block = OrbBlockBuffer::Create(total);
    std::size_t at = 0;
    for (const OrbByteRange& range : ranges) {
        ReadFully(stream, range.offset, block->GetDataPointer().subspan(at, range.size));
        at += range.size;
    }
    const OrbSampleTimingInfo timing = TimingAt(cursor);
    return OrbSampleBuffer::Create(
        {.data = block, .format = format, .numSamples = 1, .timing = One(timing), .sizes = One(total)});
}

// Reads all samples from the cursor to the end of its storage chunk in one go, then collects their
// timings and sizes.
Ref<OrbSampleBuffer> CreateChunkSampleBuffer(const OrbSampleCursor& cursor, const Ref<OrbFormatDescription>& format,
                                             const OrbByteStream& stream) {
    OrbSampleChunkDetails chunk = cursor.GetChunkDetails();
    const std::vector<OrbByteRange> location = cursor.GetSampleLocation();
    Require(!location.empty(), kOrbErr_ValueNotAvailable);
    if (chunk.indexInChunk > 0) {
        // From the cursor's sample to the end of the chunk.
        chunk.samplesInChunk -= chunk.indexInChunk;
        // The size must be cut while chunkOffset still holds the chunk's start. For a chunk of 4
        // samples and 400 bytes at 1000, with the cursor on sample 1 at 1100, this leaves 3
        // samples and 300 bytes from 1100.
        chunk.chunkSize -= static_cast<UInt32>(location[0].offset - chunk.chunkOffset);
        chunk.chunkOffset = location[0].offset;
    }
    Require(chunk.samplesInChunk > 0, kCairnErr_BadInputData);
    const Ref<OrbBlockBuffer> block = OrbBlockBuffer::Create(chunk.chunkSize);
    ReadFully(stream, chunk.chunkOffset, block->GetDataPointer());

    const auto samples = static_cast<std::size_t>(chunk.samplesInChunk);
    // One entry stands for all samples when they are uniform; otherwise there is one for each.
    std::vector<OrbSampleTimingInfo> timing(chunk.uniformTiming ? 1 : samples);
    std::vector<std::size_t> sizes(chunk.uniformSizes ? 1 : samples);
    // A copy walks the chunk, so that the cursor stays where it was.
    const Ref<OrbSampleCursor> walker = cursor.Copy();
    for (std::size_t i = 0; i < samples; ++i) {
        if (!chunk.uniformTiming || i == 0) timing[i] = TimingAt(*walker);
        if (!chunk.uniformSizes || i == 0) sizes[i] = walker->GetSampleLocation().at(0).size;
        // With both uniform, the first sample has told everything and the walk can be skipped.
        if (chunk.uniformTiming && chunk.uniformSizes) break;
        const Status step = CatchStatus([&] { walker->StepInDecodeOrder(1); });
        // The loop steps after the last sample too, so running out there is expected when the
        // chunk is the track's last. Other failures are passed on.
        if (step != kNoErr && step != kOrbErr_NoMoreSamples) Throw(step);
    }
    return OrbSampleBuffer::Create(
        {.data = block, .format = format, .numSamples = samples, .timing = timing, .sizes = sizes});
}

}  // namespace

// Audio takes the rest of a chunk when the cursor can describe it, which saves a read per sample;
// otherwise audio and video go one sample at a time. Another media type fails with
// kCairnErr_BadInputData, which ends up as the track's error.
Ref<OrbSampleBuffer> KELUOFRInput::CreateSampleBufferForCursor(const OrbSampleCursor& cursor, OFRTrackInfo& track,
                                                               const OrbByteStream& stream) {
    Ref<OrbSampleBuffer> buffer;
    const Status status = CatchStatus([&] {
        if (track.mediaType == kMediaType_Audio && cursor.Offers(OrbSampleCursorOperation::GetChunkDetails)) {
            buffer = CreateChunkSampleBuffer(cursor, track.format, stream);
        } else if (track.mediaType == kMediaType_Audio || track.mediaType == kMediaType_Video) {
            buffer = CreateSingleSampleBuffer(cursor, track.format, stream);
        } else {
            Throw(kCairnErr_BadInputData);
        }
    });
    if (status != kNoErr) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
        Throw(status);
    }
    return buffer;
}

// Builds a new buffer around a contiguous copy of the data and leaves the source as it was.
// Format, timings, sizes, sequence number and flags are carried over; a source without data is an
// error.
Ref<OrbSampleBuffer> KELUOFRInput::SBufToContiguousSBufCopy(const OrbSampleBuffer& source) {
    Ref<OrbSampleBuffer> copy;
    const Status status = CatchStatus([&] {
        const OrbBlockBuffer* data = source.GetDataBuffer();
        Require(data != nullptr, kCairnErr_NoBlockBuffer);
        copy = OrbSampleBuffer::Create({.data = data->CreateContiguousCopy(),
                                        .format = Retain(source.GetFormatDescription()),
                                        .numSamples = source.GetNumSamples(),
                                        .timing = source.GetSampleTimingInfoArray(),
                                        .sizes = source.GetSampleSizeArray(),
                                        .sequenceNumber = source.GetSequenceNumber(),
                                        .discontinuityFlags = source.GetDiscontinuityFlags()});
        // Attachments are not among the creation fields above, so they need a step of their own or
        // they would be lost.
        copy->CopyAllAttachments(source);
    });
    if (status != kNoErr) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
        Throw(status);
    }
    return copy;
}

}  // namespace KEL::Unit
