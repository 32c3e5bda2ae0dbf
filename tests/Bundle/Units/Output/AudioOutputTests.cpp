#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "Graph/Bundle.h"
#include "Platform/Audio/SimulatedSoundDevice.h"
#include "Platform/Host/GraphNotifications.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Support/Units.h"

namespace Cairn {
namespace {

using Testing::ScriptedInput;

constexpr UInt32 kPeriod = 512;
constexpr SInt32 kRate = 48000;

// One device cycle of stereo float whose every sample is `value`.
Ref<OrbSampleBuffer> Constant(float value, SInt64 start) {
    static const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(kRate, 2, 32, kAudioFormatFlagsCanonical),
        AudioChannelLayout{.mChannelDescriptions = {{kAudioChannelLabel_Left}, {kAudioChannelLabel_Right}}});
    const std::vector<float> samples(2 * kPeriod, value);
    const OrbSampleTimingInfo timing{OrbTime::Make(1, kRate), OrbTime::Make(start, kRate), kOrbTimeInvalid};
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(std::as_bytes(std::span(samples))),
                                    .format = format,
                                    .numSamples = kPeriod,
                                    .timing = std::span(&timing, 1),
                                    .sequenceNumber = 0});
}

// `frames` frames of stereo float from frame `start` on, whose left sample is the frame's number from 1 on and whose
// right is its negative.
Ref<OrbSampleBuffer> Ramp(SInt64 start, UInt32 frames) {
    std::vector<float> samples(2 * frames);
    for (UInt32 i = 0; i < frames; ++i) {
        samples[i] = static_cast<float>(start + i + 1);
        samples[frames + i] = -samples[i];
    }
    Ref<OrbSampleBuffer> buffer = Constant(0, start);
    const OrbSampleTimingInfo timing{OrbTime::Make(1, kRate), OrbTime::Make(start, kRate), kOrbTimeInvalid};
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(std::as_bytes(std::span(samples))),
                                    .format = Retain(buffer->GetFormatDescription()),
                                    .numSamples = frames,
                                    .timing = std::span(&timing, 1),
                                    .sequenceNumber = 0});
}

// An audio output under a coordinator whose start-up the test plays by posting its notifications, on simulated devices
// driven by a manual clock.
class CoordinatedAudioOutput : public testing::Test {
public:
    void SetUp() override {
        first->MakeDefault(AudioDirection::Output);
        AudioHardware::WaitForNotices();
        unit->SetProperty<CairnOutputCoordinator*>({kCairnUnitProperty_OutputCoordinator}, coordinator.Get());
        unit->SetProperty<OrbTimebase*>({kCairnUnitProperty_Timebase}, timebase.Get());
        unit->Initialize();
        unit->Start();
    }
    void TearDown() override {
        unit->Stop();
        unit->Uninitialize();
    }

    void Post(Key name) { CairnGraphGetNotificationCenter().PostNotification(name, coordinator.Get()); }
    // The coordinator's whole start-up, as the unit hears it, while it is pulled buffers of `value`.
    void StartUp(float value) {
        Post(kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed);
        Feed(value, 20);
        Post(kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed);
        Post(kCairnOutputCoordinatorNotification_StartupComplete);
    }
    // Pulls `count` buffers, one device cycle of time apiece.
    void Feed(float value, int count) {
        for (int i = 0; i < count; ++i) {
            input.Push(Constant(value, next));
            next += kPeriod;
            unit->Pull();
            clock->Advance(OrbTime::Make(kPeriod, kRate));
        }
    }
    void Idle(int cycles) {
        for (int i = 0; i < cycles; ++i) {
            unit->Pull();
            clock->Advance(OrbTime::Make(kPeriod, kRate));
        }
    }

    Ref<OrbManualClock> clock = OrbManualClock::Create();
    Ref<SimulatedSoundDevice> first = SimulatedSoundDevice::Create({.uid = "first", .clock = clock});
    Ref<SimulatedSoundDevice> second = SimulatedSoundDevice::Create({.uid = "second", .clock = clock});
    Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    Ref<CairnUnit> unit = OpenUnit(UnitKind::AudioOutput);
    ScriptedInput input{*unit};
    SInt64 next = 0;
};

std::set<float> ValuesFrom(const std::vector<float>& heard, std::size_t from) {
    return {heard.begin() + static_cast<std::ptrdiff_t>(std::min(from, heard.size())), heard.end()};
}

