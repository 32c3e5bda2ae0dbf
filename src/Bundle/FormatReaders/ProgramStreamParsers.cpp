/*
 * Cuts an MPEG program stream into packets and the packets of three streams into units: one per
 * picture with the headers before it, one per MPEG-1 audio frame and one per AC-3 sync frame.
 * Control runs by callback: PSParser frames whole packets in its buffer and hands each to a
 * registered procedure, and the stream parsers append the payload to buffers of their own and call
 * out once a unit is complete. Each parser keeps its partial data and search state between calls,
 * so packet borders may fall anywhere in a unit. Time stamps wait in a queue by buffer position
 * until the unit that begins at or after them is cut, so bytes removed from a buffer's head must
 * also be reported to its queue.
 */
#include "Bundle/FormatReaders/ProgramStreamParsers.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "Platform/Core/Bytes.h"

namespace KEL::FormatReaders {
namespace {

constexpr UInt8 kFirstSystemCode = 0xB9;  // the program end code
constexpr std::size_t kStartCodeLength = 4;
constexpr UInt8 kPackHeader = 0xBA;
constexpr UInt8 kVideoStream = 0xE0;
constexpr UInt8 kAudioStream = 0xC0;
constexpr UInt8 kPrivateStream1 = 0xBD;
constexpr std::size_t kMinimumPESHeader = 9;
// The header data length is a single byte, so no header runs past 9 + 255 = 264 bytes and a longer
// packet need not be read whole to parse it.
constexpr std::size_t kLongestPESHeader = kMinimumPESHeader + 255;

// Gives 0 past the end, so short spans can be tested without a bounds check. Since 0 is also a
// real byte value, callers that must tell the two apart check the size first.
UInt8 At(ByteSpan bytes, std::size_t i) {
    return i < bytes.size() ? ToUInt8(bytes[i]) : 0;
}

// Pack headers, system headers and PES packets begin with 00 00 01 and a code of 0xB9 or above; the codes below are
// those of the video inside a packet's payload, where a search that lost its place may land.
bool IsSystemStartCode(ByteSpan bytes) {
    // A span of fewer than four bytes fails here, because the missing bytes read as 0 and match
    // neither the 1 nor a code of 0xB9 or above.
    return At(bytes, 0) == 0 && At(bytes, 1) == 0 && At(bytes, 2) == 1 && At(bytes, 3) >= kFirstSystemCode;
}

// A 33-bit time stamp in five bytes, whose first holds a 4-bit prefix; empty when the prefix is wrong. The marker
// bits are not looked at, so that no packet is dropped for them alone.
std::optional<UInt64> ReadTimeStamp(ByteSpan bytes, std::size_t at, UInt8 prefix) {
    // The caller passes a span that ends where the header ends, so a stamp that is flagged but has
    // no room is refused rather than read from the payload.
    if (at + 5 > bytes.size()) return std::nullopt;
    const UInt8 b0 = At(bytes, at);
    if ((b0 >> 4) != prefix) return std::nullopt;
    // The bits lie as 3, 8, 7, 8 and 7, with marker bits masked or shifted out. For example 21 00
    // 05 BF 21 gives 4 << 14 = 65536, 0xBF << 7 = 24448 and 0x21 >> 1 = 16, together 90000, which
    // is one second.
    return (UInt64{b0 & 0x0Eu} << 29) | (UInt64{At(bytes, at + 1)} << 22) | (UInt64{At(bytes, at + 2) & 0xFEu} << 14) |
           (UInt64{At(bytes, at + 3)} << 7) | (UInt64{At(bytes, at + 4)} >> 1);
}

// The start-code state machine: a state is a row offset (0, 256, 512, 768). An entry without any of the bits 15 to 10
// is the next state; any other reports a completed code in its low byte, with these flags.
enum : UInt16 {
    kCodeCompleted = 0x8000,
    kMayBeginUnit = 0x4000,   // picture, sequence header, sequence end, group of pictures
    kEndsHeaderRun = 0x2000,  // picture, sequence end
    kEndsPicture = 0x1000,    // picture, sequence header, sequence end, group of pictures, program end
    kFlagBits = 0xFC00,
};

// State 0 has seen nothing, 256 one zero, 512 two or more zeros and 768 the prefix 00 00 01.
// Entries left at 0 send the search back to the start. For 00 00 00 01 B3 the states are 256, 512,
// 512, 768, and the last byte then yields 0xD0B3: completed, may begin a unit, ends a picture.
// Extra zeros stay in 512, so stuffing before a start code does not hide it.
constexpr std::array<UInt16, 1024> MakeStateTable() {
    std::array<UInt16, 1024> table{};
    table[0] = 256;
    table[256] = 512;
    table[512] = 512;
    table[512 + 1] = 768;
    for (unsigned c = 0; c < 256; ++c) table[768 + c] = static_cast<UInt16>(kCodeCompleted | c);
    table[768 + 0x00] = 0xF000;
    // A sequence or group header lacks kEndsHeaderRun, so several of them in a row stay in one
    // unit with the picture that follows.
    table[768 + 0xB3] = 0xD0B3;
    table[768 + 0xB7] = 0xF0B7;
    table[768 + 0xB8] = 0xD0B8;
    // The program end code closes a picture but may not begin a unit, so the search for the next
    // unit passes over it.
    table[768 + 0xB9] = 0x90B9;
    return table;
}
constexpr std::array<UInt16, 1024> kStateTable = MakeStateTable();

constexpr UInt8 kPictureStartCode = 0x00;
constexpr UInt8 kUserDataStartCode = 0xB2;
constexpr UInt8 kExtensionStartCode = 0xB5;
constexpr UInt8 kSequenceEndCode = 0xB7;
constexpr UInt8 kGroupStartCode = 0xB8;
// Stands in the list for the code that closed a unit. No branch of ReadPictureInformation matches
// it, so the closing code is not read as part of the picture.
constexpr UInt8 kEndMarker = 0xB4;

// Writes 16 bytes to a line in groups of four, then the same bytes as text with a dot for what is
// not printable ASCII. A short last line is padded so that its text column still lines up.
void WriteHexDump(ByteSpan bytes) {
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::fprintf(stderr, "%5d: ", static_cast<int>(line));
        const std::size_t count = std::min<std::size_t>(16, bytes.size() - line);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < count) {
                std::fprintf(stderr, "%02X%s", At(bytes, line + i), (i % 4 == 3) ? " " : "");
            } else {
                std::fprintf(stderr, "  %s", (i % 4 == 3) ? " " : "");
            }
        }
        std::fprintf(stderr, "  ");
        for (std::size_t i = 0; i < count; ++i) {
            const UInt8 c = At(bytes, line + i);
            std::fputc(c >= 0x20 && c < 0x7F ? c : '.', stderr);
        }
        std::fputc('\n', stderr);
    }
}

}  // namespace

