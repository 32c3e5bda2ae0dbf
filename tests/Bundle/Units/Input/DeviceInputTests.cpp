#include <gtest/gtest.h>

#include <unistd.h>

#include <numeric>
#include <thread>

#include "Platform/Core/HostTime.h"
#include "Platform/Core/Power.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/TestDevices.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr OrbTime kFrame = OrbTime::Make(1001, 30000);

OrbSampleTimingInfo FrameTiming(UInt64 number) {
    return {.duration = kFrame,
            .presentationTimeStamp = OrbTime::Make(SInt64(number) * 1001, 30000),
            .decodeTimeStamp = OrbTime::Make(SInt64(number) * 1001, 30000)};
}

// Intra-only frames numbered as a device numbers them.
Ref<OrbSampleBuffer> Frame(UInt64 number, UInt32 flags = 0) {
    static const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateMuxed(
        kMuxedStreamType_DV, Dictionary::Create({{kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true}}).Get());
    Ref<OrbSampleBuffer> buffer = MakeBuffer(RandomBytes(80, UInt32(number)), format, number, FrameTiming(number));
    buffer->SetDiscontinuityFlags(flags);
    return buffer;
}

// A device input unit on the device, started.
struct DeviceUnit {
    explicit DeviceUnit(const CairnDevice& device) : unit(OpenUnit(UnitKind::DALInput)) {
        unit->SetProperty<UInt32>(kCairnUnitProperty_DeviceID, device.GetObjectID());
        unit->Initialize();
        unit->Start();
    }
    ~DeviceUnit() {
        CatchStatus([&] { unit->Stop(); });
        CatchStatus([&] { unit->Uninitialize(); });
        unit->Close();
    }
    RenderResult Pull() { return unit->Render(); }

    Ref<CairnUnit> unit;
};

struct OpenDevice {
    explicit OpenDevice(std::size_t capacity) : device(TestDevice::Create({.inputCapacity = capacity})) {}
    ~OpenDevice() { device->Close(); }
    TestDevice* operator->() const { return device.Get(); }
    Ref<TestDevice> device;
};

TEST(DeviceInput, ALoneUnitLeavesWhatItHasNoRoomForWithTheDeviceAndLosesNothing) {
    OpenDevice device(3);
    DeviceUnit unit(*device.device);
    for (UInt64 n = 0; n < 3; ++n) ASSERT_TRUE(device->GetInput().Put(Frame(n)));

    // Its queue holds as many as the device's, and is full: no token leaves the device's queue before it pulls.
    ASSERT_EQ(unit.Pull().buffer->GetSequenceNumber(), 0u);
    for (UInt64 n = 3; n < 5; ++n) ASSERT_TRUE(device->GetInput().Put(Frame(n)));
    ASSERT_EQ(unit.Pull().buffer->GetSequenceNumber(), 1u);
    EXPECT_EQ(device->GetInput().GetQueued(), 1u);

    std::vector<UInt64> numbers;
    while (Ref<OrbSampleBuffer> buffer = unit.Pull().buffer) numbers.push_back(buffer->GetSequenceNumber());
    EXPECT_EQ(numbers, (std::vector<UInt64>{2, 3, 4}));
    EXPECT_EQ(device->GetInput().starts, 1);
}

