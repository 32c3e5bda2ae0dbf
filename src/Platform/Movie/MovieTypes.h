#pragma once

// The numbers that movies, tracks and media share.

#include "Platform/Core/Status.h"
#include "Platform/Video/CodecTypes.h"

namespace Cairn {

using Fixed = SInt32;  // 16.16
using TimeValue = SInt32;
using TimeValue64 = SInt64;
using TimeScale = SInt32;

inline constexpr Fixed kFixed1 = 0x10000;

constexpr Fixed IntToFixed(SInt32 value) {
    return static_cast<Fixed>(static_cast<UInt32>(value) << 16);
}
constexpr SInt32 FixedToInt(Fixed value) {
    return value >> 16;
}
// numerator / denominator in 16.16, truncated; all ones for a denominator of 0.
constexpr Fixed FixRatio(SInt32 numerator, SInt32 denominator) {
    return denominator == 0 ? static_cast<Fixed>(0x7FFFFFFF)
                            : static_cast<Fixed>(SInt64{numerator} * kFixed1 / denominator);
}

inline constexpr FourCC kVideoMediaType = "vide"_4cc;
inline constexpr FourCC kSoundMediaType = "soun"_4cc;
inline constexpr FourCC kTimeCodeMediaType = "tmcd"_4cc;
inline constexpr FourCC kAliasDataHandlerSubType = "alis"_4cc;
inline constexpr FourCC kTrackReferenceTimeCode = "tmcd"_4cc;

// A new movie counts in these units a second.
inline constexpr TimeScale kDefaultMovieTimeScale = 600;

// Samples of a media as they are added: `dataSize` is the total of `numberOfSamples` samples that lie one after the
// other from `dataOffset` and last `durationPerSample` each.
struct SampleReference64Record {
    SInt64 dataOffset = 0;
    UInt32 dataSize = 0;
    TimeValue durationPerSample = 0;
    UInt32 numberOfSamples = 0;
    SInt16 sampleFlags = 0;  // the low MediaSampleFlag bits
};

enum : Status {
    kMovieErr_InvalidMedia = -2008,     // the track has no media, or the media is of another kind
    kMovieErr_InvalidTrack = -2009,     // the track does not belong to that movie
    kMovieErr_InvalidDuration = -2014,  // a duration that is not positive, or runs past the end
    kMovieErr_InvalidTime = -2015,      // a time outside the media or the track
    kMovieErr_BadSampleDescription = -2026,
    kMovieErr_NoMovieFound = -2048,  // the file holds no movie that can be read
    kMovieErr_DataReferenceNotFound = -2050,
    kMovieErr_BadMovieAtom = -2041,  // a movie atom that is cut short or inconsistent
    kMovieErr_ExtensionNotFound = -8971,
};

// GetMovieIndTrackType's flags.
enum MovieTrackFlag : UInt32 {
    movieTrackMediaType = 1 << 0,
    movieTrackEnabledOnly = 1 << 2,
};

}  // namespace Cairn
