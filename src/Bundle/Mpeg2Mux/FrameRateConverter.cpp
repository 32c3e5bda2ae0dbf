/*
 * Works out a new display duration and vbv_delay for each picture of a group, then patches the
 * header bits in place. processOneGroup parses the headers, fixes the conversion on the first
 * group it can convert, chooses repeat patterns, chains the delays and finally rewrites. The
 * pattern of the last anchor, the next delay and the picture count carry over to the next group,
 * so the order of groups matters.
 */
#include "Bundle/Mpeg2Mux/FrameRateConverter.h"

#include <algorithm>
#include <initializer_list>

#include "Bundle/Mpeg2Mux/MuxerUtility.h"
#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr SInt64 kSystemClock = 27'000'000;  // ticks a second
constexpr SInt64 kDefaultFrameDuration = 900'000;
constexpr int kVariableBitRateVbvDelay = 0xFFFF;

// Frame durations in 27 MHz ticks: 27,000,000 / 24 = 1,125,000, and the NTSC form is longer by a
// thousandth, 1,126,125.
constexpr SInt64 kFilm = 1'125'000, kFilmNTSC = 1'126'125;
constexpr SInt64 kThirty = 900'000, kThirtyNTSC = 900'900;
constexpr SInt64 kSixty = 450'000, kSixtyNTSC = 450'450;
constexpr SInt64 kTwentyFive = 1'080'000, kFifty = 540'000;

bool IsOneOf(SInt64 duration, std::initializer_list<SInt64> durations) {
    return std::ranges::find(durations, duration) != durations.end();
}

// Rounds toward minus infinity, as the buffer model needs for a picture that arrives late.
SInt64 FloorDivide(SInt64 numerator, SInt64 denominator) {
    const SInt64 quotient = numerator / denominator;
    // Integer division truncates toward zero, so an inexact negative quotient is one too high: -7
    // / 2 gives -3, corrected to -4.
    return quotient * denominator != numerator && (numerator < 0) != (denominator < 0) ? quotient - 1 : quotient;
}

SInt64 CeilingDivide(SInt64 numerator, SInt64 denominator) {
    // Negating twice turns the floor into a ceiling: 7 / 2 becomes -(-4) = 4.
    return -FloorDivide(-numerator, denominator);
}

UInt8 Get(MutableByteSpan bytes, std::size_t index) {
    return ToUInt8(bytes[index]);
}

void Set(MutableByteSpan bytes, std::size_t index, unsigned value) {
    bytes[index] = ToByte(value);
}

}  // namespace

FrameRateConverter::FrameRateConverter(int targetFrameRate, bool outputProgressive)
    : mTargetFrameRate(targetFrameRate), mOutputProgressive(outputProgressive) {}

// Matches durations exactly, with the NTSC and whole-number forms treated alike. A 1,126,125
// progressive source with an interlaced 900,900 target gives FilmToPullDown. Scan type matters as
// much as rate, so a pair that differs in neither gives None.
FrameRateConverter::Conversion FrameRateConverter::ChooseConversion(SInt64 source, bool sourceProgressive,
                                                                    bool outputProgressive, SInt64 target) {
    const bool thirty = IsOneOf(source, {kThirty, kThirtyNTSC});
    const bool film = IsOneOf(source, {kFilm, kFilmNTSC});
    const bool toFilm = IsOneOf(target, {kFilm, kFilmNTSC});
    const bool toThirty = IsOneOf(target, {kThirty, kThirtyNTSC});
    if (thirty && !sourceProgressive && outputProgressive && toFilm) return Conversion::InterlacedToFilm;
    if (film && sourceProgressive && !outputProgressive && toThirty) return Conversion::FilmToPullDown;
    if (IsOneOf(source, {kSixty, kSixtyNTSC}) && sourceProgressive && outputProgressive && toFilm)
        return Conversion::SixtyToFilm;
    if (film && sourceProgressive && outputProgressive && IsOneOf(target, {kSixty, kSixtyNTSC}))
        return Conversion::FilmToSixty;
    if (source == kFifty && sourceProgressive && outputProgressive && target == kTwentyFive)
        return Conversion::FiftyToTwentyFive;
    if (source == kTwentyFive && target == kFifty && sourceProgressive && outputProgressive)
        return Conversion::TwentyFiveToFifty;
    if (source == kTwentyFive && target == kTwentyFive && !sourceProgressive && outputProgressive)
        return Conversion::InterlacedToProgressive25;
    if (source == kTwentyFive && target == kTwentyFive && sourceProgressive && !outputProgressive)
        return Conversion::ProgressiveToInterlaced25;
    if (thirty && toThirty && !sourceProgressive && outputProgressive) return Conversion::InterlacedToProgressive30;
    if (thirty && toThirty && sourceProgressive && !outputProgressive) return Conversion::ProgressiveToInterlaced30;
    return Conversion::None;
}

