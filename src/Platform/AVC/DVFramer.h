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

// Empty unless the bytes begin with a frame's header block and hold its first segment. DVCPRO's bit rate is read from
// the signal type of the first segment's VAUX or AAUX source packs; where both are blank, from the header blocks of
// the segments that follow, as far as the bytes hold them, and else from the hint, which is the last frame's layout or
// the device's DV mode.
std::optional<DVFrameLayout> IdentifyDVFrame(ByteSpan frame, const std::optional<DVFrameLayout>& hint = std::nullopt);

// The layout that a DV mode names, for a frame that begins with the given header block. Empty for a mode of another
// system than the header's DSF bit, and for a mode that does not name DVCPRO where the header does.
std::optional<DVFrameLayout> LayoutOfDVMode(UInt8 dvMode, ByteSpan header);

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

// Used from one thread. The client is called inside NextDVSourcePacket. The DV mode that it is made with, and the one
// that a device gives with a packet, say what a frame is where its blocks cannot: a frame's own packs come first, then
// the packet's mode, then the last frame's layout, then the framer's mode.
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

    explicit VantaDVFramer(Client& client, UInt8 dvMode = kDVMode_625_50) : mClient(client), mDVMode(dvMode) {}

    // A contiguous range of whole blocks; otherwise kCairnErr_BadInputData. A frame that lies whole in it is not
    // copied. A frame that begins in it takes its DV mode, when the device gave one.
    void NextDVSourcePacket(const OrbBlockBuffer& source, std::size_t offset, std::size_t length,
                            UInt64 hostTime = kHostTimeNever, std::optional<UInt8> dvMode = std::nullopt);
    // At the end of the bytes: gives the frame in hand where its blocks are whole for one system, as a frame that is
    // waiting to see whether the next block goes on with it, or one whose header named the other system.
    void Finish();
    // Forgets a partial frame. What comes before the next frame's start is passed over without a word.
    void Reset();

private:
    void BeginFrame(ByteSpan header, UInt64 hostTime, std::optional<UInt8> dvMode);
    std::size_t Gather(ByteSpan blocks);
    void SettleLayout();
    void EndMisreadFrame();
    void GoOnAs625_50();
    bool Follows625_50() const;
    void LoseSync();
    std::optional<DVFrameLayout> HintFor(ByteSpan header, std::optional<UInt8> dvMode) const;

    Client& mClient;
    const UInt8 mDVMode;
    std::optional<UInt8> mPacketDVMode;        // of the packet in which the frame being gathered began
    std::optional<DVFrameLayout> mLastLayout;  // of the last whole frame
    const Ref<OrbMemoryPool> mPool = OrbMemoryPool::Create();
    VantaDVFramerFrame mFrame;  // without data between frames
    DVFrameLayout mLayout;      // of one segment until that much has come
    std::size_t mFilled = 0;
    bool mIsSettled = false;
    bool mFollows625_50 = false;  // the frame before the one in hand was 625/50  // the layout is known; a frame may be
                                  // held whole until the next block is seen
    bool mIsInSync = false;
};

}  // namespace Cairn
