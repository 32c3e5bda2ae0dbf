/*
 * Decides at each control callback whether the output starts, stops or changes files.
 * HandleCallback takes the lock and goes to WhileWriting or WhileIdle; both steer by mRecording,
 * which SetFileWritingOptionsDictionary replaces as a whole. Its newDictionaryPending is the
 * request to open a file: new options set it, as does UpdateDictionaryFilePaths after a break, and
 * it is cleared by a successful Start or when there are no options to start with. A request that
 * cannot be met yet stays set for a later callback.
 */
#include "Bundle/PublicUtility/KEL_Unit_Output_EarnestFileWritingControlCallback.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit::Output {
namespace {

constinit LogModule sLog{"EarnestFileWritingControlCallback.Debug"};

// Makes a failed stop a status, so that callers can log it and leave the request as it was.
Status Stop(CairnFileWritingControlToken& token, UInt32 reason) {
    return CatchStatus([&] { token.StopWriting(nullptr, reason); });
}

}  // namespace

void EarnestFileWritingControlCallback::SetFileWritingOptionsDictionary(const Dictionary* dictionary) {
    const CAMutex::Locker lock(mMutex);
    // Replacing the whole struct also resets the file count and the limit flags, so a limit that
    // ended the last recording does not block this one. The request is set for null too, since
    // WhileWriting needs it to close an open file.
    mRecording = {.newDictionaryPending = true};
    if (!dictionary) return;
    mRecording.dictionary = dictionary->Copy();
    // A second copy, because UpdateDictionaryFilePaths renames the first one in place.
    mRecording.firstDictionary = dictionary->Copy();
}

Ref<Dictionary> EarnestFileWritingControlCallback::CopyFileWritingOptionsDictionary() {
    const CAMutex::Locker lock(mMutex);
    return mRecording.dictionary ? mRecording.dictionary->Copy() : nullptr;
}

void EarnestFileWritingControlCallback::HandleCallback(CairnFileWritingControlToken& token) {
    // Held over the entire decision, so that new options cannot come between stopping one file and
    // starting the next. The private methods rely on it.
    const CAMutex::Locker lock(mMutex);
    token.UnitIsWriting() ? WhileWriting(token) : WhileIdle(token);
}

void EarnestFileWritingControlCallback::WhileIdle(CairnFileWritingControlToken& token) {
    const bool canStart = token.UnitCanStartWriting();
    // The two limit flags hold until new options arrive, whereas a request outlasts a unit that
    // cannot start at the moment.
    if (!canStart || mRecording.maximumReached || mRecording.outOfDiskSpace) {
        KEL_LOG(sLog, 1, "Not writing.  canStart=%hhd, maxReached=%hhd, outOfSpace=%hhd", canStart,
                mRecording.maximumReached, mRecording.outOfDiskSpace);
    } else if (!mRecording.dictionary) {
        // Null options came while no file was open, so there is nothing to stop.
        mRecording.newDictionaryPending = false;
    } else if (mRecording.newDictionaryPending) {
        if (const Status status = Start(token)) {
            KEL_LOG(sLog, 1, "StartWriting failed (%d)", status);
        } else {
            KEL_LOG(sLog, 1, "StartWriting for dictionary 0x%08" PRIXPTR " succeeded",
                    reinterpret_cast<std::uintptr_t>(mRecording.dictionary.Get()));
        }
    }
}

void EarnestFileWritingControlCallback::WhileWriting(CairnFileWritingControlToken& token) {
    const UInt32 flags = token.GetDiscontinuityFlags();
    const bool hard = IsHardDiscontinuity(flags);
    // The limits are those of the open file, so they do not end a recording that was asked for since.
    const bool endsRecording = !mRecording.newDictionaryPending;

    // Limits are tested before the hard discontinuity: when both fall on one buffer, the recording
    // has to end and not go on in a numbered file.
    if (token.MaximumFileSizeHasBeenReached() || token.MaximumRecordDurationHasBeenReached()) {
        const Status status = Stop(token, hard ? kStopReason_Discontinuity : kStopReason_End);
        if (status) KEL_LOG(sLog, 1, "StopWriting due to maximum being reached failed (%d)", status);
        // After a failed stop the flag stays false, and the next callback that finds the unit
        // writing tries again.
        mRecording.maximumReached = endsRecording && status == kNoErr;
    } else if (hard) {
        if (const Status status = Stop(token, kStopReason_Discontinuity)) {
            KEL_LOG(sLog, 1, "StopWriting due to discontinuity 0x%08X failed (%d)", flags, status);
        } else {
            ContinueInNextFile(token);
        }
    } else if (token.CurrentVolumeIsOutOfDiskSpace()) {
        const Status status = Stop(token, kStopReason_End);
        if (status) KEL_LOG(sLog, 1, "StopWriting due to \"out of space\" failed (%d)", status);
        mRecording.outOfDiskSpace = endsRecording;
    } else if (token.BufferIsIncompatibleWithCurrentFile()) {
        if (const Status status = Stop(token, kStopReason_NextFile)) {
            KEL_LOG(sLog, 1, "StopWriting due to \"buffer incompatible with current file\" failed (%d)", status);
        } else {
            ContinueInNextFile(token);
        }
    } else if (mRecording.newDictionaryPending) {
        SwitchToNewDictionary(token);
    } else {
        KEL_LOG(sLog, 1, "Continuing to write");
    }
}

