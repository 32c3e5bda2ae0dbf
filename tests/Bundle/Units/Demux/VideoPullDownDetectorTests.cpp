/*
 * Feeds a fresh detector a run of active flags for a pair of rates, then checks whether it locked,
 * how many pictures it counted, and the pattern and phase it settled on.
 */
#include "Bundle/Units/Demux/DV/VideoPullDownDetector.h"

#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

TEST(VideoPullDownDetector, LocksOntoTheCadenceFromTheFirstPictures) {
    const struct {
        UInt32 shootingRate;
        UInt32 frameRate;
        std::vector<bool> active;
        bool locks;
        // The pattern's highest bit is the first picture told, and ones fall at the phase plus
        // multiples of the rate ratio, rounded down. At 24 in 60 the ratio is 2.5, so phase 0.5
        // gives pictures 0 and 3: 0b10010.
        UInt32 pattern;
        double phase;
    } cases[] = {
        {30, 60, {true}, true, 0b10, 0.0},
        {30, 60, {false}, true, 0b01, 1.0},
        {25, 50, {false, true}, true, 0b01, 1.0},
        {24, 60, {false, false}, true, 0b00101, 2.0},
        {24, 60, {true, false, false}, true, 0b10010, 0.5},
        {24, 60, {true, false, true}, true, 0b10100, 0.0},
        {24, 60, {false, true, false, false}, true, 0b01001, 1.5},
        {24, 60, {false, true, false, true}, true, 0b01010, 1.0},
        {24, 60, {true, true, false, true, false, true}, false, 0, 0},
        {24, 30, {false, true, false}, false, 0, 0},
    };
    for (const auto& c : cases) {
        VideoPullDownDetector detector;
        for (const bool active : c.active) detector.TellFrameActive(c.shootingRate, c.frameRate, active);
        EXPECT_EQ(detector.IsLocked(), c.locks) << c.shootingRate << " " << c.active.size();
        EXPECT_EQ(detector.GetPicturesTold(), c.active.size());
        if (!c.locks) continue;
        EXPECT_EQ(detector.GetPattern(), c.pattern) << c.active.size();
        EXPECT_EQ(detector.GetPhase(), c.phase) << c.active.size();
    }
}

}  // namespace
}  // namespace KEL::Unit