// SBuffer
// -----------------------------------------------------------------------------------------------------------

namespace {

const Key kSBufferAttachmentKey{"SBuffer"};

// Tags a block with the operation that made it. The parsing does not read the tag.
Ref<OrbBlockBuffer> Labelled(Ref<OrbBlockBuffer> buffer, const char* madeBy) {
    buffer->SetAttachment(kSBufferAttachmentKey, madeBy, AttachmentMode::ShouldNotPropagate);
    return buffer;
}

}  // namespace

SBuffer::SBuffer() : mData(Labelled(OrbBlockBuffer::CreateEmpty(), "Constructor")) {}

void SBuffer::Clear() {
    mData = Labelled(OrbBlockBuffer::CreateEmpty(), "Clear created empty");
}

void SBuffer::Append(const OrbBlockBuffer& source, std::size_t offset, std::size_t length) {
    if (length > 0) mData->AppendBufferReference(source, offset, length);
}

// Puts a new block over the remaining bytes in place of the old one. Offsets held outside count
// from the old head, so callers have to move their scan offsets and pending stamps by the same
// count.
void SBuffer::RemoveHead(std::size_t count) {
    if (count == 0) return;
    const std::size_t length = Length();
    mData = count >= length ? Labelled(OrbBlockBuffer::CreateEmpty(), "RemoveHead created empty")
                            : Labelled(OrbBlockBuffer::CreateWithBufferReference(*mData, count, length - count),
                                       "RemoveHead created subset");
}

// Clips the range to what is held and gives an empty span for an offset at or past the end. The
// span may lie in scratch, so it must be used up before the same scratch serves another call.
ByteSpan SBuffer::Bytes(std::size_t offset, std::size_t count, std::vector<std::byte>& scratch) const {
    const std::size_t length = Length();
    if (offset >= length) return {};
    return mData->AccessDataBytes(offset, std::min(count, length - offset), scratch);
}

// PES headers and pending time stamps
// -----------------------------------------------------------------------------------------------------------

std::optional<PESHeader> ParsePESHeader(const OrbBlockBuffer& packet, PESKind kind) {
    std::vector<std::byte> scratch;
    const std::size_t length = packet.GetDataLength();
    return ParsePESHeader(packet.AccessDataBytes(0, std::min(length, kLongestPESHeader), scratch), length, kind);
}

