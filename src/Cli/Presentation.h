#pragma once

// The graph of `cairn play`, from a paced source to the screen and a sound device, and the host's part in it.
//
//     video   source -> master video synchronizer -> output-side video synchronizer -> video output
//     sound   source -> converter to float -> output-side audio synchronizer -> audio output
//
// The graph's timebase T runs on the source's clock and the master anchors it. An output coordinator starts the two
// outputs together on a timebase C of its own, beside T. Sound alone has no coordinator: a master audio synchronizer
// before the output-side one anchors T, and the first pull waits until 0.25 s of sound is due, which the device's
// queue keeps as its margin.
//
//     Presentation presentation(graph, source, video, sound, {.device = id});
//     presentation.Prepare();       // initializes the source, then the outputs, then the synchronizers
//     presentation.Begin();         // resets the coordinator, starts the sinks and then the source
//     while (presentation.Turn()) { ... pull the graph; draw the visual context ... }
//
// Every call comes from the graph's thread.

#include <optional>
#include <vector>

#include "Graph/Graph.h"
#include "Platform/Audio/SoundDevices.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Platform/Video/VisualContext.h"

namespace Cairn::Cli {

class Presentation : Pinned {
public:
    struct Sound {
        AudioDeviceID device = kAudioObjectUnknown;  // none follows the default output device
        double latency = 0;                          // of the device, in seconds
    };

    // Adds the chains of the tracks given. `source` is the paced unit whose clock the presentation follows.
    Presentation(Graph& graph, CairnUnit& source, std::optional<Port> video, std::optional<Port> audio,
                 const Sound& sound);

    void Prepare();
    void Begin();
    // The host's turn before each round of pulls: steps the coordinator. False once the last picture and the last
    // sound have been presented after the source's end, or the start-up never came about.
    bool Turn();

    QTVisualContext& GetVisualContext() const { return *mVisualContext; }
    CairnUnit* GetVideoOutput() const { return mVideoOutput; }
    CairnUnit* GetAudioOutput() const { return mAudioOutput; }
    // Seconds of media presented so far.
    double GetPosition() const;

private:
    struct Track {
        CairnUnit* master = nullptr;  // the synchronizer that anchors T, if this track's does
        CairnUnit* synchronizer = nullptr;
        CairnUnit* output = nullptr;
    };

    void WireVideo(Port video);
    void WireAudio(Port audio);
    void WatchTheSource(Port port);
    void WatchTheEnd(Port port);
    void SetTimeLines(CairnUnit& synchronizer, CairnUnit& clockSource);
    void WaitForTheFirstSound();
    bool HasBeenPresented() const;
    // Where T's time falls in host time, or none while T cannot tell.
    std::optional<UInt64> HostTimeOf(const OrbTime& time) const;

    Graph& mGraph;
    CairnUnit& mSource;
    const Sound mSound;
    Ref<QTVisualContext> mVisualContext = QTVisualContext::Create();
    Ref<OrbTimebase> mTimebase;                // T
    Ref<CairnOutputCoordinator> mCoordinator;  // with pictures only
    Track mVideo;
    Track mAudio;
    CairnUnit* mVideoOutput = nullptr;
    CairnUnit* mAudioOutput = nullptr;

    // What the source has given, on the graph's thread.
    std::vector<bool> mBusEnded;     // of each bus of the source that the graph reads
    OrbTime mFirstTime;              // the earliest start of a picture or a sound
    OrbTime mLastTime;               // the latest end of one
    std::optional<UInt64> mEndedAt;  // host time at which every bus of the source had ended
};

}  // namespace Cairn::Cli
