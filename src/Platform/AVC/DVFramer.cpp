/*
 * Cuts runs of 80-byte DIF blocks into whole DV frames and hands them to the client. Block IDs
 * show where a frame starts and whether blocks are in place; the header, the source packs and a
 * hint tell its length. NextDVSourcePacket passes on an intact frame by reference to the source
 * buffer; otherwise BeginFrame and Gather collect it, across packets if need be, and SettleLayout
 * corrects the assumed length once the first segment is full. mLastLayout carries what one frame
 * taught to the next. Finish belongs after the last packet, since a complete frame may be held for
 * the block after it.
 */
#include "Platform/AVC/DVFramer.h"

#include <ranges>

#include "Platform/Core/Bytes.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn {
namespace {

// Video blocks are numbered from 0 and close a sequence, so this number also marks the sequence's
// end.
constexpr UInt8 kLastVideoBlock = 134;

// Reads the three ID bytes that begin a block, so the span must hold at least those. The channel
// keeps its reserved bits, as the channel codes it is compared with do.
struct BlockID {
    explicit BlockID(ByteSpan block)
        : section(ToUInt8(block[0]) & DIF::kSectionMask),
          sequence(ToUInt8(block[1]) >> DIF::kSequenceNumberShift),
          channel(ToUInt8(block[1]) & DIF::kChannelMask),
          number(ToUInt8(block[2])) {}

    // Not so for the zeros or ones that a deck or a repair tool leaves in place of a damaged block.
    bool IsReadable() const {
        constexpr UInt8 kReservedBits = 0x03;
        // Zeros fail on the reserved bits. Ones pass those but give a section above kVideo.
        return section <= DIF::kVideo && (channel & kReservedBits) == kReservedBits;
    }
    bool IsHeader() const { return section == DIF::kHeader && number == 0 && IsReadable(); }
    bool StartsFrame() const { return IsHeader() && sequence == 0 && channel == DIF::kChannelCodes[0]; }

