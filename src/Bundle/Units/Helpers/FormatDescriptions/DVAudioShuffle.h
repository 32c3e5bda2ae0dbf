#pragma once

// Where DV puts its audio samples (IEC 61834-2), and its 12-bit code, as constant tables.

#include <array>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/DIF.h"

namespace KEL::Unit::Helpers::DVAudio {

// A sample's first byte, for sample n of the first channel of a pair. The first half of a segment's sequences holds
// that channel; the second channel lies half a segment further on. At 12 bits, a pair of samples shares 3 bytes.
template <std::size_t kSamples>
constexpr std::array<UInt32, kSamples> MakeShuffle(bool is525_60, UInt32 width) {
    const UInt32 sequences = is525_60 ? 5 : 6;
    const UInt32 period = is525_60 ? 45 : 54;
    std::array<UInt32, kSamples> offsets{};
    for (UInt32 n = 0; n < kSamples; ++n) {
        const UInt32 sequence = (n / 3 + 2 * (n % 3)) % sequences;
        const UInt32 audioBlock = 3 * (n % 3) + n % period / (period / 3);
        const UInt32 byteInBlock = 8 + width * (n / period);
        offsets[n] =
            static_cast<UInt32>(sequence * DIF::kSequenceSize + DIF::AudioBlockOffset(audioBlock)) + byteInBlock;
    }
    return offsets;
}

inline constexpr auto DV_AUDIO_PACKING_16BIT_NTSC = MakeShuffle<1620>(true, 2);
inline constexpr auto DV_AUDIO_PACKING_16BIT_PAL = MakeShuffle<1944>(false, 2);
inline constexpr auto DV_AUDIO_PACKING_12BIT_NTSC = MakeShuffle<1080>(true, 3);
inline constexpr auto DV_AUDIO_PACKING_12BIT_PAL = MakeShuffle<1296>(false, 3);

static_assert(DV_AUDIO_PACKING_16BIT_NTSC[0] == 488 && DV_AUDIO_PACKING_16BIT_NTSC[1] == 28328 &&
              DV_AUDIO_PACKING_16BIT_NTSC[2] == 56168);
// The last sample of each table ends its audio block.
static_assert(DV_AUDIO_PACKING_16BIT_PAL.back() % DIF::kBlockSize == DIF::kBlockSize - 2);
static_assert(DV_AUDIO_PACKING_12BIT_PAL.back() % DIF::kBlockSize == DIF::kBlockSize - 3);

// The 12-bit code read as unsigned, expanded to 16 bits. Each of the six outer segments of a sign halves the
// resolution; the lowest bits of a negative value are filled with ones.
constexpr SInt16 Expand12BitCode(UInt32 code) {
    const int y = code >= 2048 ? static_cast<int>(code) - 4096 : static_cast<int>(code);
    if (y >= -512 && y <= 511) return static_cast<SInt16>(y);
    for (int k = 1; k <= 6; ++k) {
        if (y >= 256 + 256 * k && y <= 511 + 256 * k) return static_cast<SInt16>((y - 256 * k) * (1 << k));
        if (y >= -512 - 256 * k && y <= -257 - 256 * k) {
            return static_cast<SInt16>((y + 256 * k) * (1 << k) + (1 << k) - 1);
        }
    }
    return 0;
}

constexpr std::array<SInt16, 4096> MakeExpansion() {
    std::array<SInt16, 4096> table{};
    for (UInt32 code = 0; code < table.size(); ++code) table[code] = Expand12BitCode(code);
    return table;
}

inline constexpr std::array<SInt16, 4096> kAudioU12ToS16Table = MakeExpansion();

inline constexpr UInt16 kErrorSample16 = 0x8000;
inline constexpr UInt16 kErrorSample12 = 0x800;
static_assert(kAudioU12ToS16Table[kErrorSample12] == -32705);

// The sample counts of locked audio at 525/60, whose frames do not hold a whole number of samples.
inline constexpr std::array<UInt16, 5> SAMPLE_COUNT_TABLE_48K = {1600, 1602, 1602, 1602, 1602};

constexpr std::array<UInt16, 100> Make44kCycle() {
    std::array<UInt16, 100> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = i % 2 || i == 22 || i == 46 || i == 70 ? 1471 : 1472;
    return counts;
}
inline constexpr std::array<UInt16, 100> SAMPLE_COUNT_TABLE_44K = Make44kCycle();

constexpr std::array<UInt16, 15> Make32kCycle() {
    std::array<UInt16, 15> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = i == 0 || i == 7 ? 1066 : 1068;
    return counts;
}
inline constexpr std::array<UInt16, 15> SAMPLE_COUNT_TABLE_32K = Make32kCycle();

}  // namespace KEL::Unit::Helpers::DVAudio
