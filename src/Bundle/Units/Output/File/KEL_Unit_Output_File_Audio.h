#pragma once

#include <future>

#include "Bundle/Units/Output/File/KEL_Unit_Output_File_Base.h"
#include "Platform/Audio/AudioFile.h"

namespace KEL::Unit {

// Writes one audio stream into an audio file of the type that the options name. Packets are gathered into chunks of
// about half a second before they are written; finishing a file (closing, renaming, the completion callback) runs on
// a thread of its own, so that the next file can begin at once, and the files are still reported in their order.
class KELUAudioFileOutput : public KELUFileOutputBase {
public:
    explicit KELUAudioFileOutput(ComponentInstance& instance);
    ~KELUAudioFileOutput() override;

protected:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    bool BusCountWritable(Scope) override { return false; }
    void SetBusCount(Scope scope, UInt32 count) override;

    void DoDeferredOutput(const DeferredOutputRecord& record) override;
    SInt64 GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32 bus) override;
    SInt64 GetFileSize(UInt32 bus) override;
    OrbTime GetFileDuration(UInt32 bus) override;
    void DoStartWriting(OrbSampleBuffer& buffer, UInt32 bus, const Dictionary& options) override;
    void DoPauseWriting(OrbSampleBuffer& buffer, UInt32 bus, UInt32 flags) override;
    void DoResumeWriting(OrbSampleBuffer& buffer, UInt32 bus) override;
    void DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) override;
    void StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie) override;
    void FinishWritingToCurrentFile(bool cancel) override;

private:
    // Packets not yet written. Made for each file, for its format.
    struct Chunk {
        std::vector<std::byte> bytes;  // its capacity is the chunk's
        std::size_t capacity = 0;
        std::vector<AudioStreamPacketDescription> packets;  // for a format that needs them
        std::size_t packetCapacity = 0;
        bool describesPackets = false;
        UInt64 frames = 0;
    };

    void _SetupChunkingBuffer();
    void _WriteChunkingBufferToFile();
    void _AppendSBufToChunk(const OrbSampleBuffer& buffer);
    bool BeginsNewTimeLine(const OrbSampleBuffer& buffer, UInt32 discontinuity) const;
    void _AppendSilenceBefore(const OrbSampleBuffer& buffer);
    // A buffer larger than a whole chunk, as it is.
    void _WriteDirectly(ByteSpan bytes, std::span<const AudioStreamPacketDescription> packets);
    UInt64 CountFrames(const OrbSampleBuffer& buffer, std::span<const AudioStreamPacketDescription> packets) const;
    void _Cleanup();
    // The stream's format as the file holds it: PCM interleaved.
    AudioStreamBasicDescription FileFormat() const;
    ByteSpan BytesForFile(const OrbBlockBuffer& data, std::vector<std::byte>& scratch) const;

    Chunk mChunk;
    AudioStreamBasicDescription mStreamDescription;
    Ref<OrbFormatDescription> mFormatDescription;
    Status mFileError = kNoErr;  // the first failure of the open file
    FourCC mAudioFileType = 0;
    Ref<AudioFileWriter> mAudioFile;
    std::string mAudioFilePath;  // of the open file, which keeps it whatever options come later
    SInt64 mNextPacketIndex = 0;
    bool mFileOptimizationEnabled = false;
    OrbTime mFileDuration;   // of every packet appended since the last clean-up, over all files
    OrbTime mNextSoundTime;  // where the sound appended last ends, in the source's time
    std::optional<std::string> mStopRenamePath;
    std::shared_future<void> mLastFileReported;  // of the file finished last
    double mChunkDuration = 0.5;                 // seconds
};

}  // namespace KEL::Unit
