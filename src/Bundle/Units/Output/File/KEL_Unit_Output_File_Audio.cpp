#include "Bundle/Units/Output/File/KEL_Unit_Output_File_Audio.h"

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Files/FileSystem.h"

#include <cmath>
#include <future>

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_Audio.Debug"};

constexpr SInt32 kFinishingThreadPriority = -31;
constexpr Status kUnimplemented = -4;  // the input count is fixed
// What finishing a file still adds to it: its header and, for packets that vary, their table, which takes a few bytes
// for each packet of a few hundred. A fixed 5 MiB in its place stopped a small file at its first buffer.
constexpr SInt64 kFinishingAllowance = 64 * 1024;
constexpr SInt64 kPacketTableShare = 32;  // at most one byte of table for so many bytes of packets
constexpr double kPacketsPerSecondOfVariableFormat = 1.0 / 8192;
// The longest gap in the sound's time that is filled with silence; a longer jump is a new time line, not a loss.
constexpr double kLongestSilenceSeconds = 10.0;

void LogError(Status status) {
    KEL_LOG_ERROR("### Err %d", status);
}

// What a finished file still needs, on its own thread. The threads of consecutive files run at once, but each reports
// its file only after the file before it was reported, so that the host learns of the files in their order.
struct AudioFilePostProcessInfo {
    Ref<AudioFileWriter> file;
    std::string outputFilePath;
    std::optional<std::string> renamePath;
    FileCompletionCallback completion;
    Status error = kNoErr;
    bool cancel = false;
    bool optimise = false;
    std::shared_future<void> previousReported;  // ready, or abandoned, once the file before this one was reported
    std::promise<void> reported;
};

// A file that failed replaces nothing: the older file at the destination stays, and the data keeps its name.
void FinishFile(AudioFilePostProcessInfo& request) {
    Status error = request.error;
    if (request.optimise && !request.cancel) {
        if (const Status status = CatchStatus([&] { request.file->Optimize(); })) {
            KEL_LOG(sLog, 1, "AudioFileOptimize returned err %d", status);
        }
    }
    const Status closed = CatchStatus([&] { request.file->Close(); });
    KeepFirstError(error, closed);
    if (closed != kNoErr) KEL_LOG(sLog, 1, "AudioFileClose returned err %d", closed);

    std::string path = request.outputFilePath;
    if (request.cancel) {
        KEL_LOG(sLog, 1, "cancelling file");
        if (CatchStatus([&] { Helpers::KELFileManager::DeleteFile(path); })) KEL_LOG(sLog, 1, "could not delete file!");
    } else if (request.renamePath && *request.renamePath != path && error == kNoErr) {
        const Status moved = CatchStatus([&] {
            if (GetFileKind(*request.renamePath) == FileKind::Missing) {
                Helpers::KELFileManager::RenameFile(path, *request.renamePath);
            } else {
                Helpers::KELFileManager::ReplaceFilePreservingOriginalACL(*request.renamePath, path);
            }
        });
        if (moved != kNoErr) KEL_LOG(sLog, 1, "could not move file!");
        KeepFirstError(error, moved);
        if (moved == kNoErr) path = *request.renamePath;
    }
    if (request.previousReported.valid()) request.previousReported.wait();
    const Output::FinishedFile file{path, error};
    Output::CallFileCompletionCallback(request.completion, One(file));
    request.reported.set_value();
}

}  // namespace

KELUAudioFileOutput::KELUAudioFileOutput(ComponentInstance& instance) : KELUFileOutputBase(instance, 0, 1, 1, true) {}

KELUAudioFileOutput::~KELUAudioFileOutput() {
    _Cleanup();
}

void KELUAudioFileOutput::SetBusCount(Scope, UInt32) {
    Throw(kUnimplemented);
}

void KELUAudioFileOutput::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Audio);
}

// Audio files are never made ahead: this unit is no real-time client of the file manager.
void KELUAudioFileOutput::Initialize() {
    SetRealTimeGraph(false);
    KELUFileOutputBase::Initialize();
}

void KELUAudioFileOutput::Cleanup() {
    _Cleanup();
    KELUFileOutputBase::Cleanup();
}

