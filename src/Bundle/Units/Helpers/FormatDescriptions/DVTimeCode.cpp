/*
 * Reads, replaces and stamps the timecode packs in a DV frame's subcode, and converts between a
 * count of real frames and hours, minutes, seconds and frames. Reading and stamping share one walk
 * over the frame: the reader ends it at the first pack with a plausible time, while the stamper
 * lets it run to the end. No state is kept between calls.
 */
#include "Bundle/Units/Helpers/FormatDescriptions/DVTimeCode.h"

#include <algorithm>

#include "Platform/Core/Bytes.h"

namespace KEL::Unit::Helpers {
namespace {

// A counter past this lies beyond a day at any rate, and makes a pack unusable.
constexpr UInt32 kLatestCounter = 2'591'999;
constexpr UInt32 kDropFrameRate = 30;
constexpr UInt8 kDropFrameFlag = 0x40;
constexpr UInt8 kKeptBits = 0x80;       // of the frames, seconds and minutes bytes
constexpr UInt8 kKeptHoursBits = 0xC0;  // of the hours byte

// Real frames in ten minutes of drop-frame timecode, and in each minute after the first of them.
constexpr UInt32 kFramesPer10Minutes = 17982;
constexpr UInt32 kFramesPerDroppedMinute = 1798;
constexpr UInt32 kNumbersPerMinute = 1800;

UInt32 RateOf(bool is625_50) {
    return is625_50 ? 25 : 30;
}

// The mask drops flag bits that share the byte with the tens digit: an hours byte of 0xE3 under
// 0x30 gives 2 * 10 + 3 = 23. Digits are not checked, so 0xFF gives 45 hours, and Extract relies
// on the counter to reject such a pack.
UInt32 FromBCD(std::byte byte, UInt8 tensMask) {
    const UInt8 value = ToUInt8(byte);
    return ((value & tensMask) >> 4) * 10 + (value & 0x0F);
}

UInt8 ToBCD(UInt32 value) {
    return static_cast<UInt8>(value / 10 << 4 | value % 10);
}

// Calls `visit` with each pack of the frame's subcode that is a timecode pack, until it answers true.
template <typename Visit>
void ForEachTimeCodePack(std::span<std::byte> frame, Visit&& visit) {
    // A trailing part of a sequence is not searched, as the pack offsets assume a whole one.
    for (std::size_t sequence = 0; sequence + DIF::kSequenceSize <= frame.size(); sequence += DIF::kSequenceSize) {
        for (std::size_t block = 0; block < DIF::kSubcodeBlocks; ++block) {
            for (std::size_t position = 0; position < DIF::kSubcodePackPositions; ++position) {
                const std::span<std::byte> pack =
                    frame.subspan(sequence + DIF::SubcodePackOffset(block, position), DIF::kPackSize);
                if (ToUInt8(pack[0]) == DIF::kTimecodePack && visit(pack)) return;
            }
        }
    }
}

std::optional<DVTimeCode> Extract(std::span<std::byte> frame, bool is625_50, const DVPack* replacement) {
    std::optional<DVTimeCode> found;
    ForEachTimeCodePack(frame, [&](std::span<std::byte> pack) {
        const DVTimeCode timeCode = DVTimeCode::FromPack(pack, RateOf(is625_50));
        if (timeCode.counter > kLatestCounter) return false;
        // The time is decoded before this copy, which overwrites the same bytes.
        if (replacement) std::ranges::copy(*replacement, pack.begin());
        found = timeCode;
        return true;
    });
    return found;
}

void Stamp(MutableByteSpan frame, const std::array<UInt8, 4>& values) {
    ForEachTimeCodePack(frame, [&](std::span<std::byte> pack) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The drop-frame flag is not among the kept bits, so the new value alone decides it.
            const UInt8 kept = i == 3 ? kKeptHoursBits : kKeptBits;
            pack[i + 1] = ToByte((ToUInt8(pack[i + 1]) & kept) | values[i]);
        }
        return false;
    });
}

}  // namespace

