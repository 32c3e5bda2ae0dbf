#include "VideoOutputHarness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Video/PixelBuffer.h"

namespace Cairn::Testing {
namespace {

constexpr OrbTime kStep = OrbTime::Make(1, 1000);
constexpr SInt64 kLeadFrames = 2;

double MeanLuma(const CVPixelBuffer& picture, int fromX, int toX) {
    const std::byte* bytes = picture.GetBaseAddress();
    double sum = 0;
    for (int row = 0; row < picture.GetHeight(); ++row) {
        for (int x = fromX; x < toX; ++x) sum += double(ToUInt8(bytes[row * picture.GetBytesPerRow() + 2 * x + 1]));
    }
    return sum / (double(picture.GetHeight()) * (toX - fromX));
}

UInt32 SampleFlagsOf(char type) {
    switch (type) {
    case 'I': return mediaSampleIsDependedOnByOthers;
    case 'P': return mediaSampleNotSync | mediaSampleIsDependedOnByOthers | mediaSampleEarlierDisplayTimesAllowed;
    default: return mediaSampleNotSync | mediaSampleIsNotDependedOnByOthers;
    }
}

}  // namespace

std::vector<CodedPicture> NumberedClip() {
    static const std::vector<CodedPicture> pictures = SplitMPEG2Pictures(
        ReadFile(Fixture("numbered.m2v",
                         "-f lavfi -i color=c=black:size=64x48:rate=30000/1001 -vf "
                         "\"geq=lum='if(lt(X,32),16+4*mod(N,50),16+4*floor(N/50))':cb=128:cr=128\" -frames:v 660 "
                         "-c:v mpeg2video -bf 2 -g 12 -q:v 2 -f mpeg2video")));
    return pictures;
}

Buffers NumberedFrames(std::size_t count) {
    std::vector<CodedPicture> pictures = NumberedClip();
    pictures.resize(std::min(count, pictures.size()));
    Buffers frames = MPEG2Buffers(pictures, OrbFormatDescription::CreateVideo("mp2v"_4cc, kClipSize));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        KEL::Unit::Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(SampleFlagsOf(pictures[i].type),
                                                                               *frames[i]);
    }
    return frames;
}

int NumberIn(const CVPixelBuffer& picture) {
    const int half = picture.GetWidth() / 2;
    const auto code = [](double luma) { return int(std::lround((luma - 16) / 4)); };
    return code(MeanLuma(picture, 0, half)) + 50 * code(MeanLuma(picture, half, picture.GetWidth()));
}

double DisplayTimeOf(int index) {
    return double((index + 2) * kFrameTicks) / kTimescale;
}

void Screen::Display(UInt32, CVPixelBuffer* picture, SInt64, SInt64, SInt32, UInt32, OrbSampleBuffer*, void* refCon) {
    auto& screen = *static_cast<Screen*>(refCon);
    if (!picture) return;
    const int number = NumberIn(*picture);
    {
        const std::lock_guard lock(screen.mMutex);
        screen.mShown.push_back({number, screen.timeline ? screen.timeline->GetTime().GetSeconds() : 0});
    }
    if (screen.afterShowing) screen.afterShowing(number);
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

Presentation::Presentation(Buffers clip)
    : synchronizer(OpenUnit(UnitKind::FanOut)),
      output(OpenUnit(UnitKind::VideoOutput)),
      input(std::make_unique<ScriptedInput>(*output)),
      frames(std::move(clip)) {
    screen.timeline = coordinator->GetCoordinatedOutputTimebase();
    coordinator->RegisterOutput(CairnOutputCoordinator::Medium::Video, *synchronizer, *output);
    output->SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator);
    output->SetProperty(kCairnUnitProperty_Timebase, graphTimebase);
    output->SetProperty(kCairnUnitProperty_DisplayCallback, screen.Callback());
    output->Initialize();
    coordinator->Reset();
    output->Start();
    coordinator->NoteVideoOutputSynchronizerPrimed(synchronizer.Get(), frames.front()->GetPresentationTimeStamp());
}

Presentation::~Presentation() {
    CatchStatus([&] { output->Stop(); });
    CatchStatus([&] { output->Uninitialize(); });
    output->Close();
    synchronizer->Close();
}

OrbTime Presentation::Now() const {
    return coordinator->GetCoordinatedOutputTimebase()->GetTime();
}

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
    const UInt32 state = coordinator->GetState();
    if (state == CairnOutputCoordinator::kState_VideoOutputsPriming) {
        Feed(1);
    } else if (state >= CairnOutputCoordinator::kState_StartingToRun) {
        const OrbTime now = Now();
        while (next < frames.size() &&
               frames[next]->GetDecodeTimeStamp() - OrbTime::Make(kLeadFrames * kFrameTicks, kTimescale) <= now) {
            Feed(1);
        }
    }
    output->Pull();
    clock->Advance(kStep);
}

void Presentation::RunToEnd() {
    OrbTime last = kOrbTimeZero;
    for (const auto& frame : frames) last = std::max(last, frame->GetPresentationTimeStamp());
    const OrbTime end = last + OrbTime::Make(1, 2);
    for (int steps = 0; steps < 600'000; ++steps) {
        if (next == frames.size() && Now().IsNumeric() && Now() > end) return;
        Step();
    }
    ADD_FAILURE() << "the presentation never reached its end";
}

}  // namespace Cairn::Testing
