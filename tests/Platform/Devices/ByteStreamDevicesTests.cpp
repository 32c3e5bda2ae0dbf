/*
 * Runs the byte stream devices from file, pipe or standard input to the host's queue and the other
 * way. StreamClient plays the host: it takes the device's queue, starts the stream and counts the
 * queue's changes, while the device works on its own. Fixtures supply DV frames or a hand-made
 * transport stream with clock references. Paced tests move a manual clock and look at what arrived
 * or was written. The client goes out of scope, which stops the stream, before the test closes the
 * device.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "Platform/Core/HostTime.h"
#include "Platform/Devices/ByteStreamDevices.h"
#include "Platform/Host/PacketAttachments.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"

namespace Cairn::Testing {
namespace {

// Multiplying before dividing keeps the loss to two thirds of a nanosecond a frame, which the
// tests below make up for.
constexpr UInt64 kNTSCFrameNanos = 1001 * kNanosecondsPerSecond / 30000;  // 33366666

// The client's end of a device's stream: what the device has put into its queue, as it comes.
class StreamClient : Pinned {
public:
    explicit StreamClient(CairnDevice& device, UInt32 scope = kCairnDevicePropertyScopeInput)
        : mDevice(device), mStream(*device.GetStreams(scope).at(0)) {
        CairnStreamBufferQueue* queue = nullptr;
        // The device is given this object's address and hands it back to Changed, so the client
        // must not move while the stream can run.
        EXPECT_EQ(CairnStreamCopyBufferQueue(mStream.GetObjectID(), Changed, this, &queue), kNoErr);
        mQueue = Adopt(queue);
    }
    // The stream is stopped in the destructor's body, while the queue and the event that Changed
    // uses still exist.
    ~StreamClient() { CairnDeviceStopStream(mDevice.GetObjectID(), mStream.GetObjectID()); }

    void Start() { ASSERT_EQ(CairnDeviceStartStream(mDevice.GetObjectID(), mStream.GetObjectID()), kNoErr); }
    // Waits for the device's next change of the queue.
    void WaitForChange() {
        while (mChanges.load() == mSeen) mChanged.Wait();
        // Takes off one change at a time. Signals that come before a wait count as one, so the
        // event alone would lose changes: if two arrive early, the count is 2 and the second call
        // returns without waiting.
        ++mSeen;
    }
    // An empty queue gives a null reference, not an error.
    Ref<OrbSampleBuffer> Take() {
        std::optional<Ref<OrbSampleBuffer>> buffer = mQueue->Dequeue();
        return buffer ? *buffer : nullptr;
    }
    CairnStreamBufferQueue& GetQueue() { return *mQueue; }

private:
    // The count goes up before the signal. The other way round, a waiter could wake, see no change
    // and go back to sleep with the signal already used up.
    static void Changed(UInt32, void*, void* refCon) {
        auto& client = *static_cast<StreamClient*>(refCon);
        ++client.mChanges;
        client.mChanged.Signal();
    }

    CairnDevice& mDevice;
    CairnDeviceStream& mStream;
    Ref<CairnStreamBufferQueue> mQueue;
    HostEvent mChanged;
    std::atomic<int> mChanges = 0;
    int mSeen = 0;
};

std::vector<SkeinlinkPacketInformation> RecordsOf(const OrbSampleBuffer& buffer) {
    const Data* data = buffer.GetAttachment(kCairnSampleBufferAttachmentKey_SkeinlinkPacketInformation).As<Data>();
    // A buffer without the attachment gives an empty list, so a test fails on the number of
    // records and not on a null pointer.
    if (!data) return {};
    std::vector<SkeinlinkPacketInformation> records(data->GetBytes().size() / sizeof(SkeinlinkPacketInformation));
    // The attachment is plain bytes with the records one after another. Copying them gives the
    // caller properly aligned objects that outlive the buffer.
    std::memcpy(static_cast<void*>(records.data()), data->GetBytes().data(), data->GetBytes().size());
    return records;
}

// A transport stream whose packets on PID 0x100 carry a PCR every `spacing` packets, 10 ms apart.
Bytes PacketsWithPCR(std::size_t count, std::size_t spacing) {
    Bytes bytes(count * 188, std::byte{0xFF});
    for (std::size_t i = 0; i < count; ++i) {
        std::byte* packet = bytes.data() + i * 188;
        packet[0] = std::byte{0x47};
        packet[1] = std::byte{0x01};
        packet[2] = std::byte{0x00};
        packet[3] = std::byte{0x30};
        // The length does not count itself or the 4 header bytes: 188 - 4 - 1 = 183.
        packet[4] = std::byte{183};
        packet[5] = std::byte{0x00};
        if (i % spacing != 0) continue;
        const UInt64 base = (i / spacing) * 900;  // 10 ms of 90 kHz
        packet[5] = std::byte{0x10};
        // The 33-bit base is spread over four bytes and the top bit of a fifth, followed by six
        // reserved ones and a 9-bit extension of zero. The second PCR has base 900, which gives 00
        // 00 01 C2 7E 00.
        packet[6] = std::byte(base >> 25);
        packet[7] = std::byte(base >> 17);
        packet[8] = std::byte(base >> 9);
        packet[9] = std::byte(base >> 1);
        packet[10] = std::byte((base & 1) << 7 | 0x7E);
        packet[11] = std::byte{0};
    }
    return bytes;
}

// However many frames the bytes hold, they go in as one sample with one size, so the device has to
// find the frames itself.
Ref<OrbSampleBuffer> DVBuffer(const Bytes& bytes) {
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(Bytes(bytes)),
                                    .format = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV),
                                    .numSamples = 1,
                                    .sizes = One(bytes.size())});
}

// Standard input of the device, fed from another thread: the device reads a pipe as it arrives.
struct PipeInput {
    // A pipe holds far less than the fixture, so writing it all from the test's own thread would
    // block before the device reads. The writer closes its end when done, which is how the device
    // sees the end of the input.
    explicit PipeInput(Bytes bytes) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        readEnd = ends[0];
        writer = std::thread([bytes = std::move(bytes), fd = ends[1]] {
            // A write may take only part of the bytes, so the loop goes on from where the last one
            // stopped. A failed write counts as 0 and is tried again.
            for (std::size_t at = 0; at < bytes.size();) at += std::max<ssize_t>(0, ::write(fd, bytes.data() + at, bytes.size() - at));
            ::close(fd);
        });
        // Keeps the real standard input, so that the destructor can put it back for the tests that
        // follow.
        saved = ::dup(STDIN_FILENO);
        ::dup2(readEnd, STDIN_FILENO);
    }
    // The writer is joined while the read end is still open, because it cannot finish without a
    // reader. The device must therefore have read far enough for the rest to fit in the pipe.
    ~PipeInput() {
        writer.join();
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        ::close(readEnd);
    }
    int readEnd = -1;
    int saved = -1;
    std::thread writer;
};

TEST(ByteStreamInputDevice, NumbersDVFramesFromZeroAndTimesThemByWholeFramePeriods) {
    const Path fixture = DVFixture(kDVNTSC, {.frames = 6});
    const Bytes file = ReadFile(fixture);
    // Must come before Open, since "-" stands for whatever standard input is at that moment.
    PipeInput pipe(file);
    const Ref<ByteStreamInputDevice> device = ByteStreamInputDevice::Open("-");
    EXPECT_EQ(device->GetStreamType(), kMuxedStreamType_DV);
    EXPECT_FALSE(device->IsPaced());
    {
        StreamClient client(*device);
        client.Start();
        Bytes delivered;
        std::optional<UInt64> first;
        for (UInt64 n = 0; n < 6; ++n) {
            client.WaitForChange();
            const Ref<OrbSampleBuffer> buffer = client.Take();
            ASSERT_TRUE(buffer);
            EXPECT_EQ(buffer->GetSequenceNumber(), n);
            EXPECT_EQ(buffer->GetDiscontinuityFlags(), 0u);
            ASSERT_EQ(buffer->GetSampleSizeArray().size(), 1u);
            EXPECT_EQ(buffer->GetSampleSizeArray()[0], kDVNTSC.frameSize);
            const auto records = RecordsOf(*buffer);
            ASSERT_EQ(records.size(), 1u);
            if (!first) first = records[0].hostTime;
            // Times are taken from the frame number and not by adding rounded periods, so no error
            // builds up. The second term restores the lost thirds: frame 3 is at 3 * 33366666 + 2
            // = 100100000 ns, exactly 100.1 ms.
            EXPECT_EQ(records[0].hostTime - *first, n * kNTSCFrameNanos + (n * 2) / 3);
            Append(delivered, buffer->GetDataBuffer()->GetDataPointer());
        }
        EXPECT_TRUE(SameBytes(delivered, file));
        while (!device->HasDeliveredAll()) std::this_thread::yield();
        EXPECT_TRUE(device->IsAlive());  // only the host ends it
    }
    device->Close();
}

TEST(ByteStreamInputDevice, ReplaysAFileAtItsOwnSpeedByThePCR) {
    TempDir folder;
    const Path file = folder / "stream.m2t";
    // A PCR every 64 packets and 128 packets to a buffer make two steps of 10 ms for each buffer.
    WriteFile(file, PacketsWithPCR(128 * 3, 64));  // three buffers, 20 ms apart
    // Made before the device, so that the device's deadlines are counted on this clock from the
    // start.
    ManualHostClock clock;
    const Ref<ByteStreamInputDevice> device = ByteStreamInputDevice::Open(file);
    EXPECT_TRUE(device->IsPaced());
    {
        StreamClient client(*device);
        client.Start();
        client.WaitForChange();
        const auto records = RecordsOf(*client.Take());
        ASSERT_EQ(records.size(), 128u);
        EXPECT_EQ(records[64].hostTime - records[0].hostTime, 10 * kNanosecondsPerMillisecond);
        // Packets after a PCR step on at the rate of the interval before it.
        EXPECT_EQ(records[65].hostTime - records[64].hostTime, 10 * kNanosecondsPerMillisecond / 64);

        // The next buffer waits for its deadline.
        clock.Advance(19 * kNanosecondsPerMillisecond);
        // At 19 ms the second buffer is one millisecond early and must not be in the queue. The
        // next step reaches 20 ms and releases it.
        EXPECT_EQ(client.GetQueue().GetCount(), 0u);
        clock.Advance(kNanosecondsPerMillisecond);
        client.WaitForChange();
        EXPECT_EQ(RecordsOf(*client.Take())[0].hostTime - records[0].hostTime, 20 * kNanosecondsPerMillisecond);
    }
    device->Close();
}

TEST(ByteStreamInputDevice, DiesOnlyWhenKilledAndTellsItsListenersOnce) {
    TempDir folder;
    WriteFile(folder / "stream.m2t", PacketsWithPCR(10, 5));
    const Ref<ByteStreamInputDevice> device = ByteStreamInputDevice::Open(folder / "stream.m2t");
    std::atomic<int> told = 0;
    const CairnObjectPropertyAddress alive{kCairnDevicePropertyDeviceIsAlive, kCairnObjectPropertyScopeGlobal, 0};
    const auto listener = [](UInt32, UInt32, const CairnObjectPropertyAddress*, void* count) -> Status {
        ++*static_cast<std::atomic<int>*>(count);
        return kNoErr;
    };
    ASSERT_EQ(CairnObjectAddPropertyListener(device->GetObjectID(), alive, listener, &told), kNoErr);
    device->Kill();
    // The device is already dead, so nothing changes and the listener must not be called again.
    device->Kill();
    EXPECT_EQ(told, 1);
    UInt32 value = 1;
    UInt32 size = sizeof(value);
    EXPECT_EQ(CairnObjectGetPropertyData(device->GetObjectID(), alive, 0, nullptr, &size, &value), kNoErr);
    EXPECT_EQ(value, 0u);
    // The stream list stays readable.
    EXPECT_EQ(CairnObjectGetPropertyDataSize(device->GetObjectID(),
                                             {kCairnDevicePropertyStreams, kCairnDevicePropertyScopeInput, 0}, 0,
                                             nullptr, &size),
              kNoErr);
    // One 32-bit object ID, for the device's single input stream.
    EXPECT_EQ(size, sizeof(UInt32));
    CairnObjectRemovePropertyListener(device->GetObjectID(), alive, listener, &told);
    device->Close();
    // Killing leaves the object there to answer questions, as shown above. Closing takes it away,
    // so the same request now finds no device.
    EXPECT_EQ(CairnObjectGetPropertyDataSize(device->GetObjectID(), alive, 0, nullptr, &size), kCairnErr_DeviceNotFound);
}

TEST(ByteStreamInputDevice, RefusesBytesThatAreNeitherDVNorATransportStream) {
    TempDir folder;
    // More bytes than a whole DV frame, so the refusal is due to what they contain and not to a
    // lack of them.
    WriteFile(folder / "noise", RandomBytes(200000));
    EXPECT_EQ(CatchStatus([&] { ByteStreamInputDevice::Open(folder / "noise"); }), kCairnErr_BadInputData);
}

TEST(ByteStreamOutputDevice, WritesEachFrameAtItsPeriodAndDrainsWhenStopped) {
    Bytes file = ReadFile(DVFixture(kDVNTSC, {.frames = 6}));
    file.resize(3 * kDVNTSC.frameSize);
    TempDir folder;
    ManualHostClock clock;
    const Ref<ByteStreamOutputDevice> device = ByteStreamOutputDevice::Open(folder / "out.dv");
    {
        StreamClient client(*device, kCairnDevicePropertyScopeOutput);
        // One buffer holds all three frames: the device paces by its frames, not by its buffers.
        ASSERT_TRUE(client.GetQueue().Enqueue(DVBuffer(file)));
        client.Start();
        while (device->GetBytesWritten() < kDVNTSC.frameSize) std::this_thread::yield();
        // The clock stands still, so the second frame is not yet due, although its bytes are
        // already in the queue.
        EXPECT_EQ(device->GetBytesWritten(), kDVNTSC.frameSize);
        // The constant is rounded down from 33366666.67 ns, so one nanosecond more makes sure that
        // the frame's time has come.
        clock.Advance(kNTSCFrameNanos + 1);
        while (device->GetBytesWritten() < 2 * kDVNTSC.frameSize) std::this_thread::yield();
        EXPECT_EQ(device->GetBytesWritten(), 2 * kDVNTSC.frameSize);
        clock.Advance(kNTSCFrameNanos + 1);
        client.WaitForChange();  // the buffer is taken once it is written
    }
    device->Close();
    EXPECT_EQ(device->GetStatus(), kNoErr);
    // Read after Close, when the third frame must be in the file as well.
    EXPECT_TRUE(SameBytes(ReadFile(folder / "out.dv"), file));
}

TEST(ByteStreamOutputDevice, DiesWhenItsReaderGoesAway) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Opening by this path gives the device a descriptor of its own. Once both ends are closed
    // here, it can still write, but the pipe has no reader left.
    const Ref<ByteStreamOutputDevice> device = ByteStreamOutputDevice::Open("/dev/fd/" + std::to_string(ends[1]));
    ::close(ends[1]);
    ::close(ends[0]);
    {
        StreamClient client(*device, kCairnDevicePropertyScopeOutput);
        ASSERT_TRUE(client.GetQueue().Enqueue(DVBuffer(ReadFile(DVFixture(kDVNTSC, {.frames = 6})))));
        client.Start();
        // The queue must change even though the write fails, or this wait would not end.
        client.WaitForChange();
    }
    EXPECT_FALSE(device->IsAlive());
    // The cause of death stays readable, as the status that stands for EPIPE, until the device is
    // closed.
    EXPECT_EQ(device->GetStatus(), StatusFromErrno(EPIPE));
    device->Close();
}

}  // namespace
}  // namespace Cairn::Testing
