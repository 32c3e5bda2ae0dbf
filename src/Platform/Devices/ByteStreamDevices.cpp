/*
 * Turns a file, pipe or standard stream of DV or MPEG-2 transport bytes into timed sample buffers,
 * and writes such buffers out again at their own pace. Each device has one stream, whose queue
 * lies between the device's thread and the rest of the program. On input, Open finds the format
 * from the first bytes, then the thread cuts frames or packets, stamps them with host times and
 * puts them in the queue. On output, the thread takes buffers, waits for their time and writes.
 * Stopping sets an atomic flag, signals the wake event and joins the thread, so flag comes before
 * signal.
 */
#include "Platform/Devices/ByteStreamDevices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "Platform/AVC/DVFramer.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/PacketAttachments.h"
#include "Platform/MediaCore/Clock.h"
#include "Platform/MediaCore/DIF.h"

namespace Cairn {
namespace {

constexpr std::size_t kTSPacketSize = 188;
constexpr std::byte kSyncByte{0x47};
// At most 128 * 188 = 24064 bytes in a buffer.
constexpr std::size_t kPacketsPerBuffer = 128;
constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// Large enough for the first segment of any DV frame.
constexpr std::size_t kProbeSize = DIF::SegmentSize(false) + DIF::kBlockSize;
// A DV stream whose first frames tell no sound is read on, this many frames or this long at most, for one that does:
// about a second, which its demultiplexer waits as well.
constexpr std::size_t kLongestSoundProbe = 30;  // frames
// 1.5 seconds. 30 frames at 25 a second take 1.2, so a live source running at normal speed reaches
// the frame limit first.
constexpr UInt64 kLongestSoundProbeTime = 3 * kNanosecondsPerSecond / 2;
// How often a waiting thread looks for room, data or a stop, in nanoseconds.
constexpr UInt64 kPollInterval = 2 * kNanosecondsPerMillisecond;
// Signalling the wake event does not end a poll, so this is also about how long a silent source
// can delay a stop.
constexpr int kReadPollMilliseconds = 20;

constexpr UInt64 kPCRClock = 27'000'000;
// A PCR that runs back, or on by more than this, is a break in the stream: the times go on from where they were.
constexpr UInt64 kLargestPCRStep = kPCRClock;

// Each time is worked out from the frame's number, so rounding does not add up: at 30000/1001,
// frame 1 stands at 33366666 ns and frame 30 at exactly 1001000000. The product needs 128 bits, as
// 64 would overflow after some 18 million frames, about a week.
UInt64 DVFrameTime(UInt64 frame, bool is625_50) {
    // 25 frames a second, or 30000/1001.
    const unsigned __int128 nanos = is625_50
                                        ? static_cast<unsigned __int128>(frame) * 40'000'000
                                        : static_cast<unsigned __int128>(frame) * 1001 * kNanosecondsPerSecond / 30000;
    return static_cast<UInt64>(nanos);
}

// A DV frame's times, on the 360 kHz time line of DV: 14400 units a frame at 25 frames a second, 12012 at 30000/1001.
constexpr SInt32 kDVTimescale = 360'000;

// Exact, unlike the nanosecond host times: frame 2 at 30000/1001 starts at 24024 / 360000 of a
// second. Decoding and presentation times are the same.
OrbSampleTimingInfo DVFrameTiming(UInt64 frame, bool is625_50) {
    const SInt64 period = is625_50 ? 14'400 : 12'012;
    const OrbTime start = OrbTime::Make(static_cast<SInt64>(frame) * period, kDVTimescale);
    return {.duration = OrbTime::Make(period, kDVTimescale), .presentationTimeStamp = start, .decodeTimeStamp = start};
}

// A piece too short to hold the flag counts as 30000/1001; FlushDV may pass such a tail.
bool Is625_50(ByteSpan frame) {
    return frame.size() > DIF::kDSFOffset && (std::to_integer<UInt8>(frame[DIF::kDSFOffset]) & DIF::kDSF625_50);
}

// The packet must have at least 12 bytes; callers pass whole ones of 188. The PID is set even when
// the answer is empty.
std::optional<UInt64> ReadPCR(ByteSpan packet, UInt32* pid) {
    const auto byte = [&](std::size_t i) { return std::to_integer<UInt64>(packet[i]); };
    *pid = static_cast<UInt32>((byte(1) & 0x1F) << 8 | byte(2));
    const bool hasAdaptation = byte(3) & 0x20;
    // The adaptation field needs 7 bytes after its length, one of flags and six of PCR, and the
    // flag that says a PCR is there.
    if (!hasAdaptation || byte(4) < 7 || !(byte(5) & 0x10)) return std::nullopt;
    const UInt64 base = byte(6) << 25 | byte(7) << 17 | byte(8) << 9 | byte(9) << 1 | byte(10) >> 7;
    const UInt64 extension = (byte(10) & 1) << 8 | byte(11);
    // The base counts at 90 kHz and the extension at 27 MHz, so a base of 90000 with no extension
    // is 27000000, one second.
    return base * 300 + extension;
}

// Host times from the PCR of one PID: the first PCR stands at the anchor, later ones by their advance. Packets between
// PCRs step on at the rate of the last interval.
class PCRTimeline {
public:
    // Must come before the first packet is timed, since the first PCR takes its host time from
    // here.
    void SetAnchor(UInt64 hostTime) { mAnchor = hostTime; }

