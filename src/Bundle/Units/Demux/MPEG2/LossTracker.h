#pragma once

// Keeps the account of what a damaged stream lost while it waited for its next I picture, so that the next buffer made
// of each kind tells it, and what is still held at the end can be told too. It also answers whether sound that comes
// while the stream waits goes on from the sound given: such sound lost nothing. Times are in ticks of 90 kHz.
//
//     PictureGiven, SoundGiven        as each buffer is made, pictures also where no output takes them
//     PicturesLost, SoundDropped      as buffers are dropped, once the stream has begun
//     TakeLost, TakeSoundLeftOut      as a buffer is made, which tells what they answer
//
// It is used from one thread.

#include <optional>
#include <utility>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit {

class LossTracker {
public:
    enum class Kind : UInt8 { Pictures, Sound };

    void PictureGiven(SInt64 pts, double frameRate);
    void SoundGiven(SInt64 dts);
    bool FollowsSoundGiven(SInt64 dts) const;
    // Sound that follows the sound given and starts before the end of the pictures given.
    bool PlaysUnderShownPictures(SInt64 dts) const;

    void PicturesLost(UInt64 count) { mLost.pictures += count; }
    // Sound on the time line of the sound given was lost with the pictures over it; sound that begins a time line of
    // its own leads a new recording's first picture: the source holds it whole, and it is told as left out.
    void SoundDropped(SInt64 dts);

    // The count to tell with the next buffer of the kind, which is then forgotten. A silence that the demuxer put in
    // place of a lost frame counts itself.
    UInt64 TakeLost(Kind kind, bool isSilence);
    UInt64 TakeSoundLeftOut() { return std::exchange(mLost.soundLeftOut, 0); }
    // Still held, as at the end of the stream.
    UInt64 Held(Kind kind) const { return kind == Kind::Pictures ? mLost.pictures : mLost.sound; }

private:
    struct Counts {
        UInt64 pictures = 0;
        UInt64 sound = 0;
        UInt64 soundLeftOut = 0;
    };
    Counts mLost;
    std::optional<SInt64> mShownUntil;           // where the pictures given end
    std::optional<SInt64> mNextSoundDTS;         // of the sound that goes on from the sound given
    std::optional<SInt64> mNextDroppedSoundDTS;  // of sound dropped on the time line of the sound given
};

}  // namespace KEL::Unit
