#pragma once

// Push parsers that cut an MPEG-2 program stream into elementary-stream units without copying payload bytes:
//
//     PSParser          pack headers and PES packets; hands packets of streams E0, C0 and BD to their procedures
//     VideoPESParser    MPEG video: one unit for each picture, with the headers before it
//     AudioPESParser    MPEG-1 audio frames
//     AC3PESParser      AC-3 frames
//
// A unit gets the time stamp of the PES packet in which it starts. Packets travel as block buffers that share the
// stream's memory. Each parser is used by one thread at a time.

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/BlockBuffer.h"

namespace KEL::FormatReaders {

// A PES time stamp holds 33 bits.
inline constexpr UInt64 kTimeStampMask = (UInt64{1} << 33) - 1;

enum : Status { kParserErr_Rejected = -2, kParserErr_AlreadyRegistered = -3 };

// A queue of bytes made of references to other block buffers. Each block buffer that it makes carries the
// attachment "SBuffer", which says which operation made it.
class SBuffer {
public:
    SBuffer();
    void Append(const OrbBlockBuffer& source, std::size_t offset, std::size_t length);
    void RemoveHead(std::size_t count);
    void Clear();

    const OrbBlockBuffer& Data() const { return *mData; }
    std::size_t Length() const { return mData->GetDataLength(); }
    // The bytes of [offset, offset + count) that exist, gathered when they are not in one run.
    ByteSpan Bytes(std::size_t offset, std::size_t count, std::vector<std::byte>& scratch) const;
    Ref<OrbBlockBuffer> Reference(std::size_t offset, std::size_t length) const {
        return OrbBlockBuffer::CreateWithBufferReference(*mData, offset, length);
    }

private:
    Ref<OrbBlockBuffer> mData;
};

struct TimeStamps {
    UInt64 pts = 0;
    UInt64 dts = 0;
};

// The PES header fields that the parsers use.
struct PESHeader {
    UInt8 streamID = 0;
    std::optional<TimeStamps> times;  // 33 bits each; the DTS is the PTS when the packet has none
    std::size_t payloadOffset = 0;
};

enum class PESKind { Video, Audio, PrivateStream1 };

// Null when the packet fails the checks of its kind: too short, another stream, a wrong length, scrambled, or time
// stamps whose prefix does not fit. `head` is the packet's start, its header at least, and `packetLength` the
// whole packet's.
std::optional<PESHeader> ParsePESHeader(ByteSpan head, std::size_t packetLength, PESKind kind);
// The same over a whole packet.
std::optional<PESHeader> ParsePESHeader(const OrbBlockBuffer& packet, PESKind kind);

// A pending time stamp: where the payload that carried it began in the parser's buffer.
struct PendingTimeStamp {
    std::size_t position = 0;
    TimeStamps times;
};

// Pending time stamps, oldest first.
class PendingTimeStamps {
public:
    explicit PendingTimeStamps(std::size_t capacity) : mCapacity(capacity) {}

    // A full queue lets go of its oldest record, which no unit can still claim.
    void Add(std::size_t position, TimeStamps times);
    void Consumed(std::size_t count);
    // The times of the last of the leading records at or before `position`, which all leave the queue.
    std::optional<TimeStamps> Take(std::size_t position);
    void Clear() { mRecords.clear(); }

private:
    std::size_t mCapacity;
    std::deque<PendingTimeStamp> mRecords;
};

// Bytes of a stream that its parser passed over: from byte `at` of the stream, counted from its start.
struct DamagedStretch {
    UInt64 at = 0;
    UInt64 bytes = 0;
};

class PSParser {
public:
    // The whole packet, its 6-byte header included.
    using PacketProc = std::function<void(const OrbBlockBuffer& packet)>;

    // kParserErr_AlreadyRegistered for a second procedure of a kind.
    void RegisterPESStreamProc(PESKind kind, PacketProc proc);
    // kParserErr_Rejected for no bytes.
    void Feed(const OrbBlockBuffer& data, std::size_t length);
    // Hands out a last packet that ends exactly where the data does.
    void Flush();
    void Reset();
    // What was damaged since the last reset, in the order of the stream: bytes between packets that begin with no
    // start code of the stream, the bytes missing from packets of packs that were cut short (at where the next pack
    // begins), and packets that their procedure rejected with kParserErr_Rejected. A procedure's failure drops its
    // packet alone.
    const std::vector<DamagedStretch>& GetDamage() const { return mDamage; }

private:
    void Parse(bool atEnd);
    void Deliver(UInt8 streamID, std::size_t position, std::size_t length);
    void Deliver(UInt8 streamID, const OrbBlockBuffer& packet, std::size_t position);
    // The first `length` bytes of a packet that was cut short, as a packet of that length.
    void DeliverCut(UInt8 streamID, std::size_t position, std::size_t length);
    // Where the next pack, system header or packet begins, at or after `from`.
    std::optional<std::size_t> FindSystemStartCode(std::size_t from, std::size_t length,
                                                   std::vector<std::byte>& scratch) const;
    // Where a pack header begins inside a packet that is not followed by a start code of the stream.
    std::optional<std::size_t> FindOverrun(std::size_t packet, std::size_t packetLength,
                                           std::vector<std::byte>& scratch) const;