// Takes the start of a packet and, separately, its full length, since the span may hold only the
// header. An empty result means that the packet does not fit its kind or contradicts itself.
std::optional<PESHeader> ParsePESHeader(ByteSpan packet, std::size_t packetLength, PESKind kind) {
    if (packetLength < kMinimumPESHeader || packet.size() < kMinimumPESHeader) return std::nullopt;
    if (At(packet, 0) != 0 || At(packet, 1) != 0 || At(packet, 2) != 1) return std::nullopt;
    PESHeader header{.streamID = At(packet, 3)};
    const UInt8 flags = At(packet, 6);
    // Video admits stream IDs E0 to EF and audio C0 to DF. The bits 0x30 of byte 6 mark a
    // scrambled payload, which video and private packets must not have; audio has to show 100 in
    // the top three bits.
    switch (kind) {
    case PESKind::Video:
        if ((header.streamID & 0xF0) != kVideoStream || (flags & 0x30) != 0) return std::nullopt;
        break;
    case PESKind::Audio:
        if ((header.streamID & 0xE0) != kAudioStream || (flags & 0xE0) != 0x80) return std::nullopt;
        break;
    case PESKind::PrivateStream1:
        if (header.streamID != kPrivateStream1 || (flags & 0x30) != 0) return std::nullopt;
        break;
    }
    const std::size_t declared = std::size_t{At(packet, 4)} << 8 | At(packet, 5);
    // The length field counts the bytes after itself, so a packet of 2048 bytes declares 2042. A
    // declared 0 leaves the length open and is let through.
    if (declared != 0 && declared != packetLength - 6) return std::nullopt;

    const UInt8 ptsDtsFlags = At(packet, 7) >> 6;
    // Byte 8 counts the header bytes after the first nine. With both stamps and no more it is 10,
    // so the payload starts at 19, with the PTS at 9 and the DTS at 14.
    header.payloadOffset = kMinimumPESHeader + At(packet, 8);
    if (header.payloadOffset > packet.size() || header.payloadOffset > packetLength) return std::nullopt;
    if (ptsDtsFlags & 2) {
        // The flags double as the expected prefix: 2 for a PTS alone, 3 for a PTS with a DTS after
        // it, whose own prefix is 1. Without a DTS the decode time equals the presentation time,
        // and a flag value of 1 gives no times at all.
        const std::optional<UInt64> pts = ReadTimeStamp(packet.first(header.payloadOffset), 9, ptsDtsFlags);
        if (!pts) return std::nullopt;
        TimeStamps times{.pts = *pts, .dts = *pts};
        if (ptsDtsFlags == 3) {
            const std::optional<UInt64> dts = ReadTimeStamp(packet.first(header.payloadOffset), 14, 1);
            if (!dts) return std::nullopt;
            times.dts = *dts;
        }
        header.times = times;
    }
    return header;
}

// Positions are offsets into the owner's buffer and must be added in rising order, which Take
// relies on. When the queue is full the oldest stamp gives way.
void PendingTimeStamps::Add(std::size_t position, TimeStamps times) {
    if (mRecords.size() == mCapacity) mRecords.pop_front();
    mRecords.push_back({position, times});
}

void PendingTimeStamps::Consumed(std::size_t count) {
    // The subtraction stops at 0, as positions are unsigned. A stamp at 100 goes to 0 when 300
    // bytes are removed, and so passes to the next unit.
    for (PendingTimeStamp& record : mRecords) record.position -= std::min(record.position, count);
}

// Removes every stamp at or before the position and returns the last of them. With stamps at 0, 90
// and 500, Take(120) returns the one at 90 and leaves the one at 500 for a later unit.
std::optional<TimeStamps> PendingTimeStamps::Take(std::size_t position) {
    std::optional<TimeStamps> times;
    while (!mRecords.empty() && mRecords.front().position <= position) {
        times = mRecords.front().times;
        mRecords.pop_front();
    }
    return times;
}

// Program stream
// -----------------------------------------------------------------------------------------------------------

void PSParser::RegisterPESStreamProc(PESKind kind, PacketProc proc) {
    // One procedure for each kind: a second registration is refused rather than replacing the
    // first. Reset keeps them.
    PacketProc& slot = kind == PESKind::Video ? mVideo : kind == PESKind::Audio ? mAudio : mPrivateStream1;
    Require(!slot, kParserErr_AlreadyRegistered);
    slot = std::move(proc);
}

void PSParser::Feed(const OrbBlockBuffer& data, std::size_t length) {
    Require(length > 0, kParserErr_Rejected);
    mBuffer.Append(data, 0, std::min(length, data.GetDataLength()));
    Parse(false);
}

// Lets a last packet through that has no start code after it. It has to come before
// VideoPESParser::EOFFlush, since that packet may carry the end of the last picture.
void PSParser::Flush() {
    Parse(true);
}

void PSParser::Reset() {
    mBuffer.Clear();
    // Damage is placed by its offset from the start of the stream, so the count goes back to 0
    // with the data.
    mBufferStart = 0;
    mResync = true;
    mDamage.clear();
}