    // Wants each packet of the stream once and in order, because the distance between PCRs is
    // counted in calls.
    UInt64 TimeOfPacket(ByteSpan packet) {
        UInt32 pid = 0;
        const std::optional<UInt64> pcr = ReadPCR(packet, &pid);
        // The first PCR seen chooses the PID to follow. A PCR of another PID runs on a clock of
        // its own, so its packet is timed like one without.
        if (!pcr || (mPID && pid != *mPID)) return Extrapolated(++mPacketsSincePCR);
        if (!mPID) {
            mPID = pid;
            mLastHostTime = mAnchor;
        } else if (*pcr < mLastPCR || *pcr - mLastPCR > kLargestPCRStep) {
            // The new PCR is not compared with the old one. This packet is placed one step on at
            // the known rate, and later PCRs count from here. A PCR that wraps round to zero comes
            // this way too.
            mLastHostTime = Extrapolated(mPacketsSincePCR + 1);
        } else {
            // A tick of 27 MHz is 1000/27 ns: a step of 1080000 ticks gives 40000000 ns, or 40 ms.
            // The step is at most one second here, so the product stays small.
            const UInt64 next = mLastHostTime + (*pcr - mLastPCR) * 1000 / 27;
            // Counts the packet with the PCR itself: 99 packets between two PCRs 40 ms apart make
            // 100 steps of 400000 ns.
            if (mPacketsSincePCR + 1 > 0) mNanosPerPacket = double(next - mLastHostTime) / double(mPacketsSincePCR + 1);
            mLastHostTime = next;
        }
        mLastPCR = *pcr;
        mPacketsSincePCR = 0;
        return mLastHostTime;
    }

private:
    UInt64 Extrapolated(UInt64 packets) const {
        // Until a second PCR has given a rate the step is 0, so packets before the first PCR all
        // stand at the anchor.
        return (mPID ? mLastHostTime : mAnchor) + static_cast<UInt64>(double(packets) * mNanosPerPacket);
    }

    UInt64 mAnchor = 0;
    std::optional<UInt32> mPID;
    UInt64 mLastPCR = 0;
    UInt64 mLastHostTime = 0;
    UInt64 mPacketsSincePCR = 0;
    double mNanosPerPacket = 0;
};

int OpenForReading(const std::filesystem::path& path, bool* regular) {
    // Standard input is duplicated, so that the device can close its descriptor without closing
    // the process's own.
    const int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Throw(StatusFromErrno(errno));
    struct stat info {};
    *regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    return fd;
}

}  // namespace

// Input

class ByteStreamInputDevice::Stream final : public CairnDeviceStream {
public:
    Stream(std::size_t capacity, FourCC type) : CairnDeviceStream(capacity, false), mFormats(Array::Create()) {
        mFormats->Append(OrbFormatDescription::CreateMuxed(type));
    }

