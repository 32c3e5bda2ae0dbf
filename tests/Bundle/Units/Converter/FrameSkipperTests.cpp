#include "Bundle/Units/Converter/VideoDecompressor/FrameSkipper.h"

#include <gtest/gtest.h>

#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::FrameSkipper;

// What goes on: the input that a buffer came from and how many frames of time it carries.
struct WentOn {
    UInt64 input;
    SInt64 frames;
    bool operator==(const WentOn&) const = default;
};

// Frames of one tick each through the skipper, handled as the unit handles them.
std::vector<WentOn> Skip(FrameSkipper& skipper, int count) {
    const Buffers frames = IntraBuffers(std::vector<Bytes>(std::size_t(count), Bytes(4)),
                                        OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {2, 1}), 1, 30);
    std::vector<WentOn> out;
    for (const auto& frame : frames) {
        const OrbSampleTimingInfo timing = frame->GetSampleTimingInfo(0);
        switch (skipper.Decide(*frame, timing)) {
        case FrameSkipper::Verdict::kConsumed: continue;
        case FrameSkipper::Verdict::kGoesOn: out.push_back({frame->GetSequenceNumber(), 1}); break;
        case FrameSkipper::Verdict::kHeldFrameGoesOn: {
            const FrameSkipper::Resend held = skipper.TakeHeldFrame(timing.duration);
            out.push_back({held.frame.GetSequenceNumber(), held.duration.ConvertScale(30).value});
            skipper.HeldFrameSent();
            break;
        }
        }
        skipper.FrameWentOn();
    }
    return out;
}

// Three units, of which two are followed.
const char kUnits[3] = {};
const void* const kA = &kUnits[0];
const void* const kB = &kUnits[1];
const void* const kC = &kUnits[2];
const void* const kFollowed[] = {kA, kB};

TEST(FrameSkipper, KeepsOneFrameInEveryDropValuePlusTwoWithTheTimeOfAll) {
    const struct {
        UInt32 dropValue;
        std::vector<WentOn> out;
    } cases[] = {
        {0, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
        {1, {{0, 3}, {3, 3}}},
        {2, {{0, 4}}},
        {4, {{0, 6}}},
    };
    for (const auto& c : cases) {
        FrameSkipper skipper(0);
        skipper.Follow(kFollowed);
        skipper.SetDropValue(kA, c.dropValue);
        EXPECT_EQ(Skip(skipper, 6), c.out) << c.dropValue;
    }
}

TEST(FrameSkipper, FollowsTheLargestValueOfTheFollowedUnitsOnly) {
    FrameSkipper skipper(0);
    skipper.SetDropValue(kA, 1);  // before following: no unit is known
    EXPECT_EQ(Skip(skipper, 3).size(), 3u);

    skipper.Follow(kFollowed);
    skipper.SetDropValue(kA, 2);
    skipper.SetDropValue(kB, 5);
    skipper.SetDropValue(kC, 9);             // not followed
    skipper.SetDropValue(kB, std::nullopt);  // unreadable
    EXPECT_EQ(Skip(skipper, 7), (std::vector<WentOn>{{0, 7}}));
    skipper.SetDropValue(kB, 0);
    EXPECT_EQ(Skip(skipper, 4), (std::vector<WentOn>{{0, 4}}));

    skipper.StopFollowing();
    EXPECT_EQ(Skip(skipper, 2).size(), 2u);
}

TEST(FrameSkipper, AFixedModulusKeepsOneInEveryNAndIgnoresTheFollowedUnits) {
    for (const UInt32 modulus : {1u, 3u}) {
        FrameSkipper skipper(modulus);
        skipper.Follow(kFollowed);
        skipper.SetDropValue(kA, 1);
        const std::vector<WentOn> expected = modulus == 1
                                                 ? std::vector<WentOn>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}
                                                 : std::vector<WentOn>{{0, 3}, {3, 3}};
        EXPECT_EQ(Skip(skipper, 6), expected) << modulus;
    }
}

TEST(FrameSkipper, AResetOrANewDecoderForgetsTheHeldFrameAndItsTime) {
    for (const bool reset : {true, false}) {
        FrameSkipper skipper(3);
        Skip(skipper, 2);
        ASSERT_NE(skipper.GetHeldFrame(), nullptr);
        reset ? skipper.Reset() : skipper.ForgetHeldFrame();
        EXPECT_EQ(skipper.GetHeldFrame(), nullptr);
        EXPECT_EQ(Skip(skipper, 3), (std::vector<WentOn>{{0, 3}})) << "a whole new cycle";
    }
}

}  // namespace
}  // namespace Cairn::Testing
