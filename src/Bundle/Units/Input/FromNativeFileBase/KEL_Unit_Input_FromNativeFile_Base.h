#pragma once

// The base of sources that read a plain file in reads of a fixed size, and give one buffer for each read. A derived
// unit says what the bytes are, in CopyTimingAndDescription.
//
//     set 6780 (path), 6781 (packet size), 6782 (bytes per read)
//     Initialize   fixes the sizes
//     Start        opens the file at its beginning; Stop closes it
//     RenderBus    reads once, synchronously; a trailing part of a packet is never given out

#include <cstdio>
#include <memory>

#include "Bundle/KELUPublic/KELUInputBase.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

class KELUInputFromNativeFileBase : public KELUInputBase {
public:
    explicit KELUInputFromNativeFileBase(ComponentInstance& instance);
    ~KELUInputFromNativeFileBase() override;

protected:
    // What one read holds.
    struct ReadDescription {
        OrbSampleTimingInfo timing;  // one entry for all samples
        std::size_t numSamples = 0;
        std::vector<std::size_t> sampleSizes;
        UInt32 discontinuityFlags = 0;
        Ref<OrbFormatDescription> format;
    };

    virtual ReadDescription CopyTimingAndDescription(ByteSpan data) = 0;

    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;
    Readiness CanRenderNow() override;
    Ref<Array> AvailableFormats(UInt32 bus) override;

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    std::FILE* GetFile() const { return mFile; }
    UInt32 GetEffectiveBytesPerRead() const { return mEffectiveBytesPerRead; }
    // Makes the buffer of one read from the first `length` bytes of `block`, or ends the stream when nothing was read.
    // The running count of bytes goes to `log`, by default this base's module.
    Ref<OrbSampleBuffer> EmitRead(Ref<OrbBlockBuffer> block, std::size_t length, UInt32& ioFlags,
                                  LogModule* log = nullptr);
    Ref<OrbBlockBuffer> StartRead(UInt32 bus, UInt32& ioFlags);

private:
    void CloseFile();

    std::FILE* mFile = nullptr;
    std::unique_ptr<char[]> mStreamBuffer;  // the file's, while it is open
    UInt64 mSequenceNumber = kNoSequenceNumber;
    UInt64 mBytesRead = 0;
    Ref<String> mFilePath;
    UInt32 mPacketSize = 0;
    UInt32 mBytesPerRead = 0;
    UInt32 mEffectivePacketSize = 0;
    UInt32 mEffectiveBytesPerRead = 0;
    UInt32 mPacketsPerRead = 0;
};

}  // namespace KEL::Unit
