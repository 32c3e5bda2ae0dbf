/*
 * Gives tests their files: temporary folders, whole-file reads and writes that throw on failure,
 * byte strings, and media that ffmpeg makes once and later runs find again. Fixture keeps its
 * results in one shared folder, where a lock file for each result keeps parallel test processes
 * from making the same one twice.
 */
#include "Support/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "Platform/Core/ScopeExit.h"
#include "Support/Process.h"

namespace Cairn::Testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = fs::temp_directory_path() / "cairn-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so pattern is the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
    mPath = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
}

Bytes ReadFile(const Path& path) {
    Bytes bytes(fs::file_size(path));
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::ssize(bytes))) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

void WriteFile(const Path& path, ByteSpan bytes) {
    std::ofstream file(path, std::ios::binary);
    // The flush brings a late write error out here; in the stream's destructor it would go
    // unnoticed.
    if (!file.write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes)).flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes MakeBytes(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values) bytes.push_back(static_cast<std::byte>(value));
    return bytes;
}

Bytes RandomBytes(std::size_t count, UInt32 seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (std::byte& byte : bytes) byte = static_cast<std::byte>(random());
    return bytes;
}

void Append(Bytes& bytes, ByteSpan more) {
    bytes.insert(bytes.end(), more.data(), more.data() + more.size());
}

Path Fixture(const std::string& name, const std::string& ffmpegArguments) {
    const Path folder = CAIRN_FIXTURE_FOLDER;
    const std::string fileName = std::to_string(std::hash<std::string>{}(ffmpegArguments)) + "-" + name;
    Path path = folder / fileName;
    if (fs::exists(path)) return path;

    // Tests run in parallel: one makes the file while the others wait, and it has its name only once it is whole.
    fs::create_directories(folder);
    const int lock = open((folder / (fileName + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Closing the descriptor also gives up the lock, on a throw as well.
    const ScopeExit unlock([&] { close(lock); });
    if (flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    // Another process may have made the file while this one waited for the lock.
    if (!fs::exists(path)) {
        // The name still ends like the final one, since ffmpeg picks the format by the extension
        // unless told otherwise.
        const Path partial = folder / ("partial-" + std::to_string(getpid()) + "-" + fileName);
        OutputOf("ffmpeg -nostdin -y -v error " + ffmpegArguments + " " + Quote(partial));
        fs::rename(partial, path);
    }
    return path;
}

std::optional<Path> Sample(const std::string& name) {
    const char* folder = std::getenv("CAIRN_SAMPLES");
    // A variable that is set but empty counts as not set.
    if (!folder || !*folder) return std::nullopt;
    return fs::absolute(Path(folder) / name);
}

}  // namespace Cairn::Testing