// The writer thread calls into this class, so it must have ended first.
void KELUAudioFileOutput::_Cleanup() {
    DetachWriterThread();
    WaitUntilThereisNoDeferredOutputThread();
    const CAMutex::Locker lock(mFileWriterMutex);
    mChunk = {};
    mNextPacketIndex = 0;
    mStreamDescription = {};
    if (Ref<AudioFileWriter> file = std::move(mAudioFile)) {
        if (const Status status = CatchStatus([&] { file->Close(); })) {
            KEL_LOG(sLog, 1, "AudioFileClose returned err %d (in _Cleanup)", status);
        }
    }
    mFormatDescription = nullptr;
    mFileError = kNoErr;
    mFileDuration = kOrbTimeInvalid;
    mNextSoundTime = kOrbTimeInvalid;
}

void KELUAudioFileOutput::Reset() {
    const CAMutex::Locker lock(mFileWriterMutex);
    if (mFileDuration.IsValid() && mStreamDescription.mSampleRate > 0) {
        mFileDuration -=
            OrbTime::Make(static_cast<SInt64>(mChunk.frames), static_cast<SInt32>(mStreamDescription.mSampleRate));
    }
    mNextPacketIndex = 0;
    mFileError = kNoErr;
    mChunk.bytes.clear();
    mChunk.packets.clear();
    mChunk.frames = 0;
    KELUFileOutputBase::Reset();
}

// Sizes ---------------------------------------------------------------------------------------------------------------

SInt64 KELUAudioFileOutput::GetFileSize(UInt32 bus) {
    Require(bus == 0, kErr_Param);
    if (!mAudioFile) return 0;
    return mAudioFile->GetFileSize() + std::ssize(mChunk.bytes);
}

SInt64 KELUAudioFileOutput::GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32 bus) {
    Require(bus == 0, kErr_Param);
    if (!mAudioFile) return 0;
    const OrbBlockBuffer* data = buffer ? buffer->GetDataBuffer() : nullptr;
    SInt64 bytes =
        mAudioFile->GetFileSize() + std::ssize(mChunk.bytes) + (data ? static_cast<SInt64>(data->GetDataLength()) : 0);
    if (FileFormat().mBytesPerPacket == 0) bytes += bytes / kPacketTableShare;  // only packets that vary have a table
    if (mFileOptimizationEnabled) bytes *= 2;
    return bytes + kFinishingAllowance;
}

OrbTime KELUAudioFileOutput::GetFileDuration(UInt32 bus) {
    Require(bus == 0, kErr_Param);
    return mFileDuration;
}

// The token's calls ---------------------------------------------------------------------------------------------------

void KELUAudioFileOutput::DoStartWriting(OrbSampleBuffer&, UInt32 bus, const Dictionary&) {
    Require(bus == 0, kCairnErr_InvalidElement);
    Require(!GetOutputFilePaths().empty() && GetFileWritingOptions(), kCairnErr_NoOutputPaths);
    const Output::FileWritingOptions& options = *GetFileWritingOptions();
    mChunkDuration = options.GetAudioChunkDuration().GetSeconds();
    if (!(mChunkDuration > 0)) mChunkDuration = 0.5;
    mAudioFileType = options.GetAudioFileType();
    Require(mAudioFileType != 0, kCairnErr_NoOutputPaths);
    mFileOptimizationEnabled = options.GetFileOptimizationEnabled();
    StartWritingToFile(GetOutputFilePaths(), mCurrentFileOptions.mAudioInVideoMovie);
}

void KELUAudioFileOutput::DoPauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) {
    Require(bus == 0, kCairnErr_InvalidElement);
    if (!(flags & kFileWritingFlag_AfterBuffer)) return;
    if (const Status status = CatchStatus([&] { _AppendSBufToChunk(buffer); })) {
        LogError(status);
        Throw(status);
    }
}

void KELUAudioFileOutput::DoResumeWriting(OrbSampleBuffer&, UInt32 bus) {
    Require(bus == 0, kCairnErr_InvalidElement);
}

