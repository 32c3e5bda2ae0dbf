/*
 * Turns the two kinds of HDV side data into plain records. Both parsers share one reading of time,
 * four bytes of flag bits and decimal digits with the frames first, and then judge its range. The
 * numbers are stored even when that judgement fails, so the Valid flags have to be looked at
 * before them. Nothing is kept between calls.
 */
#include "Platform/AVC/HDVPacks.h"

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

constexpr std::size_t kPackBodySize = 4;
enum PackID : UInt8 { kTimecodePack = 0x13, kRecordingDatePack = 0x92, kRecordingTimePack = 0x93 };

// A byte of flag bits over a decimal number. Digits that are all ones, "no information", come out too large.
UInt8 Decimal(std::byte byte, unsigned tensBits) {
    constexpr UInt8 kNotANumber = 0xFF;
    const UInt8 units = ToUInt8(byte) & 0x0F;
    // The tens share their bits with flags, so only tensBits of them count: 0xD2 with two bits
    // gives 12, and its two top bits are left to Bit.
    const UInt8 tens = ToUInt8(byte) >> 4 & ((1u << tensBits) - 1);
    return units > 9 ? kNotANumber : tens * 10 + units;
}

UInt8 Bit(std::byte byte, unsigned position) {
    return ToUInt8(byte) >> position & 1;
}

HDVTime ReadTime(ByteSpan body) {
    return {Decimal(body[0], 2), Decimal(body[1], 3), Decimal(body[2], 3), Decimal(body[3], 2)};
}

bool IsTimeOfDay(const HDVTime& time) {
    return time.hours < 24 && time.minutes < 60 && time.seconds < 60;
}

bool IsTimecode(const HDVTime& time) {
    return IsTimeOfDay(time) && time.frames < 30;
}

void ReadPack(UInt8 id, ByteSpan body, VantaTSDemuxerHDV1PackDataStruct& pack) {
    switch (id) {
    case kTimecodePack:
        pack.timecode = ReadTime(body);
        pack.timecodeValid = IsTimecode(pack.timecode);
        pack.colorFrame = Bit(body[0], 7);
        pack.dropFrame = Bit(body[0], 6);
        pack.isSecondOfPairAt60 = Bit(body[1], 7);
        pack.isSecondOfPairAt50 = Bit(body[3], 7);
        break;
    case kRecordingDatePack:
        pack.timeZone = Decimal(body[0], 2);
        pack.day = Decimal(body[1], 2);
        pack.weekDay = ToUInt8(body[2]) >> 5;
        pack.month = Decimal(body[2], 1);
        pack.year = Decimal(body[3], 4);
        // The year is not judged: one of all ones is stored as 255 beside a date that may still be
        // valid.
        pack.recordingDateValid = pack.day >= 1 && pack.day <= 31 && pack.month >= 1 && pack.month <= 12;
        break;
    case kRecordingTimePack:
        pack.recordingTime = ReadTime(body);
        pack.recordingTimeValid = IsTimeOfDay(pack.recordingTime);
        break;
    }
}

}  // namespace

std::optional<VantaTSDemuxerHDV1PackDataStruct> ParseHDV1PackData(ByteSpan privateData) {
    ByteReader bytes(privateData);
    if (bytes.Read<FourCC>() != "DVPK"_4cc) return std::nullopt;
    bytes.Skip(1);  // the pull-down flags

    VantaTSDemuxerHDV1PackDataStruct pack;
    // An id and its body take five bytes; a shorter tail is dropped. Unknown ids are stepped over
    // with their bodies, and a repeated id overwrites the earlier pack.
    while (bytes.Remaining() > kPackBodySize) {
        const auto id = bytes.Read<UInt8>();
        ReadPack(id, bytes.ReadBytes(kPackBodySize), pack);
    }
    return pack;
}

std::optional<VantaTSDemuxerHDV2VideoFramePackStruct> ParseHDV2VideoFramePack(ByteSpan payload) {
    constexpr std::size_t kTimeStampOffset = 10, kTimecodeFlagsOffset = 30;

    ByteReader bytes(payload);
    VantaTSDemuxerHDV2VideoFramePackStruct pack{.keyword = bytes.Read<UInt8>()};
    // Offsets count from the payload's start: one byte is read, so nine are skipped here, and
    // fifteen after the five of the time stamp.
    bytes.Skip(kTimeStampOffset - bytes.Position());
    pack.dts = bytes.ReadLittleEndian<UInt32>();
    // The 33rd bit, widened first because a shift by 32 would not fit an unsigned int.
    pack.dts |= UInt64{bytes.Read<UInt8>() & 1u} << 32;
    bytes.Skip(kTimecodeFlagsOffset - bytes.Position());
    const bool hasTimecode = bytes.Read<UInt8>() & 1;
    const ByteSpan timecode = bytes.ReadBytes(kPackBodySize);
    // One check for all the reads above, which need 35 bytes. It has to precede ReadTime, which
    // indexes the four timecode bytes.
    if (bytes.Overran()) return std::nullopt;

    pack.timecode = ReadTime(timecode);
    pack.timecodeValid = hasTimecode && IsTimecode(pack.timecode);
    pack.dropFrame = Bit(timecode[0], 6);
    return pack;
}

}  // namespace Cairn
