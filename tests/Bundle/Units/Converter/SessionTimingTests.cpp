#include "Bundle/Units/Converter/VideoCompressor/SessionTiming.h"

#include <gtest/gtest.h>

#include "Bundle/Units/Converter/VideoCompressor/SequenceNumbering.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kTimescale = 30000;
constexpr SInt64 kFrameTicks = 1001;

OrbTime At(SInt64 value, SInt32 timescale = kTimescale) {
    return OrbTime::Make(value, timescale);
}

TEST(SessionTiming, AKeyFrameComesEveryHalfSecondRoundedUp) {
    const struct {
        OrbTime duration;
        UInt32 interval;
    } cases[] = {
        {At(1001), 15}, {At(1, 25), 13}, {At(1001, 60000), 30}, {At(1, 24), 12}, {kOrbTimeInvalid, 15}, {At(0), 15},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionTiming::KeyFrameIntervalFor(c.duration), c.interval)
            << c.duration.value << "/" << c.duration.timescale;
    }
}

TEST(SessionTiming, AnInputsTimesAreTakenInOneTimescale) {
    const struct {
        const char* what;
        OrbSampleTimingInfo given;
        OrbSampleTimingInfo taken;
    } cases[] = {
        {"all in one", {At(1001), At(2002), At(1001)}, {At(1001), At(2002), At(1001)}},
        {"presentation and duration in another", {At(1, 30), At(4, 30), At(3003)}, {At(1000), At(4000), At(3003)}},
        {"no presentation time", {At(1001), kOrbTimeInvalid, At(3003)}, {At(1001), At(3003), At(3003)}},
        {"no decode time", {At(1, 25), At(4, 25), kOrbTimeInvalid}, {At(1, 25), At(4, 25), At(4, 25)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionTiming timing;
        timing.TakeInput(c.given);
        EXPECT_EQ(timing.GetInput().duration, c.taken.duration);
        EXPECT_EQ(timing.GetInput().presentationTimeStamp, c.taken.presentationTimeStamp);
        EXPECT_EQ(timing.GetInput().decodeTimeStamp, c.taken.decodeTimeStamp);
    }
    SessionTiming timing;
    EXPECT_THROW(timing.TakeInput({kOrbTimeInvalid, At(0), At(0)}), StatusError) << "no duration";
    EXPECT_THROW(timing.TakeInput({At(1001), kOrbTimeInvalid, kOrbTimeInvalid}), StatusError) << "no time";
}

constexpr UInt32 kBoth = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DecodeTimeStampIsValid;

ICMEncodedFrame::Contents Encoded(SInt64 display, SInt64 decode, UInt32 validTimes) {
    return {.data = std::vector<std::byte>(4),
            .validTimeFlags = validTimes,
            .displayTimeStamp = display,
            .decodeTimeStamp = decode};
}

// A frame that stands for dropped ones, three frames long, enters a session made for frames of one, at twice the
// input's timescale; the encoder hands the frames out reordered.
TEST(SessionTiming, EncodedFramesKeepTheirInputsDurationsInTheSessionTimescale) {
    constexpr SInt32 kSessionTimescale = 2 * kTimescale;
    const auto inSession = [](SInt64 ticks) { return At(2 * ticks, kSessionTimescale); };
    SessionTiming timing;
    timing.TakeInput({At(kFrameTicks, kSessionTimescale), At(0, kSessionTimescale), At(0, kSessionTimescale)});
    EXPECT_EQ(timing.ChooseSessionTimescale(), kSessionTimescale) << "the decode timescale";
    timing.TakeInput({At(kFrameTicks), At(0), At(0)});
    timing.StartOutput();
    EXPECT_EQ(timing.EnterInput(), 0);
    timing.TakeInput({At(3 * kFrameTicks), At(kFrameTicks), At(kFrameTicks)});
    EXPECT_EQ(timing.EnterInput(), 2 * kFrameTicks);

    const auto out = [&](SInt64 display, SInt64 decode, UInt32 valid = kBoth) {
        return timing.TakeEncodedFrame(*ICMEncodedFrame::Create(Encoded(display, decode, valid)));
    };
    const SessionTiming::EncodedTiming second = out(2 * kFrameTicks, -500);
    EXPECT_EQ(second.presentation, 2 * kFrameTicks);
    EXPECT_EQ(second.timing.duration, inSession(3 * kFrameTicks)) << "as long as it went in";
    EXPECT_EQ(second.timing.presentationTimeStamp, inSession(kFrameTicks));
    EXPECT_EQ(second.timing.decodeTimeStamp, At(-500, kSessionTimescale));
    EXPECT_EQ(out(0, 0).timing.duration, inSession(kFrameTicks));
    EXPECT_EQ(out(0, 0).timing.duration, inSession(kFrameTicks)) << "a frame the session made up: the session's own";

    const SessionTiming::EncodedTiming undisplayed = out(7, 40, kICMValidTime_DecodeTimeStampIsValid);
    EXPECT_EQ(undisplayed.presentation, 40) << "placed by its decode time";
    EXPECT_FALSE(undisplayed.timing.presentationTimeStamp.IsValid());
    EXPECT_THROW(out(0, 0, 0), StatusError) << "a frame without times";
}

TEST(SequenceNumbering, AnInputFollowsTheNumbersThatTheOneBeforeCovers) {
    SequenceNumbering numbering;
    EXPECT_EQ(numbering.NextOutput(), 0u);
    EXPECT_EQ(numbering.NextOutput(7), 7u) << "a stream passed through starts at its own number";
    EXPECT_TRUE(numbering.TakeInput(5, 2)) << "the first";
    EXPECT_FALSE(numbering.TakeInput(6, 0)) << "5 stands for 6 and 7";
    EXPECT_TRUE(numbering.TakeInput(7, 0));
    EXPECT_FALSE(numbering.TakeInput(9, 0));
    numbering.lastOutput = 3;
    EXPECT_EQ(numbering.NextOutput(7), 4u);
}

}  // namespace
}  // namespace KEL::Unit
