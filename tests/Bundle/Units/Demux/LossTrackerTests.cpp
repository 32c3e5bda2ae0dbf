#include "Bundle/Units/Demux/MPEG2/LossTracker.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::LossTracker;
using Kind = LossTracker::Kind;

constexpr SInt64 kSoundFrame = 2160;  // 1152 samples at 48 kHz, in ticks of 90 kHz
constexpr SInt64 kPicture = 3600;     // at 25 pictures a second

// Pictures shown up to 4 * kPicture and sound given up to the frame at 2 * kSoundFrame.
LossTracker AfterFourPicturesAndThreeSoundFrames() {
    LossTracker losses;
    for (SInt64 i = 0; i < 4; ++i) losses.PictureGiven(i * kPicture, 25);
    for (SInt64 i = 0; i < 3; ++i) losses.SoundGiven(i * kSoundFrame);
    return losses;
}

TEST(LossTracker, OnlySoundThatGoesOnFromTheSoundGivenPlaysUnderThePicturesGiven) {
    const LossTracker losses = AfterFourPicturesAndThreeSoundFrames();
    const struct {
        SInt64 dts;
        bool follows, playsUnder;
    } cases[] = {
        {3 * kSoundFrame, true, true},
        {3 * kSoundFrame + 90, true, true},  // a millisecond off still goes on
        {3 * kSoundFrame + 91, false, false},
        {2 * kSoundFrame, false, false},  // a repeat
        {90'000, false, false},           // another recording's time
    };
    for (const auto& c : cases) {
        EXPECT_EQ(losses.FollowsSoundGiven(c.dts), c.follows) << c.dts;
        EXPECT_EQ(losses.PlaysUnderShownPictures(c.dts), c.playsUnder) << c.dts;
    }

    LossTracker pastThePictures;
    pastThePictures.PictureGiven(0, 25);
    pastThePictures.SoundGiven(kPicture);
    EXPECT_TRUE(pastThePictures.FollowsSoundGiven(kPicture + kSoundFrame));
    EXPECT_FALSE(pastThePictures.PlaysUnderShownPictures(kPicture + kSoundFrame));
    EXPECT_FALSE(LossTracker().FollowsSoundGiven(0));
}

// Dropped sound that runs on from the sound given, frame after frame, was lost; sound of another time is left out.
TEST(LossTracker, DroppedSoundIsLostOnItsOwnTimeLineAndLeftOutOnAnother) {
    LossTracker losses = AfterFourPicturesAndThreeSoundFrames();
    for (SInt64 i = 3; i < 6; ++i) losses.SoundDropped(i * kSoundFrame);
    for (SInt64 i = 0; i < 2; ++i) losses.SoundDropped(900'000 + i * kSoundFrame);
    EXPECT_EQ(losses.Held(Kind::Sound), 3u);
    EXPECT_EQ(losses.TakeSoundLeftOut(), 2u);
    EXPECT_EQ(losses.TakeSoundLeftOut(), 0u);

    // The next frame given tells the loss once; a silence in place of a lost frame counts itself.
    EXPECT_EQ(losses.TakeLost(Kind::Sound, true), 4u);
    EXPECT_EQ(losses.TakeLost(Kind::Sound, false), 0u);
    EXPECT_EQ(losses.TakeLost(Kind::Sound, true), 1u);
}

TEST(LossTracker, PicturesLostAreToldByTheNextPictureAndHeldUntilThen) {
    LossTracker losses;
    losses.PicturesLost(3);
    losses.PicturesLost(1);
    EXPECT_EQ(losses.Held(Kind::Pictures), 4u);
    EXPECT_EQ(losses.Held(Kind::Sound), 0u);
    EXPECT_EQ(losses.TakeLost(Kind::Sound, false), 0u);
    EXPECT_EQ(losses.TakeLost(Kind::Pictures, false), 4u);
    EXPECT_EQ(losses.Held(Kind::Pictures), 0u);
}

}  // namespace
}  // namespace Cairn::Testing
