#pragma once

// A video output on a manual clock, under an output coordinator, showing a clip whose pictures carry their numbers.

#include <condition_variable>
#include <mutex>

#include "Platform/Host/OutputCoordinator.h"
#include "Platform/Host/UnitRecords.h"
#include "Platform/MediaCore/ManualClock.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {

inline constexpr VideoDimensions kClipSize{64, 48};

// 64x48 MPEG-2 with two B pictures between references and an I picture every 12. The left half's luma is
// 16 + 4 x (display index mod 50), the right half's 16 + 4 x (display index / 50).
std::vector<CodedPicture> NumberedClip();
// In decode order, timed as MPEG2Buffers does, with the sample flags of their picture types.
Buffers NumberedFrames(std::size_t count);
// The display index that a picture's pixels tell.
int NumberIn(const CVPixelBuffer& picture);
// Where MPEG2Buffers shows a display index, in seconds.
double DisplayTimeOf(int index);

struct ShownPicture {
    int number;
    double at;  // on the coordinated timebase, seconds
};

// The display procedure: what was shown, and when. Runs on the decoder's threads.
class Screen {
public:
    static void Display(UInt32 flags, CVPixelBuffer* picture, SInt64, SInt64, SInt32, UInt32, OrbSampleBuffer*,
                        void* refCon);
    CairnVideoOutputDisplayCallback Callback() { return {&Display, this}; }

    std::vector<ShownPicture> GetShown() const;
    std::vector<int> GetNumbers() const;

    const OrbTimeline* timeline = nullptr;
    // Called after each picture is recorded, on the decoder's thread.
    std::function<void(int number)> afterShowing;

private:
    mutable std::mutex mMutex;
    std::vector<ShownPicture> mShown;
};

// Steps a host's loop a millisecond at a time: Idle, the frames that are due, a pull, the clock. The synchronizer is a
// stand-in that notes the clip's first display time as its lowest and hands the output each frame two frames ahead of
// its decode time.
class Presentation : Pinned {
public:
    explicit Presentation(Buffers frames);
    ~Presentation();

    void Step();
    // Until the coordinated timebase has passed the last frame's display time, and half a second more.
    void RunToEnd();
    void Feed(std::size_t count);
    // What a synchronizer does on a discontinuity: resets the coordinator and primes again from the next I picture.
    void RestartAtNextSyncFrame();

    OrbTime Now() const;  // on the coordinated timebase

    Ref<OrbManualClock> clock = OrbManualClock::Create();
    Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    Ref<OrbTimebase> graphTimebase = OrbTimebase::Create(clock);
    Ref<CairnUnit> synchronizer;
    Ref<CairnUnit> output;
    std::unique_ptr<ScriptedInput> input;
    Screen screen;
    std::function<void()> beforeStep;
    Buffers frames;
    std::size_t next = 0;
};

}  // namespace Cairn::Testing