// Handles as many whole packets as the buffer holds and leaves the rest for the next call. The
// position p is local and the head is cut only after the loop, so a packet procedure must not feed
// or reset this parser.
void PSParser::Parse(bool atEnd) {
    const std::size_t length = mBuffer.Length();
    std::vector<std::byte> scratch;
    std::size_t p = 0;
    // A packet is known to be whole once the start code after it is there, or at the end of the data: before that, a
    // packet of a pack that was cut short cannot be told from a whole one.
    const auto whole = [&](std::size_t end) { return atEnd ? end <= length : end + kStartCodeLength <= length; };
    while (true) {
        if (mResync) {
            const std::optional<std::size_t> found = FindSystemStartCode(p, length, scratch);
            if (!found) {
                // The last three bytes may begin a start code.
                const std::size_t kept = std::min<std::size_t>(length - p, 3);
                // What is passed over counts as damage, also before the first start code of the
                // stream, because parsing begins in resync. The search stays on and goes on from
                // the kept bytes at the next call.
                Skip(p, length - p - kept);
                p = length - kept;
                break;
            }
            Skip(p, *found - p);
            p = *found;
            mResync = false;
        }
        const ByteSpan start = mBuffer.Bytes(p, 6, scratch);
        if (start.size() < 4) break;
        if (!IsSystemStartCode(start)) {
            std::fprintf(stderr, "%s: manually skipping to next startcode\n", "ps_feed");
            mResync = true;
            continue;
        }
        // The code and the length are read out of the span before the scratch is used again by the
        // calls below.
        const UInt8 code = At(start, 3);
        if (code == kPackHeader) {
            if (p + 13 >= length) break;
            // The low three bits of byte 13 count the stuffing bytes after the 14 fixed ones: 0xFA
            // gives 2, so the header is 16 bytes long.
            const std::size_t end = p + 14 + (At(mBuffer.Bytes(p + 13, 1, scratch), 0) & 7);
            if (end >= length && !(atEnd && end == length)) break;
            p = end;
            continue;
        }
        if (start.size() < 6) break;
        const std::size_t packetLength = 6 + (std::size_t{At(start, 4)} << 8 | At(start, 5));
        if (!whole(p + packetLength)) break;
        // A packet of a pack that was cut short runs on into the next pack: what it kept is handed on as a shorter
        // packet, its missing bytes are damage, and the pack that it runs into is read from its own header.
        if (const std::optional<std::size_t> cut = FindOverrun(p, packetLength, scratch)) {
            DeliverCut(code, p, *cut - p);
            // With a packet of 2048 bytes and a pack header found 1500 bytes in, 1500 are
            // delivered and 548 go down as damage.
            Skip(*cut, packetLength - (*cut - p));
            p = *cut;
            continue;
        }
        Deliver(code, p, packetLength);
        p += packetLength;
    }
    mBuffer.RemoveHead(p);
    // Must follow the loop, since Skip adds mBufferStart to positions that count from the old
    // head.
    mBufferStart += p;
}

void PSParser::Skip(std::size_t position, std::size_t count) {
    if (count == 0) return;
    const UInt64 at = mBufferStart + position;
    // A stretch that starts where the last one ended extends it. This works because the loop moves
    // forward and reports damage in rising order.
    if (!mDamage.empty() && mDamage.back().at + mDamage.back().bytes == at) {
        mDamage.back().bytes += count;
    } else {
        mDamage.push_back({at, count});
    }
}

std::optional<std::size_t> PSParser::FindSystemStartCode(std::size_t from, std::size_t length,
                                                         std::vector<std::byte>& scratch) const {
    for (std::size_t at = from; at + 3 < length; ++at) {
        if (IsSystemStartCode(mBuffer.Bytes(at, 4, scratch))) return at;
    }
    return std::nullopt;
}

std::optional<std::size_t> PSParser::FindOverrun(std::size_t packet, std::size_t packetLength,
                                                 std::vector<std::byte>& scratch) const {
    const std::size_t end = packet + packetLength;
    // A start code right after the declared end shows that the length is right, so the bytes of a
    // pack header that occur by chance in a payload do not cut a good packet. With fewer than four
    // bytes after the end there is nothing to judge by, and the packet counts as whole.
    if (end + 4 > mBuffer.Length() || IsSystemStartCode(mBuffer.Bytes(end, 4, scratch))) return std::nullopt;
    const ByteSpan bytes = mBuffer.Bytes(packet, packetLength, scratch);
    // Starts after the packet's own start code.
    for (std::size_t at = 4; at + 3 < bytes.size(); ++at) {
        if (At(bytes, at) == 0 && At(bytes, at + 1) == 0 && At(bytes, at + 2) == 1 && At(bytes, at + 3) == kPackHeader)
            return packet + at;
    }
    return std::nullopt;
}

void PSParser::DeliverCut(UInt8 streamID, std::size_t position, std::size_t length) {
    if (length < kMinimumPESHeader) return;
    std::vector<std::byte> scratch;
    const ByteSpan kept = mBuffer.Bytes(position, length, scratch);
    std::vector<std::byte> packet(kept.begin(), kept.end());
    // ParsePESHeader refuses a length field that disagrees with the packet, so the shortened one
    // needs its own: 1494 for 1500 bytes. The bytes are copied for this, which leaves the buffer
    // as it was.
    StoreBigEndian<UInt16>(packet.data() + 4, static_cast<UInt16>(length - 6));
    Deliver(streamID, *OrbBlockBuffer::CreateWithMemoryBlock(std::move(packet)), position);
}

