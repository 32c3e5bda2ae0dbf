#pragma once

// Changes the frame rate and pull-down signalling that an MPEG-2 video stream declares, without touching a coded
// picture: frame_rate_code and progressive_sequence in the sequence header and extension, top_field_first and
// repeat_first_field in each picture coding extension, and the vbv_delay of each picture header, so that the stream
// still obeys the buffer model at its new rate.
//
//     FrameRateConverter converter(30, false);   // 23.976p with 2:3 flags in 29.97i
//     for (each group, in stream order) converter.processOneGroup(pictures, headerOffsets);
//
// Groups are handed over in decode order, none skipped: the cadence and the vbv_delay chain run across them.
// A new stream needs a new converter.

#include <span>
#include <vector>

#include "Bundle/Mpeg2Mux/VideoElementaryStream.h"

namespace KEL {

class FrameRateConverter {
public:
    enum Result : int { kConverted = 0, kNothingDone = 1 };

    FrameRateConverter(int targetFrameRate, bool outputProgressive);

    // Rewrites the group's pictures in place. headerOffsets has a place for each picture and one more, for the
    // first picture of the next group: the offset of the byte after its picture start code. kNothingDone until a
    // sequence extension has been seen, and for a pair of rates that has no conversion.
    Result processOneGroup(std::span<const MutableByteSpan> pictures, std::span<const std::size_t> headerOffsets);

private:
    enum class Conversion {
        None = -1,
        InterlacedToFilm = 0,   // 29.97i or 30i with 2:3 flags to 23.976p or 24p
        FilmToPullDown = 1,     // 23.976p or 24p to 29.97i or 30i, with 2:3 flags
        SixtyToFilm = 2,        // 59.94p or 60p to 23.976p or 24p
        FilmToSixty = 3,        // 23.976p or 24p to 59.94p or 60p, with 2-3 repeats
        FiftyToTwentyFive = 4,  // 50p to 25p
        TwentyFiveToFifty = 5,  // 25p to 50p, each picture shown twice
        InterlacedToProgressive25 = 6,
        ProgressiveToInterlaced25 = 7,
        InterlacedToProgressive30 = 8,
        ProgressiveToInterlaced30 = 9,
    };

    struct Pattern {
        UInt8 topFieldFirst = 0;
        UInt8 repeatFirstField = 0;
    };

    static Conversion ChooseConversion(SInt64 source, bool sourceProgressive, bool outputProgressive, SInt64 target);
    void UpdateVbvDelayCeiling(std::size_t firstHeaderOffset);
    void ChoosePatterns(std::span<const SInt8> types);
    void ChainVbvDelays(std::span<const VideoElementaryStream::Picture> pictures,
                        std::span<const std::size_t> headerOffsets, bool patterned);
    SInt64 DisplayTicks8(const Pattern& pattern) const;
    SInt64 NextVbvDelay(SInt64 current, SInt64 ticks8, SInt64 bytes) const;
    void RewriteSequence(MutableByteSpan picture) const;
    void RewritePicture(MutableByteSpan header, std::size_t index) const;

    VideoElementaryStream::SequenceHeaderInformation mSequence;
    int mTargetFrameRate;
    SInt64 mTargetFrameDuration = 0;  // 27 MHz ticks
    bool mOutputProgressive;
    SInt64 mSourceFrameDuration = 0;
    SInt8 mSourceProgressiveSequence = -1;
    Conversion mConversion = Conversion::None;
    SInt64 mPicturesProcessed = 0;

    // Of the current group; the vbv_delays have a place more, for the next group's first picture.
    struct Group {
        std::vector<SInt8> types;
        std::vector<int> givenVbvDelays;
        std::vector<SInt64> vbvDelays;
        std::vector<Pattern> patterns;
    } mGroup;

    Pattern mCarriedPattern;      // of the last I or P picture, for the next group
    SInt64 mCarriedVbvDelay = 0;  // of the next group's first picture
    SInt64 mVbvDelayCeiling = 0xFFFF;
    std::size_t mLargestFirstHeaderOffset = 0;
};

}  // namespace KEL
