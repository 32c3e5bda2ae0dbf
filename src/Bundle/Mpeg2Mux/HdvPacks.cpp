/*
 * Serialises pack fields into fixed byte layouts, mostly little-endian with dates and times in
 * BCD. Each generateContent overwrites its own buffer from the current field values, so fields
 * must be set before the call and a later change needs another one. The setters trace values
 * outside the expected set but still store them.
 */
#include "Bundle/Mpeg2Mux/HdvPacks.h"

#include <algorithm>

#include "Bundle/Mpeg2Mux/MuxerUtility.h"
#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

// A decimal value of two digits, the tens digit masked to the bits it has in the pack.
UInt8 BCD(unsigned value, UInt8 tensMask) {
    // 59 with mask 7 gives 0x59. Tens bits outside the mask are lost: 45 with mask 3 gives 0x05.
    // Digits above the tens are dropped, so the result stays clear of flag bits above the mask.
    return static_cast<UInt8>((value / 10 % 10 & tensMask) << 4 | value % 10);
}

void PutLittleEndian24(std::byte* b, UInt32 value) {
    b[0] = ToByte(value);
    b[1] = ToByte(value >> 8);
    b[2] = ToByte(value >> 16);
}

void PutLittleEndian32(std::byte* b, UInt32 value) {
    PutLittleEndian24(b, value);
    b[3] = ToByte(value >> 24);
}

}  // namespace

void AudioFramePack::generateContent() {
    std::byte* b = mBuffer.data();
    b[0] = kKeyword;
    // The length byte leaves out the tag and itself.
    b[1] = ToByte(kSize - 2);
    PutLittleEndian24(b + 2, framePhaseCount);
    b[5] = ToByte(audioFrameCount & 0x0F);
    // The time stamp has 33 bits: the low 32 go first, lowest byte leading, and bit 32 gets a byte
    // of its own. 0x123456789 is stored as 89 67 45 23 01.
    PutLittleEndian32(b + 6, static_cast<UInt32>(timeStamp));
    b[10] = ToByte(timeStamp >> 32 & 1);
    b[11] = b[12] = std::byte{0};
    b[13] = ToByte(bitrateIndex << 4 | (samplingFrequency & 7));
    b[14] = std::byte{0x20};
    b[15] = std::byte{0x00};
    b[16] = ToByte(continuationFlag << 5);
}

// Holds the payload alone; the caller adds tag and length.
void HvrV1DvPack::generateContent() {
    constexpr UInt8 kFixed[] = {0xF0, 0xDC, 0x01, 0x40, 0x00, 0xF1};
    std::transform(std::begin(kFixed), std::end(kFixed), mBuffer.begin(), [](UInt8 v) { return ToByte(v); });
    mBuffer[6] = ToByte(imagingFrameRate);
    mBuffer[7] = mBuffer[8] = mBuffer[9] = std::byte{0xFF};
}

void VideoFramePack::setSfr(UInt8 value) {
    sourceFrameRate = value & 7;
    // Tests the full value, not the three bits stored: 9 is kept as 1 and still traced.
    if (value != 1 && value != 3 && value != 4)
        MuxerUtility::debugImplementation(1, "Muxer Warning: illegal source frame rate %d\n", value);
}

void VideoFramePack::setAspectRatio(UInt8 value) {
    aspect_ratio_information = value;
    if (value != 3) MuxerUtility::debugImplementation(1, "Muxer Warning: illegal aspect ratio %d\n", value);
}

void VideoFramePack::setFrameRate(UInt8 value) {
    frame_rate_code = value;
    if (value != 3 && value != 4) MuxerUtility::debugImplementation(1, "Muxer Warning: illegal frame rate %d\n", value);
}