void PSParser::Deliver(UInt8 streamID, std::size_t position, std::size_t length) {
    Deliver(streamID, *mBuffer.Reference(position, length), position);
}

// Only streams E0, C0 and BD have a procedure, although ParsePESHeader would admit other video and
// audio IDs. The status is caught here so that a failing procedure cannot break off Parse before
// it has moved past the packet, which would otherwise be delivered again.
void PSParser::Deliver(UInt8 streamID, const OrbBlockBuffer& packet, std::size_t position) {
    const PacketProc* proc = streamID == kVideoStream      ? &mVideo
                             : streamID == kAudioStream    ? &mAudio
                             : streamID == kPrivateStream1 ? &mPrivateStream1
                                                           : nullptr;
    if (!proc || !*proc) return;  // other streams, padding and system headers
    // A packet that its stream's parser rejects is dropped; its bytes are damage. Other failures drop it alone.
    const Status status = CatchStatus([&] { (*proc)(packet); });
    if (status == kParserErr_Rejected) Skip(position, packet.GetDataLength());
}

// Video
// -----------------------------------------------------------------------------------------------------------

VideoPESParser::VideoPESParser() {
    mStartCodes.reserve(8);
}

void VideoPESParser::RegisterFrameProc(FrameProc proc) {
    Require(!mProc, kParserErr_AlreadyRegistered);
    mProc = std::move(proc);
}

void VideoPESParser::Reset() {
    mBuffer.Clear();
    mPending.Clear();
    mState = State::LookingForUnit;
    mScanOffset = mUnitEnd = mPictureStart = 0;
    mStartCodeState = 0;
    mStartCodes.clear();
}

void VideoPESParser::Feed(const OrbBlockBuffer& packet) {
    const std::optional<PESHeader> header = ParsePESHeader(packet, PESKind::Video);
    Require(header.has_value(), kParserErr_Rejected);
    // Comes before the append: the length of the buffer is then the position of this payload's
    // first byte.
    if (header->times) mPending.Add(mBuffer.Length(), *header->times);
    mBuffer.Append(packet, header->payloadOffset, packet.GetDataLength() - header->payloadOffset);
    Run();
}

// Runs the state machine from mScanOffset and stops at the first code that has one of the wanted
// flags. State and offset outlive the call, so each byte is looked at once and a start code split
// between runs or packets is still found. With record set, the codes passed on the way, such as
// extensions and user data, are listed too.
std::optional<VideoPESParser::StartCode> VideoPESParser::Scan(UInt16 wanted, bool record) {
    const OrbBlockBuffer& data = mBuffer.Data();
    std::size_t runStart = 0;
    for (const OrbBlockBuffer::Run& run : data.GetRuns()) {
        const std::size_t runEnd = runStart + run.bytes.size();
        for (std::size_t i = std::max(mScanOffset, runStart); i < runEnd; ++i) {
            const UInt16 entry = kStateTable[mStartCodeState + ToUInt8(run.bytes[i - runStart])];
            if ((entry & kFlagBits) == 0) {
                mStartCodeState = entry;
                continue;
            }
            mStartCodeState = 0;
            // The code byte is the fourth of the start code, so the code begins three bytes
            // earlier, perhaps in an earlier run.
            const StartCode code{i - 3, static_cast<UInt8>(entry & 0xFF)};
            if (record) mStartCodes.push_back(code);
            if (entry & wanted) {
                mScanOffset = i + 1;
                return code;
            }
        }
        runStart = runEnd;
    }
    mScanOffset = data.GetDataLength();
    return std::nullopt;
}

// Goes round until a scan runs out of data. A unit runs from its first header, or from a bare
// picture, to the next code that ends a picture, so a picture is handed out only once the start of
// what follows has arrived.
void VideoPESParser::Run() {
    while (true) {
        switch (mState) {
        case State::LookingForUnit: {
            const std::optional<StartCode> code = Scan(kMayBeginUnit, false);
            if (!code) {
                // Keeps a start code that may be incomplete.
                const std::size_t keep = (mStartCodeState >> 8) & 3;
                const std::size_t drop = mBuffer.Length() - std::min(keep, mBuffer.Length());
                mBuffer.RemoveHead(drop);
                mPending.Consumed(drop);
                mScanOffset = mBuffer.Length();
                return;
            }
            mBuffer.RemoveHead(code->offset);
            mPending.Consumed(code->offset);
            mStartCodes.clear();
            // The scan did not record this code, and its offset changed when the head was removed,
            // so it is entered by hand at 0. The next scan starts behind its four bytes.
            mStartCodes.push_back({0, code->code});
            mScanOffset = 4;
            mPictureStart = 0;
            mState = code->code == kPictureStartCode ? State::PictureData : State::HeaderRun;
            break;
        }
        case State::HeaderRun: {
            const std::optional<StartCode> code = Scan(kEndsHeaderRun, true);
            if (!code) return;
            mPictureStart = code->offset;
            mState = State::PictureData;
            break;
        }
        case State::PictureData: {
            const std::optional<StartCode> code = Scan(kEndsPicture, true);
            if (!code) return;
            mStartCodes.back().code = kEndMarker;
            // A sequence end code belongs to the unit that it closes, so its four bytes are
            // included. Any other closing code stays in the buffer, where the next search may take
            // it as the start of a unit.
            mUnitEnd = code->code == kSequenceEndCode ? code->offset + 4 : code->offset;
            mState = State::Delivering;
            break;
        }
        case State::Delivering: DeliverUnit(); break;
        }
    }
}