void KELUAudioFileOutput::DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) {
    Require(bus == 0, kCairnErr_InvalidElement);
    const bool cancel = flags & kFileWritingFlag_Cancel;
    if ((flags & kFileWritingFlag_AfterBuffer) && !cancel && buffer) {
        if (const Status status = CatchStatus([&] { _AppendSBufToChunk(*buffer); })) {
            LogError(status);
            Throw(status);
        }
    }
    if (paths && paths->GetCount() > 0) mStopRenamePath = paths->Get(0).AsString();
    const Status status = CatchStatus([&] { FinishWritingToCurrentFile(cancel); });
    mStopRenamePath.reset();
    if (status != kNoErr) {
        LogError(status);
        Throw(status);
    }
}

void KELUAudioFileOutput::StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie) {
    Require(IsInitialized(), kCairnErr_Uninitialized);
    FinishWritingToCurrentFile(mCancelCurrentFile);
    if (paths.empty() || paths.front().empty()) return;
    Require(mAudioFileType != 0 && mStreamDescription.mFormatID != 0, kCairnErr_WrongState);
    CheckTheIndexer();

    const Path path = paths.front();
    Require(path.has_parent_path(), kErr_Param);
    const FileKind directory = GetFileKind(path.parent_path());
    Require(directory != FileKind::Missing, kFileErr_NotFound);
    Require(directory == FileKind::Directory, kErr_Param);

    const Status created = CatchStatus([&] {
        mAudioFile = AudioFileWriter::Create(path, mAudioFileType, FileFormat());
        mAudioFilePath = path.string();
        mFileError = kNoErr;
        mNextPacketIndex = 0;
        _SetupChunkingBuffer();
    });
    if (created != kNoErr) {
        KEL_LOG(sLog, 1, "AudioFileCreate returned err %d", created);
        mAudioFile = nullptr;
        Throw(created);
    }
    if (const std::optional<AudioChannelLayout>& layout = mFormatDescription->GetChannelLayout()) {
        if (const Status status = CatchStatus([&] { mAudioFile->SetChannelLayout(*layout); })) {
            KEL_LOG(sLog, 1, "AudioFileSetProperty(channel layout) returned err %d (ignoring)", status);
        }
    }
    if (!mFormatDescription->GetMagicCookie().empty()) {
        if (const Status status =
                CatchStatus([&] { mAudioFile->SetMagicCookie(mFormatDescription->GetMagicCookie()); })) {
            KEL_LOG(sLog, 1, "AudioFileSetProperty(magic cookie) returned err %d (ignoring)", status);
        }
    }
    if (const Status status = CatchStatus([&] { KELUFileOutputBase::StartWritingToFile(paths, audioInVideoMovie); })) {
        mFileError = status;
        FinishWritingToCurrentFile(false);
        Throw(status);
    }
}

void KELUAudioFileOutput::FinishWritingToCurrentFile(bool cancel) {
    if (mAudioFile) {
        if (const Status status = CatchStatus([&] { _WriteChunkingBufferToFile(); }))
            KeepFirstError(mFileError, status);
        auto request = std::make_shared<AudioFilePostProcessInfo>(AudioFilePostProcessInfo{
            .file = mAudioFile,
            .outputFilePath = mAudioFilePath,
            .renamePath = mStopRenamePath,
            .error = mFileError,
            .cancel = cancel,
            .optimise = mFileOptimizationEnabled,
        });
        if (GetFileWritingOptions()) request->completion = GetFileWritingOptions()->GetFileCompletionCallback();
        request->previousReported = mLastFileReported;
        std::shared_future<void> reported = request->reported.get_future().share();

        KELThread thread;
        const Status status = CatchStatus([&] {
            thread =
                KELThread::Create([request](KELThread::Worker&) { FinishFile(*request); }, kFinishingThreadPriority);
        });
        if (status != kNoErr) {
            KEL_LOG_ERROR("### KELThreadCreate returned %d", status);
            Throw(status);
        }
        thread.Detach();
        mLastFileReported = std::move(reported);
        mAudioFile = nullptr;
        mAudioFilePath.clear();
        mNextPacketIndex = 0;
    }
    KELUFileOutputBase::FinishWritingToCurrentFile(cancel);
}