    Ref<Array> GetFormatDescriptions() const override { return mFormats; }
    // The host times in the packet records are on this clock.
    Ref<OrbClock> CopyClock() const override { return Retain(&OrbClock::GetHostTimeClock()); }
    using CairnDeviceStream::Put;
    using CairnDeviceStream::Take;

private:
    const Ref<Array> mFormats;
};

// Open fills this on the caller's thread before any start. From then on the reading thread works
// on the pending bytes, the numbering and the times without a lock; what others set or ask while
// it runs is atomic, or stays as Open left it.
struct ByteStreamInputDevice::Reader {
    int fd = -1;
    // Set for a regular file, which could be read at any speed and so is held to its own times. A
    // pipe or device sets the pace itself.
    bool paced = false;
    FourCC type = 0;
    DVFrameLayout layout;
    std::vector<std::byte> pending;  // read and not yet delivered
    bool endOfFile = false;

    std::thread thread;
    std::atomic<bool> stop = false;
    std::atomic<bool> ending = false;  // takes no more bytes, and queues what it has
    HostEvent wake;

    // Host time of the first buffer, taken when its bytes are there and not at Open, so the wait
    // before it does not count.
    UInt64 start = kHostTimeNever;
    // Counts buffers. A DV buffer is one frame, so there it is the frame's number as well.
    UInt64 nextNumber = 0;
    PCRTimeline pcr;
    std::atomic<UInt64> delivered = 0;
    std::atomic<bool> deliveredAll = false;
    std::vector<std::byte> firstBytes;

