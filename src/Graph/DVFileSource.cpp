#include "Graph/DVFileSource.h"

#include <cerrno>

#include "Platform/AVC/DVFramer.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn {
namespace {

// Whole frames of every DV system: 24 of 525 lines and 20 of 625, and so whole DVCPRO50 and DVCPRO HD frames too. A
// frame that lies in one read is lent to the demultiplexer's outputs, not copied.
constexpr std::size_t kChunkSize = DIF::kBlockSize * 36000;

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

Ref<OrbSampleBuffer> DVFileSource::ReadNext() {
    Ref<OrbBlockBuffer> chunk = mPool->CreateBlockBuffer(kChunkSize);
    const MutableByteSpan memory = chunk->GetDataPointer();
    const std::size_t read = std::fread(memory.data(), 1, memory.size(), mFile);
    Require(!std::ferror(mFile), kFileErr_IO);
    if (mFrameSize == 0 && mBytesRead == 0) {
        if (const auto layout = IdentifyDVFrame(memory.first(read))) {
            mFrameSize = layout->size;
            mIs720p = layout->is720p;
        }
    }
    if (mBytesRead == 0) mTrailingBytes = 0;
    mBytesRead += read;

    // A file that ends inside a block ends with its last whole one.
    const std::size_t whole = read / DIF::kBlockSize * DIF::kBlockSize;
    if (read < memory.size()) mTrailingBytes = CountTrailingBytes();
    if (whole == 0) return nullptr;

    if (whole < memory.size()) chunk = OrbBlockBuffer::CreateWithBufferReference(*chunk, 0, whole);
    const std::size_t size = whole;
    return OrbSampleBuffer::Create({.data = std::move(chunk),
                                    .format = mFormat,
                                    .numSamples = 1,
                                    .sizes = One(size),
                                    .sequenceNumber = mSequenceNumber++});
}

// Counts from the last frame that begins, so that a gap earlier in the file, which the demultiplexer reports as a
// break, does not count here. A file that cannot seek, a pipe, counts from its start.
std::size_t DVFileSource::CountTrailingBytes() {
    if (mFrameSize == 0) return mBytesRead;  // nothing of it is a frame
    const std::size_t partialBlock = mBytesRead % DIF::kBlockSize;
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

// The count of the pass that ended stays until the next one reads.
void DVFileSource::Rewind() {
    std::rewind(mFile);
    mSequenceNumber = mBytesRead = 0;
}

}  // namespace Cairn
