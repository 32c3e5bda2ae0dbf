#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/NormalisedTiming.h"

namespace KEL::Unit::Output::Video {
namespace {

TEST(NormalisedTiming, FillsAMissingTimeFromTheOtherAndTakesTheDecodeTimescale) {
    const OrbTime none = kOrbTimeInvalid;
    const struct {
        OrbSampleTimingInfo timing;
        NormalisedTiming expected;
    } cases[] = {
        // no decode time: the display time stands for both
        {{OrbTime::Make(1001, 30000), OrbTime::Make(3003, 30000), none},
         {OrbTime::Make(1001, 30000), OrbTime::Make(3003, 30000), OrbTime::Make(3003, 30000)}},
        // no display time: the decode time stands for both
        {{OrbTime::Make(1, 25), none, OrbTime::Make(4, 25)},
         {OrbTime::Make(1, 25), OrbTime::Make(4, 25), OrbTime::Make(4, 25)}},
        // display time and duration in 90 kHz, decode time in ms: both rounded half away from zero into ms
        {{OrbTime::Make(3003, 90000), OrbTime::Make(135, 90000), OrbTime::Make(1, 1000)},
         {OrbTime::Make(33, 1000), OrbTime::Make(2, 1000), OrbTime::Make(1, 1000)}},
        // a duration that is not numeric stays as it is
        {{none, OrbTime::Make(2, 25), OrbTime::Make(40, 1000)},
         {none, OrbTime::Make(80, 1000), OrbTime::Make(40, 1000)}},
    };
    for (const auto& c : cases) {
        const NormalisedTiming times = NormalisedTiming::From(c.timing);
        EXPECT_EQ(times.duration, c.expected.duration);
        EXPECT_EQ(times.presentation, c.expected.presentation);
        EXPECT_EQ(times.decode, c.expected.decode);
        EXPECT_EQ(times.presentation.timescale, c.expected.presentation.timescale);
        EXPECT_EQ(times.duration.timescale, c.expected.duration.timescale);
    }
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
