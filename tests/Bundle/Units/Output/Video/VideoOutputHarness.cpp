/*
 * Drives a video output by hand, a millisecond at a time, and records what it shows. Feed moves
 * frames from the clip into the scripted input and pulls the output; decoded pictures come back
 * through Screen::Display or, with a visual context, are collected at the end of Step. Either way
 * they end up in Screen::Record, which stamps them with the coordinated time. The coordinator's
 * state decides in each step whether frames are paced by the clock or by that timebase.
 */
#include "VideoOutputHarness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Video/DecompressionSession.h"
#include "Platform/Video/PixelBuffer.h"

namespace Cairn::Testing {
namespace {

constexpr OrbTime kStep = OrbTime::Make(1, 1000);
constexpr SInt64 kLeadFrames = 2;

UInt32 SampleFlagsOf(char type) {
    switch (type) {
    case 'I': return mediaSampleIsDependedOnByOthers;
    case 'P': return mediaSampleNotSync | mediaSampleIsDependedOnByOthers | mediaSampleEarlierDisplayTimesAllowed;
    default: return mediaSampleNotSync | mediaSampleIsNotDependedOnByOthers;
    }
}

}  // namespace

Buffers NumberedFrames(std::size_t count) {
    std::vector<CodedPicture> pictures = NumberedClip();
    // A count beyond the clip's length gives the whole clip; without the minimum, resize would pad
    // it with empty pictures.
    pictures.resize(std::min(count, pictures.size()));
    Buffers frames = MPEG2Buffers(pictures, OrbFormatDescription::CreateVideo("mp2v"_4cc, kNumberedClipSize));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        KEL::Unit::Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(SampleFlagsOf(pictures[i].type),
                                                                               *frames[i]);
    }
    return frames;
}

double DisplayTimeOf(int index) {
    // Index 0 is shown two frame times after zero, index 3 five frame times after.
    return double((index + 2) * kFrameTicks) / kTimescale;
}

void Screen::Display(UInt32, CVPixelBuffer* picture, SInt64 displayTime, SInt64, SInt32 timescale,
                     UInt32 validTimeFlags, OrbSampleBuffer*, void* refCon) {
    // Both conditions are needed before dividing: a time of 3003 at a timescale of 30000 is
    // recorded as 0.1001 s, while a missing time or a timescale of 0 gives NaN. A call without a
    // picture records nothing.
    const bool timed = (validTimeFlags & kICMValidTime_DisplayTimeStampIsValid) && timescale > 0;
    if (picture) {
        static_cast<Screen*>(refCon)->Record(NumberIn(*picture),
                                             timed ? double(displayTime) / timescale : std::nan(""));
    }
}

void Screen::Record(int number, double told) {
    {
        const std::lock_guard lock(mMutex);
        mShown.push_back({number, timeline ? timeline->GetTime().GetSeconds() : 0, told});
    }
    // Called after the lock is released, so that the callback may itself call GetShown or
    // GetNumbers; the mutex is not recursive.
    if (afterShowing) afterShowing(number);
}

std::vector<ShownPicture> Screen::GetShown() const {
    const std::lock_guard lock(mMutex);
    return mShown;
}

std::vector<int> Screen::GetNumbers() const {
    std::vector<int> numbers;
    for (const ShownPicture& shown : GetShown()) numbers.push_back(shown.number);
    return numbers;
}

Presentation::Presentation(Buffers clip, const PresentationSetup& setup)
    : synchronizer(OpenUnit(UnitKind::FanOut)),
      output(OpenUnit(UnitKind::VideoOutput)),
      input(std::make_unique<ScriptedInput>(*output)),
      latency(setup.latency),
      frames(std::move(clip)) {
    screen.timeline = coordinator->GetCoordinatedOutputTimebase();
    coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, *synchronizer, *output);
    // A latency is what turns sound on: only then are audio units opened and registered with the
    // coordinator.
    if (latency) {
        audioSynchronizer = OpenUnit(UnitKind::FanOut);
        audioOutput = OpenUnit(UnitKind::FanOut);
        coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Audio, *audioSynchronizer, *audioOutput);
    }
    output->SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
    output->SetProperty(kCairnUnitProperty_Timebase, graphTimebase);
    if (setup.visualContext) {
        context = QTVisualContext::Create();
        output->SetProperty(kCairnUnitProperty_VisualContext, context);
    } else {
        output->SetProperty(kCairnUnitProperty_DisplayCallback, screen.Callback());
    }
    output->Initialize();
    coordinator->Reset();
    output->Start();
    // Primes with the first frame's display time, so the clip must not be empty.
    coordinator->NoteVideoOutputSynchronizerPrimed(synchronizer.Get(), frames.front()->GetPresentationTimeStamp());
}

