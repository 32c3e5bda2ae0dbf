/*
 * Dumps audio to a CAF file without making the caller wait for the disk. A write checks the
 * buffers, copies them into one interleaved chunk and queues it, and a background thread takes the
 * chunks in order and writes them. Queue, busy flag and first failure are shared under one mutex,
 * and one condition variable signals their changes. A disk failure is stored and thrown by the
 * next write or by the closing call, which first lets the queue drain. After that call the file
 * takes no more samples.
 */
#include "Bundle/Units/Helpers/Audio/CAFFile.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/AudioFile.h"

namespace KEL::Unit::Helpers::Audio {
namespace {

namespace fs = std::filesystem;

// Gives the failures of the public calls one exit, so that each is logged before it is thrown.
[[noreturn]] void Fail(Status status) {
    KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
    Throw(status);
}

template <typename Work>
auto Logged(Work&& work) {
    try {
        return work();
    } catch (...) {
        // Whatever was thrown is reduced to a status and thrown anew, so callers meet one kind of
        // error, even for a failed allocation. Fail does not return, so this path needs no value.
        Fail(CurrentExceptionStatus());
    }
}

// PCM on one channel or in one buffer a channel is stored interleaved.
AudioStreamBasicDescription FileFormatFor(const AudioStreamBasicDescription& client) {
    AudioStreamBasicDescription format = client;
    if (client.IsPCM() && (client.IsNonInterleaved() || client.mChannelsPerFrame == 1)) {
        format.mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
        // A non-interleaved frame counts one channel, so the size is rebuilt for all of them:
        // 32-bit stereo goes from 4 bytes to 32 / 8 * 2 = 8. Compressed and already interleaved
        // formats pass unchanged.
        format.mBytesPerFrame = client.mBitsPerChannel / 8 * client.mChannelsPerFrame;
        format.mBytesPerPacket = format.mBytesPerFrame;
    }
    return format;
}

}  // namespace

// Writes on a thread of its own what the render path hands over, and keeps the first failure.
class CairnCAFFile::Backlog {
public:
    explicit Backlog(Ref<AudioFileWriter> writer)
        : mWriter(std::move(writer)), mThread([this](const std::stop_token& stop) { Run(stop); }) {}

    ~Backlog() { Stop(); }

    void Add(std::vector<std::byte> chunk) {
        // After a failure new chunks are refused here, before they are queued. Those already
        // waiting are still tried.
        ThrowFailure();
        {
            const std::lock_guard lock(mMutex);
            mChunks.push_back(std::move(chunk));
        }
        // Wakes all, because the writing thread and Finish wait on the same condition for
        // different things.
        mChanged.notify_all();
    }

    // Waits for what is queued, closes the file, and throws the first failure.
    void Finish() {
        {
            std::unique_lock lock(mMutex);
            // A chunk being written has already left the queue, so an empty queue alone does not
            // mean the work is done. A failure ends the wait early.
            mChanged.wait(lock, [&] { return (mChunks.empty() && !mWriting) || mFailure != kNoErr; });
        }
        // Called without the lock: the thread needs the mutex to finish, so joining it while
        // holding the mutex would deadlock. Once joined, nothing else uses the writer and it can
        // be closed.
        Stop();
        const std::lock_guard lock(mMutex);
        // The file is closed even after a failed write, and the write's failure takes precedence
        // over one from closing.
        const Status closing = CatchStatus([&] { mWriter->Close(); });
        KeepFirstError(mFailure, closing);
        if (mFailure != kNoErr) Throw(mFailure);
    }

    void ThrowFailure() {
        const std::lock_guard lock(mMutex);
        if (mFailure != kNoErr) Throw(mFailure);
    }

private:
    void Stop() {
        // Finish has usually stopped the thread before the destructor comes here, and a thread can
        // be joined just once.
        if (!mThread.joinable()) return;
        mThread.request_stop();
        mThread.join();
    }

    void Run(const std::stop_token& stop) {
        std::unique_lock lock(mMutex);
        while (true) {
            // A stop request ends the wait but not the loop. While chunks remain they are taken
            // and written, so stopping drains the queue instead of dropping it.
            mChanged.wait(lock, stop, [&] { return !mChunks.empty(); });
            if (mChunks.empty()) return;  // stopped with nothing left
            std::vector<std::byte> chunk = std::move(mChunks.front());
            mChunks.pop_front();
            mWriting = true;
            // The disk is used without the lock, so that Add can queue more in the meantime.
            lock.unlock();
            // An exception leaving the thread would end the process, so it is caught as a status
            // and kept for a later call.
            const Status status = CatchStatus([&] { mWriter->WritePackets(chunk); });
            lock.lock();
            mWriting = false;
            KeepFirstError(mFailure, status);
            mChanged.notify_all();
        }
    }

