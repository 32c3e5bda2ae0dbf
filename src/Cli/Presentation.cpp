#include "Cli/Presentation.h"

#include <algorithm>
#include <thread>

#include "Cli/Interruption.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/UnitProperties.h"

namespace Cairn::Cli {
namespace {

// The sound that the first pull of sound alone finds waiting, which stays in the device's queue as its margin.
constexpr double kSoundAloneMargin = 0.25;
// How long a source may take to give its first buffer before the presentation goes on without waiting for it.
constexpr UInt64 kLongestWaitForTheFirstSound = 5 * kNanosecondsPerSecond;
// After the last picture's end, so that it is seen whole, and the last sound is heard.
constexpr double kLastPresentation = 0.1;
// A start-up that has not come about this long after the source's end will not: a clip that ends while the outputs
// still prime shows little or nothing, and ends all the same.
constexpr UInt64 kLongestWaitAfterTheEnd = 3 * kNanosecondsPerSecond;
constexpr UInt32 kTurnMilliseconds = 4;

std::optional<OrbTime> EndOf(const OrbSampleBuffer& buffer) {
    const OrbTime start =
        buffer.GetPresentationTimeStamp().IsNumeric() ? buffer.GetPresentationTimeStamp() : buffer.GetDecodeTimeStamp();
    const OrbTime duration = buffer.GetDuration();
    if (!start.IsNumeric() || !duration.IsNumeric()) return std::nullopt;
    return start + duration;
}

}  // namespace

Presentation::Presentation(Graph& graph, CairnUnit& source, std::optional<Port> video, std::optional<Port> audio,
                           const Sound& sound)
    : mGraph(graph), mSource(source), mSound(sound) {
    mGraph.SetRunsPastTheEnd(true);
    mGraph.SetPollInterval(kTurnMilliseconds);
    if (video) WireVideo(*video);
    if (audio) WireAudio(*audio);
}

// The master synchronizer re-anchors T on the source's frames and passes them on as they are; the output-side one
// primes them for the coordinated start.
void Presentation::WireVideo(Port video) {
    WatchTheSource(video);
    mVideo.master = &mGraph.Append(video, UnitKind::VideoSynchronizer);
    mVideo.master->SetProperty<UInt8>(kCairnUnitProperty_IsTimebaseMaster, 1);
    WatchTheEnd(*mVideo.master);
    mVideo.synchronizer = &mGraph.Append(*mVideo.master, UnitKind::VideoSynchronizer);
    mVideo.synchronizer->SetProperty<UInt32>(kCairnUnitProperty_SynchronizerDirection, 1);
    // Sinks are pulled in the order added: the pictures first.
    mVideoOutput = mVideo.output = &mGraph.Append(*mVideo.synchronizer, UnitKind::VideoOutput);
    mVideoOutput->SetProperty(kCairnUnitProperty_VisualContext, mVisualContext);
}

void Presentation::WireAudio(Port audio) {
    WatchTheSource(audio);
    CairnUnit& converter = mGraph.Append(audio, UnitKind::AudioConverter);
    const AudioStreamBasicDescription floatSound =
        AudioStreamBasicDescription::PCM(0, 0, 32, kAudioFormatFlagsCanonical);
    converter.SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
                          CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = floatSound}).Get());
    WatchTheEnd(converter);
    Port toOutput = converter;
    if (!mVideo.master) {
        mAudio.master = &mGraph.Append(converter, UnitKind::AudioSynchronizer);
        mAudio.master->SetProperty<UInt8>(kCairnUnitProperty_IsTimebaseMaster, 1);
        toOutput = *mAudio.master;
    }
    mAudio.synchronizer = &mGraph.Append(toOutput, UnitKind::AudioSynchronizer);
    mAudio.synchronizer->SetProperty<UInt32>(kCairnUnitProperty_SynchronizerDirection, 1);
    mAudioOutput = mAudio.output = &mGraph.Append(*mAudio.synchronizer, UnitKind::AudioOutput);
    mAudioOutput->SetProperty<UInt32>(kCairnUnitProperty_DeviceID, mSound.device);
}

// Once a bus of the source has ended, the coordinator keeps its start-up, so that the last pictures are shown; the
// presentation ends once every bus has.
void Presentation::WatchTheSource(Port port) {
    const std::size_t index = mBusEnded.size();
    mBusEnded.push_back(false);
    mGraph.Observe(port, [this, index](OrbSampleBuffer*, UInt32 pullFlags) {
        if (!(pullFlags & kEndOfStream) || mBusEnded[index]) return;
        mBusEnded[index] = true;
        if (mCoordinator) mCoordinator->NoteSourceEnded();
        if (std::ranges::all_of(mBusEnded, [](bool ended) { return ended; })) mEndedAt = GetHostTime();
    });
}