    UInt8 section, sequence, channel, number;
};

std::size_t SegmentSize(const DVFrameLayout& layout) {
    // DIF::SegmentSize asks whether the system is 525/60, hence the negation: ten sequences make
    // 120,000 bytes, twelve make 144,000.
    return DIF::SegmentSize(!(layout.dvMode & kDVMode_625_50));
}

// Reads nothing but the system flag, so the answer is one segment whose dvMode holds only the
// system. LayoutOfDVMode relies on that when it compares the whole value.
DVFrameLayout FirstSegmentLayout(ByteSpan header) {
    const bool is625_50 = ToUInt8(header[DIF::kDSFOffset]) & DIF::kDSF625_50;
    return {DIF::SegmentSize(!is625_50), is625_50 ? kDVMode_625_50 : kDVMode_SD};
}

bool IsDVCPro(ByteSpan header) {
    return std::ranges::all_of(header.subspan(DIF::kApplicationIDOffset, DIF::kApplicationIDCount),
                               [](std::byte id) { return (ToUInt8(id) & DIF::kApplicationIDMask) == 1; });
}

// The number of segments and the scan, as the signal type of a VAUX source pack tells them, else of an AAUX source
// pack, which cannot tell 720p from 1080.
struct SignalType {
    std::size_t segments = 1;
    std::optional<bool> is720p;
};

// The first source pack found decides, so a blank one costs nothing as long as a later sequence
// has its own. AAUX packs are searched only when no sequence has a VAUX one. Without either,
// IdentifyDVFrame falls back on CountSegments.
std::optional<SignalType> FindSignalType(ByteSpan segment) {
    constexpr std::size_t kSignalTypeByte = 3;
    const std::size_t sequences = segment.size() / DIF::kSequenceSize;
    for (std::size_t sequence = 0; sequence < sequences; ++sequence) {
        const ByteSpan pack = segment.subspan(sequence * DIF::kSequenceSize + DIF::VAUXSourcePackOffset(sequence));
        if (ToUInt8(pack[0]) != DIF::kVAUXSourcePack) continue;
        switch (ToUInt8(pack[kSignalTypeByte]) & DIF::kSTYPEMask) {
        case DIF::kSTYPE_50Mbps: return SignalType{2, false};
        case DIF::kSTYPE_1080:
        case DIF::kSTYPE_1035: return SignalType{4, false};
        case DIF::kSTYPE_720: return SignalType{4, true};
        default: return SignalType{1, false};
        }
    }
    constexpr UInt8 kAudioSTYPE50Mbps = 2, kAudioSTYPEHD = 3;
    for (std::size_t sequence = 0; sequence < sequences; ++sequence) {
        const ByteSpan pack = segment.subspan(sequence * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(sequence));
        if (ToUInt8(pack[0]) != DIF::kAAUXSourcePack) continue;
        switch (ToUInt8(pack[kSignalTypeByte]) & DIF::kSTYPEMask) {
        case kAudioSTYPE50Mbps: return SignalType{2, false};
        // The scan stays open here, and IdentifyDVFrame takes it from the hint.
        case kAudioSTYPEHD: return SignalType{4, std::nullopt};
        default: return SignalType{1, false};
        }
    }
    return std::nullopt;
}

// Where the packs are blank, the header blocks that begin the next segments tell one, two or four, as far as the bytes
// hold them, and the hint the rest. A third segment numbered like the first may be the next frame's start or the
// second picture of a 720p frame numbered like the first: the hint decides, and two segments are the commoner.
std::size_t CountSegments(ByteSpan frame, std::size_t segmentSize, std::size_t hintSegments, bool hintIs720p) {
    const auto channelAt = [&](std::size_t segment) -> std::optional<UInt8> {
        // The whole header block must be there: with 120,000-byte segments, the third can be
        // looked at only from 240,080 bytes on.
        if (frame.size() < segment * segmentSize + DIF::kBlockSize) return std::nullopt;
        const BlockID id(frame.subspan(segment * segmentSize));
        // Zero equals no channel code, since a readable channel has both reserved bits set. It
        // means that something other than a segment's first header is there.
        if (!id.IsHeader() || id.sequence != 0) return UInt8{0};
        return id.channel;
    };
    const std::optional<UInt8> second = channelAt(1);
    if (!second) return hintSegments;
    if (*second != DIF::kChannelCodes[1]) return 1;
    const std::optional<UInt8> third = channelAt(2);
    // The second header proves two segments, so the hint can only raise the count.
    if (!third) return std::max<std::size_t>(hintSegments, 2);
    if (*third == DIF::kChannelCodes[2]) return 4;
    return *third == DIF::kChannelCodes[0] && hintIs720p && hintSegments == 4 ? 4 : 2;
}

bool IsInSequenceAt(const BlockID& id, std::size_t position, const DVFrameLayout& layout) {
    // In 525/60, position 252,000 lies in segment 2, and the 12,000 bytes left over put it in
    // sequence 1. The position must be below layout.size, which also bounds the index into the
    // channel codes.
    const std::size_t segment = position / SegmentSize(layout);
    // Some encoders number the second picture of a 720p frame like the first.
    const bool isInSegment =
        id.channel == DIF::kChannelCodes[segment] || (layout.is720p && id.channel == DIF::kChannelCodes[segment % 2]);
    return isInSegment && id.sequence == position % SegmentSize(layout) / DIF::kSequenceSize;
}

// Missing blocks shift all that follow, which shows at the next header or at the frame's end. The IDs in between are
// not held against the frame: one that is merely damaged must not cost it.
bool IsMisplaced(const BlockID& id, std::size_t position, const DVFrameLayout& layout) {
    if (id.IsHeader()) return position % DIF::kSequenceSize != 0 || !IsInSequenceAt(id, position, layout);
    if (position + DIF::kBlockSize != layout.size || !id.IsReadable()) return false;
    return id.section != DIF::kVideo || id.number != kLastVideoBlock || !IsInSequenceAt(id, position, layout);
}

// Stricter than Gather: here each sequence must begin with a readable header, while Gather lets a
// damaged one through. A frame that fails here is therefore not lost, only gathered by copying.
// The span must hold at least layout.size bytes.
bool IsIntact(ByteSpan frame, const DVFrameLayout& layout) {
    for (std::size_t position = 0; position < layout.size; position += DIF::kSequenceSize) {
        const BlockID id(frame.subspan(position));
        if (!id.IsHeader() || IsMisplaced(id, position, layout)) return false;
    }
    const std::size_t last = layout.size - DIF::kBlockSize;
    return !IsMisplaced(BlockID(frame.subspan(last)), last, layout);
}

// One flipped DSF bit in a 525/60 frame's header names 625/50: the next frame then begins where one 525/60 segment
// ends, and every sequence before it was in place.
bool IsMisreadAs625_50(const DVFrameLayout& layout, const BlockID& id, std::size_t position) {
    // Only a one-segment layout of 144,000 bytes matches, with the block at 120,000, where the
    // header of sequence 10 was due.
    return layout.size == DIF::SegmentSize(false) && position == DIF::SegmentSize(true) && id.StartsFrame();
}

// In a 625/50 stream, a 525/60 frame that ends where the bytes end waits for the next block to tell whether it goes on.
bool MayGoOnAs625_50(const DVFrameLayout& layout, bool follows625_50) {
    return layout.size == DIF::SegmentSize(true) && follows625_50;
}

// And the other way: a 625/50 frame whose header names 525/60 goes on, where one 525/60 segment ends, with its own
// eleventh sequence in place of the next frame's start or of the next segment's.
bool GoesOnAs625_50(const DVFrameLayout& layout, std::size_t position, ByteSpan next) {
    // Sequences count from 0, so number 10 is the eleventh, which no 525/60 segment has.
    constexpr UInt8 k525_60Sequences = 10;
    if ((layout.dvMode & kDVMode_625_50) || position != DIF::SegmentSize(true) || next.size() < DIF::kBlockSize)
        return false;
    const BlockID id(next);
    return id.IsHeader() && id.sequence == k525_60Sequences && id.channel == DIF::kChannelCodes[0];
}

}  // namespace

