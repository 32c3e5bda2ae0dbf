/*
 * Reads and changes file-writing options in a dictionary that the object shares with its other
 * holders: getters convert at the time of the call, and setters write in place, so the others see
 * the change. The path setters also remove the entries that contradict the new ones. The free
 * functions turn path arrays into strings and report finished files to the completion callback.
 */
#include "Bundle/PublicUtility/KEL_Unit_Output_FileWritingOptions.h"

#include <bit>

namespace KEL::Unit::Output {
namespace {

// 1 MiB, for audio as well as video.
constexpr SInt64 kDefaultMaximumChunkSize = 1 << 20;
constexpr OrbTime kDefaultChunkDuration = OrbTime::Make(1, 2);

}  // namespace

std::optional<std::string> FileWritingOptions::GetOutputFilePath() const {
    return mDictionary->Get(kCairnFileWritingOptionsKey_OutputFilePath).AsString();
}

std::vector<std::string> FileWritingOptions::GetOutputFilePathsForVideo() const {
    return CreatePathsArrayCopy(mDictionary->Get(kCairnFileWritingOptionsKey_OutputFilePathsForVideo).As<Array>());
}

std::vector<std::string> FileWritingOptions::GetOutputFilePathsForAudio() const {
    return CreatePathsArrayCopy(mDictionary->Get(kCairnFileWritingOptionsKey_OutputFilePathsForAudio).As<Array>());
}

void FileWritingOptions::SetOutputFilePath(const std::string& path) {
    mDictionary->Set(kCairnFileWritingOptionsKey_OutputFilePath, path);
    // The lists and their separate limits would contradict the single path. MaximumFileSize stays,
    // since it goes with that path.
    mDictionary->Remove(kCairnFileWritingOptionsKey_OutputFilePathsForVideo);
    mDictionary->Remove(kCairnFileWritingOptionsKey_OutputFilePathsForAudio);
    mDictionary->Remove(kCairnFileWritingOptionsKey_MaximumVideoFileSize);
    mDictionary->Remove(kCairnFileWritingOptionsKey_MaximumAudioFileSize);
}

void FileWritingOptions::SetOutputFilePathsForVideo(const std::vector<std::string>& paths) {
    SetPaths(kCairnFileWritingOptionsKey_OutputFilePathsForVideo, paths);
}

void FileWritingOptions::SetOutputFilePathsForAudio(const std::vector<std::string>& paths) {
    SetPaths(kCairnFileWritingOptionsKey_OutputFilePathsForAudio, paths);
}

// Leaves the other kind's list in place, so that video and audio paths can be set one after the
// other, as UpdateDictionaryFilePaths does.
void FileWritingOptions::SetPaths(Key key, const std::vector<std::string>& paths) {
    mDictionary->Set(key, Array::Create(std::vector<Value>(paths.begin(), paths.end())));
    mDictionary->Remove(kCairnFileWritingOptionsKey_OutputFilePath);
    mDictionary->Remove(kCairnFileWritingOptionsKey_MaximumFileSize);
}

FileCompletionCallback FileWritingOptions::GetFileCompletionCallback() const {
    const Value& record = mDictionary->Get(kCairnFileWritingOptionsKey_FileCompletionCallback);
    return record.AsRecord<FileCompletionCallback>().value_or(FileCompletionCallback{});
}

SInt64 FileWritingOptions::GetMaximumAudioChunkSize() const {
    return GetInteger(kCairnFileWritingOptionsKey_MaximumAudioChunkSize, kDefaultMaximumChunkSize);
}

SInt64 FileWritingOptions::GetMaximumVideoChunkSize() const {
    return GetInteger(kCairnFileWritingOptionsKey_MaximumVideoChunkSize, kDefaultMaximumChunkSize);
}

OrbTime FileWritingOptions::GetChunkDuration(Key key) const {
    return mDictionary->Contains(key) ? OrbTime::MakeFromDictionary(mDictionary->Get(key).As<Dictionary>())
                                      : kDefaultChunkDuration;
}

SInt32 FileWritingOptions::GetBlockSize(Key key) const {
    const SInt64 size = GetInteger(key, kPageSize);
    // Checked in 64 bits before the cast, which would otherwise turn 4294971392 into 4096. Zero
    // and negative sizes fail here too.
    Require(size > 0 && std::in_range<SInt32>(size), kCairnErr_InvalidValue);
    return static_cast<SInt32>(size);
}

std::vector<std::string> CreatePathsArrayCopy(const Array* paths) {
    std::vector<std::string> copy;
    if (!paths) return copy;
    for (const Value& entry : *paths) {
        // Entries that are not strings leave no gap, so positions in the copy can differ from
        // those in the array.
        if (std::optional<std::string> path = entry.AsString()) copy.push_back(std::move(*path));
    }
    return copy;
}

void CallFileCompletionCallback(const FileCompletionCallback& callback, std::span<const FinishedFile> files) {
    if (!callback.proc) return;
    // The arrays run in step: one index gives a file's path and its status. Without files the
    // callback still runs, with empty arrays. The references here end when the function returns,
    // so a callback that keeps an array needs its own.
    const Ref<Array> paths = Array::Create();
    const Ref<Array> statuses = Array::Create();
    for (const FinishedFile& file : files) {
        paths->Append(file.path);
        statuses->Append(file.status);
    }
    callback.proc(callback.refCon, paths.Get(), statuses.Get());
}

}  // namespace KEL::Unit::Output
