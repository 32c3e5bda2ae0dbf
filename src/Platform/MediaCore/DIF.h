#pragma once

// The layout of a DV frame (IEC 61834, SMPTE 314M and 370M). A frame is one, two or four segments; a segment is 10 or
// 12 sequences; a sequence is 150 blocks; a block starts with its ID. Offsets count from the start of a sequence.

#include "Platform/Core/Types.h"

namespace Cairn::DIF {

inline constexpr std::size_t kBlockSize = 80;
inline constexpr std::size_t kBlockIDSize = 3;
inline constexpr std::size_t kBlocksPerSequence = 150;
inline constexpr std::size_t kSequenceSize = kBlocksPerSequence * kBlockSize;
inline constexpr std::size_t kPackSize = 5;

constexpr std::size_t SequencesPerSegment(bool is525_60) {
    return is525_60 ? 10 : 12;
}
constexpr std::size_t SegmentSize(bool is525_60) {
    return SequencesPerSegment(is525_60) * kSequenceSize;
}

// The top three bits of a block's first byte.
inline constexpr UInt8 kSectionMask = 0xE0;
enum Section : UInt8 { kHeader = 0x00, kSubcode = 0x20, kVAUX = 0x40, kAudio = 0x60, kVideo = 0x80 };

// A block's second byte holds the number of its sequence, then FSC, FSP and two reserved bits, which name its segment.
inline constexpr unsigned kSequenceNumberShift = 4;
inline constexpr UInt8 kChannelMask = 0x0F;
inline constexpr UInt8 kChannelCodes[] = {0x7, 0xF, 0x3, 0xB};

// In the header block: the system, and four application IDs that are all 1 in a DVCPRO stream.
inline constexpr std::size_t kDSFOffset = 3;
inline constexpr UInt8 kDSF625_50 = 0x80;
inline constexpr std::size_t kApplicationIDOffset = 4;
inline constexpr std::size_t kApplicationIDCount = 4;
inline constexpr UInt8 kApplicationIDMask = 0x07;

inline constexpr std::size_t kFirstSubcodeBlock = 1;
inline constexpr std::size_t kSubcodeBlocks = 2;
inline constexpr std::size_t kSyncBlocksPerSubcodeBlock = 6;
inline constexpr std::size_t kSyncBlockSize = 8;
inline constexpr std::size_t kSyncBlockIDSize = 3;
// Packs are looked for in the reserved bytes after the six sync blocks as well.
inline constexpr std::size_t kSubcodePackPositions = 9;

inline constexpr std::size_t kFirstVAUXBlock = 3;
inline constexpr std::size_t kVAUXBlocks = 3;
inline constexpr std::size_t kPacksPerVAUXBlock = 15;

inline constexpr std::size_t kFirstAudioBlock = 6;
inline constexpr std::size_t kAudioBlocks = 9;
inline constexpr std::size_t kAudioBlockStep = 16;

// A pack's first byte.
enum PackType : UInt8 {
    kTimecodePack = 0x13,
    kBinaryGroupPack = 0x14,
    kAAUXSourcePack = 0x50,
    kAAUXSourceControlPack = 0x51,
    kVAUXSourcePack = 0x60,
    kVAUXSourceControlPack = 0x61,
    kShootingRatePack = 0x64,
    kNoInfoPack = 0xFF,
};

// In the fourth byte of either source pack.
inline constexpr UInt8 kSource625_50 = 0x20;
inline constexpr UInt8 kSTYPEMask = 0x1F;
enum VideoSTYPE : UInt8 { kSTYPE_50Mbps = 0x04, kSTYPE_1080 = 0x14, kSTYPE_1035 = 0x15, kSTYPE_720 = 0x18 };

// A sync block's pack; `syncBlock` counts the positions above.
constexpr std::size_t SubcodePackOffset(std::size_t block, std::size_t syncBlock) {
    return (kFirstSubcodeBlock + block) * kBlockSize + kBlockIDSize + syncBlock * kSyncBlockSize + kSyncBlockIDSize;
}
constexpr std::size_t VAUXPackOffset(std::size_t pack) {
    return (kFirstVAUXBlock + pack / kPacksPerVAUXBlock) * kBlockSize + kBlockIDSize +
           pack % kPacksPerVAUXBlock * kPackSize;
}
constexpr std::size_t AudioBlockOffset(std::size_t audioBlock) {
    return (kFirstAudioBlock + audioBlock * kAudioBlockStep) * kBlockSize;
}

// The source packs have one place in even sequences and another in odd ones; their control packs come next.
constexpr std::size_t VAUXSourcePackOffset(std::size_t sequence) {
    return VAUXPackOffset(sequence % 2 ? 0 : 39);
}
constexpr std::size_t VAUXSourceControlPackOffset(std::size_t sequence) {
    return VAUXSourcePackOffset(sequence) + kPackSize;
}
constexpr std::size_t AAUXSourcePackOffset(std::size_t sequence) {
    return AudioBlockOffset(sequence % 2 ? 0 : 3) + kBlockIDSize;
}
constexpr std::size_t AAUXSourceControlPackOffset(std::size_t sequence) {
    return AAUXSourcePackOffset(sequence) + kAudioBlockStep * kBlockSize;
}

// Whether DV bytes that begin at a block tell sound: one of their audio blocks carries an AAUX source pack.
inline bool HasAudioSourcePack(ByteSpan bytes) {
    for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
        const auto section = static_cast<UInt8>(std::to_integer<UInt8>(bytes[at]) & kSectionMask);
        if (section == kAudio && std::to_integer<UInt8>(bytes[at + kBlockIDSize]) == kAAUXSourcePack) return true;
    }
    return false;
}

}  // namespace Cairn::DIF
