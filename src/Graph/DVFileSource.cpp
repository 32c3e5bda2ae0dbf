#include "Graph/DVFileSource.h"

#include <cerrno>

#include "Platform/AVC/DVFramer.h"
#include "Platform/Core/Bytes.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn {
namespace {

// Two frames of DVCPRO HD at 720p50, the largest: whole blocks, and few reads.
constexpr std::size_t kChunkSize = std::size_t{2} * 576000;

}  // namespace

DVFileSource::DVFileSource(Graph& graph, const std::filesystem::path& path)
    : StreamProducer(graph),
      mFile(std::fopen(path.c_str(), "rb")),
      mFormat(OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV)) {
    if (!mFile) Throw(StatusFromErrno(errno));
}

DVFileSource::~DVFileSource() {
    if (mFile) std::fclose(mFile);
}

// Bytes off the block grid are passed over here, before the demultiplexer; what is read past them is kept for the next
// buffer, which begins on the grid again.
Ref<OrbSampleBuffer> DVFileSource::ReadNext() {
    for (;;) {
        // Pooled and not cleared: what was carried over and what is read fill all that is handed on.
        const std::size_t ahead = mAhead.size();
        const Ref<OrbBlockBuffer> block = mPool->CreateBlockBuffer(ahead + kChunkSize);
        const MutableByteSpan memory = block->GetDataPointer();
        CopyBytes(mAhead, memory);
        mAhead.clear();
        const std::size_t read = std::fread(memory.data() + ahead, 1, kChunkSize, mFile);
        Require(!std::ferror(mFile), kFileErr_IO);
        const ByteSpan chunk = memory.first(ahead + read);
        if (mFrameSize == 0 && mBytesRead == 0) IdentifyFirstFrame(chunk);
        if (mBytesRead == 0) {
            mTrailingBytes = 0;
            mGrid = {};
        }
        mBytesRead += read;

        // A file that ends inside a block ends with its last whole one.
        const bool atEnd = read < kChunkSize;
        const DVGrid::Step step = mGrid.Follow(chunk, atEnd);
        if (!atEnd || step.skip > 0) mAhead.assign(chunk.begin() + std::ptrdiff_t(step.hand + step.skip), chunk.end());
        if (mFrameSize == 0 && step.skip > 0) IdentifyFirstFrame(mAhead);
        if (atEnd && mAhead.empty()) mTrailingBytes = CountTrailingBytes();
        if (step.hand == 0) {
            if (mAhead.empty() && atEnd) return nullptr;
            continue;
        }

        const std::size_t size = step.hand;
        return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithBufferReference(*block, 0, size),
                                        .format = mFormat,
                                        .numSamples = 1,
                                        .sizes = One(size),
                                        .sequenceNumber = mSequenceNumber++});
    }
}

// Where the file begins, or where the grid was found after bytes before the first frame.
void DVFileSource::IdentifyFirstFrame(ByteSpan bytes) {
    if (const auto layout = IdentifyDVFrame(bytes)) {
        mFrameSize = layout->size;
        mIs720p = layout->is720p;
    }
}

// Counts from the last frame that begins, so that a gap earlier in the file, which the demultiplexer reports as a
// break, does not count here. A file that cannot seek, a pipe, counts from its start.
std::size_t DVFileSource::CountTrailingBytes() {
    if (mFrameSize == 0) return mBytesRead;  // nothing of it is a frame
    const std::size_t partialBlock = (mBytesRead - mGrid.GetAnchor()) % DIF::kBlockSize;
    const UInt64 end = mBytesRead - partialBlock;
    const UInt64 from = end - std::min<UInt64>(end, 2 * mFrameSize);
    std::vector<std::byte> tail(end - from);
    const bool isRead = fseeko(mFile, static_cast<off_t>(from), SEEK_SET) == 0 &&
                        std::fread(tail.data(), 1, tail.size(), mFile) == tail.size();
    // Where the next read goes on: at the end.
    std::clearerr(mFile);
    if (fseeko(mFile, static_cast<off_t>(mBytesRead), SEEK_SET) != 0 || !isRead) return mBytesRead % mFrameSize;
    const auto startsFrameAt = [&](UInt64 at) {
        return at >= from && StartsDVFrame(ByteSpan(tail).subspan(at - from));
    };

    std::optional<UInt64> lastStart;
    for (UInt64 at = end; at > from && !lastStart;) {
        at -= DIF::kBlockSize;
        if (startsFrameAt(at)) lastStart = at;
    }
    if (!lastStart) return mBytesRead % mFrameSize;
    // Some encoders begin the second picture of a 720p pair as they begin a frame.
    const std::size_t half = mFrameSize / 2;
    if (mIs720p && *lastStart % mFrameSize == half && startsFrameAt(*lastStart - half)) *lastStart -= half;
    return static_cast<std::size_t>((end - *lastStart) % mFrameSize) + partialBlock;
}

// The counts of the pass that ended stay until the next one reads.
void DVFileSource::Rewind() {
    std::rewind(mFile);
    mSequenceNumber = mBytesRead = 0;
    mAhead.clear();
}

}  // namespace Cairn
