#pragma once

// The side information of HDV transport streams, next to the MPEG-2 elementary streams.
//
// Operation mode 4 sends, in private_stream_2 PES packets, a 17-byte audio auxiliary pack before selected audio frames
// and a 59-byte (71 with a camera pack) video auxiliary pack for each I and P picture. Mode 3 sends a 40-byte block of
// DV-style packs tagged "DVPK" in the adaptation field of a packet of its own, once per I picture.
//
// Numbers inside the auxiliary packs are little-endian, unlike the rest of the stream. BCD is a decimal value as a
// tens digit and a units digit. Decks read these packs: their fixed bytes stay as they are.

#include <array>

#include "Bundle/Utility/KEL.h"

namespace KEL {

class AudioFramePack {
public:
    static constexpr std::size_t kSize = 17;
    static constexpr std::byte kKeyword{0x40};

    void generateContent();
    const std::array<std::byte, kSize>& GetBytes() const { return mBuffer; }

    UInt32 framePhaseCount = 0;  // 24 bits
    UInt8 audioFrameCount = 0;   // 4 bits: audio frames up to the end of the anchor's display
    UInt64 timeStamp = 0;        // 33 bits, 90 kHz: the audio frame's DTS
    UInt8 bitrateIndex = 0;
    UInt8 samplingFrequency = 0;
    UInt8 continuationFlag = 0;  // 0 in the first pack a stream sends, 1 afterwards

private:
    std::array<std::byte, kSize> mBuffer{};
};

// The camera pack that carries the shooting frame rate.
class HvrV1DvPack {
public:
    static constexpr std::size_t kSize = 10;

    void generateContent();
    const std::array<std::byte, kSize>& GetBytes() const { return mBuffer; }

    int imagingFrameRate = 0xFF;

private:
    std::array<std::byte, kSize> mBuffer{};
};

class VideoFramePack {
public:
    static constexpr std::size_t kSize = 59;
    static constexpr std::size_t kSizeWithCameraPack = kSize + 2 + HvrV1DvPack::kSize;  // 71
    static constexpr std::byte kKeyword{0x44};

    void generateContent();
    const std::array<std::byte, kSize>& GetBytes() const { return mBuffer; }

    // Each prints a trace for a value that HDV does not have, and stores it anyway.
    void setSfr(UInt8 sourceFrameRate);
    void setAspectRatio(UInt8 aspectRatioInformation);
    void setFrameRate(UInt8 frameRateCode);

    UInt32 framePhaseCount = 0;  // 24 bits
    UInt8 reorderCount = 0;
    UInt8 pictureTypeCode = 0;  // 1 I, 3 P
    UInt16 vbvDelay = 0;
    UInt8 leadingByteTime = 0;  // 90 kHz: the time the bytes up to the picture start code take
    UInt64 timeStamp = 0;       // 33 bits, 90 kHz
    UInt8 progressive_frame = 0;
    UInt8 top_field_first = 0;
    UInt8 repeat_first_field = 0;
    UInt8 sourceFrameRate = 0;  // 3 bits
    UInt8 fixedByte = 0x16;
    UInt32 horizontal_size = 0;
    UInt32 vertical_size = 0;
    UInt8 aspect_ratio_information = 0;
    UInt8 frame_rate_code = 0;
    UInt32 bit_rate = 0;  // 400 bit/s
    UInt32 vbv_buffer_size = 0;
    UInt8 profile = 0;  // 3 bits
    UInt8 level = 0;
    UInt8 reservedNibble = 0;
    UInt8 chroma_format = 0;
    UInt8 gopLength = 0;
    UInt8 picturesInGroup = 0;  // 3 bits
    UInt8 flags = 0;            // three flags, cleared
    // Timecode, recording date and time: the multiplexer leaves them at zero.
    struct {
        UInt8 flags = 0, frames = 0, seconds = 0, minutes = 0, hours = 0;
    } timecode;
    struct {
        UInt8 flags = 0, value = 0, day = 0, weekDay = 0, month = 0, year = 0;
    } recordingDate;
    struct {
        UInt8 frames = 0, seconds = 0, minutes = 0, hours = 0;
    } recordingTime;
    UInt8 lastTwoBits = 0;
    UInt8 continuationFlag = 0;
    UInt8 lastBit = 0;

private:
    std::array<std::byte, kSize> mBuffer{};
};

// The "DVPK" block of mode 3: source, control, recording date and time, timecode and binary group packs.
class EmbeddedPackData {
public:
    static constexpr std::size_t kSize = 40;

    void generateContent();
    const std::array<std::byte, kSize>& GetBytes() const { return mBuffer; }

    // The field flag, bit 0 of `field`, goes beside the seconds at 60 Hz and beside the hours at 50 Hz.
    void setTimeCode(SInt8 dropFrame, SInt8 hours, SInt8 minutes, SInt8 seconds, SInt8 frames, SInt8 field);

    UInt8 pullDownFlag = 0;
    UInt8 topFieldFirst = 0;
    UInt16 programNumber = 0;
    UInt8 fiftyHertzFlag = 0;
    UInt8 recordingRateCode = 0;  // 5 bits
    UInt8 timeZone = 0;           // 6 bits
    UInt8 day = 0;
    UInt8 weekDay = 0;
    UInt8 month = 0;
    int year = 0;
    UInt8 timeZoneOfTime = 0;  // 6 bits
    UInt8 recordingSeconds = 0;
    UInt8 recordingMinutes = 0;
    UInt8 recordingHours = 0;
    UInt8 continuationFlag = 0;  // 0 in the first block a stream sends, 1 afterwards

private:
    std::array<std::byte, kSize> mBuffer{};
    UInt8 mDropFrame = 0;
    UInt8 mHours = 0;
    UInt8 mMinutes = 0;
    UInt8 mSeconds = 0;
    UInt8 mFrames = 0;
    UInt8 mField = 0;
};

}  // namespace KEL