// The times of what leaves the port, on T.
void Presentation::WatchTheEnd(Port port) {
    mGraph.Observe(port, [this](OrbSampleBuffer* buffer, UInt32) {
        if (!buffer || !buffer->GetDataBuffer()) return;
        const std::optional<OrbTime> end = EndOf(*buffer);
        if (!end) return;
        const OrbTime start = *end - buffer->GetDuration();
        if (!mFirstTime.IsValid() || start < mFirstTime) mFirstTime = start;
        if (!mLastTime.IsValid() || *end > mLastTime) mLastTime = *end;
    });
}

void Presentation::SetTimeLines(CairnUnit& synchronizer, CairnUnit& clockSource) {
    synchronizer.SetProperty(kCairnUnitProperty_ClockSourceUnit, &clockSource);
    synchronizer.SetProperty(kCairnUnitProperty_Timebase, mTimebase);
    if (mCoordinator) synchronizer.SetProperty(kCairnUnitProperty_OutputCoordinator, mCoordinator);
}

// The source's clock exists once it is initialized, and the outputs' once they are: the synchronizers read them at
// their own Initialize.
void Presentation::Prepare() {
    mSource.Initialize();
    const Ref<OrbClock> clock = mSource.CopyProperty<OrbClock>(kCairnUnitProperty_Clock);
    Require(clock != nullptr, kCairnErr_NoHostTimeClock);
    mTimebase = OrbTimebase::Create(clock);
    if (mVideo.output) {
        mCoordinator = CairnOutputCoordinator::Create(clock);
        mCoordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, *mVideo.synchronizer, *mVideo.output);
        if (mAudio.output) {
            mCoordinator->RegisterOutput(CairnOutputCoordinator::Medium::Audio, *mAudio.synchronizer, *mAudio.output);
        }
    }

    for (const Track* track : {&mVideo, &mAudio}) {
        if (!track->output) continue;
        if (track->master) SetTimeLines(*track->master, mSource);
        SetTimeLines(*track->synchronizer, *track->output);
        track->output->SetProperty(kCairnUnitProperty_Timebase, mTimebase);
        if (mCoordinator) track->output->SetProperty(kCairnUnitProperty_OutputCoordinator, mCoordinator);
    }
    // Intra-only pictures without sound would otherwise be shown as they come, not at their times.
    if (mVideo.output && !mAudio.output) mVideo.output->SetProperty<UInt32>(kCairnUnitProperty_TimebaseUsage, 1);
    mGraph.Initialize();
}

void Presentation::Begin() {
    if (mCoordinator) mCoordinator->Reset();
    mGraph.Start();
    if (!mCoordinator) WaitForTheFirstSound();
}

void Presentation::WaitForTheFirstSound() {
    const UInt64 start = GetHostTime();
    while (GetInterruption() == 0 && !mSource.SourceCanRenderNow().canRender &&
           GetHostTime() - start < kLongestWaitForTheFirstSound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const UInt64 due = GetHostTime();
    while (GetInterruption() == 0 && GetHostTime() - due < kSoundAloneMargin * kNanosecondsPerSecond) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMilliseconds));
    }
}

bool Presentation::Turn() {
    if (mCoordinator) mCoordinator->Idle();
    if (!mEndedAt) return true;
    if (HasBeenPresented()) return false;
    return GetHostTime() - *mEndedAt < kLongestWaitAfterTheEnd;
}

bool Presentation::HasBeenPresented() const {
    if (!mLastTime.IsNumeric()) return true;
    const OrbTime last = mLastTime + OrbTime::MakeWithSeconds(kLastPresentation, 1000);
    if (mCoordinator) {
        // C reads a picture's time when it is shown, and a sound's when it is heard.
        const OrbTimebase& c = *mCoordinator->GetCoordinatedOutputTimebase();
        return mCoordinator->GetState() >= CairnOutputCoordinator::kState_StartingToRun && c.GetRate() > 0 &&
               c.GetTime() >= last;
    }
    // Sound alone is heard its margin and the device's latency after it is due.
    const std::optional<UInt64> due = HostTimeOf(last);
    return due &&
           GetHostTime() >= *due + static_cast<UInt64>((kSoundAloneMargin + mSound.latency) * kNanosecondsPerSecond);
}

std::optional<UInt64> Presentation::HostTimeOf(const OrbTime& time) const {
    if (!mTimebase || mTimebase->GetRate() == 0) return std::nullopt;
    const OrbTime host = OrbSyncConvertTime(time, *mTimebase, OrbClock::GetHostTimeClock());
    if (!host.IsNumeric()) return std::nullopt;
    return static_cast<UInt64>(host.ConvertScale(kHostTimescale).value);
}

double Presentation::GetPosition() const {
    if (!mFirstTime.IsNumeric()) return 0;
    OrbTime now = mLastTime;
    if (mCoordinator && mCoordinator->GetCoordinatedOutputTimebase()->GetRate() > 0) {
        now = std::min(now, mCoordinator->GetCoordinatedOutputTimebase()->GetTime());
    }
    return std::max(0.0, (now - mFirstTime).GetSeconds());
}

}  // namespace Cairn::Cli
