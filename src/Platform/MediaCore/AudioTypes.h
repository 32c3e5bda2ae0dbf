#pragma once

// The plain records that describe audio and timecode.

#include <vector>

#include "Platform/Core/Types.h"

namespace Cairn {

inline constexpr FourCC kAudioFormatLinearPCM = "lpcm"_4cc;
inline constexpr FourCC kAudioFormatMPEG = "mpeg"_4cc;  // any layer
inline constexpr FourCC kAudioFormatMPEGLayer2 = ".mp2"_4cc;
inline constexpr FourCC kAudioFormatMPEGLayer3 = ".mp3"_4cc;
inline constexpr FourCC kAudioFormatAC3 = "ac-3"_4cc;
inline constexpr FourCC kAudioFormatAAC = "aac "_4cc;
inline constexpr FourCC kAudioFormatALAC = "alac"_4cc;
inline constexpr FourCC kAudioFormatAMR = "samr"_4cc;

enum AudioFormatFlag : UInt32 {
    kAudioFormatFlagIsFloat = 0x1,
    kAudioFormatFlagIsBigEndian = 0x2,
    kAudioFormatFlagIsSignedInteger = 0x4,
    kAudioFormatFlagIsPacked = 0x8,
    kAudioFormatFlagIsAlignedHigh = 0x10,
    kAudioFormatFlagIsNonInterleaved = 0x20,

    kAudioFormatFlagsBigEndianInteger =
        kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
    // Native float, one buffer a channel: what the mixer, the resamplers and the sound devices take.
    kAudioFormatFlagsCanonical = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
};

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    FourCC mFormatID = 0;
    UInt32 mFormatFlags = 0;
    UInt32 mBytesPerPacket = 0;  // 0 when packets vary in size
    UInt32 mFramesPerPacket = 0;
    UInt32 mBytesPerFrame = 0;  // of one channel when the format is not interleaved
    UInt32 mChannelsPerFrame = 0;
    UInt32 mBitsPerChannel = 0;

    static constexpr AudioStreamBasicDescription PCM(double sampleRate, UInt32 channels, UInt32 bits, UInt32 flags) {
        const UInt32 frameSize = (bits + 7) / 8 * (flags & kAudioFormatFlagIsNonInterleaved ? 1 : channels);
        return {sampleRate, kAudioFormatLinearPCM, flags, frameSize, 1, frameSize, channels, bits};
    }

    constexpr bool IsPCM() const { return mFormatID == kAudioFormatLinearPCM; }
    constexpr bool IsNonInterleaved() const { return IsPCM() && (mFormatFlags & kAudioFormatFlagIsNonInterleaved); }
    constexpr UInt32 GetBufferCount() const { return IsNonInterleaved() ? mChannelsPerFrame : 1; }

    bool operator==(const AudioStreamBasicDescription&) const = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioStreamPacketDescription {
    SInt64 mStartOffset = 0;
    UInt32 mVariableFramesInPacket = 0;
    UInt32 mDataByteSize = 0;
};

// A frame of a stream, the packet that holds it, and its place in that packet.
struct AudioFramePacketTranslation {
    SInt64 mFrame = 0;
    SInt64 mPacket = 0;
    UInt32 mFrameOffsetInPacket = 0;
};

// One channel's samples, or all channels interleaved. The memory is lent.
struct AudioBuffer {
    UInt32 mNumberChannels = 0;
    MutableByteSpan mData;
};
using AudioBufferList = std::vector<AudioBuffer>;

// The numbers are those that movies and CAF files store. A speaker up to the last is also bit (label - 1) of a bitmap.
enum AudioChannelLabel : UInt32 {
    kAudioChannelLabel_Unused = 0,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
    kAudioChannelLabel_Center = 3,
    kAudioChannelLabel_LFEScreen = 4,
    kAudioChannelLabel_LeftSurround = 5,
    kAudioChannelLabel_RightSurround = 6,
    kAudioChannelLabel_LeftCenter = 7,
    kAudioChannelLabel_RightCenter = 8,
    kAudioChannelLabel_CenterSurround = 9,
    kAudioChannelLabel_LeftSurroundDirect = 10,
    kAudioChannelLabel_RightSurroundDirect = 11,
    kAudioChannelLabel_LastSpeaker = 18,
    kAudioChannelLabel_Mono = 42,
    kAudioChannelLabel_UseCoordinates = 100,
    kAudioChannelLabel_Discrete_0 = 0x10000,  // plus the channel's number
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
};

// The low 16 bits of a named layout's tag count its channels.
enum AudioChannelLayoutTag : UInt32 {
    kAudioChannelLayoutTag_UseChannelDescriptions = 0,
    kAudioChannelLayoutTag_UseChannelBitmap = 0x10000,
    kAudioChannelLayoutTag_Mono = 0x640001,
    kAudioChannelLayoutTag_Stereo = 0x650002,
};

struct AudioChannelDescription {
    UInt32 mChannelLabel = kAudioChannelLabel_Unknown;
    UInt32 mChannelFlags = 0;
    float mCoordinates[3] = {};

    bool operator==(const AudioChannelDescription&) const = default;
};

struct AudioChannelLayout {
    UInt32 mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    UInt32 mChannelBitmap = 0;
    std::vector<AudioChannelDescription> mChannelDescriptions;

    bool operator==(const AudioChannelLayout&) const = default;
};

enum SMPTETimeType : UInt32 {
    kSMPTETimeType24 = 0,
    kSMPTETimeType25 = 1,
    kSMPTETimeType30Drop = 2,
    kSMPTETimeType30 = 3,
    kSMPTETimeType2997 = 4,
    kSMPTETimeType2997Drop = 5,
    kSMPTETimeType60 = 6,
    kSMPTETimeType5994 = 7,
    kSMPTETimeType60Drop = 8,
    kSMPTETimeType5994Drop = 9,
    kSMPTETimeType50 = 10,
    kSMPTETimeType2398 = 11,
};

enum SMPTETimeFlag : UInt32 { kSMPTETimeValid = 0x1, kSMPTETimeRunning = 0x2 };

struct SMPTETime {
    SInt16 mSubframes = 0;
    SInt16 mSubframeDivisor = 0;
    UInt32 mCounter = 0;  // frames since 00:00:00:00
    UInt32 mType = 0;
    UInt32 mFlags = 0;
    SInt16 mHours = 0;
    SInt16 mMinutes = 0;
    SInt16 mSeconds = 0;
    SInt16 mFrames = 0;

    bool operator==(const SMPTETime&) const = default;
};
static_assert(sizeof(SMPTETime) == 24);

enum AudioTimeStampFlag : UInt32 {
    kAudioTimeStampSampleTimeValid = 0x1,
    kAudioTimeStampHostTimeValid = 0x2,
    kAudioTimeStampRateScalarValid = 0x4,
    kAudioTimeStampWordClockTimeValid = 0x8,
    kAudioTimeStampSMPTETimeValid = 0x10,
};

struct AudioTimeStamp {
    double mSampleTime = 0;
    UInt64 mHostTime = 0;
    double mRateScalar = 0;
    UInt64 mWordClockTime = 0;
    SMPTETime mSMPTETime;
    UInt32 mFlags = 0;
    UInt32 mReserved = 0;
};
static_assert(sizeof(AudioTimeStamp) == 64);

}  // namespace Cairn