AudioStreamBasicDescription KELUAudioFileOutput::FileFormat() const {
    AudioStreamBasicDescription format = mStreamDescription;
    if (format.IsNonInterleaved()) {
        format = AudioStreamBasicDescription::PCM(format.mSampleRate, format.mChannelsPerFrame, format.mBitsPerChannel,
                                                  format.mFormatFlags & ~kAudioFormatFlagIsNonInterleaved);
    }
    return format;
}

// The chunk -----------------------------------------------------------------------------------------------------------

void KELUAudioFileOutput::_SetupChunkingBuffer() {
    if (!mFormatDescription || mStreamDescription.mFormatID == 0) {
        LogError(kCairnErr_WrongState);
        Throw(kCairnErr_WrongState);
    }
    const AudioStreamBasicDescription format = FileFormat();
    const double packetsPerSecond = format.mFramesPerPacket != 0
                                        ? format.mSampleRate / format.mFramesPerPacket
                                        : format.mSampleRate * kPacketsPerSecondOfVariableFormat;
    const auto packetsPerChunk = std::max<std::size_t>(1, static_cast<std::size_t>(packetsPerSecond * mChunkDuration));
    // Packets of varying size are as large as the codec says. A format that no codec knows is still written, in
    // chunks sized by a guess.
    UInt32 maxBytes = format.mBytesPerPacket;
    if (maxBytes == 0) {
        if (const Status status = CatchStatus(
                [&] { Helpers::Audio::GetMaximumBytesPerPacketForFormat(*mFormatDescription, maxBytes); })) {
            LogError(status);
            if (maxBytes == 0) Throw(status);
        }
    }

    mChunk = {};
    mChunk.capacity = packetsPerChunk * maxBytes;
    mChunk.bytes.reserve(mChunk.capacity);
    // Packets that do not mark where they begin are told apart only by their descriptions.
    mChunk.describesPackets = AudioFormatIsExternallyFramed(format);
    if (mChunk.describesPackets) {
        mChunk.packetCapacity = packetsPerChunk;
        mChunk.packets.reserve(packetsPerChunk);
    }
}

// A failed write leaves the chunk as it is, and is thrown; the file keeps its first failure.
void KELUAudioFileOutput::_WriteChunkingBufferToFile() {
    if (mChunk.bytes.empty() || !mAudioFile) return;
    const Status status = CatchStatus([&] { mAudioFile->WritePackets(mChunk.bytes, mChunk.packets); });
    if (status != kNoErr) {
        KEL_LOG(sLog, 1, "WriteAudioPackets returned err %d", status);
        KeepFirstError(mFileError, status);
        Throw(status);
    }
    mNextPacketIndex += static_cast<SInt64>(
        mChunk.describesPackets ? mChunk.packets.size()
                                : mChunk.bytes.size() / std::max<UInt32>(1, FileFormat().mBytesPerPacket));
    mChunk.bytes.clear();
    mChunk.packets.clear();
    mChunk.frames = 0;
}

void KELUAudioFileOutput::_WriteDirectly(ByteSpan bytes, std::span<const AudioStreamPacketDescription> packets) {
    const Status status = CatchStatus([&] { mAudioFile->WritePackets(bytes, packets); });
    if (status != kNoErr) {
        KEL_LOG(sLog, 1, "WriteAudioPackets returned err %d", status);
        KeepFirstError(mFileError, status);
        Throw(status);
    }
    mNextPacketIndex += static_cast<SInt64>(
        packets.empty() ? bytes.size() / std::max<UInt32>(1, FileFormat().mBytesPerPacket) : packets.size());
}

UInt64 KELUAudioFileOutput::CountFrames(const OrbSampleBuffer& buffer,
                                        std::span<const AudioStreamPacketDescription> packets) const {
    if (mStreamDescription.mFramesPerPacket != 0)
        return UInt64{mStreamDescription.mFramesPerPacket} * buffer.GetNumSamples();
    UInt64 frames = 0;
    for (const AudioStreamPacketDescription& packet : packets) frames += packet.mVariableFramesInPacket;
    return frames;
}