bool StartsDVFrame(ByteSpan block) {
    return block.size() >= DIF::kBlockSize && BlockID(block).StartsFrame();
}

bool IsDVSequenceHeader(ByteSpan block) {
    return block.size() >= DIF::kBlockSize && BlockID(block).IsHeader();
}

bool EndsDVSequence(ByteSpan block) {
    if (block.size() < DIF::kBlockSize) return false;
    const BlockID id(block);
    return id.IsReadable() && id.section == DIF::kVideo && id.number == kLastVideoBlock;
}

// Tries every byte offset, as the bytes need not begin on a block boundary. All eight blocks must
// match, so a start whose last blocks have not arrived yet is not found.
std::optional<std::size_t> FindDVFrameStart(ByteSpan bytes) {
    constexpr struct {
        DIF::Section section;
        UInt8 number;
    } kFirstBlocks[] = {{DIF::kHeader, 0}, {DIF::kSubcode, 0}, {DIF::kSubcode, 1}, {DIF::kVAUX, 0},
                        {DIF::kVAUX, 1},   {DIF::kVAUX, 2},    {DIF::kAudio, 0},   {DIF::kVideo, 0}};
    static_assert(std::size(kFirstBlocks) * DIF::kBlockSize == kDVFrameStartSize);
    // Sequence 0 of the first channel: the one byte that every block of a frame's first sequence shares.
    constexpr UInt8 kFirstSequenceID = DIF::kChannelCodes[0];
    const auto isInPlace = [&](std::size_t at) {
        for (std::size_t i = 0; i < std::size(kFirstBlocks); ++i) {
            const BlockID id(bytes.subspan(at + i * DIF::kBlockSize));
            if (!id.IsReadable() || id.section != kFirstBlocks[i].section || id.sequence != 0 ||
                id.channel != DIF::kChannelCodes[0] || id.number != kFirstBlocks[i].number)
                return false;
        }
        return true;
    };
    for (std::size_t at = 0; at + kDVFrameStartSize <= bytes.size(); ++at) {
        // The single-byte test comes first to spare most offsets the eight-block comparison.
        if (ToUInt8(bytes[at + 1]) == kFirstSequenceID && isInPlace(at)) return at;
    }
    return std::nullopt;
}

