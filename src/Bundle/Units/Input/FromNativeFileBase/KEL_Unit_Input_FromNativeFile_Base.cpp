/*
 * Reads a file through C stdio in blocks of one size and emits each as a sample buffer. Initialize
 * derives the read size from the configured sizes, Start opens the file, and each render gets an
 * empty block, fills it and has it described and wrapped. A read that yields nothing at the end of
 * the file marks the stream as ended; later pulls repeat that answer until Reset, or Stop and
 * Start, begin again. Path and sizes are locked while initialized, so the derived values stay in
 * step with them.
 */
#include "Bundle/Units/Input/FromNativeFileBase/KEL_Unit_Input_FromNativeFile_Base.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Files/FileSystem.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Input_FromNativeFile_Base.Debug"};

}  // namespace

KELUInputFromNativeFileBase::KELUInputFromNativeFileBase(ComponentInstance& instance) : KELUInputBase(instance, 1) {}

KELUInputFromNativeFileBase::~KELUInputFromNativeFileBase() {
    CloseFile();
}

void KELUInputFromNativeFileBase::CloseFile() {
    // The file is closed before its buffer is freed, because stdio uses that buffer until fclose
    // returns. Clearing the pointer makes a second call do nothing.
    if (mFile) std::fclose(std::exchange(mFile, nullptr));
    mStreamBuffer.reset();
}

void KELUInputFromNativeFileBase::Initialize() {
    Require(mFilePath != nullptr, kCairnErr_InvalidValue);
    // Rounds the read down to whole packets: 1000 bytes with packets of 188 gives 5 packets and
    // 940 bytes. With no packet size, the whole read counts as one packet.
    mEffectivePacketSize = mPacketSize != 0 ? mPacketSize : mBytesPerRead;
    mPacketsPerRead = mEffectivePacketSize != 0 ? mBytesPerRead / mEffectivePacketSize : 0;
    mEffectiveBytesPerRead = mPacketsPerRead * mEffectivePacketSize;
    // Catches a read size of zero and also a packet larger than the read, such as 188 against 100,
    // which rounds down to no packets.
    Require(mEffectiveBytesPerRead != 0, kCairnErr_InvalidValue);
    mBytesRead = 0;
    KELUInputBase::Initialize();
}

void KELUInputFromNativeFileBase::Cleanup() {
    CloseFile();
    KELUInputBase::Cleanup();
}

void KELUInputFromNativeFileBase::Start() {
    Require(mFilePath && mBytesPerRead != 0, kCairnErr_NotConfigured);
    // A file that is already open keeps its position.
    if (mFile) return;
    mFile = std::fopen(mFilePath->GetText().c_str(), "rb");
    Require(mFile != nullptr, kFileErr_NotFound);
    // As large as one read, so that the C library reads each one straight into the block in one call: with its own
    // smaller buffer it splits the read and copies the tail through that buffer.
    if (mEffectiveBytesPerRead != 0) {
        mStreamBuffer = std::make_unique_for_overwrite<char[]>(mEffectiveBytesPerRead);
        // setvbuf has to come before any other operation on the stream, and the buffer must
        // outlive the stream's use of it, hence the member.
        std::setvbuf(mFile, mStreamBuffer.get(), _IOFBF, mEffectiveBytesPerRead);
    }
    if (const Status status = CatchStatus([&] { KELUInputBase::Start(); })) {
        // Left open, the file would make the next Start return early without ever starting the
        // base.
        CloseFile();
        Throw(status);
    }
    mEndOfStreamDelivered = false;
    mSequenceNumber = kNoSequenceNumber;
}

void KELUInputFromNativeFileBase::Stop() {
    CloseFile();
    KELUInputBase::Stop();
}

// Goes back to the first byte if the file is open, and forgets that the end was delivered, so the
// same file can be read again. The logged byte total runs on, since only Initialize clears it.
void KELUInputFromNativeFileBase::Reset() {
    if (mFile) {
        std::rewind(mFile);
        std::clearerr(mFile);
    }
    mEndOfStreamDelivered = false;
    mSequenceNumber = kNoSequenceNumber;
    KELUInputBase::Reset();
}

Readiness KELUInputFromNativeFileBase::CanRenderNow() {
    Require(mFile != nullptr, kCairnErr_InvalidValue);
    // Stays true at the end of the file, since the end is delivered by a pull.
    return {true, 0};
}

Ref<Array> KELUInputFromNativeFileBase::AvailableFormats(UInt32) {
    Require(mFilePath != nullptr, kCairnErr_NotConfigured);
    return nullptr;
}

// Gives the block for the next read, or null with the end flag once the end has been delivered.
// Each read gets a new block because EmitRead moves it into the emitted buffer.
Ref<OrbBlockBuffer> KELUInputFromNativeFileBase::StartRead(UInt32 bus, UInt32& ioFlags) {
    ioFlags = 0;
    Require(mFile != nullptr, kCairnErr_Uninitialized);
    if (mEndOfStreamDelivered) {
        ioFlags = kEndOfStream;
        return nullptr;
    }
    GetOutput(bus);
    return OrbBlockBuffer::Create(mEffectiveBytesPerRead);
}