FrameRateConverter::Result FrameRateConverter::processOneGroup(std::span<const MutableByteSpan> pictures,
                                                               std::span<const std::size_t> headerOffsets) {
    // The extra header offset for the next group does not raise the count, as the shorter span
    // decides.
    const std::size_t count = std::min(pictures.size(), headerOffsets.size());
    if (count == 0) return kNothingDone;

    std::vector<VideoElementaryStream::Picture> views;
    views.reserve(count);
    for (std::size_t i = 0; i < count; ++i) views.push_back({pictures[i], headerOffsets[i]});

    // The vbv_delay carried in from the last group stays apart from the arrays, which may grow here.
    mGroup.types.resize(count + 1);
    mGroup.givenVbvDelays.resize(count);
    mGroup.vbvDelays.resize(count + 1);
    mGroup.patterns.resize(count);
    VideoElementaryStream::SequenceHeaderInformation sequence;
    VideoElementaryStream::getSequenceInformation(
        sequence, views, 0, {std::span(mGroup.types).first(count), mGroup.givenVbvDelays, {}, nullptr});
    // A group without a sequence header goes on with the values of the last one found.
    if (sequence.headerFound) mSequence = sequence;
    mGroup.types[count] = kPictureType_I;

    // Latched from the first sequence extension seen; later groups do not change it.
    if (mSourceProgressiveSequence < 0) {
        if (!mSequence.sequenceExtensionFound) return kNothingDone;
        mSourceProgressiveSequence = static_cast<SInt8>(mSequence.progressive_sequence);
    }

    mSourceFrameDuration = VideoElementaryStream::getFrameDuration(mSequence);
    if (mTargetFrameRate < 1) {
        // Falling back to 900,000 ticks also keeps a rate of 0 out of the division below.
        MuxerUtility::debugImplementation(1, "Muxer Warning: output frame rate not set correctly\n");
        mTargetFrameDuration = kDefaultFrameDuration;
    } else {
        mTargetFrameDuration = kSystemClock / mTargetFrameRate;
    }
    // The target follows the source into the NTSC family: for a 1,126,125 source and a target of
    // 30, 900,000 + 900 = 900,900. Without this step a film source would be declared as exactly 30
    // Hz.
    if (IsOneOf(mSourceFrameDuration, {kFilmNTSC, kThirtyNTSC, kSixtyNTSC}))
        mTargetFrameDuration += mTargetFrameDuration / 1000;

    // Must come before the first delay is set, which is capped by this ceiling, and before the
    // picture count grows, which tells the first group apart.
    UpdateVbvDelayCeiling(headerOffsets[0]);

    // The count stays 0 while groups return kNothingDone, so the conversion is tried again on each
    // of them; once one is found it stays for the life of the object.
    const bool firstGroup = mPicturesProcessed == 0;
    if (firstGroup) {
        mConversion = ChooseConversion(mSourceFrameDuration, mSourceProgressiveSequence == 1, mOutputProgressive,
                                       mTargetFrameDuration);
        if (mConversion == Conversion::None) return kNothingDone;
        // Stands in for the anchor before the stream, since the first anchor's delay step uses the
        // previous anchor's pattern: two fields here, three frame periods for FilmToSixty.
        if (mConversion == Conversion::FilmToPullDown) mCarriedPattern = {1, 0};
        if (mConversion == Conversion::FilmToSixty) mCarriedPattern = {1, 1};

        // Lowers the starting delay by a quarter of a source frame for InterlacedToFilm and a
        // fifth for FilmToSixty, in 90 kHz ticks rounded up. Both NTSC cases give 751: 900,900 /
        // 300 / 4 and 1,126,125 / 300 / 5 are each 750.75.
        SInt64 lead = 0;
        if (mConversion == Conversion::InterlacedToFilm)
            lead = CeilingDivide(mSourceFrameDuration * 90'000, 108'000'000);
        if (mConversion == Conversion::FilmToSixty) lead = CeilingDivide(mSourceFrameDuration * 90'000, 135'000'000);
        mGroup.vbvDelays[0] = std::min(mGroup.givenVbvDelays[0] - lead, mVbvDelayCeiling);
    } else {
        mGroup.vbvDelays[0] = mCarriedVbvDelay;
    }

    // Patterns must exist before the delays are chained, as they set how long each picture is
    // shown. The conversions under default leave the vbv_delay bits as they came.
    switch (mConversion) {
    case Conversion::FilmToPullDown:
    case Conversion::FilmToSixty:
        ChoosePatterns(std::span(mGroup.types).first(count));
        ChainVbvDelays(views, headerOffsets, true);
        break;
    case Conversion::InterlacedToFilm:
    case Conversion::SixtyToFilm: ChainVbvDelays(views, headerOffsets, false); break;
    default: break;
    }

    // A sequence header is looked for at the very start of the group's first picture, nowhere
    // else.
    if (pictures[0].size() >= 4 && LoadBigEndian<UInt32>(pictures[0].data()) == StartCode::kSequenceHeader)
        RewriteSequence(pictures[0]);
    for (std::size_t i = 0; i < count; ++i) {
        if (headerOffsets[i] < pictures[i].size()) RewritePicture(pictures[i].subspan(headerOffsets[i]), i);
    }

    mPicturesProcessed += static_cast<SInt64>(count);
    // The entry past the last picture is the delay for the next group's first one.
    mCarriedVbvDelay = mGroup.vbvDelays[count];
    return kConverted;
}

void FrameRateConverter::UpdateVbvDelayCeiling(std::size_t firstHeaderOffset) {
    // Keeps the largest offset of all groups so far, so the bytes ahead of the first header are
    // counted at their greatest.
    mLargestFirstHeaderOffset = std::max(mLargestFirstHeaderOffset, firstHeaderOffset);
    if (mSequence.bit_rate == 0) {
        MuxerUtility::debugImplementation(1, "Muxer Warning: sequence bit rate not available\n");
        return;
    }
    // The time to fill the buffer, less that of the bytes before the first picture header, in 90 kHz ticks.
    const SInt64 ceiling =
        FloorDivide(SInt64{mSequence.vbv_buffer_size} * 16'384 * 90'000 - SInt64(mLargestFirstHeaderOffset) * 720'000,
                    SInt64{mSequence.bit_rate} * 400);
    // After the first converted group the ceiling may rise but never falls.
    mVbvDelayCeiling = mPicturesProcessed == 0 ? ceiling : std::max(mVbvDelayCeiling, ceiling);
}

void FrameRateConverter::ChoosePatterns(std::span<const SInt8> types) {
    for (std::size_t i = 0; i < types.size(); ++i) {
        // An anchor is shown after the B pictures that follow it in decode order.
        SInt64 reorder = 0;
        if (types[i] != kPictureType_B) {
            reorder = 1;
            for (std::size_t j = i + 1; j < types.size() && types[j] == kPictureType_B; ++j) ++reorder;
        }
        const SInt64 position = SInt64(i) + mPicturesProcessed + reorder;
        Pattern& pattern = mGroup.patterns[i];
        if (mConversion == Conversion::FilmToPullDown) {
            // Two fields, three from the top, two, three from the bottom.
            pattern.topFieldFirst = position % 4 <= 1;
            pattern.repeatFirstField = position % 2;
        } else {
            // Three frame periods and two in turn.
            pattern.topFieldFirst = (position + 1) % 2;
            pattern.repeatFirstField = 1;
        }
    }
}

// Returns eighths of a 90 kHz tick, which keeps fractions: 900,900 with three halves gives 36,036,
// or 4,504.5 ticks. FilmToSixty reaches the same figure with 450,450 and six halves.
SInt64 FrameRateConverter::DisplayTicks8(const Pattern& pattern) const {
    // Half frame periods of the target rate.
    SInt64 halves = 2;
    if (!mOutputProgressive && pattern.repeatFirstField) halves = 3;
    if (mOutputProgressive && pattern.repeatFirstField) halves = pattern.topFieldFirst ? 6 : 4;
    return mTargetFrameDuration * 4 * halves / 300;
}

SInt64 FrameRateConverter::NextVbvDelay(SInt64 current, SInt64 ticks8, SInt64 bytes) const {
    const SInt64 bitRate = mSequence.bit_rate;
    // Without a bit rate the delay cannot advance and the division would be by zero.
    if (bitRate * 400 <= 0) return current;
    // Adds the time shown and takes off the time the bytes need to arrive. From 20,000, with
    // 36,036 eighths, a bit_rate of 62,500 and 12,500 bytes: 4,504.5 - 360 rounds down to 4,144,
    // giving 24,144.
    const SInt64 next = current + FloorDivide(ticks8 * bitRate * 50 - bytes * 720'000, bitRate * 400);
    return std::min(next, mVbvDelayCeiling);
}

void FrameRateConverter::ChainVbvDelays(std::span<const VideoElementaryStream::Picture> pictures,
                                        std::span<const std::size_t> headerOffsets, bool patterned) {
    std::vector<SInt64>& delays = mGroup.vbvDelays;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const bool isB = mGroup.types[i] == kPictureType_B;
        // 0xFFFF signals variable bit rate in MPEG-2, not a time, so it is kept as it is.
        if (patterned && mGroup.givenVbvDelays[i] == kVariableBitRateVbvDelay) {
            delays[i] = kVariableBitRateVbvDelay;
        } else {
            // A picture's own duration for a B picture; an anchor waits for the previous anchor to be shown.
            const SInt64 ticks8 = !patterned ? mTargetFrameDuration * 8 / 300
                                  : isB      ? DisplayTicks8(mGroup.patterns[i])
                                             : DisplayTicks8(mCarriedPattern);
            // From this picture's header to the next one's.
            const std::size_t nextOffset = i + 1 < headerOffsets.size() ? headerOffsets[i + 1] : 0;
            // The delay refers to the picture header, so the count runs from header to header:
            // 50,000 bytes with an offset of 30 and a next offset of 12 give 49,982.
            const SInt64 bytes =
                SInt64(pictures[i].bytes.size()) - SInt64(pictures[i].headerOffset) + SInt64(nextOffset);
            delays[i + 1] = NextVbvDelay(delays[i], ticks8, bytes);
        }
        // Updated after use, so an anchor sees the pattern of the anchor before it; B pictures
        // leave it alone.
        if (patterned && !isB) mCarriedPattern = mGroup.patterns[i];
    }
}

void FrameRateConverter::RewriteSequence(MutableByteSpan picture) const {
    // The fixed part of a sequence header, start code included, takes 12 bytes.
    if (picture.size() < 12) return;
    const UInt8 code = VideoElementaryStream::FrameRateCodeForDuration(mTargetFrameDuration);
    // The upper four bits hold the aspect ratio and must survive.
    Set(picture, 7, (Get(picture, 7) & 0xF0) | code);
    if (const std::optional<std::size_t> extension = VideoElementaryStream::FindSequenceExtension(picture)) {
        const MutableByteSpan e = picture.subspan(*extension);
        Set(e, 5, (Get(e, 5) & ~0x08) | (mOutputProgressive ? 0x08 : 0));
        // The extension bits would multiply the rate given by frame_rate_code, so they are zeroed.
        Set(e, 9, Get(e, 9) & 0x80);  // low_delay stays; the frame-rate extension goes
    }
}

void FrameRateConverter::RewritePicture(MutableByteSpan h, std::size_t index) const {
    const bool chained = mConversion == Conversion::InterlacedToFilm || mConversion == Conversion::FilmToPullDown ||
                         mConversion == Conversion::SixtyToFilm || mConversion == Conversion::FilmToSixty;
    if (chained && h.size() >= 4) {
        // The 16 bits straddle three bytes as 3, 8 and 5: 24,144 is stored as 2, 0xF2 and 16, the
        // last shifted up by 3. The masks keep the neighbouring header bits.
        const auto delay = static_cast<UInt32>(mGroup.vbvDelays[index]) & 0xFFFF;
        Set(h, 1, (Get(h, 1) & 0xF8) | delay >> 13);
        Set(h, 2, delay >> 5 & 0xFF);
        Set(h, 3, (Get(h, 3) & 0x07) | (delay & 0x1F) << 3);
    }

    const std::optional<std::size_t> found =
        h.size() > 4 ? VideoElementaryStream::FindPictureCodingExtension(h.subspan(4)) : std::nullopt;
    if (!found) {
        MuxerUtility::debugImplementation(1, "Muxer Warning: picture_coding_extension is not found.\n");
        return;
    }
    const MutableByteSpan x = h.subspan(4 + *found);
    // The trace does not stop the rewrite; the flags below change all the same.
    if (!(Get(x, 5) & 0x80)) MuxerUtility::debugImplementation(1, "Muxer Warning: frame is not progressive.\n");

    constexpr UInt8 kTopFieldFirst = 0x80, kRepeatFirstField = 0x02;
    UInt8 flags = Get(x, 4);
    switch (mConversion) {
    case Conversion::FilmToPullDown:
    case Conversion::FilmToSixty:
        flags = (flags & ~(kTopFieldFirst | kRepeatFirstField)) |
                (mGroup.patterns[index].topFieldFirst ? kTopFieldFirst : 0) |
                (mGroup.patterns[index].repeatFirstField ? kRepeatFirstField : 0);
        break;
    // In a progressive sequence this pair of flags shows the frame twice.
    case Conversion::TwentyFiveToFifty: flags = (flags & ~kTopFieldFirst) | kRepeatFirstField; break;
    case Conversion::ProgressiveToInterlaced25:
    case Conversion::ProgressiveToInterlaced30: flags |= kTopFieldFirst; break;
    // The conversions left here all have progressive output, where both flags clear mean each
    // frame is shown once.
    default: flags &= ~(kTopFieldFirst | kRepeatFirstField); break;
    }
    Set(x, 4, flags);
}

}  // namespace KEL
