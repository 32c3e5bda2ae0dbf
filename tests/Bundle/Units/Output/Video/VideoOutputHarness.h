#pragma once

// A video output on a manual clock, under an output coordinator, showing a clip whose pictures carry their numbers.

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "Platform/Host/OutputCoordinator.h"
#include "Platform/Host/UnitRecords.h"
#include "Platform/MediaCore/ManualClock.h"
#include "Platform/Video/VisualContext.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {

// The first frames of NumberedClip in decode order, timed as MPEG2Buffers does, with the sample flags of their picture
// types.
Buffers NumberedFrames(std::size_t count);
// Where MPEG2Buffers shows a display index, in seconds.
double DisplayTimeOf(int index);

struct ShownPicture {
    int number;
    double at;  // on the coordinated timebase, seconds
    // The display time that the display procedure was given, in seconds at the timescale given with it; NaN without
    // a valid time and a timescale, and for a visual context.
    double told = std::nan("");
};

// The display procedure: what was shown, and when. Runs on the decoder's threads.
class Screen {
public:
    static void Display(UInt32 flags, CVPixelBuffer* picture, SInt64, SInt64, SInt32, UInt32, OrbSampleBuffer*,
                        void* refCon);
    CairnVideoOutputDisplayCallback Callback() { return {&Display, this}; }
    void Record(int number, double told = std::nan(""));

    std::vector<ShownPicture> GetShown() const;
    std::vector<int> GetNumbers() const;

    const OrbTimeline* timeline = nullptr;
    // Called after each picture is recorded, on the decoder's thread.
    std::function<void(int number)> afterShowing;

private:
    mutable std::mutex mMutex;
    std::vector<ShownPicture> mShown;
};

// How a presentation is set up: where the pictures go, and whether sound starts with them.
struct PresentationSetup {
    bool visualContext = false;      // else the display procedure; the host takes the newest image at every step
    std::optional<OrbTime> latency;  // with sound: its output's latency
};

// Steps a host's loop a millisecond at a time: Idle, the frames that are due, a pull, the clock. The synchronizer is a
// test double that notes the clip's first display time as its lowest and hands the output each frame two frames ahead
// of its decode time. With sound, doubles of the audio synchronizer and output ask for the earliest video time once and
// note the output primed once the video outputs are.
class Presentation : Pinned {
public:
    explicit Presentation(Buffers frames, const PresentationSetup& setup = {});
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
    Ref<CairnUnit> audioSynchronizer;
    Ref<CairnUnit> audioOutput;
    Ref<QTVisualContext> context;
    std::optional<OrbTime> latency;
    bool askedForVideoTime = false;
    bool audioPrimed = false;
    OrbTime lastFed = kOrbTimeInvalid;  // on the clock, while the timebase does not yet run
    Screen screen;
    std::function<void()> beforeStep;
    Buffers frames;
    std::size_t next = 0;
};

}  // namespace Cairn::Testing
