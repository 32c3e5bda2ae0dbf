#include "Bundle/Units/Output/Video/DebugFiles.h"

#include <array>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

// Writes the bytes, or closes and forgets the file.
void WriteOrClose(std::FILE*& file, ByteSpan bytes, const char* which) {
    if (!file) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) return;
    KEL_LOG_ERROR("could not write data to debug %s file... closing", which);
    std::fclose(file);
    file = nullptr;
}

std::FILE* OpenDebugFile(const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) KEL_LOG_ERROR("could not open debug file %s", path);
    return file;
}

void CloseDebugFile(std::FILE*& file, const char* path) {
    if (!file) return;
    std::fclose(file);
    file = nullptr;
    KEL_LOG(sLog, 1, "closed debug file %s", path);
}

}  // namespace

void DebugFiles::Open(const Paths& paths) {
    mPaths = paths;
    mOrderFile = OpenDebugFile(paths.order);
    mMediaFile = OpenDebugFile(paths.media);
    mLengthsFile = OpenDebugFile(paths.lengths);
}

void DebugFiles::Write(DebugKind kind, ByteSpan data) {
    const UInt8 order = kind;
    WriteOrClose(mOrderFile, std::as_bytes(std::span(&order, 1)), "order");
    WriteOrClose(mMediaFile, data, "media");
    std::array<std::byte, 4> length{};
    StoreBigEndian(length.data(), static_cast<UInt32>(data.size()));
    WriteOrClose(mLengthsFile, length, "lengths");
}

void DebugFiles::Close() {
    CloseDebugFile(mOrderFile, mPaths.order);
    CloseDebugFile(mMediaFile, mPaths.media);
    CloseDebugFile(mLengthsFile, mPaths.lengths);
}

}  // namespace KEL::Unit::Output::Video