// At the end of the stream no further start code comes, so the rest of the buffer becomes the last
// unit. Headers whose picture has not begun are not handed out.
void VideoPESParser::EOFFlush() {
    if (mBuffer.Length() <= 4 || mState != State::PictureData) return;
    mUnitEnd = mBuffer.Length();
    mStartCodes.push_back({mUnitEnd, kEndMarker});
    DeliverUnit();
}

// Walks the recorded start codes rather than the bytes. Group headers count only before the
// picture code, and the picture coding extension and captions only after it. Marker and caption
// data are printed and leave the result unchanged.
PictureInformation VideoPESParser::ReadPictureInformation(std::size_t unitEnd) const {
    PictureInformation picture;
    std::vector<std::byte> scratch;
    bool afterPicture = false;
    for (std::size_t i = 0; i < mStartCodes.size(); ++i) {
        const StartCode& code = mStartCodes[i];
        if (code.offset >= unitEnd) break;
        const std::size_t next = i + 1 < mStartCodes.size() ? std::min(mStartCodes[i + 1].offset, unitEnd) : unitEnd;
        // Every field is read within this start code's own bytes; what is cut off stays 0.
        const ByteSpan bytes = mBuffer.Bytes(code.offset, next - code.offset, scratch);
        if (!afterPicture) {
            if (code.code == kGroupStartCode && bytes.size() >= 8) {
                picture.gop_header_seen = true;
                // The time code is 25 bits long: bytes 4 to 6 and the top bit of byte 7. The next
                // bit is the closed flag, so a byte 7 of 0x40 means a closed group and a time code
                // whose lowest bit is 0.
                picture.closed_gop = (At(bytes, 7) >> 6) & 1;
                picture.gop_time_code = (UInt32{At(bytes, 4)} << 17 | UInt32{At(bytes, 5)} << 9 |
                                         UInt32{At(bytes, 6)} << 1 | UInt32{At(bytes, 7)} >> 7) &
                                        0x1FFFFFF;
            } else if (code.code == kUserDataStartCode && bytes.size() > 20 &&
                       std::memcmp(bytes.data() + 4, "KOBAL_MARKER_INFO", 17) == 0) {
                std::fprintf(stderr, "KOBAL Chapter Marker Data found\n");
                WriteHexDump(bytes.subspan(4));
            } else if (code.code == kPictureStartCode) {
                // Ten bits of temporal reference come first, so the type lies in bits 5 to 3 of
                // byte 5: 0x10 gives 2, a P picture.
                if (bytes.size() >= 6) picture.picture_coding_type = (At(bytes, 5) >> 3) & 7;
                afterPicture = true;
            }
            continue;
        }
        // The identifier 8 is the picture coding extension. Others that follow a picture start
        // with a different one and are passed over.
        if (code.code == kExtensionStartCode && bytes.size() >= 9 && (At(bytes, 4) >> 4) == 8) {
            picture.picture_structure = At(bytes, 6) & 3;
            picture.top_field_first = (At(bytes, 7) >> 7) & 1;
            picture.repeat_first_field = (At(bytes, 7) >> 1) & 1;
            picture.progressive_frame = (At(bytes, 8) >> 7) & 1;
            picture.chroma_420_type_equals_progressive_frame = (At(bytes, 7) & 1) == picture.progressive_frame;
        } else if (code.code == kUserDataStartCode && bytes.size() >= 10 && At(bytes, 4) == 'G' &&
                   At(bytes, 5) == 'A' && At(bytes, 6) == '9' && At(bytes, 7) == '4' && At(bytes, 8) == 3 &&
                   (At(bytes, 9) & 0x40)) {
            const unsigned count = At(bytes, 9) & 0x1F;
            for (unsigned c = 0; c < count; ++c) {
                const std::size_t at = 11 + 3 * c;  // after the count byte and em_data
                if (at + 3 > bytes.size()) break;
                const UInt8 marker = At(bytes, at);
                if (!(marker & 4)) continue;
                const unsigned type = marker & 3;
                std::fprintf(stderr, "\t\t%2d: cc_type = 0x%02x %s Data: 0x%02x 0x%02x\n", c, type,
                             type < 2 ? "CEA-608B (Line 21)" : "EIA-708B", At(bytes, at + 1), At(bytes, at + 2));
            }
        }
    }
    return picture;
}

