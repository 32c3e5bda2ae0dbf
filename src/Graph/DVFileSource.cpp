#include "Graph/DVFileSource.h"

#include <cerrno>

#include "Platform/AVC/DVFramer.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn {
namespace {

// Two frames of DVCPRO HD at 720p50, the largest: whole blocks, and few reads.
constexpr std::size_t kChunkSize = 2 * 576000;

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
    std::vector<std::byte> chunk(kChunkSize);
    const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), mFile);
    Require(!std::ferror(mFile), kFileErr_IO);
    if (mFrameSize == 0 && mBytesRead == 0) {
        if (const auto layout = IdentifyDVFrame(ByteSpan(chunk).first(read))) mFrameSize = layout->size;
    }
    if (mBytesRead == 0) mTrailingBytes = 0;
    mBytesRead += read;

    // A file that ends inside a block ends with its last whole one.
    const std::size_t whole = read / DIF::kBlockSize * DIF::kBlockSize;
    if (read < chunk.size()) mTrailingBytes = mFrameSize ? mBytesRead % mFrameSize : mBytesRead;
    if (whole == 0) return nullptr;

    chunk.resize(whole);
    const std::size_t size = whole;
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(chunk)),
                                    .format = mFormat,
                                    .numSamples = 1,
                                    .sizes = One(size),
                                    .sequenceNumber = mSequenceNumber++});
}

// The count of the pass that ended stays until the next one reads.
void DVFileSource::Rewind() {
    std::rewind(mFile);
    mSequenceNumber = mBytesRead = 0;
}

}  // namespace Cairn