TEST(DeviceInput, TwoUnitsShareOneStreamAndTheFullOneAloneFoldsTheFramesItLost) {
    OpenDevice device(3);
    auto fast = std::make_unique<DeviceUnit>(*device.device);
    auto slow = std::make_unique<DeviceUnit>(*device.device);
    EXPECT_EQ(device->GetInput().starts, 1);
    const auto put = [&](UInt64 number, UInt32 flags = 0) {
        ASSERT_TRUE(device->GetInput().Put(Frame(number, flags)));
    };
    const auto fastTakes = [&](UInt64 number) { ASSERT_EQ(fast->Pull().buffer->GetSequenceNumber(), number); };

    for (UInt64 n : {10, 11, 12}) put(n);
    const Ref<OrbSampleBuffer> first = fast->Pull().buffer;
    ASSERT_EQ(first->GetSequenceNumber(), 10u);
    // The slow one's queue is full: it loses 13 and 14.
    put(13);
    fastTakes(11);
    put(14);
    fastTakes(12);
    EXPECT_EQ(slow->Pull().buffer.Get(), first.Get());  // the same buffer, not a copy
    EXPECT_EQ(slow->Pull().buffer->GetSequenceNumber(), 11u);
    EXPECT_EQ(slow->Pull().buffer->GetSequenceNumber(), 12u);

    put(15, kDiscontinuity_Soft);
    fastTakes(13);
    put(16);
    fastTakes(14);
    put(17, kDiscontinuity_StreamBreak);

    // Frame 15 goes out in place of 13: 13's number and time, and the lost frames' duration.
    const Ref<OrbSampleBuffer> folded = slow->Pull().buffer;
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->GetSequenceNumber(), 13u);
    EXPECT_EQ(folded->GetPresentationTimeStamp(), FrameTiming(13).presentationTimeStamp);
    EXPECT_EQ(folded->GetDuration(), kFrame + kFrame);
    EXPECT_EQ(folded->GetDiscontinuityFlags(), UInt32{kDiscontinuity_Soft});
    // The numbers go on without a gap until a hard break, which goes out as it came.
    const Ref<OrbSampleBuffer> next = slow->Pull().buffer;
    EXPECT_EQ(next->GetSequenceNumber(), 14u);
    EXPECT_EQ(next->GetPresentationTimeStamp(), FrameTiming(16).presentationTimeStamp);
    EXPECT_EQ(slow->Pull().buffer->GetSequenceNumber(), 17u);

    fast.reset();
    EXPECT_EQ(device->GetInput().stops, 0);
    slow.reset();
    EXPECT_EQ(device->GetInput().stops, 1);
}

TEST(DeviceInput, ALostDeviceEndsTheStreamAndWhatItHadQueuedIsGone) {
    OpenDevice device(4);
    DeviceUnit unit(*device.device);
    ASSERT_TRUE(device->GetInput().Put(Frame(0)));
    ASSERT_TRUE(device->GetInput().Put(Frame(1)));
    ASSERT_TRUE(unit.Pull().buffer);
    ASSERT_TRUE(device->GetInput().Put(Frame(2)));

    device->Kill();
    EXPECT_EQ(device->GetInput().stops, 1);
    const RenderResult result = unit.Pull();
    EXPECT_FALSE(result.buffer);
    EXPECT_EQ(result.flags, UInt32{kEndOfStream});
    const Readiness readiness = unit.unit->SourceCanRenderNow();
    EXPECT_FALSE(readiness.canRender);
    EXPECT_EQ(readiness.retryHint, 0u);
}

TEST(DeviceInput, ASleepGivesAMarkerInPlaceOfWhatWasQueuedAndTheStreamGoesOnAfterTheWake) {
    OpenDevice device(4);
    DeviceUnit unit(*device.device);
    for (UInt64 n = 0; n < 3; ++n) ASSERT_TRUE(device->GetInput().Put(Frame(n)));
    PostPowerNotice(PowerNotice::SystemWillSleep);

    const Ref<OrbSampleBuffer> marker = unit.Pull().buffer;
    ASSERT_TRUE(marker);
    EXPECT_FALSE(marker->GetDataBuffer());
    EXPECT_EQ(GetNoDataReason(*marker), kNoDataReason_SleepWake);
    EXPECT_EQ(marker->GetSequenceNumber(), 0u);
    EXPECT_EQ(marker->GetDiscontinuityFlags(), UInt32{kDiscontinuity_SleepWake});
    EXPECT_FALSE(unit.Pull().buffer);  // frames 1 and 2 are gone

    PostPowerNotice(PowerNotice::SystemHasPoweredOn);
    // The pull that notices the wake still gives a marker; the frames after it come as they are.
    std::vector<bool> hadData;
    for (UInt64 n = 3; n < 6; ++n) {
        ASSERT_TRUE(device->GetInput().Put(Frame(n)));
        hadData.push_back(unit.Pull().buffer->GetDataBuffer() != nullptr);
    }
    EXPECT_EQ(hadData, (std::vector<bool>{false, true, true}));
}