namespace {

// Keeps the segment's system bit and adds the mode for the count: two segments of 144,000 bytes
// give 288,000 and DVCPRO50 in 625/50. The scan is dropped below four segments.
DVFrameLayout LayoutOfSegments(const DVFrameLayout& segment, std::size_t segments, bool is720p) {
    const DVMode mode = segments >= 4 ? kDVMode_DVCProHD : segments == 2 ? kDVMode_DVCPro50 : kDVMode_DVCPro25;
    return {segments * segment.size, static_cast<UInt8>(segment.dvMode | mode), segments >= 4 && is720p};
}

bool IsSameSystem(const DVFrameLayout& a, const DVFrameLayout& b) {
    return (a.dvMode & kDVMode_625_50) == (b.dvMode & kDVMode_625_50);
}

}  // namespace

// Needs only the first segment, so the size it answers may exceed the bytes given, and callers
// must compare the two. Source packs outrank the hint, and the hint is ignored when it names the
// other system.
std::optional<DVFrameLayout> IdentifyDVFrame(ByteSpan frame, const std::optional<DVFrameLayout>& hint) {
    if (frame.size() < DIF::kBlockSize || !BlockID(frame).StartsFrame()) return std::nullopt;
    const DVFrameLayout segment = FirstSegmentLayout(frame);
    if (frame.size() < segment.size) return std::nullopt;
    if (!IsDVCPro(frame)) return segment;

    const bool hintHolds = hint && IsSameSystem(*hint, segment) && hint->size >= segment.size;
    // A hint of 480,000 bytes over 120,000-byte segments gives 4.
    const std::size_t hintSegments = hintHolds ? hint->size / segment.size : 1;
    const bool hintIs720p = hintHolds && hint->is720p;
    if (const std::optional<SignalType> type = FindSignalType(frame.first(segment.size))) {
        return LayoutOfSegments(segment, type->segments, type->is720p.value_or(hintIs720p));
    }
    const std::size_t segments = CountSegments(frame, segment.size, hintSegments, hintIs720p);
    return LayoutOfSegments(segment, segments, hintIs720p);
}

// Answers nothing when the mode contradicts the header, in its system or in whether the
// application IDs say DVCPRO, so that HintFor can turn to another source.
std::optional<DVFrameLayout> LayoutOfDVMode(UInt8 dvMode, ByteSpan header) {
    if (header.size() < DIF::kBlockSize) return std::nullopt;
    const DVFrameLayout segment = FirstSegmentLayout(header);
    if ((dvMode & kDVMode_625_50) != segment.dvMode) return std::nullopt;
    const bool isDVCPro = header.size() >= DIF::kApplicationIDOffset + DIF::kApplicationIDCount && IsDVCPro(header);
    switch (dvMode & ~kDVMode_625_50) {
    case kDVMode_DVCProHD: return isDVCPro ? std::optional(LayoutOfSegments(segment, 4, false)) : std::nullopt;
    case kDVMode_DVCPro50: return isDVCPro ? std::optional(LayoutOfSegments(segment, 2, false)) : std::nullopt;
    case kDVMode_DVCPro25: return isDVCPro ? std::optional(LayoutOfSegments(segment, 1, false)) : std::nullopt;
    default: return isDVCPro ? std::nullopt : std::optional(segment);
    }
}

void VantaDVFramer::NextDVSourcePacket(const OrbBlockBuffer& source, std::size_t offset, std::size_t length,
                                       UInt64 hostTime, std::optional<UInt8> dvMode) {
    const ByteSpan run = source.GetDataPointer(offset);
    // Everything below steps by whole blocks and reads IDs without further size checks, which this
    // makes possible.
    Require(length <= run.size() && length % DIF::kBlockSize == 0, kCairnErr_BadInputData);

    for (std::size_t done = 0; done < length;) {
        const ByteSpan blocks = run.subspan(done, length - done);
        if (mFrame.data) {
            done += Gather(blocks);
        } else if (!BlockID(blocks).StartsFrame()) {
            LoseSync();
            done += DIF::kBlockSize;
        } else if (const auto whole = IdentifyDVFrame(blocks, HintFor(blocks, dvMode));
                   whole && whole->size < blocks.size() + (MayGoOnAs625_50(*whole, Follows625_50()) ? 0 : 1) &&
                   IsIntact(blocks, *whole) && !GoesOnAs625_50(*whole, whole->size, blocks.subspan(whole->size))) {
            // The size test before this is strict when the frame might go on as 625/50: 120,000
            // bytes that end the run are then gathered and held rather than delivered. It also has
            // to precede IsIntact and the subspan, which need the whole frame.
            mIsInSync = true;
            mLastLayout = whole;
            mClient.OnFrame({OrbBlockBuffer::CreateWithBufferReference(source, offset + done, whole->size), hostTime,
                             dvMode.value_or(whole->dvMode)});
            done += whole->size;
        } else {
            // Uses no bytes. The next turn of the loop finds mFrame set and gathers the same
            // blocks.
            BeginFrame(blocks, hostTime, dvMode);
        }
    }
}

