#pragma once

// The MPEG-2 pictures that `cairn mux` feeds to HDV's mux, as they come from the pictures' source, less the B pictures
// that lead an open group after a loss or at the start of a new recording and refer back to a picture that the loss
// took or that the recording before holds: made against another, they would show what the tape never held.
//
//     UnreferencedPictures pictures(pull, secondsLostBefore, startsRecording);
//     Ref<OrbSampleBuffer> picture = pictures.Pull(flags);  // none while the next is awaited; flag 2 at the end
//     pictures.GetLeftOut();
//
// Everything runs on the graph's thread.

#include <cstddef>
#include <functional>
#include <optional>

#include "Graph/Graph.h"

namespace Cairn::Cli {

constexpr UInt32 kIPicture = 1;  // picture_coding_type
constexpr UInt32 kBPicture = 3;

// The offset of the first byte after the start code 00 00 01 `code`, or none.
std::optional<std::size_t> FindStartCode(ByteSpan bytes, UInt8 code);
// picture_coding_type of the first picture header, 0 when there is none.
UInt32 PictureCodingType(const OrbSampleBuffer& picture);

class UnreferencedPictures {
public:
    using Source = std::function<Ref<OrbSampleBuffer>(UInt32& flags)>;
    // The seconds of the pictures lost right before one, where a break comes; 0 otherwise.
    using LossBefore = std::function<double(const OrbSampleBuffer& picture)>;
    // Whether a new recording starts with it, joined to the one before.
    using RecordingStart = std::function<bool(const OrbSampleBuffer& picture)>;

    UnreferencedPictures(Source source, LossBefore lostBefore, RecordingStart startsRecording);

    Ref<OrbSampleBuffer> Pull(UInt32& flags);
    // B pictures left out so far.
    UInt64 GetLeftOut() const { return mLeftOut; }
    // Those left out right before the picture that the last Pull gave.
    UInt64 GetLeftOutBeforeLast() const { return mLeftOutBeforeLast; }

private:
    void LeaveOut(const OrbSampleBuffer& picture);
    Ref<OrbSampleBuffer> GiveLeader(Ref<OrbSampleBuffer> next, UInt32& flags);
    bool LeadsAGroupWhosePastIsLost(const OrbSampleBuffer& picture) const;
    void NoteCodingOrder(const OrbSampleBuffer& picture);

    const Source mSource;
    const LossBefore mLostBefore;
    const RecordingStart mStartsRecording;
    // The I picture after a loss, held while the B pictures that refer back past it to what was lost are left out.
    struct {
        Ref<OrbSampleBuffer> picture;
        OrbTime skipped = kOrbTimeZero;  // the durations of those left out
        UInt64 count = 0;
    } mLeader;
    // The picture that came after them, given next.
    struct {
        Ref<OrbSampleBuffer> picture;
        UInt32 flags = 0;
        bool held = false;
    } mFollowing;
    struct {
        UInt64 run = 0;                 // B pictures since the last I or P picture
        std::optional<UInt64> lastRun;  // between the two before, where no loss came between
        bool anchored = false;          // an I or P picture came
    } mCodingOrder;
    UInt64 mLeftOut = 0;
    UInt64 mLeftOutBeforeLast = 0;
};

}  // namespace Cairn::Cli