Presentation::~Presentation() {
    // An exception that left a destructor would end the program, so these two calls go through
    // CatchStatus and the units are closed afterwards.
    CatchStatus([&] { output->Stop(); });
    CatchStatus([&] { output->Uninitialize(); });
    output->Close();
    synchronizer->Close();
    if (audioOutput) audioOutput->Close();
    if (audioSynchronizer) audioSynchronizer->Close();
}

OrbTime Presentation::Now() const {
    return coordinator->GetCoordinatedOutputTimebase()->GetTime();
}

// Each frame gets a pull of its own. Asking for more frames than are left feeds the rest and
// stops.
void Presentation::Feed(std::size_t count) {
    for (; count > 0 && next < frames.size(); --count) {
        input->Push(frames[next++]);
        output->Pull();
    }
}

void Presentation::RestartAtNextSyncFrame() {
    while (next < frames.size() && KEL::Unit::Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(
                                       *frames[next]) != mediaSampleIsDependedOnByOthers) {
        ++next;
    }
    ASSERT_LT(next + 3, frames.size());
    coordinator->Reset();
    // The lowest display time that a synchronizer holds once the pictures up to the next reference have come.
    OrbTime lowest = frames[next]->GetPresentationTimeStamp();
    for (std::size_t i = next + 1; i < next + 3; ++i) lowest = std::min(lowest, frames[i]->GetPresentationTimeStamp());
    coordinator->NoteVideoOutputSynchronizerPrimed(synchronizer.Get(), lowest);
}

void Presentation::Step() {
    if (beforeStep) beforeStep();
    coordinator->Idle();
    // Read once after Idle, so the whole step acts on one state even if the calls below move the
    // coordinator on.
    const UInt32 state = coordinator->GetState();
    if (latency && state == CairnOutputCoordinator::kState_VideoOutputsPriming && !askedForVideoTime) {
        coordinator->GetEarliestVideoPresentationTime();
        askedForVideoTime = true;
    }
    if (latency && state == CairnOutputCoordinator::kState_WaitingForAudioOutputs && !audioPrimed) {
        coordinator->NoteAudioOutputPrimed(audioOutput.Get(), *latency);
        audioPrimed = true;
    }
    if (state == CairnOutputCoordinator::kState_VideoOutputsPriming ||
        state == CairnOutputCoordinator::kState_WaitingForAudioOutputs) {
        // Before the timebase runs, a source paced by its clock gives a frame each frame time.
        const OrbTime now = clock->GetTime();
        // lastFed starts out invalid, so the first frame goes in at once and the later ones at
        // least a frame time apart.
        if (!lastFed.IsValid() || now - lastFed >= OrbTime::Make(kFrameTicks, kTimescale)) {
            Feed(1);
            lastFed = now;
        }
    } else if (state >= CairnOutputCoordinator::kState_StartingToRun) {
        const OrbTime now = Now();
        // A frame is due two frame times before its decode time: one to be decoded at frame 5 goes
        // in once the timebase reaches frame 3. The loop catches up when several are due together.
        while (next < frames.size() &&
               frames[next]->GetDecodeTimeStamp() - OrbTime::Make(kLeadFrames * kFrameTicks, kTimescale) <= now) {
            Feed(1);
        }
    }
    output->Pull();
    clock->Advance(kStep);
    if (context) {
        if (const std::optional<QTVisualContext::Image> image = context->CopyImageForTime(GetHostTime());
            image && image->picture) {
            screen.Record(NumberIn(*image->picture));
        }
    }
}

void Presentation::RunToEnd() {
    OrbTime last = kOrbTimeZero;
    // The last frame in decode order need not be the last one shown, so all of them are searched.
    for (const auto& frame : frames) last = std::max(last, frame->GetPresentationTimeStamp());
    const OrbTime end = last + OrbTime::Make(1, 2);
    // Bounds the run at 600,000 steps of 1 ms, ten minutes on the manual clock, so a presentation
    // that stalls fails instead of looping forever.
    for (int steps = 0; steps < 600'000; ++steps) {
        // All frames must have been fed as well, and a time that is not numeric never counts as
        // past the end.
        if (next == frames.size() && Now().IsNumeric() && Now() > end) return;
        Step();
    }
    ADD_FAILURE() << "the presentation never reached its end";
}

}  // namespace Cairn::Testing