    // False at the end of the bytes, on a stop, or when nothing has come by the deadline.
    bool ReadSome(UInt64 deadline = kHostTimeNever) {
        // Polls in short slices, so that a stop, an ending or the deadline is noticed while the
        // source is silent.
        while (!stop && !ending) {
            pollfd waiting{.fd = fd, .events = POLLIN};
            const int ready = ::poll(&waiting, 1, kReadPollMilliseconds);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) {
                if (GetHostTime() >= deadline) return false;
                continue;
            }
            const std::size_t had = pending.size();
            pending.resize(had + kReadSize);
            const ssize_t got = ::read(fd, pending.data() + had, kReadSize);
            // Cut back to what really came; an end or an error leaves the pending bytes as they
            // were.
            pending.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got > 0) return true;
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // An error other than the two above also counts as the end of the bytes.
            endOfFile = true;
            return false;
        }
        return false;
    }

    // May leave more than was asked for, since reads come in large pieces. When it answers false,
    // what did come stays pending.
    bool ReadAtLeast(std::size_t size, UInt64 deadline = kHostTimeNever) {
        while (pending.size() < size) {
            if (endOfFile || GetHostTime() >= deadline || !ReadSome(deadline)) return false;
        }
        return true;
    }

    // Whole frames, until one tells sound; they stay pending, to be delivered as they would have been.
    void ReadUntilSound() {
        const UInt64 deadline = GetHostTime() + kLongestSoundProbeTime;
        // The first pass looks at the probe's bytes alone, and each pass then asks for one frame
        // more: with frames of 144000 bytes the third wants 432000 pending.
        for (std::size_t frames = 1; frames <= kLongestSoundProbe && !DIF::HasAudioSourcePack(pending); ++frames) {
            if (!ReadAtLeast(frames * layout.size, deadline)) break;
        }
    }

    // The size must not exceed what is pending; both callers check that first.
    std::vector<std::byte> TakePending(std::size_t size) {
        std::vector<std::byte> bytes(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        return bytes;
    }

    // The next whole frame; a partial one at the end is left out.
    std::pair<Ref<OrbSampleBuffer>, UInt64> NextDVFrame() {
        if (!ReadAtLeast(layout.size)) return {};
        std::vector<std::byte> frame = TakePending(layout.size);
        if (start == kHostTimeNever) start = GetHostTime();
        // Frames come at the rate of the size they are read at, whatever a damaged header of one of them says.
        const bool is625_50 = layout.dvMode & kDVMode_625_50;
        // Taken before MakeBuffer, which moves nextNumber on.
        const UInt64 hostTime = start + DVFrameTime(nextNumber, is625_50);
        const SkeinlinkPacketInformation record{
            .hostTime = hostTime,
            .packetLength = static_cast<UInt32>(layout.size),
            .dvMode = layout.dvMode,
            .flags = SkeinlinkPacketInformation::kRecordValid | SkeinlinkPacketInformation::kHostTimeValid |
                     SkeinlinkPacketInformation::kPacketLengthValid | SkeinlinkPacketInformation::kDVModeValid};
        // The record and the timing are lent as spans; the timing's temporary lasts until the
        // return statement ends, and so through the call.
        return {MakeBuffer(std::move(frame), kMuxedStreamType_DV, 1, layout.size, One(record),
                           One(DVFrameTiming(nextNumber, is625_50))),
                hostTime};
    }

    // Whole packets, as many as have come, up to a buffer's worth.
    std::pair<Ref<OrbSampleBuffer>, UInt64> NextPackets() {
        for (;;) {
            Resynchronize();
            // A file fills whole buffers of 24064 bytes. A live source passes on what it has once
            // one packet is complete, so that packet need not wait for 127 more.
            const std::size_t wanted = paced ? kPacketsPerBuffer * kTSPacketSize : kTSPacketSize;
            if (pending.size() >= wanted || (pending.size() >= kTSPacketSize && !paced)) break;
            if (endOfFile || !ReadSome()) {
                // At the end the whole packets left still go out and a partial one is dropped: of
                // 500 bytes, two packets make 376 and 124 stay behind.
                if (pending.size() >= kTSPacketSize) break;
                return {};
            }
        }
        const std::size_t packets = std::min(pending.size() / kTSPacketSize, kPacketsPerBuffer);
        std::vector<std::byte> bytes = TakePending(packets * kTSPacketSize);
        // Happens once, with the first buffer; later times advance by the PCRs and not by when the
        // bytes arrived.
        if (start == kHostTimeNever) {
            start = GetHostTime();
            pcr.SetAnchor(start);
        }
        std::vector<SkeinlinkPacketInformation> records(packets);
        for (std::size_t i = 0; i < packets; ++i) {
            records[i] = {.hostTime = pcr.TimeOfPacket(ByteSpan(bytes).subspan(i * kTSPacketSize, kTSPacketSize)),
                          .packetLength = kTSPacketSize,
                          .flags = SkeinlinkPacketInformation::kRecordValid |
                                   SkeinlinkPacketInformation::kHostTimeValid |
                                   SkeinlinkPacketInformation::kPacketLengthValid};
        }
        // The buffer is due when its first packet is.
        const UInt64 first = records[0].hostTime;
        return {MakeBuffer(std::move(bytes), kMuxedStreamType_MPEG2Transport, packets, kTSPacketSize, records), first};
    }

    // Bytes before a packet whose successor also starts with the sync byte are passed over.
    void Resynchronize() {
        // Checks the front packet alone. With sync bytes at 5 and 193, five bytes are dropped; a
        // 0x47 at 3 without another at 191 is taken for payload. Near the end of the pending
        // bytes, where no successor can be seen yet, the sync byte by itself is enough.
        std::size_t at = 0;
        while (at < pending.size() && !(pending[at] == kSyncByte && (at + kTSPacketSize >= pending.size() ||
                                                                     pending[at + kTSPacketSize] == kSyncByte)))
            ++at;
        if (at > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    Ref<OrbSampleBuffer> MakeBuffer(std::vector<std::byte> bytes, FourCC streamType, std::size_t samples,
                                    std::size_t sampleSize, std::span<const SkeinlinkPacketInformation> records,
                                    std::span<const OrbSampleTimingInfo> timing = {}) {
        // The format is made with the first buffer and shared by the later ones, as a device keeps
        // one stream type.
        Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create(
            {.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(bytes)),
             .format = format ? format : (format = OrbFormatDescription::CreateMuxed(streamType)),
             .numSamples = samples,
             .timing = timing,
             .sizes = One(sampleSize),
             .sequenceNumber = nextNumber++});
        // One record for each sample, laid end to end in a single Data object.
        buffer->SetAttachment(kCairnSampleBufferAttachmentKey_SkeinlinkPacketInformation,
                              Data::Create(std::as_bytes(records)));
        return buffer;
    }

    Ref<OrbFormatDescription> format;
};

ByteStreamInputDevice::ByteStreamInputDevice() : mReader(std::make_unique<Reader>()) {}

Ref<ByteStreamInputDevice> ByteStreamInputDevice::Open(const std::filesystem::path& path, const Options& options) {
    // Made before the file is opened, so that a throw below closes the descriptor through the
    // destructor.
    Ref<ByteStreamInputDevice> device = Adopt(new ByteStreamInputDevice);
    Reader& reader = *device->mReader;
    reader.fd = OpenForReading(path, &reader.paced);

    // The answer is ignored because a short stream may still be recognised. Without a deadline,
    // this blocks until enough bytes have come or the source ends.
    reader.ReadAtLeast(kProbeSize);
    // A view into the pending bytes, which may move when more are read: not to be used after
    // ReadUntilSound.
    const ByteSpan start(reader.pending);
    if (const auto layout = IdentifyDVFrame(start)) {
        reader.type = kMuxedStreamType_DV;
        reader.layout = *layout;
        reader.ReadUntilSound();
    } else if (start.size() >= kTSPacketSize && start[0] == kSyncByte &&
               (start.size() < 2 * kTSPacketSize || start[kTSPacketSize] == kSyncByte)) {
        // With fewer than 376 bytes the second packet may be incomplete, so one sync byte has to
        // do.
        reader.type = kMuxedStreamType_MPEG2Transport;
    } else {
        Throw(kCairnErr_BadInputData);
    }
    // A copy, since the thread consumes the pending bytes; the span that GetFirstBytes lends stays
    // valid as long as the device.
    reader.firstBytes = reader.pending;
    device->mStream = Adopt(new Stream(options.queueCapacity, reader.type));
    // Registering comes last, so an Open that fails has registered nothing.
    device->Register();
    device->mStream->Register();
    return device;
}

ByteStreamInputDevice::~ByteStreamInputDevice() {
    mReader->stop = true;
    mReader->wake.Signal();
    if (mReader->thread.joinable()) {
        // The last reference may be dropped on the reading thread, which cannot join itself, and
        // destroying a joinable std::thread would end the process.
        if (mReader->thread.get_id() == std::this_thread::get_id()) {
            mReader->thread.detach();
        } else {
            mReader->thread.join();
        }
    }
    if (mReader->fd >= 0) ::close(mReader->fd);
}

void ByteStreamInputDevice::Close() {
    // The thread ends first, so that it does not go on filling a stream that is no longer
    // registered.
    StopStream(*mStream);
    mStream->Unregister();
    Unregister();
}

FourCC ByteStreamInputDevice::GetStreamType() const {
    return mReader->type;
}

bool ByteStreamInputDevice::IsPaced() const {
    return mReader->paced;
}

UInt64 ByteStreamInputDevice::GetBuffersDelivered() const {
    return mReader->delivered;
}

ByteSpan ByteStreamInputDevice::GetFirstBytes() const {
    return mReader->firstBytes;
}

bool ByteStreamInputDevice::HasDeliveredAll() const {
    return mReader->deliveredAll;
}

void ByteStreamInputDevice::EndReading() {
    // Unlike a stop, this lets a buffer that is waiting for room in the queue still go in, and
    // deliveredAll gets set. It is not taken back: a later start would end at once.
    mReader->ending = true;
    mReader->wake.Signal();
}

std::vector<CairnDeviceStream*> ByteStreamInputDevice::GetStreams(UInt32 scope) const {
    if (scope != kCairnDevicePropertyScopeInput) return {};
    return {mStream.Get()};
}

void ByteStreamInputDevice::StartStream(CairnDeviceStream& stream) {
    Require(&stream == mStream.Get(), kCairnErr_DeviceNotFound);
    Reader& reader = *mReader;
    // A thread that has run to its end is still joinable, so a new start does nothing until
    // StopStream has joined it.
    if (reader.thread.joinable() || !IsAlive()) return;
    reader.stop = false;
    reader.thread = std::thread([this] {
        Reader& reader = *mReader;
        while (!reader.stop && !reader.ending) {
            auto [buffer, hostTime] = reader.type == kMuxedStreamType_DV ? reader.NextDVFrame() : reader.NextPackets();
            if (!buffer) break;
            if (reader.paced && reader.wake.WaitUntil(hostTime)) {
                if (reader.stop) return;
                if (reader.ending) break;  // a replayed buffer whose time has not come
            }
            // A full queue holds the reader back rather than losing the buffer; it tries again
            // every 2 ms.
            while (!mStream->Put(buffer)) {
                if (reader.stop) return;
                reader.wake.WaitFor(kPollInterval);
            }
            ++reader.delivered;
        }
        // Says that all buffers have been queued, not that they have been taken. A stop leaves it
        // unset.
        if (!reader.stop) reader.deliveredAll = true;
    });
}

// A stop from the device's own thread, as its death's listeners may make, leaves the thread to end by itself.
void ByteStreamInputDevice::StopStream(CairnDeviceStream& stream) {
    Require(&stream == mStream.Get(), kCairnErr_DeviceNotFound);
    Reader& reader = *mReader;
    reader.stop = true;
    reader.wake.Signal();
    if (reader.thread.joinable() && reader.thread.get_id() != std::this_thread::get_id()) reader.thread.join();
    // What a lost device had queued is gone.
    if (!IsAlive()) {
        // Comes after the join, so that the thread adds nothing behind it. A device that is still
        // alive keeps its queue over a stop.
        while (mStream->Take()) {
        }
    }
}

// Output

class ByteStreamOutputDevice::Stream final : public CairnDeviceStream {
public:
    Stream(const Options& options)
        : CairnDeviceStream(options.queueSize + options.startupBuffers + 2, true),
          mOptions(options),
          mFormats(Array::Create()) {
        // Both kinds are offered, and the thread chooses by the format of each buffer it takes.
        mFormats->Append(OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV));
        mFormats->Append(OrbFormatDescription::CreateMuxed(kMuxedStreamType_MPEG2Transport));
    }

    Ref<Array> GetFormatDescriptions() const override { return mFormats; }
    Ref<OrbClock> CopyClock() const override { return Retain(&OrbClock::GetHostTimeClock()); }
    UInt32 GetOutputBufferQueueSize() const override { return mOptions.queueSize; }
    UInt32 GetOutputBuffersRequiredForStartup() const override { return mOptions.startupBuffers; }
    using CairnDeviceStream::Take;
    using CairnDeviceStream::Taken;

private:
    const Options mOptions;
    const Ref<Array> mFormats;
};