void VideoFramePack::generateContent() {
    std::byte* b = mBuffer.data();
    b[0] = kKeyword;
    b[1] = ToByte(kSize - 2);
    PutLittleEndian24(b + 2, framePhaseCount);
    b[5] = ToByte(reorderCount);
    b[6] = ToByte(pictureTypeCode & 0x0F);
    // Little-endian, unlike the big-endian bit order of vbv_delay in the picture header.
    b[7] = ToByte(vbvDelay);
    b[8] = ToByte(vbvDelay >> 8);
    b[9] = ToByte(leadingByteTime);
    PutLittleEndian32(b + 10, static_cast<UInt32>(timeStamp));
    b[14] = ToByte(timeStamp >> 32 & 1);
    // Progressive, top field first, no repeat and source rate 1 give 0xC1.
    b[15] = ToByte((progressive_frame & 1) << 7 | (top_field_first & 1) << 6 | (repeat_first_field & 1) << 5 |
                   (sourceFrameRate & 7));
    b[16] = ToByte(fixedByte);
    b[17] = ToByte(horizontal_size);
    // Sizes keep 12 bits: 1440 is 0x5A0, stored as A0 05.
    b[18] = ToByte(horizontal_size >> 8 & 0x0F);
    b[19] = ToByte(vertical_size);
    b[20] = ToByte(vertical_size >> 8 & 0x0F);
    b[21] = ToByte(aspect_ratio_information << 4 | (frame_rate_code & 0x0F));
    PutLittleEndian24(b + 22, bit_rate);
    b[25] = ToByte(vbv_buffer_size);
    b[26] = ToByte(vbv_buffer_size >> 8);
    b[27] = ToByte((profile & 7) << 4 | (level & 0x0F));
    b[28] = ToByte((reservedNibble & 0x0F) << 4 | (chroma_format & 3) << 2);
    // Five bits of length above three of count: 15 and 3 give 0x7B.
    b[29] = ToByte(gopLength << 3 | (picturesInGroup & 7));
    b[30] = ToByte(flags);
    // The two flag bits fit above the BCD value because mask 3 limits it to six bits.
    b[31] = ToByte(timecode.flags << 6 | BCD(timecode.frames, 3));
    b[32] = ToByte(0x80 | BCD(timecode.seconds, 7));
    b[33] = ToByte(0x80 | BCD(timecode.minutes, 7));
    b[34] = ToByte(0xC0 | BCD(timecode.hours, 3));
    b[35] = ToByte(recordingDate.flags << 6 | BCD(recordingDate.value, 3));
    b[36] = ToByte(0xC0 | BCD(recordingDate.day, 3));
    // Three bits of weekday sit above five of month: weekday 3 and month 12 give 0x72.
    b[37] = ToByte(recordingDate.weekDay << 5 | BCD(recordingDate.month, 1));
    b[38] = ToByte(BCD(recordingDate.year, 0x0F));
    b[39] = ToByte(0xC0 | BCD(recordingTime.frames, 3));
    b[40] = ToByte(0x80 | BCD(recordingTime.seconds, 7));
    b[41] = ToByte(0x80 | BCD(recordingTime.minutes, 7));
    b[42] = ToByte(0xC0 | BCD(recordingTime.hours, 3));
    b[43] = ToByte((lastTwoBits & 3) << 6 | (continuationFlag & 1) << 5 | (lastBit & 1) << 4);
    std::fill(b + 44, b + kSize, std::byte{0xFF});
}

// Stores the values without a range check; they reach the buffer at the next generateContent,
// where BCD masks the tens digits. Drop frame and field keep just their lowest bit.
void EmbeddedPackData::setTimeCode(SInt8 dropFrame, SInt8 hours, SInt8 minutes, SInt8 seconds, SInt8 frames,
                                   SInt8 field) {
    mDropFrame = static_cast<UInt8>(dropFrame & 1);
    mHours = static_cast<UInt8>(hours);
    mMinutes = static_cast<UInt8>(minutes);
    mSeconds = static_cast<UInt8>(seconds);
    mFrames = static_cast<UInt8>(frames);
    mField = static_cast<UInt8>(field & 1);
}

void EmbeddedPackData::generateContent() {
    std::byte* b = mBuffer.data();
    // Big-endian storage puts the four letters in reading order.
    StoreBigEndian<UInt32>(b, "DVPK"_4cc);
    b[4] = ToByte((pullDownFlag & 1) << 6 | (topFieldFirst & 1) << 5 | 0x1F);
    b[5] = std::byte{0x90};  // source pack
    b[6] = ToByte(programNumber);
    b[7] = ToByte(programNumber >> 8);
    b[8] = ToByte((fiftyHertzFlag & 1) << 5 | (recordingRateCode & 0x1F));
    b[9] = std::byte{0xFF};
    b[10] = std::byte{0x91};  // source control pack
    b[11] = std::byte{0x0E};
    b[12] = ToByte((continuationFlag & 1) << 7 | 0x4C);
    b[13] = std::byte{0x6C};
    b[14] = std::byte{0xFF};
    b[15] = std::byte{0x92};  // recording date
    b[16] = ToByte(0xC0 | (timeZone & 0x3F));
    b[17] = ToByte(0xC0 | BCD(day, 3));
    b[18] = ToByte(weekDay << 5 | BCD(month, 1));
    // The century is dropped: 2025 gives 0x25.
    b[19] = ToByte(BCD(unsigned(year % 100), 0x0F));
    b[20] = std::byte{0x93};  // recording time
    b[21] = ToByte(0xC0 | (timeZoneOfTime & 0x3F));
    b[22] = ToByte(0x80 | BCD(recordingSeconds, 7));
    b[23] = ToByte(0x80 | BCD(recordingMinutes, 7));
    b[24] = ToByte(0xC0 | BCD(recordingHours, 3));
    b[25] = std::byte{0x95};
    b[26] = std::byte{0xFF};
    b[27] = std::byte{0xA2};
    b[28] = std::byte{0x6E};
    b[29] = std::byte{0x80};
    b[30] = std::byte{0x13};  // timecode
    // The field bit moves with the system: the top bit of the seconds byte at 60 Hz, of the hours
    // byte at 50 Hz. Field 1 at 10 hours and 30 seconds gives 0xB0 and 0x50, or 0x30 and 0xD0 at
    // 50 Hz.
    const bool fifty = fiftyHertzFlag & 1;
    b[31] = ToByte(0x80 | mDropFrame << 6 | BCD(mFrames, 3));
    b[32] = ToByte((fifty ? 0 : mField << 7) | BCD(mSeconds, 7));
    b[33] = ToByte(0x80 | BCD(mMinutes, 7));
    b[34] = ToByte((fifty ? mField << 7 : 0) | 0x40 | BCD(mHours, 3));
    b[35] = std::byte{0x14};  // binary group
    // Leaves the binary group empty and clears the rest of the buffer.
    std::fill(b + 36, b + kSize, std::byte{0});
}

}  // namespace KEL