// The packet's own mode comes first if the header agrees with it, then the last frame's layout,
// and mDVMode only before a first layout is known.
std::optional<DVFrameLayout> VantaDVFramer::HintFor(ByteSpan header, std::optional<UInt8> dvMode) const {
    if (dvMode) {
        if (auto layout = LayoutOfDVMode(*dvMode, header)) {
            // A mode names DVCPRO HD but not its scan.
            if (mLastLayout && mLastLayout->size == layout->size) layout->is720p = mLastLayout->is720p;
            return layout;
        }
    }
    if (mLastLayout) return mLastLayout;
    return LayoutOfDVMode(mDVMode, header);
}

bool VantaDVFramer::Follows625_50() const {
    return mLastLayout && (mLastLayout->dvMode & kDVMode_625_50);
}

void VantaDVFramer::BeginFrame(ByteSpan header, UInt64 hostTime, std::optional<UInt8> dvMode) {
    mLayout = FirstSegmentLayout(header);
    mIsSettled = false;
    // Kept for the whole frame, because SettleLayout overwrites mLastLayout before Gather needs
    // the answer.
    mFollows625_50 = Follows625_50();
    // Sized like the last frame if that was longer, so that in a steady stream SettleLayout finds
    // the buffer already fitting.
    mFrame = {mPool->CreateBlockBuffer(std::max(mLayout.size, mLastLayout ? mLastLayout->size : 0)), hostTime};
    mPacketDVMode = dvMode;
    mFilled = 0;
    mIsInSync = true;
}

// Answers how many bytes it used.
std::size_t VantaDVFramer::Gather(ByteSpan blocks) {
    if (mFilled == mLayout.size) {
        // A frame held for the block after it.
        if (GoesOnAs625_50(mLayout, mFilled, blocks)) {
            GoOnAs625_50();
        } else {
            mClient.OnFrame(std::exchange(mFrame, {}));
        }
        // Nothing is used, and the caller offers the same blocks again: either to the lengthened
        // frame or as a possible new start.
        return 0;
    }
    // Taken before blocks is cut to what the frame still needs, since both lines depend on the
    // full length.
    const ByteSpan after = blocks.subspan(std::min(blocks.size(), mLayout.size - mFilled));
    blocks = blocks.first(std::min(blocks.size(), mLayout.size - mFilled));
    for (std::size_t at = 0; at < blocks.size(); at += DIF::kBlockSize) {
        const BlockID id(blocks.subspan(at));
        if (!IsMisplaced(id, mFilled + at, mLayout)) continue;
        if (IsMisreadAs625_50(mLayout, id, mFilled + at)) {
            CopyBytes(blocks.first(at), mFrame.data->GetDataPointer(mFilled));
            EndMisreadFrame();
        } else if (GoesOnAs625_50(mLayout, mFilled + at, blocks.subspan(at))) {
            CopyBytes(blocks.first(at), mFrame.data->GetDataPointer(mFilled));
            mFilled += at;
            GoOnAs625_50();
        } else {
            LoseSync();
        }
        // The misplaced block itself stays unused, because it may start the next frame or belong
        // to the lengthened one. Even when this is 0 the state has changed, so the caller's loop
        // moves on.
        return at;
    }
    CopyBytes(blocks, mFrame.data->GetDataPointer(mFilled));
    mFilled += blocks.size();

    // The first layout is one segment long, so filling stops exactly here. Settling may raise
    // mLayout.size, and the frame then waits for more blocks.
    if (mFilled == SegmentSize(mLayout) && !mIsSettled) SettleLayout();
    if (mFilled != mLayout.size) return blocks.size();
    if (GoesOnAs625_50(mLayout, mFilled, after)) {
        GoOnAs625_50();
    } else if (!after.empty() || !MayGoOnAs625_50(mLayout, mFollows625_50)) {
        mClient.OnFrame(std::exchange(mFrame, {}));
    }
    return blocks.size();
}