// Belongs to the writing thread while that runs, apart from the atomics. Close takes the
// descriptor after stopping the stream.
struct ByteStreamOutputDevice::Writer {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stopping = false;
    HostEvent wake;
    UInt64 start = kHostTimeNever;
    UInt64 frames = 0;
    std::size_t frameSize = 0;  // of DV, once known
    // The start of a DV frame whose end has not come yet; transport streams leave it empty.
    std::vector<std::byte> carry;
    PCRTimeline pcr;
    std::atomic<UInt64> written = 0;
    std::atomic<Status> status = kNoErr;

    // Goes on after a partial write until all bytes are out.
    bool Write(ByteSpan bytes) {
        while (!bytes.empty()) {
            const ssize_t done = ::write(fd, bytes.data(), bytes.size());
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                // Exchanged only against success, so the first failure stays. A write of 0 bytes
                // sets no errno and is kept as EIO.
                Status expected = kNoErr;
                status.compare_exchange_strong(expected, StatusFromErrno(done < 0 ? errno : EIO));
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(done));
            written += static_cast<UInt64>(done);
        }
        return true;
    }

    // Waits again after an early wake: the signal of a stop must not hurry the frames that are
    // still to go out at their pace.
    void WaitUntil(UInt64 deadline) {
        while (GetHostTime() < deadline) wake.WaitUntil(deadline);
    }

    // Frame by frame, each at its period. A buffer may end inside a frame, which the next one completes.
    bool WriteDV(ByteSpan bytes) {
        // With frames of 144000 bytes, a first buffer of 200000 writes one frame and carries
        // 56000; the next 88000 bytes complete the second.
        carry.insert(carry.end(), bytes.begin(), bytes.end());
        std::size_t at = 0;
        for (;;) {
            const ByteSpan rest = ByteSpan(carry).subspan(at);
            // A frame whose header is not recognised is cut at the last known size. Until one has
            // been recognised, bytes just gather.
            if (const auto layout = IdentifyDVFrame(rest)) frameSize = layout->size;
            if (frameSize == 0 || rest.size() < frameSize) break;
            if (!WriteFrame(rest.first(frameSize))) return false;
            at += frameSize;
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }

    // What is left of a frame at the end goes out as it is.
    bool FlushDV() {
        const bool ok = carry.empty() || WriteFrame(carry);
        carry.clear();
        return ok;
    }

    bool WriteFrame(ByteSpan frame) {
        if (start == kHostTimeNever) start = GetHostTime();
        // Due times count from the first frame, so one late write does not shift the rest: after a
        // delay, frames go out without waiting until they have caught up.
        WaitUntil(start + DVFrameTime(frames, Is625_50(frame)));
        ++frames;
        return Write(frame);
    }

    // Up to each PCR, which is written at its time.
    bool WriteTransportStream(ByteSpan bytes) {
        if (start == kHostTimeNever) {
            start = GetHostTime();
            pcr.SetAnchor(start);
        }
        // Marks the first byte not yet written. With PCRs in packets 3 and 10, packets 0 to 2 go
        // out, then 3 to 9 once the first PCR is due, then the rest once the second is.
        std::size_t from = 0;
        for (std::size_t at = 0; at + kTSPacketSize <= bytes.size(); at += kTSPacketSize) {
            UInt32 pid = 0;
            if (!ReadPCR(bytes.subspan(at, kTSPacketSize), &pid)) {
                // The time is not needed, but the call counts the packet, on which the rate
                // between PCRs depends.
                pcr.TimeOfPacket(bytes.subspan(at, kTSPacketSize));
                continue;
            }
            const UInt64 deadline = pcr.TimeOfPacket(bytes.subspan(at, kTSPacketSize));
            // What comes before the PCR goes out ahead of the wait, so that the PCR's packet is
            // the first to be written after it.
            if (!Write(bytes.subspan(from, at - from))) return false;
            from = at;
            WaitUntil(deadline);
        }
        return Write(bytes.subspan(from));
    }
};