// Files hold PCM interleaved; a buffer of one run for each channel is interleaved here.
ByteSpan KELUAudioFileOutput::BytesForFile(const OrbBlockBuffer& data, std::vector<std::byte>& scratch) const {
    const ByteSpan bytes = data.AccessDataBytes(scratch);
    if (!mStreamDescription.IsNonInterleaved() || mStreamDescription.mChannelsPerFrame < 2) return bytes;

    const std::size_t channels = mStreamDescription.mChannelsPerFrame;
    const std::size_t sampleSize = mStreamDescription.mBytesPerFrame;
    const std::size_t frames = bytes.size() / (channels * sampleSize);
    std::vector<std::byte> interleaved(frames * channels * sampleSize);
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const std::byte* run = bytes.data() + channel * frames * sampleSize;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            std::copy_n(run + frame * sampleSize, sampleSize,
                        interleaved.begin() + static_cast<std::ptrdiff_t>((frame * channels + channel) * sampleSize));
        }
    }
    scratch = std::move(interleaved);
    return scratch;
}

void KELUAudioFileOutput::_AppendSBufToChunk(const OrbSampleBuffer& buffer) {
    const OrbBlockBuffer* data = buffer.GetDataBuffer();
    if (!IsOutputEnabled() || !data || !mAudioFile) return;
    if (mChunk.capacity == 0) _SetupChunkingBuffer();

    const std::size_t length = data->GetDataLength();
    std::vector<AudioStreamPacketDescription> packets;
    if (mChunk.describesPackets) {
        packets = buffer.GetAudioStreamPacketDescriptions();
        Require(!packets.empty(), kCairnErr_NoPacketDescriptions);
    }
    const std::size_t numPackets = mChunk.describesPackets ? packets.size() : buffer.GetNumSamples();
    const double chunkSeconds = static_cast<double>(mChunk.frames) / mStreamDescription.mSampleRate;
    if (length > mChunk.capacity - mChunk.bytes.size() ||
        (mChunk.describesPackets && numPackets > mChunk.packetCapacity - mChunk.packets.size()) ||
        chunkSeconds >= mChunkDuration) {
        _WriteChunkingBufferToFile();
    }

    const UInt64 frames = CountFrames(buffer, packets);
    std::vector<std::byte> scratch;
    if (length > mChunk.capacity || (mChunk.describesPackets && numPackets > mChunk.packetCapacity)) {
        // More than a whole chunk goes to the file as it is.
        _WriteDirectly(BytesForFile(*data, scratch), packets);
    } else {
        const SInt64 base = static_cast<SInt64>(mChunk.bytes.size());
        const ByteSpan bytes = BytesForFile(*data, scratch);
        mChunk.bytes.insert(mChunk.bytes.end(), bytes.begin(), bytes.end());
        for (AudioStreamPacketDescription packet : packets) {
            packet.mStartOffset += base;
            mChunk.packets.push_back(packet);
        }
        mChunk.frames += frames;
    }
    const OrbTime added =
        OrbTime::Make(static_cast<SInt64>(frames), static_cast<SInt32>(mStreamDescription.mSampleRate));
    mFileDuration = mFileDuration.IsValid() ? mFileDuration + added : added;
}

// Whether the buffer begins a time line of its own: the source says its time jumped, or the buffer does not go on
// from the sound appended last (a jump back, or one forward too long to be a loss).
bool KELUAudioFileOutput::BeginsNewTimeLine(const OrbSampleBuffer& buffer, UInt32 discontinuity) const {
    constexpr UInt32 kNewTimeLine =
        kDiscontinuity_DecodeTimeJump | kDiscontinuity_TimebaseJumped | kDiscontinuity_TrickPlay;
    if ((buffer.GetDiscontinuityFlags() | discontinuity) & kNewTimeLine) return true;
    const OrbTime start = buffer.GetPresentationTimeStamp();
    if (!mNextSoundTime.IsValid() || !start.IsValid()) return false;
    const double gap = (start - mNextSoundTime).GetSeconds();
    const OrbTime duration = buffer.GetDuration();
    const double overlap = duration.IsValid() ? duration.GetSeconds() / 2 : 0;
    return gap <= -overlap || gap > kLongestSilenceSeconds;
}