TEST(DeviceInput, AStreamStartedAgainStillAsksItsUnitToRender) {
    OpenDevice device(4);
    DeviceUnit unit(*device.device);
    unit.unit->Stop();
    unit.unit->Start();
    const AnnouncementCounter requests(*unit.unit, kCairnUnitProperty_RenderRequested);
    ASSERT_TRUE(device->GetInput().Put(Frame(0)));
    EXPECT_GT(requests.GetCount(), 0);
    EXPECT_EQ(unit.Pull().buffer->GetSequenceNumber(), 0u);
    EXPECT_EQ(device->GetInput().starts, 2);
}

// A deck behind a pipe: its bytes, written from a thread of their own and then closed.
struct PipedDeck : Pinned {
    explicit PipedDeck(Bytes bytes) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        readEnd = ends[0];
        writer = std::thread([bytes = std::move(bytes), fd = ends[1]] {
            for (std::size_t at = 0; at < bytes.size();)
                at += std::max<ssize_t>(0, ::write(fd, bytes.data() + at, bytes.size() - at));
            ::close(fd);
        });
    }
    ~PipedDeck() {
        writer.join();
        ::close(readEnd);
    }
    Path GetPath() const { return "/dev/fd/" + std::to_string(readEnd); }

    int readEnd = -1;
    std::thread writer;
};

void WaitForDelivered(const ByteStreamInputDevice& device, UInt64 count) {
    while (device.GetBuffersDelivered() < count) std::this_thread::yield();
}

ByteSpan FrameOf(const Bytes& file, UInt64 number) {
    return ByteSpan(file).subspan(number * kDVNTSC.frameSize, kDVNTSC.frameSize);
}

// A tape that comes faster than its consumer takes it waits in the device, which waits for room: nothing is lost.
TEST(DeviceInput, ALoneUnitHoldsBackADeckThatOutrunsItsSlowConsumerAndLosesNothing) {
    constexpr UInt64 kFrames = 20;
    const Bytes file = ReadFile(DVFixture(kDVNTSC, {.frames = kFrames}));
    PipedDeck deck(file);
    const Ref<ByteStreamInputDevice> device = ByteStreamInputDevice::Open(deck.GetPath(), {.queueCapacity = 4});
    {
        DeviceUnit unit(*device);
        std::vector<UInt64> numbers;
        Bytes received;
        UInt64 mostAhead = 0;
        while (numbers.size() < kFrames) {
            // The consumer takes a frame only once the device is four ahead of it.
            WaitForDelivered(*device, std::min<UInt64>(kFrames, numbers.size() + 4));
            mostAhead = std::max(mostAhead, device->GetBuffersDelivered() - numbers.size());
            const Ref<OrbSampleBuffer> buffer = unit.Pull().buffer;
            ASSERT_TRUE(buffer);
            numbers.push_back(buffer->GetSequenceNumber());
            Append(received, buffer->GetDataBuffer()->GetDataPointer());
        }
        std::vector<UInt64> expected(kFrames);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(numbers, expected);
        EXPECT_TRUE(SameBytes(received, file));
        // Four in the device's queue and four in the unit's: the device waited for the rest.
        EXPECT_LE(mostAhead, 8u);

        while (!device->HasDeliveredAll()) std::this_thread::yield();
        device->Kill();
        EXPECT_EQ(unit.Pull().flags, UInt32{kEndOfStream});
    }
    device->Close();
}

