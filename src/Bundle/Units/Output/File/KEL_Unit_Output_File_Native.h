#pragma once

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_FileWriterBase.h"
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_Base.h"

namespace KEL::Unit {

// Writes the buffers of its one input into a file byte for byte, as they arrive: a muxed DV or HDV stream stays what
// it is. Files begin and end under the file-writing control token; a break continues in a numbered file.
class KELUNativeFileOutput : public KELUFileOutputBase {
public:
    explicit KELUNativeFileOutput(ComponentInstance& instance);
    ~KELUNativeFileOutput() override;

protected:
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;

    void DoDeferredOutput(const DeferredOutputRecord& record) override;
    SInt64 GetCompletedFileSizeEstimate(OrbSampleBuffer* buffer, UInt32 bus) override;
    SInt64 GetFileSize(UInt32 bus) override;
    OrbTime GetFileDuration(UInt32 bus) override;
    void DoStartWriting(OrbSampleBuffer& buffer, UInt32 bus, const Dictionary& options) override;
    void DoStopWriting(OrbSampleBuffer* buffer, UInt32 bus, const Array* paths, UInt32 flags) override;
    void StartWritingToFile(std::span<const std::string> paths, bool audioInVideoMovie) override;
    void FinishWritingToCurrentFile(bool cancel) override;

private:
    void Write(const OrbSampleBuffer& buffer);

    std::atomic<bool> mNativeStarted = false;  // read on the writer thread too
    std::unique_ptr<Helpers::FileWriterBase> mFileWriter;
    std::optional<std::string> mStopRenamePath;  // while a stop that names the final path runs
    Ref<OrbFormatDescription> mLastFormat;       // of the last buffer that the writer thread took
};

}  // namespace KEL::Unit
