#pragma once

#include "Bundle/PublicUtility/KEL_Unit_Output_FileWritingOptions.h"
#include "Bundle/Utility/CAMutex.h"
#include "Platform/Host/FileWritingControlToken.h"

namespace KEL::Unit::Output {

// The control callback of a file output whose host sets none. It turns one dictionary of options into a whole
// recording: a break continues in a numbered file ("clip 2.mov"), and a limit or a full disk ends it.
class EarnestFileWritingControlCallback : Pinned {
public:
    // The next buffer that can begin a file does so with a copy of these options; null ends the recording there.
    void SetFileWritingOptionsDictionary(const Dictionary* dictionary);
    // Names the file being written, or the next one.
    Ref<Dictionary> CopyFileWritingOptionsDictionary();

    void HandleCallback(CairnFileWritingControlToken& token);

private:
    void WhileIdle(CairnFileWritingControlToken& token);
    void WhileWriting(CairnFileWritingControlToken& token);
    void SwitchToNewDictionary(CairnFileWritingControlToken& token);
    void ContinueInNextFile(CairnFileWritingControlToken& token);
    Status Start(CairnFileWritingControlToken& token);
    void UpdateDictionaryFilePaths();

    struct Recording {
        Ref<Dictionary> dictionary;
        Ref<Dictionary> firstDictionary;  // with the names that the later ones are made from
        UInt64 numFilesStarted = 0;
        bool newDictionaryPending = false;
        bool maximumReached = false;
        bool outOfDiskSpace = false;
    };

    CAMutex mMutex{"EarnestFileWritingControlCallbackMutex"};
    Recording mRecording;
};

// The refCon is an EarnestFileWritingControlCallback.
void KELUEarnestFileWritingControlProc(void* refCon, UInt32 bus, CairnFileWritingControlToken* token);

// "clip.mov" and 2 give "clip 2.mov".
std::string CopyStringAndAppendNumericSuffix(const std::string& path, UInt64 number);

}  // namespace KEL::Unit::Output
