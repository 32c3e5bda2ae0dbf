/*
 * Captures from a simulated sound device with KELUHALInput and checks the samples, sequence
 * numbers, times and discontinuity flags of the buffers. Capture ties the parts together: Cycles
 * advances the manual clock, the device runs its cycles, the unit stores them, and Drain renders
 * until nothing waits. The device's signal depends just on channel and frame, so a test can work
 * out the expected samples from a buffer's time stamp. Buffers that a test still holds occupy
 * slots of the unit's pool, so releasing them is part of the test. Device notices have to be
 * awaited with WaitForNotices before a test relies on them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Bundle/KELUPublic/TestUnits.h"
#include "Bundle/Units/Input/HAL/KEL_Unit_Input_HAL.h"
#include "Platform/Audio/SimulatedSoundDevice.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

using KEL::Unit::KELUHALInput;

constexpr UInt32 kCycle = 512;
constexpr SInt32 kRate = 48000;
constexpr UInt32 kChannels = 2;
// 48000 / 2048 is 23.4, rounded up to 24, and 24 x 4 makes 96. A change to kCycle or kRate has to
// be carried over to this number.
constexpr UInt32 kSlots = 96;  // a second of 4-byte samples in slots of 512 frames: ceil(48000 / 2048) x 4

// The remainder lies in 0 to 65520, so the result stays within -32760 / 32768 and 32760 / 32768,
// and float holds it exactly. Frame 0 gives -32760 / 32768 on channel 0 and 6448 / 32768 on
// channel 1. As 65521 is prime, a channel repeats itself after 65521 frames and no sooner, so
// shifted or swapped samples show up.
float Signal(UInt32 channel, UInt64 frame) {
    return static_cast<float>(SInt32((frame * 7919 + channel * 104729) % 65521) - 32760) / 32768.0F;
}

// A sound input on a simulated stereo device that a manual clock drives: each Advance runs the cycles then due.
struct Capture {
    Capture()
        : clock(OrbManualClock::Create()),
          device(SimulatedSoundDevice::Create({.uid = "capture",
                                               .outputChannels = 0,
                                               .inputChannels = kChannels,
                                               .framesPerCycle = kCycle,
                                               .clock = clock,
                                               .inputSignal = Signal})),
          unit(KEL::Unit::Testing::OpenTestUnit<KELUHALInput>("hal "_4cc)) {
        unit->SetProperty<AudioDeviceID>(kCairnUnitProperty_DeviceID, device->GetID());
        unit->Initialize();
    }
    // Stop and Uninitialize are wrapped one by one, because a test may have unplugged the device
    // and an error must not leave a destructor or skip the steps after it.
    ~Capture() {
        CatchStatus([&] { unit->Stop(); });
        CatchStatus([&] { unit->Uninitialize(); });
        unit->Close();
        device->Unplug();
    }

    // Three cycles are 1536 frames, or 32 ms. The product is made in 64 bits.
    void Cycles(UInt32 count) { clock->Advance(OrbTime::Make(SInt64{count} * kCycle, kRate)); }
    // The returned references keep their slots taken until the caller lets them go.
    Buffers Drain() {
        Buffers buffers;
        while (Ref<OrbSampleBuffer> buffer = unit->Render().buffer) buffers.push_back(buffer);
        return buffers;
    }
    KELUHALInput& Object() { return KEL::Unit::Testing::ObjectOf<KELUHALInput>(*unit); }

    // Members are built in this order, and the device is created with the clock, so the clock has
    // to stand before it.
    Ref<OrbManualClock> clock;
    Ref<SimulatedSoundDevice> device;
    Ref<CairnUnit> unit;
};

AudioTimeStamp TimeStampOf(const OrbSampleBuffer& buffer) {
    const std::optional<AudioTimeStamp> stamp =
        buffer.GetAttachment(kCairnSampleBufferAttachmentKey_CAAudioTimeStamp).AsRecord<AudioTimeStamp>();
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. A missing stamp
    // fails the test and reads as zeros.
    EXPECT_TRUE(stamp.has_value());
    return stamp.value_or(AudioTimeStamp{});
}

// The channels lie one after the other, not interleaved. A full cycle has 512 x 2 x 4 = 4096
// bytes, so channel 1 starts at byte 2048 and has 512 samples.
std::vector<float> ChannelOf(const OrbSampleBuffer& buffer, UInt32 channel) {
    const Bytes bytes = BytesOf(buffer);
    const std::size_t perChannel = bytes.size() / kChannels;
    std::vector<float> samples(perChannel / sizeof(float));
    std::memcpy(samples.data(), bytes.data() + channel * perChannel, perChannel);
    return samples;
}

TEST(HALInput, CapturesTheDevicesSamplesBitExactInNumberedBuffersWhoseTimesChain) {
    Capture capture;
    const AnnouncementCounter announced(*capture.unit, kCairnUnitProperty_RenderRequested);
    capture.unit->Start();
    capture.Cycles(10);
    // Off the IO thread, by the unit's worker.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (announced.GetCount() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // The wait above ends after ten seconds at the latest, so a missing announcement fails here
    // instead of hanging.
    EXPECT_GT(announced.GetCount(), 0);
    const Buffers buffers = capture.Drain();
    ASSERT_EQ(buffers.size(), 10u);

    for (std::size_t n = 0; n < buffers.size(); ++n) {
        const OrbSampleBuffer& buffer = *buffers[n];
        EXPECT_EQ(buffer.GetSequenceNumber(), n);
        EXPECT_EQ(buffer.GetDiscontinuityFlags(), 0u);
        EXPECT_EQ(buffer.GetNumSamples(), kCycle);
        EXPECT_TRUE(buffer.GetSampleSizeArray().empty());
        EXPECT_EQ(buffer.GetSampleTimingInfoArray()[0].duration, OrbTime::Make(1, kRate));
        EXPECT_EQ(buffer.GetFormatDescription()->GetStreamBasicDescription(),
                  AudioStreamBasicDescription::PCM(kRate, kChannels, 32, kAudioFormatFlagsCanonical));
        EXPECT_TRUE(buffer.GetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription).As<Object>());
        if (n > 0) {
            EXPECT_EQ(buffer.GetPresentationTimeStamp() - buffers[n - 1]->GetPresentationTimeStamp(),
                      OrbTime::Make(kCycle, kRate));
        }
        // The first frame comes from the device's own stamp, so the samples are checked against
        // the time the buffer claims.
        const auto firstFrame = static_cast<UInt64>(TimeStampOf(buffer).mSampleTime);
        EXPECT_EQ(firstFrame, n * kCycle);
        for (UInt32 channel = 0; channel < kChannels; ++channel) {
            std::vector<float> expected(kCycle);
            for (UInt32 i = 0; i < kCycle; ++i) expected[i] = Signal(channel, firstFrame + i);
            const std::vector<float> got = ChannelOf(buffer, channel);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(got, expected) << n << " " << channel;
        }
    }
}

TEST(HALInput, ADryPoolLosesCyclesWithAMatchingGapInNumbersAndTimesAndMarksTheNextBuffer) {
    Capture capture;
    capture.unit->Start();
    capture.Cycles(kSlots + 4);
    Buffers held = capture.Drain();
    // 100 cycles ran before anything was drained; the first 96 filled the pool and the last four
    // found no slot.
    ASSERT_EQ(held.size(), kSlots);
    const OrbTime first = held.front()->GetPresentationTimeStamp();
    // Gives the slots back. Without this the next cycle would be lost as well, so the time needed
    // later is taken first.
    held.clear();

    capture.Cycles(1);
    const Buffers after = capture.Drain();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->GetDiscontinuityFlags(), 0xc0u);
    // Numbers 0 to 95 were delivered and 96 to 99 went to the lost cycles, so this is 100, and its
    // time lies 100 x 512 = 51200 frames after the first.
    EXPECT_EQ(after[0]->GetSequenceNumber(), kSlots + 4);
    EXPECT_EQ(after[0]->GetPresentationTimeStamp() - first, OrbTime::Make(SInt64{kSlots + 4} * kCycle, kRate));
}

TEST(HALInput, AnOverloadMarksTheNextBufferAndTakesItsTimeAfresh) {
    Capture capture;
    capture.unit->Start();
    capture.Cycles(3);
    capture.device->Overload();
    AudioHardware::WaitForNotices();
    capture.Cycles(2);  // the first is lost
    const Buffers buffers = capture.Drain();
    ASSERT_EQ(buffers.size(), 4u);
    const OrbSampleBuffer& marked = *buffers[3];
    EXPECT_EQ(marked.GetDiscontinuityFlags(), UInt32{kDiscontinuity_DataLost});
    // A cycle lost to an overload takes no number, unlike one lost to a dry pool: 3 follows 2
    // directly.
    EXPECT_EQ(marked.GetSequenceNumber(), 3u);
    // A chained time would follow the last buffer; a fresh one counts the lost cycle as the device does.
    EXPECT_EQ(TimeStampOf(marked).mSampleTime, 4.0 * kCycle);
    const OrbTime gap = marked.GetPresentationTimeStamp() - buffers[2]->GetPresentationTimeStamp();
    // The buffers start at frames 1024 and 2048, about 21.3 ms apart. The fresh time is not
    // chained, so two frames of difference are allowed.
    EXPECT_NEAR(gap.GetSeconds(), 2.0 * kCycle / kRate, 2.0 / kRate);
}

// A cycle larger than a slot and a render that fails are lost as a cycle without a slot is.
TEST(HALInput, EveryLostCycleIsAGapInTheNumbersAndMarksTheNextBuffer) {
    Capture capture;
    // The device is stopped so that it adds no cycles of its own to those made by hand below.
    capture.device->StopRunning();
    capture.unit->Start();
    KELUHALInput& unit = capture.Object();
    UInt32 flags = 0;
    const AudioTimeStamp stamp{.mFlags = kAudioTimeStampSampleTimeValid};
    EXPECT_EQ(unit.DoInputRenderCallback(flags, stamp, 1, kCycle + 1, nullptr), kNoErr);
    EXPECT_NE(unit.DoInputRenderCallback(flags, stamp, 1, kCycle, nullptr), kNoErr);  // no cycle to render
    EXPECT_EQ(unit.DoInputRenderCallback(flags, stamp, 0, kCycle, nullptr), kCairnErr_InvalidElement);
    EXPECT_FALSE(capture.unit->SourceCanRenderNow().canRender);

    capture.device->StartRunning();
    AudioHardware::WaitForNotices();
    capture.Cycles(1);
    {
        // The inner scope releases this buffer before the slots are counted; if it were kept, the
        // loop would find one slot too few.
        const Buffers buffers = capture.Drain();
        ASSERT_EQ(buffers.size(), 1u);
        // The oversized cycle and the failed render took numbers 0 and 1. The call for element 0
        // was refused and took none.
        EXPECT_EQ(buffers[0]->GetSequenceNumber(), 2u);
        EXPECT_EQ(buffers[0]->GetDiscontinuityFlags() & 0xc0u, 0xc0u);
    }

    // Every slot is still the pool's.
    Buffers held;
    for (UInt32 i = 0; i < kSlots; ++i) {
        capture.Cycles(1);
        for (Ref<OrbSampleBuffer>& buffer : capture.Drain()) held.push_back(std::move(buffer));
    }
    EXPECT_EQ(held.size(), kSlots);
}

TEST(HALInput, AResetReturnsTheWaitingCyclesAndADeviceThatDiesEndsTheCapture) {
    Capture capture;
    capture.unit->Start();
    capture.Cycles(5);
    capture.unit->Reset();
    EXPECT_FALSE(capture.unit->SourceCanRenderNow().canRender);
    capture.Cycles(2);
    const Buffers buffers = capture.Drain();
    ASSERT_EQ(buffers.size(), 2u);
    // The numbers start again at 0 after the Reset, while the device's sample time runs on: five
    // cycles had passed, so the first frame is 2560.
    EXPECT_EQ(buffers[0]->GetSequenceNumber(), 0u);
    EXPECT_EQ(buffers[1]->GetSequenceNumber(), 1u);
    EXPECT_EQ(TimeStampOf(*buffers[0]).mSampleTime, 5.0 * kCycle);

    capture.device->Unplug();
    AudioHardware::WaitForNotices();
    capture.Cycles(2);
    EXPECT_FALSE(capture.unit->SourceCanRenderNow().canRender);
    EXPECT_STATUS(kAudioHardwareBadDeviceError, capture.unit->Start());
}

TEST(HALInput, AStartThatFailsLeavesNoListenerToCallTheGoneUnit) {
    Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<SimulatedSoundDevice> device =
        SimulatedSoundDevice::Create({.uid = "dies", .outputChannels = 0, .inputChannels = 1, .clock = clock});
    // Kept because the notices at the end are posted by id, after the unit is gone.
    const AudioDeviceID id = device->GetID();
    {
        const Ref<CairnUnit> unit = KEL::Unit::Testing::OpenTestUnit<KELUHALInput>("hal "_4cc);
        unit->SetProperty<AudioDeviceID>(kCairnUnitProperty_DeviceID, id);
        unit->Initialize();
        // Unplugged between Initialize and Start, so that Start is the call that fails.
        device->Unplug();
        AudioHardware::WaitForNotices();
        EXPECT_STATUS(kAudioHardwareBadDeviceError, unit->Start());
        unit->Uninitialize();
        unit->Close();
    }
    // A listener left behind would run on freed memory here.
    for (const FourCC selector :
         {kAudioDevicePropertyDeviceIsAlive, kAudioDeviceProcessorOverload, kAudioDevicePropertyDeviceIsRunning}) {
        AudioHardware::PostNotice(id, {selector, kAudioObjectPropertyScopeGlobal, 0});
    }
    // Waits for delivery, so that a listener left behind would be called within this test and not
    // after it.
    AudioHardware::WaitForNotices();
}

}  // namespace
}  // namespace Cairn::Testing