// The picture information, the times and the reference are taken while offsets still count from
// this unit's head. The parser is set back for the next unit before the call out, so a procedure
// that fails leaves it ready to go on.
void VideoPESParser::DeliverUnit() {
    const std::size_t unitEnd = mUnitEnd;
    const PictureInformation picture = ReadPictureInformation(unitEnd);
    // Looks up to the picture start code, not the unit's end: a stamp from a packet that began
    // inside the picture's data belongs to the next picture and stays queued.
    const std::optional<TimeStamps> times = mPending.Take(mPictureStart);
    const Ref<OrbBlockBuffer> unit = mBuffer.Reference(0, unitEnd);
    mBuffer.RemoveHead(unitEnd);
    mPending.Consumed(unitEnd);
    mState = State::LookingForUnit;
    mScanOffset = 0;
    // The code that closed the unit was already scanned, so the scan starts afresh at the new head
    // to find it again.
    mStartCodeState = 0;
    mStartCodes.clear();
    if (mProc) mProc(*unit, times, picture);
}

// MPEG-1 audio
// -----------------------------------------------------------------------------------------------------------

std::optional<UInt32> AudioPESParser::GetFrameSize(UInt32 header) {
    // kbit/s by layer code (3 is layer I, 2 layer II, 1 layer III) and index.
    static constexpr UInt32 kBitRate[4][16] = {
        {},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    };
    static constexpr UInt32 kSampleRate[4] = {44100, 48000, 32000, 0};
    const UInt32 layer = (header >> 17) & 3;
    const UInt32 bitRateIndex = (header >> 12) & 15;
    const UInt32 rateIndex = (header >> 10) & 3;
    // Refuses all but MPEG-1 headers, and also the indexes that give no size: 0, the free format,
    // 15 and the undefined sampling rate, whose table entry of 0 would be divided by below.
    if ((header & 0xFFF00000) != 0xFFF00000 || !(header & 0x80000) || layer == 0 || bitRateIndex == 0 ||
        bitRateIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }
    const UInt32 padding = (header >> 9) & 1;
    const UInt32 bitRate = kBitRate[layer][bitRateIndex];
    const UInt32 rate = kSampleRate[rateIndex];
    if (layer == 3) return (bitRate * 12000 / rate + padding) * 4;
    return bitRate * 144000 / rate + padding;
}

void AudioPESParser::RegisterFrameProc(FrameProc proc) {
    Require(!mProc, kParserErr_AlreadyRegistered);
    mProc = std::move(proc);
}

void AudioPESParser::Reset() {
    mBuffer.Clear();
    mPending.Clear();
    mSearching = true;
    mFrameSize = 0;
    // Any sync word will do again, so the stream may come back with another layer or sampling
    // rate.
    mSyncMask = mSyncValue = 0xFFF00000;
}

void AudioPESParser::Feed(const OrbBlockBuffer& packet) {
    const std::optional<PESHeader> header = ParsePESHeader(packet, PESKind::Audio);
    Require(header.has_value(), kParserErr_Rejected);
    if (header->times) mPending.Add(mBuffer.Length(), *header->times);
    mBuffer.Append(packet, header->payloadOffset, packet.GetDataLength() - header->payloadOffset);
    Run();
}

// Alternates between finding a header at the head of the buffer and waiting for the whole frame.
// mSearching stays false while bytes are missing, so the header is not looked for again at the
// next packet.
void AudioPESParser::Run() {
    std::vector<std::byte> scratch;
    const auto drop = [&](std::size_t count) {
        mBuffer.RemoveHead(count);
        mPending.Consumed(count);
    };
    while (true) {
        if (mSearching) {
            const std::size_t length = mBuffer.Length();
            if (length < 4) return;
            const ByteSpan bytes = mBuffer.Bytes(0, length, scratch);
            UInt32 word = LoadBigEndian<UInt32>(bytes.data());
            std::size_t at = 0;
            while ((word & mSyncMask) != mSyncValue && at + 4 < length) {
                word = word << 8 | At(bytes, at + 4);
                ++at;
            }
            if ((word & mSyncMask) != mSyncValue) {
                // The last three bytes may begin a header that the next packet completes.
                drop(length - 3);
                return;
            }
            drop(at);
            const std::optional<UInt32> size = GetFrameSize(word);
            if (!size) {
                // The sync bits matched but the header is not usable, so the search moves on by
                // one byte.
                drop(1);
                continue;
            }
            mFrameSize = *size;
            mSearching = false;
            // From the first usable header on, the version, layer and sampling rate must match as
            // well as the sync bits. Bit rate, padding and protection may still change from frame
            // to frame.
            mSyncMask = 0xFFFE0C00;
            mSyncValue = word & 0xFFFE0C00;
        }
        if (mBuffer.Length() < mFrameSize) return;
        const Ref<OrbBlockBuffer> frame = mBuffer.Reference(0, mFrameSize);
        // Taken before the frame is dropped. A stamp inside the frame belongs to the next one that
        // begins; dropping first would move it to 0 and give it to this frame.
        const std::optional<TimeStamps> times = mPending.Take(0);
        drop(mFrameSize);
        mSearching = true;
        if (mProc) mProc(*frame, times);
    }
}