// An overload, a stall of the device, a stall of the pulls and a change of default device each make the unit reset the
// coordinator once; after the start-up that follows it plays again, and nothing that it had before the reset.
TEST_F(CoordinatedAudioOutput, ABreakDownResetsAndPlaysAgainWithNoOldAudio) {
    const struct {
        const char* what;
        std::function<void(CoordinatedAudioOutput&)> breakDown;
        bool changesDevice;
    } cases[] = {
        {"overload", [](auto& t) { t.first->Overload(); }, false},
        {"pause",
         [](auto& t) {
             t.first->StopRunning();
             AudioHardware::WaitForNotices();
             t.first->StartRunning();
         },
         false},
        // The device runs its queue dry; the IO thread's message reaches a later pull.
        {"stalled pull", [](auto& t) { t.clock->Advance(OrbTime::Make(3, 1)); }, false},
        {"default device", [](auto& t) { t.second->MakeDefault(AudioDirection::Output); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Post(kCairnOutputCoordinatorNotification_Reset);
        StartUp(0.25F);
        Feed(0.25F, 50);  // plays
        EXPECT_EQ(ValuesFrom(first->GetHeard(0), first->GetHeardFrameCount() - kPeriod), std::set<float>{0.25F});

        int resetCount = 0;
        auto counter = CairnGraphGetNotificationCenter().AddListener(
            kCairnOutputCoordinatorNotification_Reset, coordinator.Get(), [&](const auto&) { ++resetCount; });
        c.breakDown(*this);
        AudioHardware::WaitForNotices();
        Ref<SimulatedSoundDevice> playing = c.changesDevice ? second : first;
        const UInt64 breakFrame = playing->GetHeardFrameCount();
        Feed(0.25F, 3);  // a pull resets; what comes now is from before the new start-up
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             resetCount == 0 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Feed(0.25F, 1);
        }
        EXPECT_EQ(resetCount, 1);

        StartUp(0.75F);
        Feed(0.75F, 100);
        const std::vector<float> heard = playing->GetHeard(1);
        EXPECT_EQ(ValuesFrom(heard, breakFrame + 2 * kPeriod), (std::set<float>{0.0F, 0.75F}));
        EXPECT_EQ(heard.back(), 0.75F);
        if (c.changesDevice) {
            first->MakeDefault(AudioDirection::Output);
            AudioHardware::WaitForNotices();
            Idle(3);
        }
    }
}

// The default device that changes while the unit stands still is the one that it plays on when it starts again.
TEST_F(CoordinatedAudioOutput, FollowsADefaultDeviceThatChangedWhileItWasStopped) {
    Post(kCairnOutputCoordinatorNotification_Reset);
    StartUp(0.25F);
    Feed(0.25F, 50);
    unit->Stop();
    second->MakeDefault(AudioDirection::Output);
    AudioHardware::WaitForNotices();
    unit->Start();
    Post(kCairnOutputCoordinatorNotification_Reset);
    StartUp(0.75F);
    Feed(0.75F, 100);
    EXPECT_EQ(ValuesFrom(second->GetHeard(0), 0), (std::set<float>{0.0F, 0.75F}));
    EXPECT_EQ(ValuesFrom(first->GetHeard(0), 0), (std::set<float>{0.0F, 0.25F}));
    first->MakeDefault(AudioDirection::Output);
    AudioHardware::WaitForNotices();
}

TEST_F(CoordinatedAudioOutput, ItsClockMeasuresTheDevicesRate) {
    Ref<SimulatedSoundDevice> fast = SimulatedSoundDevice::Create({.uid = "fast", .driftPPM = 1000, .clock = clock});
    fast->MakeDefault(AudioDirection::Output);
    AudioHardware::WaitForNotices();
    const auto deviceClock = Adopt(unit->GetProperty<OrbClock*>({kCairnUnitProperty_Clock}));
    ASSERT_TRUE(deviceClock);
    Feed(0.5F, 1000);  // the first pull moves the unit to the fast device
    const OrbTime clockStart = deviceClock->GetTime();
    const OrbTime masterStart = clock->GetTime();
    Feed(0.5F, 1000);
    const double rate =
        (deviceClock->GetTime() - clockStart).GetSeconds() / (clock->GetTime() - masterStart).GetSeconds();
    EXPECT_GT(fast->GetCycleCount(AudioDirection::Output), 1900u);
    EXPECT_NEAR(rate, 1.001, 20e-6);
}

// A device whose cycles vary in size, some larger than its own period and some smaller, fed in pieces of yet another
// size: every sample pulled is heard once, in order, with nothing between.
TEST(AudioOutput, PlaysEverySampleOnADeviceWhoseCyclesVaryInSize) {
    constexpr UInt32 kPiece = 480;
    constexpr int kPieces = 200;
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<SimulatedSoundDevice> device =
        SimulatedSoundDevice::Create({.uid = "varying", .outputCycleFrames = {512, 600, 424, 7}, .clock = clock});
    device->MakeDefault(AudioDirection::Output);
    AudioHardware::WaitForNotices();
    {
        Ref<CairnUnit> unit = OpenUnit(UnitKind::AudioOutput);
        ScriptedInput input{*unit};
        unit->Initialize();
        unit->Start();
        for (int i = 0; i < kPieces + 100; ++i) {  // then until the queue has run dry
            if (i < kPieces) input.Push(Ramp(SInt64{i} * kPiece, kPiece));
            unit->Pull();
            clock->Advance(OrbTime::Make(kPiece, kRate));
        }
        unit->Stop();
        unit->Uninitialize();
    }
    const std::vector<float> left = device->GetHeard(0);
    const std::vector<float> right = device->GetHeard(1);
    const auto first = static_cast<std::size_t>(std::ranges::find(left, 1.0F) - left.begin());
    ASSERT_LT(first, left.size());
    const std::size_t end = first + std::size_t{kPieces} * kPiece;
    ASSERT_LE(end, left.size());
    for (std::size_t f = 0; f < left.size(); ++f) {
        const float expected = f < first || f >= end ? 0.0F : static_cast<float>(f - first + 1);
        ASSERT_EQ(left[f], expected) << "frame " << f;
        ASSERT_EQ(right[f], -expected) << "frame " << f;
    }
    device->Unplug();
}

// The host's Resets, Stops and Starts, the coordinator's Resets and a change of default device, while the device plays
// on its own thread and the message thread answers it; then it still plays what it is pulled.
TEST(AudioOutput, TakesRepeatedResetsStopsAndStartsWhileItsDevicePlaysInRealTime) {
    Ref<SimulatedSoundDevice> first = SimulatedSoundDevice::Create({.uid = "real time", .framesPerCycle = 128});
    first->MakeDefault(AudioDirection::Output);
    Ref<SimulatedSoundDevice> other = SimulatedSoundDevice::Create({.uid = "other real time", .framesPerCycle = 128});
    AudioHardware::WaitForNotices();
    const auto coordinator = CairnOutputCoordinator::Create(Retain(&OrbClock::GetHostTimeClock()));
    const auto post = [&](Key name) { CairnGraphGetNotificationCenter().PostNotification(name, coordinator.Get()); };
    Ref<CairnUnit> unit = OpenUnit(UnitKind::AudioOutput);
    ScriptedInput input{*unit};
    unit->SetProperty<CairnOutputCoordinator*>({kCairnUnitProperty_OutputCoordinator}, coordinator.Get());
    unit->SetProperty<OrbTimebase*>({kCairnUnitProperty_Timebase},
                                    OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock())).Get());
    unit->Initialize();
    SInt64 next = 0;
    const auto feed = [&](int count) {
        for (int i = 0; i < count; ++i) {
            input.Push(Constant(0.5F, next));
            next += kPeriod;
            unit->Pull();
        }
    };
    const auto heardPulledAudio = [&] { return std::ranges::count(other->GetHeard(0), 0.5F) > 0; };
    const auto startUp = [&] {
        feed(2);
        post(kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed);
        feed(20);
        post(kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed);
        post(kCairnOutputCoordinatorNotification_StartupComplete);
    };
    // A loaded machine can run the queue dry, and the unit then resets the coordinator: the start-up follows again.
    bool reset = false;
    auto resets = CairnGraphGetNotificationCenter().AddListener(kCairnOutputCoordinatorNotification_Reset,
                                                                coordinator.Get(), [&](const auto&) { reset = true; });
    const int rounds = 12;
    for (int round = 0; round <= rounds; ++round) {
        unit->Start();
        coordinator->Reset();
        startUp();
        reset = false;
        if (round == 5) other->MakeDefault(AudioDirection::Output);
        // The last round plays until what was mixed after the start-up is heard.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0;; ++i) {
            const bool done = round < rounds
                                  ? i == 10
                                  : i % 25 == 0 && (heardPulledAudio() || std::chrono::steady_clock::now() > deadline);
            if (done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            feed(1);
            if (round == rounds && std::exchange(reset, false)) startUp();
        }
        unit->Stop();
        unit->Reset();
    }
    unit->Uninitialize();
    EXPECT_TRUE(heardPulledAudio());
    first->Unplug();
    other->Unplug();
}

}  // namespace
}  // namespace Cairn