ByteStreamOutputDevice::ByteStreamOutputDevice() : mWriter(std::make_unique<Writer>()) {}

Ref<ByteStreamOutputDevice> ByteStreamOutputDevice::Open(const std::filesystem::path& path, const Options& options) {
    // A reader that went away is a write failure, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    Ref<ByteStreamOutputDevice> device = Adopt(new ByteStreamOutputDevice);
    Writer& writer = *device->mWriter;
    if (path == "-") {
        writer.fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        struct stat info {};
        // A pipe or device is opened as it stands. A regular file is emptied, and a path that does
        // not exist is created.
        const bool special = ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
        writer.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (special ? 0 : O_CREAT | O_TRUNC), 0666);
    }
    if (writer.fd < 0) Throw(StatusFromErrno(errno));
    device->mStream = Adopt(new Stream(options));
    device->Register();
    device->mStream->Register();
    return device;
}

ByteStreamOutputDevice::~ByteStreamOutputDevice() {
    // The thread looks at this once its queue is empty, so destroying a running device also waits
    // for what is queued.
    mWriter->stopping = true;
    mWriter->wake.Signal();
    if (mWriter->thread.joinable()) {
        if (mWriter->thread.get_id() == std::this_thread::get_id()) {
            mWriter->thread.detach();
        } else {
            mWriter->thread.join();
        }
    }
    if (mWriter->fd >= 0) ::close(mWriter->fd);
}

