#pragma once

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/FileWritingKeys.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit::Output {

// A typed view of a dictionary of file-writing options. Each getter answers the default for an absent key.
class FileWritingOptions {
public:
    static constexpr SInt32 kPageSize = 4096;

    explicit FileWritingOptions(Ref<Dictionary> dictionary) : mDictionary(std::move(dictionary)) {}

    std::optional<std::string> GetOutputFilePath() const;
    std::vector<std::string> GetOutputFilePathsForVideo() const;
    std::vector<std::string> GetOutputFilePathsForAudio() const;

    // One path and the two lists exclude each other, as do their size limits. These change the dictionary itself.
    void SetOutputFilePath(const std::string& path);
    void SetOutputFilePathsForVideo(const std::vector<std::string>& paths);
    void SetOutputFilePathsForAudio(const std::vector<std::string>& paths);

    bool GetAudioEnabled() const { return GetBoolean(kCairnFileWritingOptionsKey_AudioEnabled, true); }
    bool GetVideoEnabled() const { return GetBoolean(kCairnFileWritingOptionsKey_VideoEnabled, true); }
    bool GetTimecodeEnabled() const { return GetBoolean(kCairnFileWritingOptionsKey_TimecodeEnabled, true); }
    bool GetFileOptimizationEnabled() const { return GetBoolean(kCairnFileWritingOptionsKey_FileOptimizationEnabled); }
    FourCC GetAudioFileType() const {
        return static_cast<FourCC>(GetInteger(kCairnFileWritingOptionsKey_AudioFileType));
    }
    FileCompletionCallback GetFileCompletionCallback() const;

    SInt64 GetMaximumAudioChunkSize() const;
    SInt64 GetMaximumVideoChunkSize() const;
    OrbTime GetAudioChunkDuration() const { return GetChunkDuration(kCairnFileWritingOptionsKey_AudioChunkDuration); }
    OrbTime GetVideoChunkDuration() const { return GetChunkDuration(kCairnFileWritingOptionsKey_VideoChunkDuration); }
    // kCairnErr_InvalidValue for a size that is not positive.
    SInt32 GetAudioChunkBlockSize() const { return GetBlockSize(kCairnFileWritingOptionsKey_AudioChunkBlockSize); }
    SInt32 GetVideoChunkBlockSize() const { return GetBlockSize(kCairnFileWritingOptionsKey_VideoChunkBlockSize); }

    // For the private keys.
    bool GetBoolean(Key key, bool absent = false) const { return mDictionary->Get(key).AsBoolean().value_or(absent); }
    SInt64 GetInteger(Key key, SInt64 absent = 0) const { return mDictionary->Get(key).AsInteger().value_or(absent); }
    std::optional<bool> GetBooleanIfPresent(Key key) const { return mDictionary->Get(key).AsBoolean(); }
    const Dictionary& GetDictionary() const { return *mDictionary; }

private:
    OrbTime GetChunkDuration(Key key) const;
    SInt32 GetBlockSize(Key key) const;
    void SetPaths(Key key, const std::vector<std::string>& paths);

    Ref<Dictionary> mDictionary;
};

// The strings of an array, without its other entries. Empty for null.
std::vector<std::string> CreatePathsArrayCopy(const Array* paths);

struct FinishedFile {
    std::string path;
    Status status = kNoErr;
};

// Does nothing when the callback has no procedure.
void CallFileCompletionCallback(const FileCompletionCallback& callback, std::span<const FinishedFile> files);

}  // namespace KEL::Unit::Output