    // Passes over bytes from the buffer's `position`, as damage.
    void Skip(std::size_t position, std::size_t count);

    PacketProc mVideo, mAudio, mPrivateStream1;
    SBuffer mBuffer;
    UInt64 mBufferStart = 0;  // where the buffer begins in the stream
    bool mResync = true;
    std::vector<DamagedStretch> mDamage;
};

// What a picture unit tells of its picture.
struct PictureInformation {
    SInt32 picture_coding_type = 0;  // 1 I, 2 P, 3 B
    SInt32 picture_structure = 0;
    SInt32 top_field_first = 0;
    SInt32 repeat_first_field = 0;
    SInt32 progressive_frame = 0;
    bool chroma_420_type_equals_progressive_frame = false;
    bool gop_header_seen = false;
    bool closed_gop = false;
    UInt32 gop_time_code = 0;
};

inline constexpr SInt32 kPictureType_I = 1;
inline constexpr SInt32 kPictureType_P = 2;
inline constexpr SInt32 kPictureType_B = 3;

class VideoPESParser {
public:
    using FrameProc = std::function<void(const OrbBlockBuffer& unit, std::optional<TimeStamps> times,
                                         const PictureInformation& picture)>;

    VideoPESParser();
    void RegisterFrameProc(FrameProc proc);
    // kParserErr_Rejected for a packet that fails the checks.
    void Feed(const OrbBlockBuffer& packet);
    // A picture has no length: the last one ends only where the data does.
    void EOFFlush();
    void Reset();

private:
    enum class State { LookingForUnit, HeaderRun, PictureData, Delivering };
    struct StartCode {
        std::size_t offset;
        UInt8 code;
    };

    void Run();
    // The next completed start code from the scan offset whose flags include `wanted`; every code is recorded
    // unless `record` is false.
    std::optional<StartCode> Scan(UInt16 wanted, bool record);
    void DeliverUnit();
    PictureInformation ReadPictureInformation(std::size_t unitEnd) const;

    FrameProc mProc;
    SBuffer mBuffer;
    PendingTimeStamps mPending{3};
    State mState = State::LookingForUnit;
    std::size_t mScanOffset = 0;
    std::size_t mUnitEnd = 0;
    std::size_t mPictureStart = 0;
    UInt16 mStartCodeState = 0;
    std::vector<StartCode> mStartCodes;
};

class AudioPESParser {
public:
    using FrameProc = std::function<void(const OrbBlockBuffer& frame, std::optional<TimeStamps> times)>;

    void RegisterFrameProc(FrameProc proc);
    void Feed(const OrbBlockBuffer& packet);
    void Reset();

    // The length of an MPEG-1 audio frame, header included; empty for a header that is not valid.
    static std::optional<UInt32> GetFrameSize(UInt32 header);

private:
    void Run();

    FrameProc mProc;
    SBuffer mBuffer;
    PendingTimeStamps mPending{2};
    bool mSearching = true;
    UInt32 mFrameSize = 0;
    UInt32 mSyncMask = 0xFFF00000;
    UInt32 mSyncValue = 0xFFF00000;
};

class AC3PESParser {
public:
    using FrameProc = AudioPESParser::FrameProc;

    void RegisterFrameProc(FrameProc proc);
    // The payload is [payloadOffset, packet end); the caller has parsed the header.
    void Feed(const OrbBlockBuffer& packet, std::size_t payloadOffset, std::optional<TimeStamps> times);
    void Reset();

    struct FrameSize {
        UInt32 bytes = 0;
        UInt32 fscod = 0;
    };
    // From the byte after the CRC: fscod and frmsizecod. Empty for a code that is not valid.
    static std::optional<FrameSize> GetFrameSize(UInt8 code);

private:
    void Run();

    FrameProc mProc;
    SBuffer mBuffer;
    PendingTimeStamps mPending{64};
    bool mHeaderFound = false;
    UInt32 mFrameSize = 0;
    std::size_t mResumeOffset = 0;
};

}  // namespace KEL::FormatReaders