DVTimeCode DVTimeCode::FromCounter(UInt32 counter, bool is625_50, bool dropFrame) {
    const UInt32 rate = RateOf(is625_50);
    const bool drops = dropFrame && rate == kDropFrameRate;
    // Drop-frame skips 18 numbers in ten minutes, 2592 in a day, so the count wraps at 2589408.
    const UInt32 day = rate * 86400 - (drops ? 2592 : 0);
    DVTimeCode timeCode{.counter = counter % day, .dropFrame = drops};

    UInt32 n = timeCode.counter;
    if (drops) {
        const UInt32 tens = n / kFramesPer10Minutes;
        const UInt32 rest = n % kFramesPer10Minutes;
        // The first minute has 1800 frames, so dividing by 1798 runs two frames ahead. Counter
        // 1799 gives minute 1 with remainder 1: nothing is skipped yet and the label is
        // 00:00:59:29. Counter 1800 skips two and gives 00:01:00:02. The last two frames of the
        // ten minutes give minute 10, hence the fixed 18.
        const UInt32 minute = rest / kFramesPerDroppedMinute;
        UInt32 skipped = 0;
        if (minute > 9) {
            skipped = 18;
        } else if (minute > 0) {
            skipped = 2 * minute - (rest % kFramesPerDroppedMinute < 2 ? 2 : 0);
        }
        n += 18 * tens + skipped;
    }
    timeCode.hours = n / (rate * 3600) % 24;
    timeCode.minutes = n / (rate * 60) % 60;
    timeCode.seconds = n / rate % 60;
    timeCode.frames = n % rate;
    return timeCode;
}

DVTimeCode DVTimeCode::FromPack(ByteSpan pack, UInt32 rate) {
    DVTimeCode timeCode{
        .hours = FromBCD(pack[4], 0x30),
        .minutes = FromBCD(pack[3], 0x70),
        .seconds = FromBCD(pack[2], 0x70),
        .frames = FromBCD(pack[1], 0x30),
        .dropFrame = rate == kDropFrameRate && (ToUInt8(pack[1]) & kDropFrameFlag),
    };
    timeCode.counter = timeCode.frames + rate * (timeCode.seconds + 60 * timeCode.minutes + 3600 * timeCode.hours);
    if (timeCode.dropFrame) {
        const UInt32 minutes = timeCode.counter / kNumbersPerMinute;
        // Undoes the skipping in FromCounter: 00:10:00:00 is number 18000, and taking off 18 gives
        // real frame 17982.
        timeCode.counter -= 18 * (minutes / 10) + 2 * (minutes % 10);
    }
    return timeCode;
}

std::optional<DVTimeCode> DVExtractTimeCodeFromFrame(ByteSpan frame, bool is625_50) {
    // Nothing is written without a replacement.
    return Extract({const_cast<std::byte*>(frame.data()), frame.size()}, is625_50, nullptr);
}

std::optional<DVTimeCode> DVExtractTimeCodeFromFrame(MutableByteSpan frame, bool is625_50, const DVPack& replacement) {
    return Extract(frame, is625_50, &replacement);
}

void DVInsertTimeCodeIntoFrame(MutableByteSpan frame, bool is625_50, const DVTimeCode& timeCode) {
    const bool drops = timeCode.dropFrame && RateOf(is625_50) == kDropFrameRate;
    Stamp(frame, {static_cast<UInt8>(ToBCD(timeCode.frames) | (drops ? kDropFrameFlag : 0)), ToBCD(timeCode.seconds),
                  ToBCD(timeCode.minutes), ToBCD(timeCode.hours)});
}

void DVInsertTimeCodeIntoFrame(MutableByteSpan frame, const DVPack& pack) {
    // The pack's own flag bits are written too, merged with those kept from the frame.
    Stamp(frame, {ToUInt8(pack[1]), ToUInt8(pack[2]), ToUInt8(pack[3]), ToUInt8(pack[4])});
}

}  // namespace KEL::Unit::Helpers
