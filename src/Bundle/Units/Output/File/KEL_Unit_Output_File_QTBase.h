#pragma once

// The base of the file outputs that write movies. A file set is one movie, or a video movie (file 0) and a separate
// sound movie (file 1) when two paths are given and there are both video and sound inputs.
//
//     StartWritingToFile      a writer for each file, with its tracks: video, then sound, then timecode
//     PauseWritingToCurrentFile  flushes the writers; what comes while paused is not written
//     ResumeWritingToCurrentFile clones the last writer of each file's chain, with new tracks
//     FinishWritingToCurrentFile flushes, and hands the chains to the one movie-finishing thread of the process, which
//                             writes each movie, names the file and calls the completion callback
//
// Everything here runs on the thread that the control token calls the handlers on: the writer thread, or a host thread
// that holds the file-writer lock.

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_Base.h"

namespace KEL::Unit {

class KELUQTFileOutputBase : public KELUFileOutputBase {
public:
    KELUQTFileOutputBase(ComponentInstance& instance, UInt32 numVideoInputs, UInt32 numAudioInputs);
    ~KELUQTFileOutputBase() override;

protected:
    using QTFileWriterBase = Helpers::QTFileWriterBase;
    using QTTrackData = Helpers::QTTrackData;

    void Initialize() override;
    void Cleanup() override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    void StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie) override;
    void ResumeWritingToCurrentFile() override;
    void FinishWritingToCurrentFile(bool cancel) override;
    void PauseWritingToCurrentFile() override;
    void ParseFileWritingOptions() override;

    // The writer that takes samples now; null while paused or without a file set.
    QTFileWriterBase* GetCurrFileWriter(bool forAudio) const;
    virtual std::unique_ptr<QTFileWriterBase> CreateQTFileWriter(const std::string& path) = 0;
    // A writer that continues the file of `lastWriter`, linked after it.
    virtual std::unique_ptr<QTFileWriterBase> CloneQTFileWriter(QTFileWriterBase& lastWriter) = 0;

    // The writers of one file, oldest first: a pause and resume adds one.
    using Chain = std::vector<std::unique_ptr<QTFileWriterBase>>;

    UInt32 GetNumFileWriters() const { return static_cast<UInt32>(mFileChains.size()); }
    // The writers of file `index`; empty without a file set.
    std::span<const std::unique_ptr<QTFileWriterBase>> GetFileWriterChain(UInt32 index) const {
        if (index >= mFileChains.size()) return {};
        return mFileChains[index];
    }

    // Per input, the track of the current writer that takes its samples; null while paused.
    std::vector<QTTrackData*> mVideoTrackData;
    std::vector<QTTrackData*> mAudioTrackData;
    std::vector<QTTrackData*> mTimecodeTrackData;

    bool mNLELegacyVideoTimeScaleModeEnabled = false;
    bool mValidateTimeCodeWhenWriting = true;

private:
    struct Settings {
        double audioChunkDuration = 0.5;
        double videoChunkDuration = 0.5;
        UInt32 audioChunkBlockSize = QTFileWriterBase::kPageSize;
        UInt32 videoChunkBlockSize = QTFileWriterBase::kPageSize;
        UInt32 maximumAudioChunkSize = 1 << 20;
        UInt32 maximumVideoChunkSize = 0;
        UInt32 numberOfAudioFramesToTrim = 0;
        UInt32 numberOfVideoFramesToTrim = 0;
        bool timecodeTrackEnabled = false;
        bool videoTrackDimensionsAdjustmentUsingPASPEnabled = false;
    };

    void Configure(QTFileWriterBase& writer) const;
    // Adds the tracks to the current writers, routing sound to file 1 when there is one.
    void AddTracks(std::span<QTFileWriterBase* const> writers);
    // Hands the current file set to the finishing thread.
    void QueueForFinishing(bool cancel);
    void ClearTrackData();
    void _cleanup();

    Settings mSettings;
    std::vector<Chain> mFileChains;  // the current file set
    std::array<QTFileWriterBase*, 2> mCurrFileWriters{};
    bool mCurrentFileAudioInVideoMovie = false;
};

}  // namespace KEL::Unit