Ref<OrbSampleBuffer> KELUInputFromNativeFileBase::RenderBus(UInt32 bus, UInt32, UInt32& ioFlags) {
    Ref<OrbBlockBuffer> block = StartRead(bus, ioFlags);
    if (!block) return nullptr;

    // Whole packets only, so that a trailing part of one is consumed but never given out.
    const MutableByteSpan room = block->GetDataPointer(0);
    std::size_t length = 0;
    if (mPacketSize != 0) {
        // fread counts whole packets here: with 500 bytes left and packets of 188 it returns 2, so
        // 376 bytes go out and the last 124 are dropped. The branch below counts bytes and would
        // give out all 500.
        length = std::fread(room.data(), mEffectivePacketSize, mPacketsPerRead, mFile) * mEffectivePacketSize;
    } else {
        length = std::fread(room.data(), 1, mEffectiveBytesPerRead, mFile);
    }
    return EmitRead(std::move(block), length, ioFlags);
}

Ref<OrbSampleBuffer> KELUInputFromNativeFileBase::EmitRead(Ref<OrbBlockBuffer> block, std::size_t length,
                                                           UInt32& ioFlags, LogModule* log) {
    // Nothing read is the end only if stdio says so; otherwise it is a read error. A short read
    // still goes out as a buffer, and the end follows on the next pull.
    if (length == 0) {
        Require(std::feof(mFile) != 0, kFileErr_Read);
        mEndOfStreamDelivered = true;
        ioFlags = kEndOfStream;
        return nullptr;
    }
    // The rest of a short block was never filled, so the buffer must cover only the bytes read.
    if (length < block->GetDataLength()) block = OrbBlockBuffer::CreateWithBufferReference(*block, 0, length);

    // Has to precede the move of the block below. The number is raised after it, so a description
    // that throws uses none up.
    const ReadDescription read = CopyTimingAndDescription(block->GetDataPointer(0).first(length));
    ++mSequenceNumber;
    Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = std::move(block),
                                                           .format = read.format,
                                                           .numSamples = read.numSamples,
                                                           .timing = One(read.timing),
                                                           .sizes = read.sampleSizes,
                                                           .sequenceNumber = mSequenceNumber,
                                                           .discontinuityFlags = read.discontinuityFlags});
    mBytesRead += length;
    KEL_LOG(log ? *log : sLog, 1, "read %" PRIu64 " bytes", mBytesRead);
    return buffer;
}

// Properties ----------------------------------------------------------------------------------------------------------

PropertyInfo KELUInputFromNativeFileBase::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_FilePath: RequireScope(address, Scope::Input); return Writable<String*>(!IsInitialized());
    case kCairnUnitProperty_PacketSize:
    case kCairnUnitProperty_BytesPerRead: RequireGlobalElement(address); return Writable<UInt32>(!IsInitialized());
    default: return KELUInputBase::GetPropertyInfo(address);
    }
}

void KELUInputFromNativeFileBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_FilePath: return result.Set(mFilePath);
    case kCairnUnitProperty_PacketSize: return result.Set(mPacketSize);
    case kCairnUnitProperty_BytesPerRead: return result.Set(mBytesPerRead);
    default: return KELUInputBase::GetProperty(address, result);
    }
}

void KELUInputFromNativeFileBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    // Shared by both sizes. Setting the value already held succeeds, but is marked so that no
    // change is announced.
    const auto sizeProperty = [&](UInt32& member, Scope scope) {
        RequireUninitialized();
        RequireScope(address, scope);
        const auto size = value.As<UInt32>();
        if (member == size) return value.MarkUnannounced();
        member = size;
        PropertyChanged(address);
    };
    switch (address.id) {
    case kCairnUnitProperty_FilePath: {
        RequireUninitialized();
        RequireScope(address, Scope::Input);
        String* path = value.As<String*>();
        // Compares the string objects, not their text: an equal path in another object counts as a
        // change.
        if (path == mFilePath.Get()) return value.MarkUnannounced();
        mFilePath = Retain(path);
        return PropertyChanged({kCairnUnitProperty_FilePath, Scope::Input, address.element});
    }
    case kCairnUnitProperty_PacketSize: return sizeProperty(mPacketSize, Scope::Global);
    case kCairnUnitProperty_BytesPerRead: return sizeProperty(mBytesPerRead, Scope::Output);
    default:
        // What the source base takes, such as the clock, is announced here once more.
        KELUInputBase::SetProperty(address, value);
        if (!value.IsUnannounced()) PropertyChanged(address);
        return;
    }
}

}  // namespace KEL::Unit
