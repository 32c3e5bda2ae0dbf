#pragma once

// Assembles DV frames from runs of DIF blocks. A frame's start, system and size are read from the blocks themselves.

#include "Platform/Core/HostTime.h"
#include "Platform/MediaCore/BlockBuffer.h"

namespace Cairn {

// The format codes of IEC 61883.
enum DVMode : UInt8 {
    kDVMode_SD = 0x00,
    kDVMode_SDL = 0x04,
    kDVMode_HD = 0x08,
    kDVMode_DVCProHD = 0x70,
    kDVMode_DVCPro50 = 0x74,
    kDVMode_DVCPro25 = 0x78,
    kDVMode_625_50 = 0x80,  // added to any of them
};

struct DVFrameLayout {
    std::size_t size = 0;  // at 720p a frame is two pictures
    UInt8 dvMode = kDVMode_SD;
    bool is720p = false;
};

// Whether the block is the header block that begins a frame: sequence 0 of the first channel. At 720p, some encoders
// begin a pair's second picture with one too.
bool StartsDVFrame(ByteSpan block);

// Empty unless the bytes begin with a frame's header block and hold its first segment.
std::optional<DVFrameLayout> IdentifyDVFrame(ByteSpan frame);

// Whether the block is a sequence's header, or the last video block of one, and readable.
bool IsDVSequenceHeader(ByteSpan block);
bool EndsDVSequence(ByteSpan block);

// How many bytes from its start tell a frame apart from data that looks like one: the header, subcode, VAUX and first
// audio and video blocks of its first sequence.
inline constexpr std::size_t kDVFrameStartSize = std::size_t{8} * 80;
// The offset of the first frame that begins in the bytes, at any byte, whose first blocks lie whole in them; for
// bytes that have lost the block grid.
std::optional<std::size_t> FindDVFrameStart(ByteSpan bytes);

// The data goes back to its pool from any thread, and may outlive the framer.
struct VantaDVFramerFrame {
    Ref<OrbBlockBuffer> data;                // one run
    UInt64 startTimeStamp = kHostTimeNever;  // the host time that came with its first block
    UInt8 dvMode = kDVMode_SD;
};

// Used from one thread. The client is called inside NextDVSourcePacket.
class VantaDVFramer : Pinned {
public:
    class Client {
    public:
        virtual void OnFrame(const VantaDVFramerFrame& frame) = 0;
        // Blocks are missing, so at least one frame is lost. Said once, however long the next frame takes to come.
        virtual void OnBlocksMissing() = 0;

    protected:
        ~Client() = default;
    };

    explicit VantaDVFramer(Client& client) : mClient(client) {}

    // A contiguous range of whole blocks; otherwise kCairnErr_BadInputData. A frame that lies whole in it is not
    // copied.
    void NextDVSourcePacket(const OrbBlockBuffer& source, std::size_t offset, std::size_t length,
                            UInt64 hostTime = kHostTimeNever);
    // Forgets a partial frame. What comes before the next frame's start is passed over without a word.
    void Reset();

private:
    void BeginFrame(ByteSpan header, UInt64 hostTime);
    std::size_t Gather(ByteSpan blocks);
    void SettleLayout();
    void LoseSync();

    Client& mClient;
    const Ref<OrbMemoryPool> mPool = OrbMemoryPool::Create();
    VantaDVFramerFrame mFrame;  // without data between frames
    DVFrameLayout mLayout;      // of one segment until that much has come
    std::size_t mFilled = 0;
    std::size_t mLastFrameSize = 0;
    bool mIsInSync = false;
};

}  // namespace Cairn
