/*
 * Drives a device output unit by hand against a test device and checks which buffers reach the
 * device's queue and when the stream counts as ended. A test pushes numbered frames into the
 * scripted input, calls Pull to move them through the unit, and plays the device's part by taking
 * buffers out again. OpenDevice has to be declared before DeviceUnit: locals are destroyed in
 * reverse, so the unit is stopped and closed while its device is still open.
 */
#include <gtest/gtest.h>

#include "Platform/Core/HostTime.h"
#include "Support/TestDevices.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// The number becomes the buffer's sequence number, which Taken reads back, so a test can tell
// exactly which frames arrived and in what order.
Ref<OrbSampleBuffer> Frame(UInt64 number) {
    static const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV);
    return MakeBuffer(RandomBytes(80, UInt32(number)), format, number);
}

struct OpenDevice {
    // Both limits are written here, before a unit is initialized on the device. The queue sizes
    // the tests use, 30 and 2, stay below the capacity of 40.
    OpenDevice(UInt32 queueSize, UInt32 startupCount) : device(TestDevice::Create({.outputCapacity = 40})) {
        device->GetOutput().queueSize = queueSize;
        device->GetOutput().startupCount = startupCount;
    }
    ~OpenDevice() { device->Close(); }
    TestDevice* operator->() const { return device.Get(); }
    Ref<TestDevice> device;
};

// A device output unit on the device, fed from a script, started.
struct DeviceUnit {
    explicit DeviceUnit(const TestDevice& device) : unit(OpenUnit(UnitKind::DALOutput)), input(*unit) {
        unit->SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device.GetObjectID());
        unit->Initialize();
        unit->Start();
    }
    ~DeviceUnit() {
        // Stop and Uninitialize are wrapped one by one, so that a failure of the first does not
        // skip the second or leave the destructor as an exception.
        CatchStatus([&] { unit->Stop(); });
        CatchStatus([&] { unit->Uninitialize(); });
        unit->Close();
    }

    // Must stay ahead of input, which is constructed from *unit: members are initialized in the
    // order of their declaration.
    Ref<CairnUnit> unit;
    ScriptedInput input;
};

// Empties the device's queue: it takes buffers until TakeOne returns null. A second call therefore
// gives only what was queued since the first.
std::vector<UInt64> Taken(TestDevice& device) {
    std::vector<UInt64> numbers;
    while (const Ref<OrbSampleBuffer> buffer = device.TakeOne()) numbers.push_back(buffer->GetSequenceNumber());
    return numbers;
}

TEST(DeviceOutput, HoldsTheStartUpBuffersUntilThereIsOneMoreThanTheDeviceNeeds) {
    OpenDevice device(30, 3);
    DeviceUnit unit(*device.device);
    for (UInt64 n = 0; n < 3; ++n) {
        unit.input.Push(Frame(n));
        unit.unit->Pull();
    }
    EXPECT_EQ(device->GetOutput().GetQueued(), 0u);
    // With a start-up count of 3, three held frames are not enough. The fourth releases all four
    // at once, oldest first.
    unit.input.Push(Frame(3));
    unit.unit->Pull();
    EXPECT_EQ(Taken(*device.device), (std::vector<UInt64>{0, 1, 2, 3}));
}

TEST(DeviceOutput, SendsAStreamShorterThanTheStartUpAndEndsOnceTheDeviceHasPlayedIt) {
    OpenDevice device(30, 3);
    DeviceUnit unit(*device.device);
    unit.input.Push(Frame(0));
    unit.input.End();
    EXPECT_EQ(unit.unit->Pull(), 0u);
    // The end sends what start-up held, and waits for the device.
    EXPECT_EQ(unit.unit->Pull() & kEndOfStream, 0u);
    EXPECT_EQ(device->GetOutput().GetQueued(), 1u);
    EXPECT_FALSE(device->GetOutput().IsAtEndOfData());

    EXPECT_EQ(Taken(*device.device), (std::vector<UInt64>{0}));
    // Nothing pulls the unit between the take and this check, so taking the last buffer is enough
    // for the device to learn of the end.
    EXPECT_TRUE(device->GetOutput().IsAtEndOfData());
    EXPECT_EQ(unit.unit->Pull() & kEndOfStream, UInt32{kEndOfStream});
}