// AC-3
// -----------------------------------------------------------------------------------------------------------

std::optional<AC3PESParser::FrameSize> AC3PESParser::GetFrameSize(UInt8 code) {
    // 16-bit words of a sync frame at 48, 44.1 and 32 kHz, for each pair of frmsizecod; at 44.1 kHz an odd code adds
    // a word.
    static constexpr UInt16 kFrameSizes[19][3] = {
        {64, 69, 96},     {80, 87, 120},      {96, 104, 144},     {112, 121, 168},    {128, 139, 192},
        {160, 174, 240},  {192, 208, 288},    {224, 243, 336},    {256, 278, 384},    {320, 348, 480},
        {384, 417, 576},  {448, 487, 672},    {512, 557, 768},    {640, 696, 960},    {768, 835, 1152},
        {896, 975, 1344}, {1024, 1114, 1536}, {1152, 1253, 1728}, {1280, 1393, 1920},
    };
    const UInt32 fscod = code >> 6;
    const UInt32 frmsizecod = code & 0x3F;
    if (fscod == 3 || frmsizecod >= 38) return std::nullopt;
    // Each pair of codes shares a row. Code 0x1C is 48 kHz with size code 28, row 14, 768 words or
    // 1536 bytes; 0x5D is 44.1 kHz with size code 29, 835 + 1 words or 1672 bytes.
    UInt32 words = kFrameSizes[frmsizecod / 2][fscod];
    if (fscod == 1 && (frmsizecod & 1)) ++words;
    return FrameSize{.bytes = words * 2, .fscod = fscod};
}

void AC3PESParser::RegisterFrameProc(FrameProc proc) {
    Require(!mProc, kParserErr_AlreadyRegistered);
    mProc = std::move(proc);
}

void AC3PESParser::Reset() {
    mBuffer.Clear();
    mPending.Clear();
    mHeaderFound = false;
    mFrameSize = 0;
    mResumeOffset = 0;
}

// The PES header is already parsed here, so the caller gives the offset at which the AC-3 data
// begins and the times. An offset beyond the packet is ignored without a status.
void AC3PESParser::Feed(const OrbBlockBuffer& packet, std::size_t payloadOffset, std::optional<TimeStamps> times) {
    if (payloadOffset > packet.GetDataLength()) return;
    if (times) mPending.Add(mBuffer.Length(), *times);
    mBuffer.Append(packet, payloadOffset, packet.GetDataLength() - payloadOffset);
    Run();
}

void AC3PESParser::Run() {
    std::vector<std::byte> scratch;
    const auto drop = [&](std::size_t count) {
        mBuffer.RemoveHead(count);
        mPending.Consumed(count);
    };
    while (true) {
        if (!mHeaderFound) {
            const std::size_t length = mBuffer.Length();
            // The size code is the fifth byte of a frame, after the sync word and two bytes of
            // checksum, so a sync word counts only with five bytes at hand.
            if (length < 5) return;
            const ByteSpan bytes = mBuffer.Bytes(0, length, scratch);
            std::optional<std::size_t> sync;
            for (std::size_t at = mResumeOffset; at + 5 <= length; ++at) {
                if (At(bytes, at) == 0x0B && At(bytes, at + 1) == 0x77) {
                    sync = at;
                    break;
                }
            }
            if (!sync) {
                // A sync word may begin in the last four bytes and end in the next packet.
                drop(length - 4);
                mResumeOffset = 0;
                return;
            }
            drop(*sync);
            const std::optional<FrameSize> size = GetFrameSize(At(mBuffer.Bytes(4, 1, scratch), 0));
            if (!size) {
                // A sync word with an undefined size code is taken for chance data, and the search
                // goes on one byte later.
                drop(1);
                mResumeOffset = 0;
                continue;
            }
            mFrameSize = size->bytes;
            mHeaderFound = true;
            mResumeOffset = 5;
        }
        if (mBuffer.Length() < mFrameSize) return;
        const Ref<OrbBlockBuffer> frame = mBuffer.Reference(0, mFrameSize);
        // As with MPEG audio, the stamp is taken before the drop, so that one lying inside this
        // frame goes to the next.
        const std::optional<TimeStamps> times = mPending.Take(0);
        drop(mFrameSize);
        mHeaderFound = false;
        mResumeOffset = 0;
        if (mProc) mProc(*frame, times);
    }
}

}  // namespace KEL::FormatReaders