void ByteStreamOutputDevice::Close() {
    StopStream(*mStream);
    // Closing can report a write error that came late, which is kept unless an earlier one is. The
    // -1 keeps the destructor from closing the descriptor again.
    if (mWriter->fd >= 0 && ::close(std::exchange(mWriter->fd, -1)) != 0) {
        Status expected = kNoErr;
        mWriter->status.compare_exchange_strong(expected, StatusFromErrno(errno));
    }
    mStream->Unregister();
    Unregister();
}

UInt64 ByteStreamOutputDevice::GetBytesWritten() const {
    return mWriter->written;
}

Status ByteStreamOutputDevice::GetStatus() const {
    return mWriter->status;
}

std::vector<CairnDeviceStream*> ByteStreamOutputDevice::GetStreams(UInt32 scope) const {
    if (scope != kCairnDevicePropertyScopeOutput) return {};
    return {mStream.Get()};
}

void ByteStreamOutputDevice::StartStream(CairnDeviceStream& stream) {
    Require(&stream == mStream.Get(), kCairnErr_DeviceNotFound);
    Writer& writer = *mWriter;
    if (writer.thread.joinable()) return;
    writer.stopping = false;
    writer.thread = std::thread([this] {
        Writer& writer = *mWriter;
        for (;;) {
            Ref<OrbSampleBuffer> buffer = mStream->Take();
            if (!buffer) {
                // Looked at only when nothing is queued, which is what makes a stop drain the
                // queue. No later buffer can complete a carried frame now, so it is flushed here.
                if (writer.stopping) {
                    if (IsAlive() && !writer.FlushDV()) Die();
                    return;
                }
                writer.wake.WaitFor(kPollInterval);
                continue;
            }
            const OrbBlockBuffer* data = buffer->GetDataBuffer();
            // Once the device has died, buffers are still taken and handed to Taken, but not
            // written, so the queue empties all the same.
            if (IsAlive() && data && data->GetDataLength() > 0) {
                std::vector<std::byte> copy;
                ByteSpan bytes;
                if (data->IsContiguous()) {
                    bytes = data->GetDataPointer();
                } else {
                    // Data in several pieces is joined in a copy, because the writers need one
                    // unbroken span.
                    copy.resize(data->GetDataLength());
                    data->CopyDataBytes(0, copy);
                    bytes = copy;
                }
                const OrbFormatDescription* format = buffer->GetFormatDescription();
                // A buffer without a format, or with another one, is treated as DV.
                const bool ok = format && format->GetMediaSubType() == kMuxedStreamType_MPEG2Transport
                                    ? writer.WriteTransportStream(bytes)
                                    : writer.WriteDV(bytes);
                if (!ok) Die();
            }
            mStream->Taken(*buffer);
        }
    });
}

// Drains what is queued, at its pace, before it returns.
void ByteStreamOutputDevice::StopStream(CairnDeviceStream& stream) {
    Require(&stream == mStream.Get(), kCairnErr_DeviceNotFound);
    Writer& writer = *mWriter;
    writer.stopping = true;
    writer.wake.Signal();
    // Called from the writing thread itself, it leaves out the join, which would wait for its own
    // end.
    if (writer.thread.joinable() && writer.thread.get_id() != std::this_thread::get_id()) writer.thread.join();
}

}  // namespace Cairn