TEST(DeviceOutput, HoldsTheEndBackHalfASecondAtMostAndTellsADeviceWithNothingLeftAtOnce) {
    // Declared outside both blocks so that it outlives the units and devices that run under it.
    // Time moves only through Advance.
    ManualHostClock clock;
    {
        // The device takes nothing: the end passes once half a second is over, and the device was never told.
        OpenDevice device(30, 0);
        DeviceUnit unit(*device.device);
        unit.input.Push(Frame(0));
        unit.input.End();
        // Start-up is 0, so this pull already queues the frame. The next one meets the end, and
        // the half second counts from there, as the clock has not moved.
        unit.unit->Pull();
        EXPECT_EQ(unit.unit->Pull() & kEndOfStream, 0u);
        // One nanosecond short of 500 ms the end is still held back; the single nanosecond added
        // below reaches the limit exactly, and that is enough.
        clock.Advance(500 * kNanosecondsPerMillisecond - 1);
        EXPECT_EQ(unit.unit->Pull() & kEndOfStream, 0u);
        clock.Advance(1);
        EXPECT_EQ(unit.unit->Pull() & kEndOfStream, UInt32{kEndOfStream});
        EXPECT_FALSE(device->GetOutput().IsAtEndOfData());
    }
    {
        // The device has played everything when the end comes.
        OpenDevice device(30, 0);
        DeviceUnit unit(*device.device);
        unit.input.Push(Frame(0));
        // The frame is pulled and taken before the end is scripted, so the first pull that meets
        // the end finds an empty device and passes it on without any advance of the clock.
        unit.unit->Pull();
        EXPECT_EQ(Taken(*device.device), (std::vector<UInt64>{0}));
        unit.input.End();
        EXPECT_EQ(unit.unit->Pull() & kEndOfStream, UInt32{kEndOfStream});
        EXPECT_TRUE(device->GetOutput().IsAtEndOfData());
    }
}

TEST(DeviceOutput, StopsTakingWhileTheDeviceIsFullAndAsksForMoreWhenItTakesOne) {
    OpenDevice device(2, 0);
    DeviceUnit unit(*device.device);
    for (UInt64 n = 0; n < 2; ++n) {
        unit.input.Push(Frame(n));
        unit.unit->Pull();
    }
    const Readiness full = unit.unit->SinkCanRenderNow();
    EXPECT_FALSE(full.canRender);
    EXPECT_EQ(full.retryHint, 10u);

    // Created only once the queue is full, so the count holds just the request that TakeOne causes
    // by bringing the queue from 2 down to 1.
    const AnnouncementCounter requests(*unit.unit, kCairnUnitProperty_PullRequested);
    ASSERT_TRUE(device->TakeOne());
    EXPECT_EQ(requests.GetCount(), 1);
    EXPECT_TRUE(unit.unit->SinkCanRenderNow().canRender);
}

TEST(DeviceOutput, ALostDeviceTakesNothingMoreAndEndsTheStream) {
    OpenDevice device(30, 0);
    DeviceUnit unit(*device.device);
    device->Kill();
    // A lost device still reports that it can render. A caller that asks before it pulls would
    // otherwise never make the pull that returns the end of the stream.
    EXPECT_TRUE(unit.unit->SinkCanRenderNow().canRender);
    unit.input.Push(Frame(0));
    EXPECT_EQ(unit.unit->Pull() & kEndOfStream, UInt32{kEndOfStream});
    EXPECT_EQ(device->GetOutput().GetQueued(), 0u);
}

// The consumer holds the unit's handle: a unit that kept it past Cleanup would never be freed.
TEST(DeviceOutput, LetsGoOfItsOwnHandleAtEveryUninitialize) {
    OpenDevice device(30, 0);
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::DALOutput);
    unit->SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device->GetObjectID());
    // The baseline is read after the device is chosen and before the first Initialize, so any
    // excess later comes from initialization.
    const int held = unit->GetRetainCount();
    // The second pass shows that a new Initialize takes the handle again and that its Uninitialize
    // drops it again, not just the first one.
    for (int pass = 0; pass < 2; ++pass) {
        unit->Initialize();
        EXPECT_GT(unit->GetRetainCount(), held);
        unit->Uninitialize();
        EXPECT_EQ(unit->GetRetainCount(), held);
    }
    // The media type of input bus 0 can still be read after Uninitialize.
    EXPECT_EQ(unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Input, 0}), kMediaType_Muxed);
    unit->Close();
}

}  // namespace
}  // namespace Cairn::Testing