// Of two units on one replayed file, the one that does not keep up loses frames, and folds them, DV being intra-only.
TEST(DeviceInput, TwoUnitsShareAReplayedFileAndTheSlowOneAloneFoldsTheFramesItLost) {
    constexpr UInt64 kFrames = 12;
    constexpr UInt64 kFramePeriod = 1001 * kNanosecondsPerSecond / 30000 + 1;
    const Path fixture = DVFixture(kDVNTSC, {.frames = kFrames});
    const Bytes file = ReadFile(fixture);
    ManualHostClock clock;
    const Ref<ByteStreamInputDevice> device = ByteStreamInputDevice::Open(fixture, {.queueCapacity = 4});
    ASSERT_TRUE(device->IsPaced());
    {
        DeviceUnit fast(*device);
        DeviceUnit slow(*device);
        std::vector<UInt64> slowNumbers;
        std::vector<Ref<OrbSampleBuffer>> slowFrames;
        const auto slowTakesAll = [&] {
            while (Ref<OrbSampleBuffer> buffer = slow.Pull().buffer) {
                slowNumbers.push_back(buffer->GetSequenceNumber());
                slowFrames.push_back(std::move(buffer));
            }
        };
        for (UInt64 n = 0; n < kFrames; ++n) {
            // Each frame comes at its time, and the fast one takes it at once.
            WaitForDelivered(*device, n + 1);
            EXPECT_EQ(device->GetBuffersDelivered(), n + 1);
            const Ref<OrbSampleBuffer> buffer = fast.Pull().buffer;
            ASSERT_TRUE(buffer);
            EXPECT_EQ(buffer->GetSequenceNumber(), n);
            EXPECT_TRUE(SameBytes(buffer->GetDataBuffer()->GetDataPointer(), FrameOf(file, n)));
            // The slow one sleeps through frames 4 to 7, having room for four.
            if (n >= 7) slowTakesAll();
            clock.Advance(kFramePeriod);
        }
        // Frame 8 goes out in place of the first frame it lost, for as long as the four, and the numbers go on.
        EXPECT_EQ(slowNumbers, (std::vector<UInt64>{0, 1, 2, 3, 4, 5, 6, 7}));
        ASSERT_EQ(slowFrames.size(), 8u);
        for (UInt64 i = 0; i < 8; ++i) {
            EXPECT_TRUE(SameBytes(slowFrames[i]->GetDataBuffer()->GetDataPointer(), FrameOf(file, i < 4 ? i : i + 4)))
                << i;
        }
        constexpr OrbTime kDVFrame = OrbTime::Make(12012, 360000);
        EXPECT_EQ(slowFrames[4]->GetPresentationTimeStamp(), OrbTime::Make(4 * 12012, 360000));
        EXPECT_EQ(slowFrames[4]->GetDuration(), kDVFrame + kDVFrame + kDVFrame + kDVFrame);
        EXPECT_EQ(slowFrames[5]->GetPresentationTimeStamp(), OrbTime::Make(9 * 12012, 360000));
    }
    device->Close();
}

TEST(DeviceInput, TakesItsDeviceBeforeInitializeAndItsTypeFromTheStreamsFormats) {
    OpenDevice device(4);
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::DALInput);
    const PropertyAddress deviceID{kCairnUnitProperty_DeviceID};
    EXPECT_EQ(unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 0}), kMediaType_Any);
    EXPECT_EQ(CatchStatus([&] { unit->Initialize(); }), kCairnErr_InvalidValue);
    EXPECT_EQ(CatchStatus([&] {
                  unit->SetProperty<UInt32>({kCairnUnitProperty_DeviceID, Scope::Output}, 1);
              }),
              kCairnErr_InvalidScope);
    EXPECT_EQ(CatchStatus([&] { unit->SetProperty<UInt16>(deviceID, 1); }), kCairnErr_BadSize);

    unit->SetProperty<UInt32>(deviceID, device->GetObjectID());
    EXPECT_EQ(unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 0}), kMediaType_Muxed);
    EXPECT_EQ(CatchStatus([&] {
                  unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 1});
              }),
              kCairnErr_InvalidElement);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(CatchStatus([&] { unit->Initialize(); }), kNoErr) << pass;
        EXPECT_EQ(CatchStatus([&] { unit->SetProperty<UInt32>(deviceID, 7); }), kCairnErr_AlreadyInitialized);
        unit->Uninitialize();
    }
    unit->Close();
}

}  // namespace
}  // namespace Cairn::Testing
