#include "Bundle/Units/Input/TSFile/KEL_Unit_Input_TSFile.h"

#include "Bundle/Units/Helpers/FormatDescriptions/MPEG2FormatDescriptions.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Input_TSFile.Debug"};

constexpr std::byte kSyncByte{0x47};

}  // namespace

KELUInputFromTSFile::KELUInputFromTSFile(ComponentInstance& instance) : KELUInputFromNativeFileBase(instance) {}

void KELUInputFromTSFile::SetInitialElementMediaTypes() {
    GetOutput(0).FixMediaType(kMediaType_Muxed);
}

void KELUInputFromTSFile::FetchMuxedDescription() {
    if (mMuxedDescription) return;
    if (!mDescriptionsBuilt) {
        Helpers::MPEG2FormatDescriptions::BuildDescriptions();
        mDescriptionsBuilt = true;
    }
    mMuxedDescription = Retain(Helpers::MPEG2FormatDescriptions::GetMuxedDescription());
    Require(mMuxedDescription != nullptr, kErr_OutOfMemory);
}

void KELUInputFromTSFile::Initialize() {
    const UInt32 bytesPerRead = kPacketSize * kPacketsPerRead;
    SetProperty({kCairnUnitProperty_PacketSize, Scope::Global, 0}, PropertyValue(std::as_bytes(One(kPacketSize))));
    SetProperty({kCairnUnitProperty_BytesPerRead, Scope::Output, 0}, PropertyValue(std::as_bytes(One(bytesPerRead))));
    FetchMuxedDescription();
    KELUInputFromNativeFileBase::Initialize();
}

void KELUInputFromTSFile::Cleanup() {
    mMuxedDescription = nullptr;
    KELUInputFromNativeFileBase::Cleanup();
}

Ref<Array> KELUInputFromTSFile::AvailableFormats(UInt32) {
    FetchMuxedDescription();
    return Array::Create({mMuxedDescription});
}

void KELUInputFromTSFile::Start() {
    mTiming = kOrbTimingInfoInvalid;
    KELUInputFromNativeFileBase::Start();
    std::FILE* file = GetFile();
    std::byte first{};
    if (std::fread(&first, 1, 1, file) == 1) mPrefixedPackets = first != kSyncByte;
    std::rewind(file);
    std::clearerr(file);
}

void KELUInputFromTSFile::Reset() {
    mTiming = kOrbTimingInfoInvalid;
    KELUInputFromNativeFileBase::Reset();
}

KELUInputFromNativeFileBase::ReadDescription KELUInputFromTSFile::CopyTimingAndDescription(ByteSpan data) {
    mTiming.presentationTimeStamp = mTiming.presentationTimeStamp.IsValid()
                                        ? mTiming.presentationTimeStamp + mTiming.duration
                                        : OrbTime::Make(0, kTimescale);
    mTiming.duration = OrbTime::Make(1, kTimescale);
    return {.timing = mTiming,
            .numSamples = data.size() / kPacketSize,
            .sampleSizes = {kPacketSize},
            .format = mMuxedDescription};
}

Ref<OrbSampleBuffer> KELUInputFromTSFile::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    if (!mPrefixedPackets) return KELUInputFromNativeFileBase::RenderBus(bus, flags, ioFlags);
    return RenderPrefixedPackets(bus, ioFlags);
}

// A part of a packet at the end of the file is left out, as it is with 188-byte packets: a demultiplexer refuses a
// buffer whose length is no multiple of the packet.
Ref<OrbSampleBuffer> KELUInputFromTSFile::RenderPrefixedPackets(UInt32 bus, UInt32& ioFlags) {
    Ref<OrbBlockBuffer> block = StartRead(bus, ioFlags);
    if (!block) return nullptr;

    std::FILE* file = GetFile();
    std::byte* next = block->GetDataPointer(0).data();
    std::size_t total = 0;
    for (UInt32 packet = 0; packet < kPacketsPerRead; ++packet) {
        if (std::fseek(file, kPrefixSize, SEEK_CUR) != 0) continue;
        const std::size_t read = std::fread(next + total, 1, kPacketSize, file);
        if (read == kPacketSize) total += read;
    }
    return EmitRead(std::move(block), total, ioFlags, &sLog);
}

}  // namespace KEL::Unit

KEL_UNIT_ENTRY(CairnUnitInputFromTSFileEntry, KEL::Unit::KELUInputFromTSFile)