    const Ref<AudioFileWriter> mWriter;
    std::mutex mMutex;
    std::condition_variable_any mChanged;
    std::deque<std::vector<std::byte>> mChunks;  // under mMutex
    bool mWriting = false;                       // under mMutex
    Status mFailure = kNoErr;                    // under mMutex
    std::jthread mThread;                        // last, so that it starts when all else is there
};

CairnCAFFile::CairnCAFFile(const std::string& path, const OrbFormatDescription& description)
    : mClientFormat(description.GetStreamBasicDescription()) {
    const fs::path file(path);
    std::error_code error;
    // The error code overloads do not throw. A directory at the path is left alone.
    if (fs::exists(file, error) && !fs::is_directory(file, error)) fs::remove(file, error);

    const std::size_t slash = path.rfind('/');
    Require(slash != std::string::npos, kErr_Param);
    // For "/a.caf" the slash is at 0 and the text before it is empty, so the root is named
    // outright. "/tmp/a.caf" gives "/tmp", and a bare name without a slash has been refused above.
    const fs::path parent = slash == 0 ? fs::path("/") : fs::path(path.substr(0, slash));
    Require(fs::is_directory(parent, error), kErr_Param);

    Ref<AudioFileWriter> writer = AudioFileWriter::Create(file, kAudioFileCAFType, FileFormatFor(mClientFormat));
    // Layout and cookie must be set before the backlog exists, as the writer is handed to its
    // thread from then on.
    if (const auto& layout = description.GetChannelLayout()) writer->SetChannelLayout(*layout);
    if (!description.GetMagicCookie().empty()) writer->SetMagicCookie(description.GetMagicCookie());
    mBacklog = std::make_unique<Backlog>(std::move(writer));
}

CairnCAFFile::~CairnCAFFile() {
    // After Dispose there is no backlog and nothing to do. Otherwise the failure is swallowed,
    // since a destructor must not throw.
    if (mBacklog) (void)CatchStatus([&] { mBacklog->Finish(); });
}

Ref<CairnCAFFile> CairnCAFFile::CreateNew(const std::string& path, const OrbFormatDescription& description) {
    return Logged([&] { return Adopt(new CairnCAFFile(path, description)); });
}

void CairnCAFFile::WriteABLAsync(const AudioBufferList& list, UInt32 frames) {
    Logged([&] { Write(list, frames); });
}

void CairnCAFFile::WriteSBufAsync(const OrbSampleBuffer& buffer) {
    // Comes before the check for a disposed file, so an empty buffer is ignored even then.
    if (!buffer.GetDataBuffer()) return;
    Logged([&] {
        const OrbSampleBuffer::RetainedAudioBufferList list = buffer.GetAudioBufferListWithRetainedBlockBuffer();
        Write(list.buffers, static_cast<UInt32>(buffer.GetNumSamples()));
    });
}

void CairnCAFFile::Write(const AudioBufferList& list, UInt32 frames) {
    Require(mBacklog != nullptr, kCairnErr_WrongState);
    const AudioStreamBasicDescription format = FileFormatFor(mClientFormat);
    // A packet size of 0 means that packets vary, and the chunk could not be sized from a frame
    // count.
    Require(format.mBytesPerPacket != 0, kAudioErr_FormatNotSupported);
    // Sized in the file's format: 512 frames of 32-bit stereo take 512 * 8 = 4096 bytes. Widening
    // first keeps the product out of 32-bit arithmetic.
    std::vector<std::byte> chunk(std::size_t{frames} * format.mBytesPerPacket);
    if (mClientFormat.IsNonInterleaved() && list.size() > 1) {
        // One sample of each channel after the other.
        const std::size_t sampleSize = mClientFormat.mBytesPerFrame;
        // The buffer count is the stride of the interleaving below, so it must match the channels
        // for which the chunk was sized.
        Require(list.size() == mClientFormat.mChannelsPerFrame, kErr_Param);
        for (std::size_t channel = 0; channel < list.size(); ++channel) {
            Require(list[channel].mData.size() >= frames * sampleSize, kErr_Param);
            for (std::size_t frame = 0; frame < frames; ++frame) {
                // With two channels of 4-byte samples, frame 2 of channel 1 is read at 2 * 4 = 8
                // and lands at (2 * 2 + 1) * 4 = 20.
                std::copy_n(list[channel].mData.data() + frame * sampleSize, sampleSize,
                            chunk.data() + (frame * list.size() + channel) * sampleSize);
            }
        }
    } else {
        // Already in file order, or a single channel, so one copy does. A longer buffer is
        // accepted and its surplus ignored.
        Require(list.size() == 1 && list[0].mData.size() >= chunk.size(), kErr_Param);
        std::copy_n(list[0].mData.data(), chunk.size(), chunk.data());
    }
    mBacklog->Add(std::move(chunk));
}

void CairnCAFFile::Dispose() {
    Logged([&] {
        Require(mBacklog != nullptr, kCairnErr_WrongState);
        // Moved out before finishing, so the file counts as disposed even if Finish throws. A
        // later write or second Dispose then fails with kCairnErr_WrongState.
        const std::unique_ptr<Backlog> backlog = std::move(mBacklog);
        backlog->Finish();
    });
}

}  // namespace KEL::Unit::Helpers::Audio
