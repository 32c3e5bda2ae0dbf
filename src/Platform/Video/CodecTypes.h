#pragma once

#include "Platform/Core/Types.h"

namespace Cairn {

// The vendor of everything that Cairn describes or writes.
inline constexpr FourCC kCairnVendor = "kvxm"_4cc;

inline constexpr FourCC kCodecType_DVNTSC = "dvc "_4cc;  // DVCPRO at 525/60 too
inline constexpr FourCC kCodecType_DVPAL = "dvcp"_4cc;
inline constexpr FourCC kCodecType_DVCProPAL = "dvpp"_4cc;
inline constexpr FourCC kCodecType_DVCPro50NTSC = "dv5n"_4cc;
inline constexpr FourCC kCodecType_DVCPro50PAL = "dv5p"_4cc;
inline constexpr FourCC kCodecType_DVCProHD720p60 = "dvhp"_4cc;
inline constexpr FourCC kCodecType_DVCProHD720p50 = "dvhq"_4cc;
inline constexpr FourCC kCodecType_DVCProHD1080i60 = "dvh6"_4cc;
inline constexpr FourCC kCodecType_DVCProHD1080i50 = "dvh5"_4cc;
inline constexpr FourCC kCodecType_DVCProHD1080p30 = "dvh3"_4cc;
inline constexpr FourCC kCodecType_DVCProHD1080p25 = "dvh2"_4cc;

inline constexpr FourCC kCodecType_MPEG2Video = "mp2v"_4cc;  // HDV too
inline constexpr FourCC kCodecType_HDV1080i60 = "hdv2"_4cc;
inline constexpr FourCC kCodecType_H264 = "avc1"_4cc;
inline constexpr FourCC kCodecType_JPEG = "jpeg"_4cc;
inline constexpr FourCC kCodecType_Raw = "raw "_4cc;  // the depth is the pixel format

// MPEG-2 video under its own types and under those of HDV ('hdv1' to 'hdva') and XDCAM HD ('xdv2' and the rest).
constexpr bool IsMPEG2VideoCodecType(FourCC type) {
    constexpr FourCC kFamily = 0xFFFFFF00;
    return type == kCodecType_MPEG2Video || type == "m2v1"_4cc || (type & kFamily) == ("hdv1"_4cc & kFamily) ||
           (type & kFamily) == ("xdv2"_4cc & kFamily);
}

// A pixel format is also the codec type of its frames, except that the numbered ones are depths of kCodecType_Raw.
inline constexpr FourCC kCVPixelFormatType_24RGB = 24;
inline constexpr FourCC kCVPixelFormatType_32ARGB = 32;
inline constexpr FourCC kCVPixelFormatType_32BGRA = "BGRA"_4cc;
inline constexpr FourCC kCVPixelFormatType_2vuy = "2vuy"_4cc;  // Cb Y Cr Y
inline constexpr FourCC kCVPixelFormatType_yuvs = "yuvs"_4cc;  // Y Cb Y Cr
inline constexpr FourCC kCVPixelFormatType_y420 = "y420"_4cc;  // planes of Y, Cb and Cr
inline constexpr FourCC kHighestDepthPixelFormat = 40;

// How a frame relates to the others, as codecs and movies state it. 0 is a key frame.
enum MediaSampleFlag : UInt32 {
    mediaSampleNotSync = 0x1,
    mediaSamplePartialSync = 0x10000,
    mediaSampleHasRedundantCoding = 0x1000000,
    mediaSampleHasNoRedundantCoding = 0x2000000,
    mediaSampleIsDependedOnByOthers = 0x4000000,
    mediaSampleIsNotDependedOnByOthers = 0x8000000,
    mediaSampleDependsOnOthers = 0x10000000,
    mediaSampleDoesNotDependOnOthers = 0x20000000,
    mediaSampleEarlierDisplayTimesAllowed = 0x40000000,
};

}  // namespace Cairn
