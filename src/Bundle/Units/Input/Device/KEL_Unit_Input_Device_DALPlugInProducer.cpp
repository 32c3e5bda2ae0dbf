/*
 * Moves sample buffers from a device stream's token queue to the producers that share the stream.
 * The device's notice only wakes the units; the conversion happens in PullInput, which drains the
 * tokens into every producer's local queue and then takes one buffer from its own. The manager's
 * mutex guards the stream table and the local queues, while each producer's stream control mutex
 * keeps Start, Stop and the loss of the device apart. Start must follow Initialize for a later
 * Stop to be accepted.
 */
#include "Bundle/Units/Input/Device/KEL_Unit_Input_Device_DALPlugInProducer.h"

#include <algorithm>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/DecompressionSession.h"
#include "Platform/Video/PixelBuffer.h"

namespace KEL {
namespace {

constinit LogModule sLog{"KEL_Unit_Input_Device_DALPlugInProducer.Debug"};
constinit LogModule sDefaultLog{"KEL_DefaultModule.Debug"};

constexpr Status kNotReadyToReset = -9408;
constexpr Status kNoInputStreams = static_cast<Status>("unop"_4cc);
constexpr UInt32 kRetryHint = 10;  // milliseconds
constexpr Readiness kNotReady{.canRender = false};
// The one discontinuity that does not end the renumbering after folded drops; see Serve.
constexpr UInt32 kPassedOnFlag = kDiscontinuity_Soft;

constexpr CairnObjectPropertyAddress kDeviceIsAlive{kCairnDevicePropertyDeviceIsAlive, kCairnObjectPropertyScopeGlobal,
                                                    0};

// A CAException becomes the status that a client callback answers.
template <typename Action>
auto Checked(Action&& action) {
    try {
        return action();
    } catch (const CAException& exception) {
        Throw(exception.GetError());
    }
}

}  // namespace

// The manager

DALPlugInProducer::QueueManager& DALPlugInProducer::QueueManager::Get() {
    // Allocated once and never deleted, so no static destructor takes it away while a device
    // thread may still call in.
    static QueueManager* const sInstance = new QueueManager;
    return *sInstance;
}

// Only the first producer finds no entry and starts the device; later ones join the running
// stream. Each local queue is as large as the device's own.
void DALPlugInProducer::QueueManager::StartStream(DALA::Device& device, UInt32 streamID, DALPlugInProducer& producer) {
    const CAMutex::Locker lock(mMutex);
    auto found = mStreams.find(streamID);
    if (found == mStreams.end()) {
        // Nothing is left behind when the device refuses to start.
        QueueInfo entry{.tokens = DALA::Stream(streamID).CopyBufferQueue(StreamAlteredQueue, nullptr)};
        device.StartStream(streamID);
        found = mStreams.emplace(streamID, std::move(entry)).first;
    }
    producer.mLocalQueue = OrbSimpleQueue<Ref<OrbSampleBuffer>>::Create(found->second.tokens->GetCapacity());
    found->second.producers.insert(&producer);
}

// Drops the producer's queue and its place in the stream, then waits out any notice in progress.
// The notify mutex is taken only after the manager's mutex is released: StreamAlteredQueue takes
// them in the opposite order, and holding both here could deadlock.
void DALPlugInProducer::QueueManager::StopStream(DALA::Device& device, UInt32 streamID, DALPlugInProducer& producer) {
    bool wasLast = false;
    {
        const CAMutex::Locker lock(mMutex);
        producer.mLocalQueue = nullptr;  // and every buffer in it
        const auto found = mStreams.find(streamID);
        if (found == mStreams.end()) return;
        found->second.producers.erase(&producer);
        wasLast = found->second.producers.empty();
        if (wasLast) mStreams.erase(found);  // the device's queue goes with it
    }
    // Waits for a notice that copied the producers before it left them; none that comes later finds it.
    { const std::lock_guard notifying(mNotifyMutex); }
    // Called with neither mutex held, so that a queue procedure still running can get through
    // while the device stops.
    if (wasLast) CatchStatus([&] { device.StopStream(streamID); });
}

UInt32 DALPlugInProducer::QueueManager::GetCount(UInt32 streamID) {
    const CAMutex::Locker lock(mMutex);
    const auto found = mStreams.find(streamID);
    return found == mStreams.end() ? 0 : static_cast<UInt32>(found->second.tokens->GetCount());
}

void DALPlugInProducer::QueueManager::StreamAlteredQueue(UInt32 streamID, void*, void*) {
    QueueManager& manager = Get();
    const std::lock_guard notifying(manager.mNotifyMutex);
    // The set is copied so that units are woken without the manager's mutex, which CanRenderNow
    // and PullInput need. The notify mutex stays held and keeps the copied pointers valid, as
    // StopStream waits for it.
    std::set<DALPlugInProducer*> producers;
    {
        const CAMutex::Locker lock(manager.mMutex);
        const auto found = manager.mStreams.find(streamID);
        if (found == manager.mStreams.end()) return;
        producers = found->second.producers;
    }
    for (DALPlugInProducer* producer : producers) {
        // StartStream registers a producer before Start sets mStarted. A notice in that gap passes
        // it by, but CanRenderNow still finds the token through GetCount.
        if (producer->mStarted) producer->RequestRender();
    }
}

// Runs until the device's queue is empty or a lone producer is full. With room for two more
// buffers, no marker pending and five tokens waiting, a lone producer takes two and leaves three.
void DALPlugInProducer::QueueManager::ConvertTokens(DALA::Stream& stream) {
    const CAMutex::Locker lock(mMutex);
    const auto found = mStreams.find(stream.GetObjectID());
    if (found == mStreams.end()) return;
    QueueInfo& entry = found->second;

    for (;;) {
        // A lone producer holds the device back: whatever it has no room for stays in the device's queue.
        if (entry.producers.size() == 1) {
            const auto* queue = (*entry.producers.begin())->mLocalQueue.Get();
            if (!queue || queue->GetCount() == queue->GetCapacity()) return;
        }
        std::optional<Ref<OrbSampleBuffer>> token = entry.tokens->Dequeue();
        if (!token) return;
        // Copied once per token and shared by all producers, which is why Serve clones a buffer
        // before it changes number, time or flags.
        const Ref<OrbSampleBuffer> buffer = stream.CopySampleBuffer(token->Get());
        for (DALPlugInProducer* producer : entry.producers) Serve(*producer, buffer);
    }
}

// Gives one buffer to one producer, with the manager's mutex held by ConvertTokens. A marker still
// owed goes in first, then the buffer is dropped, passed on as it is, or renumbered. The marker
// can take the last free place, in which case the buffer itself is lost in the same call.
void DALPlugInProducer::QueueManager::Serve(DALPlugInProducer& producer, const Ref<OrbSampleBuffer>& buffer) {
    auto* queue = producer.mLocalQueue.Get();
    if (!queue) return;
    DropState& drops = producer.mDrops;
    const auto isFull = [&] { return queue->GetCount() == queue->GetCapacity(); };

    if (drops.markerPending && !isFull()) {
        UInt64 number = buffer->GetSequenceNumber();
        UInt32 flags = 0;
        // While drops are being folded, the marker uses up the next number of the renumbered run
        // and carries the lost flags, which are cleared so that they are reported once. Otherwise
        // it borrows the number of the buffer that follows it.
        if (drops.sequenceNumber != kNothingRemembered) {
            number = drops.sequenceNumber++;
            flags = std::exchange(drops.flags, 0);
        }
        static_cast<void>(queue->Enqueue(
            CairnSampleBufferCreateNoDataMarker(drops.markerReason, buffer->GetFormatDescription(), number, flags)));
        drops.markerPending = false;
    }

    const UInt32 flags = buffer->GetDiscontinuityFlags();
    if (isFull()) {
        DebugPrint(stderr, sDefaultLog, 2,
                   "DALPlugInProducer::QueueManager::ConvertTokens: producer (%p) queue full...dropping frame\n",
                   static_cast<void*>(&producer));
        // A buffer without data is itself a marker. It is owed until there is room; of several
        // lost markers, the last one's reason is kept.
        if (!buffer->GetDataBuffer()) {
            drops.markerPending = true;
            drops.markerReason = GetNoDataReason(*buffer).value_or(0);
        }
        // Other formats are not folded: their lost frames leave a gap in the sequence numbers, and
        // the next buffer that fits goes out unchanged.
        if (CairnFormatDescriptionGetOnlyHasIFrames(buffer->GetFormatDescription())) {
            // The first loss fixes number and time, later ones add flags and duration. Losing 10,
            // 11 and 12, each 1001 long, leaves number 10, the time of 10 and a duration of 3003.
            if (drops.sequenceNumber == kNothingRemembered) {
                drops.sequenceNumber = buffer->GetSequenceNumber();
                drops.flags = flags;
                drops.timing = OXA::GetTimingInfo(*buffer);
            } else {
                drops.flags |= flags;
                drops.timing.duration = drops.timing.duration + buffer->GetDuration();
            }
        }
        return;
    }

    // With nothing folded, or at a discontinuity other than the soft one, the buffer keeps its own
    // number and any renumbering ends here. Until then it goes on: after losing 10 to 12, frame 13
    // goes out as 10 and 14 as 11.
    if (drops.sequenceNumber == kNothingRemembered || (flags & ~kPassedOnFlag) != 0) {
        static_cast<void>(queue->Enqueue(buffer));
        drops.sequenceNumber = kNothingRemembered;
        return;
    }

    // The first frame after folded drops takes the first lost frame's number and time, and a duration that covers
    // them all; the frames after it are numbered on from there, with their own times and flags.
    Ref<OrbSampleBuffer> clone = Buffer::Clone(*buffer, drops.sequenceNumber++, drops.timing);
    // The lost frames' flags are added, so a discontinuity among them still reaches the consumer.
    clone->SetDiscontinuityFlags(flags | std::exchange(drops.flags, 0));
    drops.timing = kOrbTimingInfoInvalid;
    static_cast<void>(queue->Enqueue(std::move(clone)));
}

// The producer

DALPlugInProducer::DALPlugInProducer(UInt32 deviceID, CairnUnit* owningUnit)
    : mDevice(deviceID), mAlive(Checked([&] { return mDevice.IsAlive(); })) {
    SetOwningUnit(owningUnit);
    // A missing or negative preference becomes 0, which turns freezing off.
    mFreezeLimit = static_cast<UInt32>(std::max(
        0, KELPreferencesGetIntegerValue("KEL_Unit_Input_Device_DALPlugInProducer.Buffer_Freeze_Limit").value_or(0)));
    if (mFreezeLimit != 0) {
        DebugPrint(stderr, sDefaultLog, 1, "\n");
        DebugPrint(stderr, sDefaultLog, 1, "!!!!!\n");
        DebugPrint(stderr, sDefaultLog, 1, "will start duplicating input after %d frames\n",
                   static_cast<int>(mFreezeLimit));
        DebugPrint(stderr, sDefaultLog, 1, "!!!!!\n");
        DebugPrint(stderr, sDefaultLog, 1, "\n");
    }
    try {
        // Comes last, since the listener may be called as soon as it is registered and uses the
        // members set up above.
        Checked([&] { mDevice.AddPropertyListener(kDeviceIsAlive, DeviceIsAliveListener, this); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the tie to the unit is undone
        // here.
        CatchStatus([&] { SetOwningUnit(nullptr); });
        throw;
    }
}

DALPlugInProducer::~DALPlugInProducer() {
    // Stop throws on an uninitialized producer, hence the test. The listener is removed while the
    // members still exist, because it holds a bare pointer to this object.
    if (mInitialized) CatchStatus([&] { Stop(); });
    CairnObjectRemovePropertyListener(mDevice.GetObjectID(), kDeviceIsAlive, DeviceIsAliveListener, this);
}

// Opens a decoder for each video format of the stream, once per codec type, and gives it one frame of nonsense, so
// that the first real frame does not wait for it. Nothing that fails here matters.
void DALPlugInProducer::Initialize() {
    if (mInitialized) return;
    Ref<Array> formats;
    CatchStatus([&] { formats = AvailableFormats(0); });
    // A failed query counts as no formats, so a device without input streams still initializes.
    if (!formats) formats = Array::Create();
    std::vector<FourCC> warmed;
    for (const Value& value : *formats) {
        const auto* format = value.As<OrbFormatDescription>();
        if (!format || format->GetMediaType() != kMediaType_Video) continue;
        CatchStatus([&] {
            const ImageDescription description = Unit::Helpers::ICMUtilities::CreateImageDescriptionHandle(format);
            // Leaves only this format's action, not the loop. The type is recorded before the
            // warm-up, so a decoder that fails is not tried again for the next format of the same
            // type.
            if (std::ranges::find(warmed, description.GetCodecType()) != warmed.end()) return;
            warmed.push_back(description.GetCodecType());
            WarmUpDecoder(description);
        });
    }
    mInitialized = true;
}

void DALPlugInProducer::WarmUpDecoder(const ImageDescription& description) {
    CatchStatus([&] {
        const Ref<ICMDecompressionSession> session =
            ICMDecompressionSession::Create(description, nullptr, nullptr, [](const auto&) {});
        // A picture's own memory, offered as one compressed frame.
        const Ref<CVPixelBuffer> picture =
            CVPixelBuffer::Create(description.GetDimensions(), description.GetPixelFormatType());
        session->DecodeFrame(ByteSpan(picture->GetBaseAddress(), picture->GetBytesPerRow() * picture->GetHeight()),
                             nullptr, {}, this);
    });
}

void DALPlugInProducer::Cleanup() {
    if (!mInitialized) return;
    // Must come before the flag is cleared, since Stop refuses an uninitialized producer.
    Stop();
    mInitialized = false;
}

void DALPlugInProducer::Teardown() {
    Cleanup();
    SetOwningUnit(nullptr);
}

// Checks the state and clears nothing: stopping has already dropped the queued buffers, and the
// next Start resets the counters. The producer must be initialized and stopped.
void DALPlugInProducer::Reset() {
    Require(mInitialized, kNotReadyToReset);
    Require(!mStarted, kCairnErr_WrongState);
}

UInt32 DALPlugInProducer::InputStream0() const {
    return Checked([&] { return mDevice.GetStreamByIndex(kCairnDevicePropertyScopeInput, 0); });
}

void DALPlugInProducer::Start() {
    if (mStarted) return;
    mFrozenBuffer = nullptr;
    mFramesHandedOut = 0;
    // Everything but the timing goes back to its defaults. The old timing is harmless, because it
    // is read only while a number is remembered, and the drop that remembers one overwrites it.
    mDrops = {.timing = mDrops.timing};
    mSleepWakeMonitor.Start();
    try {
        const CAMutex::Locker lock(mStreamControlMutex);
        mStreamID = InputStream0();
        Checked([&] { QueueManager::Get().StartStream(mDevice, mStreamID, *this); });
        // Set under the lock and only after the stream has started, so the device-alive listener
        // sees either a producer that is not started or one it can stop.
        mStarted = true;
    } catch (...) {
        mSleepWakeMonitor.Stop();
        throw;
    }
}

void DALPlugInProducer::Stop() {
    Require(mInitialized, kCairnErr_Uninitialized);
    if (!mStarted) return;
    {
        const CAMutex::Locker lock(mStreamControlMutex);
        // Tested again under the lock, as the listener may have stopped the stream since the first
        // test.
        if (mStarted) QueueManager::Get().StopStream(mDevice, mStreamID, *this);
        mStreamID = 0;
        mStarted = false;
    }
    Check(mSleepWakeMonitor.Stop());
}

// Runs when the device's alive state changes and reads the state afresh. mAlive is updated before
// the stream is stopped, so a pull that then finds no local queue reports the end of the stream
// and not just an empty queue. Errors become a status, as the caller is a callback interface.
Status DALPlugInProducer::DeviceIsAliveListener(UInt32, UInt32, const CairnObjectPropertyAddress*, void* refCon) {
    auto& producer = *static_cast<DALPlugInProducer*>(refCon);
    return CatchStatus([&] {
        const CAMutex::Locker lock(producer.mStreamControlMutex);
        producer.mAlive = Checked([&] { return producer.mDevice.IsAlive(); });
        if (producer.mAlive || !producer.mStarted) return;
        DebugPrint(stderr, sDefaultLog, 1, "DALPlugInProducer::DeviceIsAliveListener: device went away\n");
        QueueManager::Get().StopStream(producer.mDevice, producer.mStreamID, producer);
        producer.mStarted = false;
        // The host learns of the end on its next pull.
        producer.RequestRender();
    });
}

// Looks for a buffer in the local queue first, then for tokens that a pull would convert. With
// neither, a living device gets a hint to ask again in 10 milliseconds.
Readiness DALPlugInProducer::CanRenderNow() {
    if (!mStarted) return kNotReady;
    QueueManager& manager = QueueManager::Get();
    {
        const CAMutex::Locker lock(manager.mMutex);
        if (!mLocalQueue) return kNotReady;
        if (mLocalQueue->GetCount() > 0) return {.canRender = true};
    }
    if (manager.GetCount(mStreamID) > 0) return {.canRender = true};
    if (mAlive) return {.canRender = false, .retryHint = kRetryHint};
    DebugPrint(stderr, sDefaultLog, 1, "DALPlugInProducer::CanRenderNow: device went away\n");
    // Answers true with nothing queued, because only a pull can deliver the end of the stream.
    return {.canRender = true};
}

Ref<Array> DALPlugInProducer::AvailableFormats(UInt32) {
    return Checked([&] {
        const UInt32 stream = mDevice.GetStreamByIndex(kCairnDevicePropertyScopeInput, 0);
        if (stream == 0) {
            DebugPrint(stderr, sDefaultLog, 1, "DALPlugInProducer::AvailableFormats: device has no input streams!\n");
            Throw(kNoInputStreams);
        }
        return DALA::Stream(stream).GetAvailableFormats();
    });
}

Ref<OrbClock> DALPlugInProducer::Clock() {
    return Checked([&] { return DALA::Stream(InputStream0()).CopyClock(); });
}

// Converts waiting tokens, then hands out the oldest local buffer. Null with no flag means nothing
// has arrived yet; null with the end flag means the device is gone.
Ref<OrbSampleBuffer> DALPlugInProducer::PullInput(UInt32, UInt32, UInt32& ioFlags) {
    ioFlags = 0;
    QueueManager& manager = QueueManager::Get();
    Ref<OrbSampleBuffer> buffer = Checked([&] {
        DALA::Stream stream(InputStream0());
        // Feeds the other producers of the stream too, so one unit's pull can fill another's
        // queue.
        manager.ConvertTokens(stream);
        const CAMutex::Locker lock(manager.mMutex);
        std::optional<Ref<OrbSampleBuffer>> oldest = mLocalQueue ? mLocalQueue->Dequeue() : std::nullopt;
        return oldest ? std::move(*oldest) : nullptr;
    });
    if (!buffer) {
        if (!mAlive) ioFlags = kEndOfStream;
        return nullptr;
    }

    // With a limit of 3, the first two pulls give their own buffers, the third is kept, and every
    // later one repeats it. Real buffers are still dequeued, so the stream keeps moving.
    if (mFreezeLimit != 0 && ++mFramesHandedOut >= mFreezeLimit) {
        if (!mFrozenBuffer) mFrozenBuffer = buffer;
        buffer = mFrozenBuffer;
    }

    if (mSleepWakeMonitor.SleepWakeCycleInProgress()) {
        {
            const CAMutex::Locker lock(manager.mMutex);
            // What was queued around the sleep is thrown away, and a marker replaces the buffer in
            // hand, keeping its format, number and flags. The queue may be gone by now if the
            // stream was stopped since the dequeue.
            while (mLocalQueue && mLocalQueue->Dequeue()) {
            }
        }
        buffer = CairnSampleBufferCreateNoDataMarker(kNoDataReason_SleepWake, buffer->GetFormatDescription(),
                                                     buffer->GetSequenceNumber(),
                                                     buffer->GetDiscontinuityFlags() | kDiscontinuity_SleepWake);
    }

    if (sLog.IsOn(2)) {
        const OrbSampleTimingInfo timing = OXA::GetTimingInfo(*buffer);
        const std::optional<UInt64> hostTime = GetAttachedHostTime(*buffer);
        KEL_LOG_ERROR(
            "%p\t%p\t%d\tAsn=%lld\tpts\t%lld\t%ld\t\tdts=\t%lld\t%ld\t\tdur\t%lld\t%ld\t\tht_ms\t%lld\tflags\t0x%08x",
            static_cast<void*>(this), static_cast<void*>(buffer.Get()), buffer->GetRetainCount(),
            static_cast<long long>(buffer->GetSequenceNumber()),
            static_cast<long long>(timing.presentationTimeStamp.value),
            static_cast<long>(timing.presentationTimeStamp.timescale),
            static_cast<long long>(timing.decodeTimeStamp.value), static_cast<long>(timing.decodeTimeStamp.timescale),
            static_cast<long long>(timing.duration.value), static_cast<long>(timing.duration.timescale),
            hostTime ? static_cast<long long>(*hostTime / kNanosecondsPerMillisecond) : -1LL,
            buffer->GetDiscontinuityFlags());
    }
    if (sDefaultLog.IsOn(2)) {
        DebugPrint(stderr, sDefaultLog, 2, "DALPlugInProducer::PullInput: retain count = %ld for buffer %p\n",
                   static_cast<long>(buffer->GetRetainCount()), static_cast<void*>(buffer.Get()));
    }
    return buffer;
}

}  // namespace KEL