// The time between the end of the sound appended last and this buffer's start, which the source lost, as silence.
void KELUAudioFileOutput::_AppendSilenceBefore(const OrbSampleBuffer& buffer) {
    const OrbTime start = buffer.GetPresentationTimeStamp();
    if (!mNextSoundTime.IsValid() || !start.IsValid() || !mAudioFile || !IsOutputEnabled()) return;
    if (mStreamDescription.mFormatID != kAudioFormatLinearPCM || mStreamDescription.mSampleRate <= 0) return;
    const double gap = (start - mNextSoundTime).GetSeconds();
    if (gap <= 0 || gap > kLongestSilenceSeconds) return;
    const auto frames = static_cast<std::size_t>(std::llround(gap * mStreamDescription.mSampleRate));
    const UInt32 bytesPerFrame = FileFormat().mBytesPerFrame;
    if (frames == 0 || bytesPerFrame == 0) return;
    const bool unsignedBytes =
        mStreamDescription.mBitsPerChannel == 8 && !(mStreamDescription.mFormatFlags & kAudioFormatFlagIsSignedInteger);
    const std::vector<std::byte> silence(frames * bytesPerFrame, unsignedBytes ? std::byte{0x80} : std::byte{0});
    _WriteChunkingBufferToFile();
    _WriteDirectly(silence, {});
    const OrbTime added =
        OrbTime::Make(static_cast<SInt64>(frames), static_cast<SInt32>(mStreamDescription.mSampleRate));
    mFileDuration = mFileDuration.IsValid() ? mFileDuration + added : added;
}

// The writer thread ---------------------------------------------------------------------------------------------------

void KELUAudioFileOutput::DoDeferredOutput(const DeferredOutputRecord& record) {
    const CAMutex::Locker lock(mFileWriterMutex);
    OrbSampleBuffer* buffer = record.buffers.at(0).Get();
    if (!buffer) return;

    UInt32 discontinuity = buffer->GetDiscontinuityFlags() | NoteSequenceNumber(0, *buffer);
    // Compared here, in the order that the buffers are written, and not at the pull.
    OrbFormatDescription* format = buffer->GetFormatDescription();
    const bool formatChanged = mFormatDescription && !Equal(mFormatDescription.Get(), format);
    if (formatChanged && TokenSaysWriting()) discontinuity |= kDiscontinuity_FormatChanged;

    if (formatChanged || !mFormatDescription) {
        const Status status = CatchStatus([&] {
            Require(format != nullptr, kCairnErr_BadInputData);
            mStreamDescription = format->GetStreamBasicDescription();
            mFormatDescription = Retain(format);
        });
        if (status != kNoErr) return LogError(status);
    }

    if (formatChanged) mNextSoundTime = kOrbTimeInvalid;

    // A loss within one recording, a loss of pictures among them, ends no sound file: the sound goes on in the same
    // file, silent for the time that the source lost. A change of format, or a jump of the source's time that begins a
    // new time line (a new recording, trick play), still begins a follow-on file.
    Ref<OrbSampleBuffer> passed = Retain(buffer);
    const bool broken = IsHardDiscontinuity(buffer->GetDiscontinuityFlags() | discontinuity);
    const bool bridged = broken && !formatChanged && !BeginsNewTimeLine(*buffer, discontinuity);
    if (bridged) {
        passed = buffer->CreateCopy();
        passed->SetDiscontinuityFlags(buffer->GetDiscontinuityFlags() & kSoftDiscontinuities);
        discontinuity &= kSoftDiscontinuities;
    }

    const bool hasData = passed->GetDataBuffer() != nullptr;
    if (const Status status = CatchStatus(
            [&] { TriggerAudioCallback(0, *passed, discontinuity, hasData, formatChanged && TokenSaysWriting()); })) {
        return LogError(status);
    }
    if (TokenSaysWriting() && !TokenSaysPaused()) {
        if (const Status status = CatchStatus([&] {
                if (bridged) _AppendSilenceBefore(*buffer);
                _AppendSBufToChunk(*buffer);
            })) {
            LogError(status);
        }
    }
    const OrbTime start = buffer->GetPresentationTimeStamp();
    const OrbTime duration = buffer->GetDuration();
    mNextSoundTime = start.IsValid() && duration.IsValid() ? start + duration : kOrbTimeInvalid;
}

}  // namespace KEL::Unit

KEL_UNIT_ENTRY(CairnUnitAudioFileOutputEntry, KEL::Unit::KELUAudioFileOutput)
