#pragma once

// The options that a file output starts a file with.

#include "Platform/Core/Value.h"

namespace Cairn {

// Told of finished files, on one of the bundle's threads: their final paths, and a Status for each. Both arrays are
// lent.
struct FileCompletionCallback {
    void (*proc)(void* refCon, Array* paths, Array* statuses) = nullptr;
    void* refCon = nullptr;
};

// A string; or, for video and audio in files of their own, arrays of strings.
inline const Key kCairnFileWritingOptionsKey_OutputFilePath{"OutputFilePath"};
inline const Key kCairnFileWritingOptionsKey_OutputFilePathsForVideo{"OutputFilePathsForVideo"};
inline const Key kCairnFileWritingOptionsKey_OutputFilePathsForAudio{"OutputFilePathsForAudio"};
// A FileCompletionCallback record.
inline const Key kCairnFileWritingOptionsKey_FileCompletionCallback{"FileCompletionCallback"};
// Booleans.
inline const Key kCairnFileWritingOptionsKey_AudioEnabled{"AudioEnabled"};
inline const Key kCairnFileWritingOptionsKey_VideoEnabled{"VideoEnabled"};
inline const Key kCairnFileWritingOptionsKey_TimecodeEnabled{"TimecodeEnabled"};
inline const Key kCairnFileWritingOptionsKey_FileOptimizationEnabled{"FileOptimizationEnabled"};
// Bytes.
inline const Key kCairnFileWritingOptionsKey_MaximumFileSize{"MaximumFileSize"};
inline const Key kCairnFileWritingOptionsKey_MaximumVideoFileSize{"MaximumVideoFileSize"};
inline const Key kCairnFileWritingOptionsKey_MaximumAudioFileSize{"MaximumAudioFileSize"};
inline const Key kCairnFileWritingOptionsKey_MaximumAudioChunkSize{"MaximumAudioChunkSize"};
inline const Key kCairnFileWritingOptionsKey_MaximumVideoChunkSize{"MaximumVideoChunkSize"};
inline const Key kCairnFileWritingOptionsKey_AudioChunkBlockSize{"AudioChunkBlockSize"};  // chunks are padded to it
inline const Key kCairnFileWritingOptionsKey_VideoChunkBlockSize{"VideoChunkBlockSize"};  // likewise
// Times, as OrbTime::CopyAsDictionary gives them.
inline const Key kCairnFileWritingOptionsKey_MaximumRecordDuration{"MaximumRecordDuration"};
inline const Key kCairnFileWritingOptionsKey_AudioChunkDuration{"AudioChunkDuration"};
inline const Key kCairnFileWritingOptionsKey_VideoChunkDuration{"VideoChunkDuration"};
// The four-character code of an audio container.
inline const Key kCairnFileWritingOptionsKey_AudioFileType{"AudioFileType"};

// For movies only. Booleans, but for the two numbers of frames.
inline const Key kPrivateCairnFileWritingOptionsKey_ReferenceAudioMoviesInVideoMovie{
    "ReferenceAudioMoviesInVideoMovie"};
inline const Key kPrivateCairnFileWritingOptionsKey_DontValidateTimeCodeWhenWriting{"DontValidateTimeCodeWhenWriting"};
inline const Key kPrivateCairnFileWritingOptionsKey_NLELegacyVideoTimeScaleModeEnabled{
    "NLELegacyVideoTimeScaleModeEnabled"};
inline const Key kPrivateCairnFileWritingOptionsKey_TimecodeTrackEnabled{"TimecodeTrackEnabled"};
inline const Key kPrivateCairnFileWritingOptionsKey_VideoTrackDimensionsAdjustmentUsingPASPEnabled{
    "VideoTrackDimensionsAdjustmentUsingPASPEnabled"};
inline const Key kPrivateCairnFileWritingOptionsKey_NumberOfVideoFramesToTrimFromVideoTrack{
    "NumberOfVideoFramesToTrimFromVideoTrack"};
inline const Key kPrivateCairnFileWritingOptionsKey_NumberOfAudioFramesToTrimFromAudioTrack{
    "NumberOfAudioFramesToTrimFromAudioTrack"};

}  // namespace Cairn
