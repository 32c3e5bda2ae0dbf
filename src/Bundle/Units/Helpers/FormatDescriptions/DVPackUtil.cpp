/*
 * Finds a data pack of a wanted kind in a DV frame and decodes it into a DVElementEntry. Search
 * does the walking: constant tables turn the frame type and header type into a decoder and a place
 * inside each sequence, and every block there is checked for its area and pack type. Each match
 * goes to a callback from one of the two extract functions, which chooses the entry to fill and
 * runs the decoder. The first pack that the callback accepts ends the search. Nothing is kept
 * between calls except what the caller holds in its entries.
 */
#include "Bundle/Units/Helpers/FormatDescriptions/DVPackUtil.h"

#include <algorithm>

#include "Platform/Core/Bytes.h"
#include "Platform/MediaCore/DIF.h"

namespace KEL::Unit::Helpers {
namespace {

struct CodecFormatRow {
    FourCC codec;
    FourCC vendor;
    DVFrameType frameType;
    // Equals sequences times 12000 in each row, for example 10 * 12000 = 120000; change both
    // together.
    UInt32 bytesPerFrame;
    // The whole number that timecode counts with, so 30 also stands for 29.97.
    UInt32 framesPerSecond;
    bool is525_60;
    // Also steers decoding: 50 selects the four-channel branch in DVEAudioFormatProc.
    UInt32 megabitsPerSecond;
    UInt32 sequences;
};

using enum DVFrameType;

constexpr FourCC kVendor = "kvxm"_4cc;
// Frame types are unique here but codecs are not: "dvc " appears twice, and a lookup by codec
// stops at the first, DVNTSC.
constexpr CodecFormatRow gCodecFormatMappingTable[] = {
    {"dvc "_4cc, kVendor, DVNTSC, 120000, 30, true, 25, 10},
    {"dvcp"_4cc, kVendor, DVPAL, 144000, 25, false, 25, 12},
    {"dvc "_4cc, kVendor, DVCProNTSC, 120000, 30, true, 25, 10},
    {"dvpp"_4cc, kVendor, DVCProPAL, 144000, 25, false, 25, 12},
    {"dv5n"_4cc, kVendor, DVCPro50NTSC, 240000, 30, true, 50, 20},
    {"dv5p"_4cc, kVendor, DVCPro50PAL, 288000, 25, false, 50, 24},
    {"dvhp"_4cc, kVendor, DVCProHD720p60, 240000, 60, true, 50, 20},
    {"dvhq"_4cc, kVendor, DVCProHD720p50, 288000, 50, false, 50, 24},
    {"dvh6"_4cc, kVendor, DVCProHD1080i60, 480000, 30, true, 100, 40},
    {"dvh5"_4cc, kVendor, DVCProHD1080i50, 576000, 25, false, 100, 48},
};

struct HeaderTypeRow {
    DVFrameType frameType;
    UInt32 headerType;
};
// Must have a row for each frame type in gCodecFormatMappingTable, because Search and
// LocalLookupFrameTypeInfo dereference the result of HeaderTypeOf without a test.
constexpr HeaderTypeRow gFrameTypeToHeaderTypeTable[] = {
    {DVNTSC, 2},      {DVPAL, 2},          {DVCProNTSC, 2},      {DVCProPAL, 2},        {DVCPro50NTSC, 6},
    {DVCPro50PAL, 6}, {DVCProHD720p60, 9}, {DVCProHD720p50, 10}, {DVCProHD1080i60, 11}, {DVCProHD1080i50, 12},
};

// Where in a sequence an area's packs lie.
struct FrameLocationRow {
    UInt8 area;
    std::size_t firstBlock;
    std::size_t blocks;
    // An exclusive limit for the start of a step, counted from the block's first byte. VAUX steps
    // start at 3, 8 and so on to 73, which makes 15 packs; for audio only 3 is below 8, so a block
    // has one pack.
    std::size_t bytes;  // of a block, that hold packs
    std::size_t step;
    // With step 8 and offset 3, the first two subcode packs begin at bytes 6 and 14.
    std::size_t offset;  // of the pack inside a step
};
// Audio blocks do not lie side by side: the 144 blocks from block 6 on include the video blocks
// between them, and the section test in Search skips those.
constexpr FrameLocationRow gFrameLocationInfoTable[] = {
    {DIF::kHeader, 0, 1, 75, 5, 0}, {DIF::kSubcode, 1, 2, 72, 8, 3}, {DIF::kVAUX, 3, 3, 75, 5, 0},
    {DIF::kAudio, 6, 144, 8, 5, 0}, {DIF::kVideo, 7, 144, 75, 5, 0},
};
// Skips the three identification bytes at the head of a block.
constexpr std::size_t kFirstPackByte = 3;

// What a decoder needs to know beyond the pack itself. The row belongs to a constant table, so the
// reference does not dangle.
struct PackContext {
    const CodecFormatRow& frame;
    UInt32 channel;
};

using Decoder = bool (*)(const std::byte* pack, const PackContext& context, DVElementEntry& entry);

// Index 0 is the pack type and 1 to 4 are its data. There is no bounds check, so callers must pass
// a whole five-byte pack.
UInt8 PC(const std::byte* pack, std::size_t index) {
    return ToUInt8(pack[index]);
}

// The mask keeps flag bits that share the byte out of the tens digit: 0x69 with mask 0x30 gives
// 29, as bit 0x40 is dropped. Digits above 9 are not rejected.
UInt32 FromBCD(UInt8 value, UInt8 tensMask = 0xF0) {
    return ((value & tensMask) >> 4) * 10 + (value & 0x0F);
}

// Common end of the decoders. Setting the id claims the entry for this element, and later calls
// find it by that id. Old fields are overwritten, while count goes on rising over calls.
template <typename Fields>
bool Fill(DVElementEntry& entry, DVElementID id, const Fields& fields) {
    entry.id = id;
    entry.fields = fields;
    ++entry.count;
    return true;
}

bool DVEVAUXSourceControlProc(const std::byte* pack, const PackContext&, DVElementEntry& entry) {
    // The display code means 16:9 only together with the right system code: 2 needs system 0 and 7
    // needs system 1. Any other pair is reported as not 16:9.
    const UInt8 disp = PC(pack, 2) & 0x07;
    const UInt8 bcsys = PC(pack, 3) & 0x03;
    return Fill(entry, DVElementID::VAUXSourceControl,
                DVEVAUXSourceControl{.is16x9 = (bcsys == 0 && disp == 2) || (bcsys == 1 && disp == 7)});
}

bool DVEVAUXSourceInfoProc(const std::byte* pack, const PackContext&, DVElementEntry& entry) {
    DVEVAUXSourceInfo info;
    if (PC(pack, 2) & 0x80) info.flags |= DVEVAUXSourceInfo::kColor;
    if (PC(pack, 2) & 0x40) info.flags |= DVEVAUXSourceInfo::kColorFrameInvalid;
    if (PC(pack, 3) & 0x20) info.flags |= DVEVAUXSourceInfo::k625_50;
    // Filled in even when kColorFrameInvalid is set, so a reader must test that flag first. A byte
    // of 0xA1 gives the color flag, color frame 2 and channel hundreds 1.
    info.colorFrame = PC(pack, 2) >> 4 & 0x03;
    info.signalType = PC(pack, 3) & 0x0F;
    info.tunerCategory = PC(pack, 4);
    info.channelHundreds = PC(pack, 2) & 0x0F;
    return Fill(entry, DVElementID::VAUXSource, info);
}

// Fills an entry even when the rate code is unknown; sampleRate or samples then stays 0, so a
// caller must test these values and not just the status.
bool DVEAudioFormatProc(const std::byte* pack, const PackContext& context, DVElementEntry& entry) {
    const UInt8 afSize = PC(pack, 1) & 0x3F;
    const UInt8 smp = PC(pack, 4) >> 3 & 0x07;
    const UInt8 qu = PC(pack, 4) & 0x07;
    const bool is30 = context.frame.framesPerSecond == 30 && context.frame.is525_60;
    DVEAudioFormat format{.bits = UInt16(qu == 0   ? 16
                                         : qu == 1 ? 12
                                         : qu == 2 ? 20
                                                   : 0),
                          .locked = !(PC(pack, 1) & 0x80),
                          .audioMode = UInt8(PC(pack, 2) & 0x0F)};
    // Here only three size codes are recognised; each other size gives 0 samples.
    if (context.frame.megabitsPerSecond == 50) {
        format.sampleRate = smp == 0 ? 48000 : 0;
        format.samples = afSize == 22 ? 1602 : afSize == 24 ? 1920 : afSize == 20 ? 1600 : 0;
        format.channels = 4;
    } else if (smp == 1) {
        // The size code counts up from the least number of samples a frame can hold: at 48 kHz and
        // 525/60, code 22 gives 1580 + 22 = 1602. The whole struct is replaced, so bits, locked
        // and audioMode have to be carried over.
        format = {44100, format.bits, 2, afSize + (is30 ? 1452u : 1742u), format.locked, format.audioMode};
    } else if (smp == 0) {
        format = {48000, format.bits, 2, afSize + (is30 ? 1580u : 1896u), format.locked, format.audioMode};
    } else if (smp == 2) {
        format = {32000, format.bits, 4, afSize + (is30 ? 1053u : 1264u), format.locked, format.audioMode};
    } else {
        format.channels = 2;
    }
    return Fill(entry, DVElementID::AudioFormat, format);
}

bool DVETimecodeProc(const std::byte* pack, const PackContext& context, DVElementEntry& entry) {
    const UInt32 rate = context.frame.framesPerSecond;
    // Bit 0x40 of this byte is the drop-frame flag and must not reach the tens digit.
    UInt32 frames = FromBCD(PC(pack, 1), 0x30);
    // The pack counts pairs of pictures at this rate; channels 2 and 3 carry the second of a pair.
    // Number 14 becomes 28 or 29.
    if (rate == 60) frames = frames * 2 + (context.channel >= 2 ? 1 : 0);
    DVETimecode timecode{.frameRate = rate};
    timecode.counter = frames + rate * (FromBCD(PC(pack, 2), 0x70) + 60 * FromBCD(PC(pack, 3), 0x70) +
                                        3600 * FromBCD(PC(pack, 4), 0x30));
    timecode.dropFrame = rate == 30 && context.frame.is525_60 && (PC(pack, 1) & 0x40);
    // Drop-frame time skips two numbers each minute except every tenth, which is 18 in ten
    // minutes. Taking them out gives a continuous count: 00:01:00;02 is 1802 - 2 = 1800, and
    // 01:00:00;00 is 108000 - 108 = 107892.
    if (timecode.dropFrame) {
        const UInt32 minutes = timecode.counter / 1800;
        timecode.counter -= 18 * (minutes / 10) + 2 * (minutes % 10);
    }
    return Fill(entry, DVElementID::Timecode, timecode);
}

// The last byte must be the low byte of the sum of the three before it, XORed with 0x55: 0x80,
// 0x24 and 0x01 add up to 0xA5, so the check is 0xF0. On a mismatch the entry is left as it was,
// so a caller must look at its id or count as well as the status.
bool DVEShootingRateProc(const std::byte* pack, const PackContext&, DVElementEntry& entry) {
    // A pack that fails its check is passed over, yet counts as found.
    if (PC(pack, 4) != (((PC(pack, 1) + PC(pack, 2) + PC(pack, 3)) & 0xFF) ^ 0x55)) return true;
    DVEShootingRate rate{.rate = FromBCD(PC(pack, 2)), .cadencePosition = UInt32(PC(pack, 3) & 0x0F)};
    if (PC(pack, 1) & 0x80) rate.flags |= DVEShootingRate::kPC1Bit7Set;
    if (!(PC(pack, 1) & 0x20)) rate.flags |= DVEShootingRate::kPC1Bit5Clear;
    // Bit 0x40 is read only at rate 24, where it tells the two cadences apart.
    if (rate.rate == 24) rate.flags |= PC(pack, 1) & 0x40 ? DVEShootingRate::k24Advanced : DVEShootingRate::k24Standard;
    return Fill(entry, DVElementID::ShootingRate, rate);
}

bool DVEBinaryGroupGenericProc(const std::byte* pack, const PackContext&, DVElementEntry& entry) {
    return Fill(entry, DVElementID::BinaryGroup, DVEBinaryGroup{.userBits = LoadBigEndian<UInt32>(pack + 1)});
}

bool DVEBinaryGroupDVCProHDProc(const std::byte* pack, const PackContext& context, DVElementEntry& entry) {
    const UInt32 w = PC(pack, 4) * 256u + PC(pack, 3);
    const UInt8 mode = PC(pack, 1) >> 2 & 0x03;
    DVEBinaryGroupDVCProHD group{.rate = FromBCD(PC(pack, 2)),
                                 .number = (w >> 4) * 10 + (w & 15),
                                 .mode = mode == 0   ? 2u
                                         : mode == 3 ? 0u
                                                     : 1u};
    const bool laterChannels = context.channel >= 2;
    if ((PC(pack, 1) >> 4) == 5) group.flags |= DVEBinaryGroupDVCProHD::kHasMarker;
    if (laterChannels) group.flags |= DVEBinaryGroupDVCProHD::kSecondPicture;
    // Each half of the channels has its own bit, 0x02 for channels 0 and 1 and 0x01 for the later
    // ones, so the flag speaks only for the picture this pack's block belongs to.
    if ((!laterChannels && (PC(pack, 1) & 0x02)) || (laterChannels && (PC(pack, 1) & 0x01))) {
        group.flags |= DVEBinaryGroupDVCProHD::kActiveFrame;
    }
    return Fill(entry, DVElementID::DVCProHDBinaryGroup, group);
}

// Both header type limits are inclusive. The id must be the one the decoder passes to Fill, or
// entries would not be found again.
struct DataElementRow {
    DVElementID id;
    UInt8 packType;
    UInt8 area;
    UInt32 lowestHeaderType;
    UInt32 highestHeaderType;
    Decoder decoder;
};
// One pack type can serve two elements: a binary group pack is read generically for header types 1
// to 8 and as DVCPRO HD for 9 to 12. An element asked for outside its range, such as VAUXSource
// with header type 2, is not found.
constexpr DataElementRow gDataElementInfoTable[] = {
    {DVElementID::Timecode, DIF::kTimecodePack, DIF::kSubcode, 1, 12, DVETimecodeProc},
    {DVElementID::VAUXSourceControl, DIF::kVAUXSourceControlPack, DIF::kVAUX, 1, 8, DVEVAUXSourceControlProc},
    {DVElementID::VAUXSource, DIF::kVAUXSourcePack, DIF::kVAUX, 6, 6, DVEVAUXSourceInfoProc},
    {DVElementID::ShootingRate, DIF::kShootingRatePack, DIF::kVAUX, 1, 11, DVEShootingRateProc},
    {DVElementID::AudioFormat, DIF::kAAUXSourcePack, DIF::kAudio, 1, 12, DVEAudioFormatProc},
    {DVElementID::BinaryGroup, DIF::kBinaryGroupPack, DIF::kSubcode, 1, 8, DVEBinaryGroupGenericProc},
    {DVElementID::DVCProHDBinaryGroup, DIF::kBinaryGroupPack, DIF::kSubcode, 9, 12, DVEBinaryGroupDVCProHDProc},
};

const CodecFormatRow* FrameRow(DVFrameType frameType) {
    const auto row = std::ranges::find(gCodecFormatMappingTable, frameType, &CodecFormatRow::frameType);
    return row == std::end(gCodecFormatMappingTable) ? nullptr : row;
}

std::optional<UInt32> HeaderTypeOf(DVFrameType frameType) {
    const auto row = std::ranges::find(gFrameTypeToHeaderTypeTable, frameType, &HeaderTypeRow::frameType);
    if (row == std::end(gFrameTypeToHeaderTypeTable)) return std::nullopt;
    return row->headerType;
}

struct ElementLocation {
    const DataElementRow& element;
    const FrameLocationRow& location;
};

std::optional<ElementLocation> LookupDVDataElementInfo(DVElementID id, UInt32 headerType) {
    const auto element = std::ranges::find_if(gDataElementInfoTable, [&](const DataElementRow& row) {
        return row.id == id && headerType >= row.lowestHeaderType && headerType <= row.highestHeaderType;
    });
    if (element == std::end(gDataElementInfoTable)) return std::nullopt;
    const auto location = std::ranges::find(gFrameLocationInfoTable, element->area, &FrameLocationRow::area);
    if (location == std::end(gFrameLocationInfoTable)) return std::nullopt;
    return ElementLocation{*element, *location};
}

// FSC and FSP of a block's second byte; empty for a block that belongs to no channel.
std::optional<UInt32> ChannelOfBlock(std::byte idByte) {
    // The position in the code table is the channel number.
    const auto code = std::ranges::find(DIF::kChannelCodes, ToUInt8(idByte) & DIF::kChannelMask);
    if (code == std::end(DIF::kChannelCodes)) return std::nullopt;
    return static_cast<UInt32>(code - std::begin(DIF::kChannelCodes));
}

// Offers each matching pack of the frame to `take`, which answers whether it was decoded.
template <typename Take>
Status Search(DVFrameType frameType, UInt32 headerType, ByteSpan frame, DVElementID id, Take&& take) {
    const CodecFormatRow* row = FrameRow(frameType);
    if (!row) return kDVPackErr_BadArgument;
    // The dereference relies on the row found above, as each frame type with a codec row has a
    // header type too.
    if (headerType == kDVHeaderTypeOfFrame) headerType = *HeaderTypeOf(frameType);
    const std::optional<ElementLocation> info = LookupDVDataElementInfo(id, headerType);
    if (!info) return kDVPackErr_NotFound;

    const FrameLocationRow& location = info->location;
    for (std::size_t s = 0; s < row->sequences; ++s) {
        for (std::size_t block = location.firstBlock; block < location.firstBlock + location.blocks; ++block) {
            const std::size_t start = s * DIF::kSequenceSize + block * DIF::kBlockSize;
            // A short frame ends the search here, after the packs of its complete blocks have been
            // offered.
            if (start + DIF::kBlockSize > frame.size()) return kDVPackErr_NotFound;
            const ByteSpan bytes = frame.subspan(start, DIF::kBlockSize);
            const std::optional<UInt32> channel = ChannelOfBlock(bytes[1]);
            if (!channel || (ToUInt8(bytes[0]) & DIF::kSectionMask) != location.area) continue;
            for (std::size_t p = kFirstPackByte; p < location.bytes; p += location.step) {
                // Stays inside the 80-byte block for each location: the furthest start is 73, and
                // its five bytes end at 78. Decoders depend on this, as they do not check lengths.
                const std::byte* pack = bytes.data() + p + location.offset;
                if (ToUInt8(*pack) != info->element.packType) continue;
                // A refusal moves on to the next matching pack instead of ending the search.
                if (take(pack, PackContext{*row, *channel}, info->element.decoder)) return kNoErr;
            }
        }
    }
    return kDVPackErr_NotFound;
}

}  // namespace

std::optional<DVFrameTypeInfo> LocalLookupFrameTypeInfo(DVFrameType frameType) {
    const CodecFormatRow* row = FrameRow(frameType);
    if (!row) return std::nullopt;
    return DVFrameTypeInfo{row->codec,           frameType,     *HeaderTypeOf(frameType), row->bytesPerFrame,
                           row->framesPerSecond, row->is525_60, row->megabitsPerSecond};
}

// DVCPRO at 525/60 cannot be told from DV by codec, so "dvc " gives DVNTSC.
DVFrameType DVFrameTypeOfCodec(FourCC codecType) {
    const auto row = std::ranges::find(gCodecFormatMappingTable, codecType, &CodecFormatRow::codec);
    return row == std::end(gCodecFormatMappingTable) ? DVFrameType::Unknown : row->frameType;
}

Status DVPackUtilExtractDataElementFromFrame(DVFrameType frameType, UInt32 headerType, ByteSpan frame, DVElementID id,
                                             DVElementEntry& entry) {
    return Search(frameType, headerType, frame, id,
                  [&](const std::byte* pack, const PackContext& context, Decoder decode) {
                      // An entry that already holds another element is refused each time, so the
                      // call ends with kDVPackErr_NotFound and the entry is unchanged.
                      if (entry.id != DVElementID::None && entry.id != id) return false;
                      return decode(pack, context, entry);
                  });
}

Status DVPackUtilExtractDataElementFromFrame(DVFrameType frameType, UInt32 headerType, ByteSpan frame, DVElementID id,
                                             std::vector<DVElementEntry>& entries) {
    constexpr std::size_t kLeastEntries = 4;
    const bool wasEmpty = entries.empty();
    // May move the entries, so pointers into the vector from before the call must not be used
    // again.
    if (entries.size() < kLeastEntries) entries.resize(kLeastEntries);
    const Status status = Search(frameType, headerType, frame, id,
                                 [&](const std::byte* pack, const PackContext& context, Decoder decode) {
                                     // Prefers the entry already holding this element, then a free
                                     // one, and grows the vector only when neither exists.
                                     // Repeated calls therefore update one entry per element.
                                     auto entry = std::ranges::find(entries, id, &DVElementEntry::id);
                                     if (entry == entries.end())
                                         entry = std::ranges::find(entries, DVElementID::None, &DVElementEntry::id);
                                     if (entry == entries.end())
                                         entry = entries.insert(entries.end(), DVElementEntry{});
                                     return decode(pack, context, *entry);
                                 });
    // Takes back the blank entries added above. A list that was not empty keeps its entries and
    // may stay padded to four.
    if (status != kNoErr && wasEmpty) entries.clear();
    return status;
}

}  // namespace KEL::Unit::Helpers
