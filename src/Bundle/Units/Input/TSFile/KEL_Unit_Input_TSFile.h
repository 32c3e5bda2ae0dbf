#pragma once

#include "Bundle/Units/Input/FromNativeFileBase/KEL_Unit_Input_FromNativeFile_Base.h"

namespace KEL::Unit {

// Reads a transport-stream file of 188-byte packets, or of 192-byte ones whose 4-byte prefix it drops, and gives 174
// packets a buffer. It frames the packets and looks at nothing else: the times are a count at 8000 a second, one tick
// a buffer, and say nothing about the stream's own clock.
class KELUInputFromTSFile : public KELUInputFromNativeFileBase {
public:
    static constexpr UInt32 kPacketSize = 188;
    static constexpr UInt32 kPrefixSize = 4;
    static constexpr UInt32 kPacketsPerRead = 174;
    static constexpr SInt32 kTimescale = 8000;

    explicit KELUInputFromTSFile(ComponentInstance& instance);

protected:
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Start() override;
    void Reset() override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;
    Ref<Array> AvailableFormats(UInt32 bus) override;
    ReadDescription CopyTimingAndDescription(ByteSpan data) override;

private:
    Ref<OrbSampleBuffer> RenderPrefixedPackets(UInt32 bus, UInt32& ioFlags);
    void FetchMuxedDescription();

    Ref<OrbFormatDescription> mMuxedDescription;  // the one that all MPEG-2 units share
    bool mDescriptionsBuilt = false;
    OrbSampleTimingInfo mTiming;
    bool mPrefixedPackets = false;  // 192 bytes each
};

}  // namespace KEL::Unit