// Each segment grows from 120,000 to 144,000 bytes, so a two-segment frame goes from 240,000 to
// 288,000. mFilled must already count the bytes copied, as only those move to the new buffer. The
// layout must stay settled: settling again would read the header's 525/60 flag and undo this.
void VantaDVFramer::GoOnAs625_50() {
    const std::size_t segments = mLayout.size / DIF::SegmentSize(true);
    mLayout = {segments * DIF::SegmentSize(false), static_cast<UInt8>(mLayout.dvMode | kDVMode_625_50), mLayout.is720p};
    mFrame.dvMode = mPacketDVMode.value_or(mLayout.dvMode);
    Ref<OrbBlockBuffer> longer = mPool->CreateBlockBuffer(mLayout.size);
    CopyBytes(mFrame.data->GetDataPointer().first(mFilled), longer->GetDataPointer());
    mFrame.data = std::move(longer);
    mLastLayout = mLayout;
    mIsSettled = true;
}

// Delivers a frame held for a next block that never came, or one that named 625/50 but stopped
// after exactly 120,000 bytes. Any other partial frame is not delivered.
void VantaDVFramer::Finish() {
    if (!mFrame.data) return;
    if (mFilled == mLayout.size) {
        mClient.OnFrame(std::exchange(mFrame, {}));
    } else if (mLayout.size == DIF::SegmentSize(false) && mFilled == DIF::SegmentSize(true)) {
        EndMisreadFrame();
    }
}

// Runs before the frame is settled, so it sets dvMode itself. The first 120,000 bytes must already
// be in the buffer, since the application IDs are read from there.
void VantaDVFramer::EndMisreadFrame() {
    constexpr std::size_t k525_60Size = DIF::SegmentSize(true);
    const bool isDVCPro = IsDVCPro(mFrame.data->GetDataPointer());
    mLayout = {k525_60Size, isDVCPro ? kDVMode_DVCPro25 : kDVMode_SD};
    mFrame.data = OrbBlockBuffer::CreateWithBufferReference(*mFrame.data, 0, k525_60Size);
    mFrame.dvMode = mPacketDVMode.value_or(mLayout.dvMode);
    mLastLayout = mLayout;
    mClient.OnFrame(std::exchange(mFrame, {}));
}

void VantaDVFramer::SettleLayout() {
    const ByteSpan segment = mFrame.data->GetDataPointer().first(mFilled);
    // Only the first segment is there, so without source packs the hint alone gives the segment
    // count.
    mLayout = IdentifyDVFrame(segment, HintFor(segment, mPacketDVMode)).value_or(mLayout);
    mFrame.dvMode = mPacketDVMode.value_or(mLayout.dvMode);
    mLastLayout = mLayout;
    mIsSettled = true;
    if (mFrame.data->GetDataLength() == mLayout.size) return;

    Ref<OrbBlockBuffer> fitting = mPool->CreateBlockBuffer(mLayout.size);
    // The segment still points into the old buffer, so the copy has to come before the buffer is
    // replaced.
    CopyBytes(segment, fitting->GetDataPointer());
    mFrame.data = std::move(fitting);
}

void VantaDVFramer::LoseSync() {
    mFrame = {};
    // Reports a gap once: a hundred unusable blocks in a row give one call, and the next frame
    // start arms it again.
    if (std::exchange(mIsInSync, false)) mClient.OnBlocksMissing();
}

void VantaDVFramer::Reset() {
    mFrame = {};
    // Blocks skipped before the next frame start are then not reported as missing. mLastLayout
    // stays and still serves as a hint.
    mIsInSync = false;
}

}  // namespace Cairn
