#pragma once

#include <memory>
#include <string>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit::Helpers::Audio {

// A unit's debug dump. A write copies the samples and leaves the disk to a thread of the file's own, so its failure
// comes out of a later call. Every failure is logged as well as thrown.
class CairnCAFFile final : public Object {
public:
    // Replaces what is at the path. kErr_Param unless the path names a directory that exists.
    static Ref<CairnCAFFile> CreateNew(const std::string& path, const OrbFormatDescription& description);

    // PCM in the description's own form.
    void WriteABLAsync(const AudioBufferList& list, UInt32 frames);
    // A buffer without data adds nothing.
    void WriteSBufAsync(const OrbSampleBuffer& buffer);

    // Writes what waits and closes the file. Letting go of the file does the same without throwing.
    void Dispose();

private:
    class Backlog;
    CairnCAFFile(const std::string& path, const OrbFormatDescription& description);
    ~CairnCAFFile() override;
    void Write(const AudioBufferList& list, UInt32 frames);

    const AudioStreamBasicDescription mClientFormat;
    std::unique_ptr<Backlog> mBacklog;
};

}  // namespace KEL::Unit::Helpers::Audio