void EarnestFileWritingControlCallback::SwitchToNewDictionary(CairnFileWritingControlToken& token) {
    // New options bring their own names, so nothing is numbered here. A failed stop leaves the
    // request set for another try.
    if (const Status status = Stop(token, mRecording.dictionary ? kStopReason_NextFile : kStopReason_End)) {
        KEL_LOG(sLog, 1, "StopWriting for newly received dictionary failed (%d)", status);
    } else if (!mRecording.dictionary) {
        mRecording.newDictionaryPending = false;
    } else if (token.UnitCanStartWriting()) {
        // If the unit cannot start yet, the request stays set and WhileIdle opens the file later.
        const Status failure = Start(token);
        if (failure) KEL_LOG(sLog, 1, "StartWriting for newly received dictionary failed (%d)", failure);
    }
}

// The buffer that ended a file belongs in the next, so that starts at once if it can.
void EarnestFileWritingControlCallback::ContinueInNextFile(CairnFileWritingControlToken& token) {
    // When renaming fails, the request is not renewed, so WhileIdle does not open another file
    // under the old name.
    if (const Status status = CatchStatus([&] { UpdateDictionaryFilePaths(); })) {
        KEL_LOG(sLog, 1, "UpdateDictionaryFilePaths failed (%d)", status);
    }
    WhileIdle(token);
}

Status EarnestFileWritingControlCallback::Start(CairnFileWritingControlToken& token) {
    return CatchStatus([&] {
        // The Ref made here holds the dictionary for the length of the call. The lines below run
        // only if StartWriting did not throw, so a failed start neither drops the request nor uses
        // up a file number.
        token.StartWriting(*Ref(mRecording.dictionary));
        mRecording.newDictionaryPending = false;
        ++mRecording.numFilesStarted;
    });
}

void EarnestFileWritingControlCallback::UpdateDictionaryFilePaths() {
    // Options that have not started a file yet keep their own names. Later names are made from
    // firstDictionary: after one file "clip.mov" becomes "clip 2.mov", after two "clip 3.mov" and
    // not "clip 2 3.mov".
    if (mRecording.numFilesStarted > 0) {
        const UInt64 number = mRecording.numFilesStarted + 1;
        const auto numbered = [&](std::vector<std::string> paths) {
            for (std::string& path : paths) path = CopyStringAndAppendNumericSuffix(path, number);
            return paths;
        };

        const FileWritingOptions first(mRecording.firstDictionary);
        // Shares the dictionary with mRecording, so the setters change what Start hands over.
        FileWritingOptions next(mRecording.dictionary);
        if (const std::optional<std::string> path = first.GetOutputFilePath()) {
            next.SetOutputFilePath(CopyStringAndAppendNumericSuffix(*path, number));
        } else {
            // A kind without paths keeps none.
            if (std::vector<std::string> video = first.GetOutputFilePathsForVideo(); !video.empty())
                next.SetOutputFilePathsForVideo(numbered(std::move(video)));
            if (std::vector<std::string> audio = first.GetOutputFilePathsForAudio(); !audio.empty())
                next.SetOutputFilePathsForAudio(numbered(std::move(audio)));
        }
    }
    mRecording.newDictionaryPending = true;
}

void KELUEarnestFileWritingControlProc(void* refCon, UInt32, CairnFileWritingControlToken* token) {
    // Keeps exceptions from leaving a procedure that the host calls. The status has no way back
    // and is dropped.
    CatchStatus([&] { static_cast<EarnestFileWritingControlCallback*>(refCon)->HandleCallback(*token); });
}

std::string CopyStringAndAppendNumericSuffix(const std::string& path, UInt64 number) {
    // A slash behind the last dot means that the dot belongs to a folder: "v1.2/clip" gives
    // "v1.2/clip 2". Of several dots in a name the last one counts: "a.tar.gz" gives "a.tar 2.gz".
    const std::size_t last = path.find_last_of("./");
    const bool hasExtension = last != std::string::npos && path[last] == '.';
    return std::string(path).insert(hasExtension ? last : path.size(), " " + std::to_string(number));
}

}  // namespace KEL::Unit::Output
