/*
 * Runs one thread that turns submitted frames into pictures and shows each at its display time.
 * Submit queues a request and signals the thread. Run hands it to Process, which decodes it and
 * parks the pictures in a map sorted by display time, and TakeDueLocked takes them out again once
 * their time base gets there. Time base and clock notifications arrive through Changed, which
 * wakes the same loop. One mutex guards the queue, the map and the change counters, and it is let
 * go around calls to the client.
 */
#include "Platform/Video/FrameScheduler.h"

#include "Platform/Core/Bytes.h"
#include "Platform/MediaCore/ManualClock.h"

namespace Cairn::VideoInternal {
namespace {

OrbTime DisplayTimeOf(const ICMFrameTimeRecord& time) {
    return OrbTime::Make(time.value, time.scale);
}

// A picture that is not yet due is looked at again no sooner than this, since a clock may stand still.
constexpr UInt64 kShortestWait = kNanosecondsPerMillisecond / 2;

}  // namespace

// The thread starts inside this initializer and uses the other members at once, so mThread has to
// stay the last member declared.
FrameScheduler::FrameScheduler(Client& client) : mClient(client), mThread([this] { Run(); }) {}

// The stop flag is set under the lock, then both kinds of sleeper are woken: callers held in
// Changed, and the thread itself. After the join nobody else works on the queues, so the leftover
// sources are released without the lock. A waiting entry may have no source, either because it is
// an empty frame or because its picture came out of a later frame's decoding.
FrameScheduler::~FrameScheduler() {
    {
        const std::lock_guard lock(mMutex);
        mStop = true;
    }
    mCaughtUp.notify_all();
    mWake.Signal();
    mThread.join();
    mListeners.clear();
    for (Request& request : mRequests) mClient.Release(request.frame.source, kNoErr);
    for (auto& [time, waiting] : mWaiting) {
        if (waiting.source) mClient.Release(waiting.source, kNoErr);
    }
}

void FrameScheduler::Submit(ScheduledFrame frame) {
    Ref<TimeBase> line = Retain(frame.time.base);
    // Listeners are set up again only when a frame names another time base than the one before it.
    if (line.Get() != mListenedLine) Listen(*line);
    {
        const std::lock_guard lock(mMutex);
        mRequests.push_back({frame, std::move(line)});
    }
    mWake.Signal();
}

void FrameScheduler::Listen(TimeBase& line) {
    mListeners.clear();
    mListenedLine = &line;
    OrbNotificationCenter& center = OrbSyncGetNotificationCenter();
    mListeners.push_back(center.AddListener(kTimeBaseNotification_Changed, &line,
                                            [this](const OrbNotificationCenter::Notification&) { Changed(false); }));
    // Which clock drives the time base is its clock component's secret, so every manual clock is heard.
    mListeners.push_back(center.AddListener(kOrbClockNotification_Moved, nullptr,
                                            [this](const OrbNotificationCenter::Notification&) { Changed(true); }));
}

// Numbers each change and wakes the thread. For a clock move it then blocks until the loop has
// gone idle having seen that number: the caller of change 5 returns once mChangesSeen is 5 or
// more, or at stop. On the scheduler's own thread it must return at once, since it would be
// waiting for itself.
void FrameScheduler::Changed(bool clockMoved) {
    std::unique_lock lock(mMutex);
    const UInt64 change = ++mChanges;
    lock.unlock();
    mWake.Signal();
    if (!clockMoved || std::this_thread::get_id() == mThread.get_id()) return;
    lock.lock();
    mCaughtUp.wait(lock, [&] { return mStop || mChangesSeen >= change; });
}

void FrameScheduler::Run() {
    std::unique_lock lock(mMutex);
    while (!mStop) {
        const UInt64 seen = mChanges;
        // Starting the loop over after each picture lets everything that is due go out before
        // another frame is decoded.
        if (std::optional<Waiting> due = TakeDueLocked()) {
            lock.unlock();
            mClient.Show(due->picture.Get(), due->duration, due->time, due->source);
            lock.lock();
            continue;
        }
        if (!mRequests.empty()) {
            {
                const Request request = std::move(mRequests.front());
                mRequests.pop_front();
                lock.unlock();
                Process(request);
            }  // its time base is released with no lock held
            lock.lock();
            continue;
        }
        // Reached only when nothing is due and nothing is queued. This is what makes it right to
        // let the callers in Changed go.
        mChangesSeen = seen;
        mCaughtUp.notify_all();
        const UInt64 deadline = NextDeadlineLocked();
        lock.unlock();
        mWake.WaitUntil(deadline);
        lock.lock();
    }
}

std::optional<FrameScheduler::Waiting> FrameScheduler::TakeDueLocked() {
    if (mWaiting.empty()) return std::nullopt;
    const auto first = mWaiting.begin();
    const OrbTime now = first->second.line->GetOrbTime();
    // A time base without a numeric time makes nothing due; the picture stays parked.
    if (!now.IsNumeric() || now < first->first) return std::nullopt;
    Waiting due = std::move(first->second);
    mWaiting.erase(first);
    return due;
}

// Turns the distance to the first picture into host time. With 0.5 s to go at rate 2.0 the wait is
// 0.25 s, or 250,000,000 ns.
UInt64 FrameScheduler::NextDeadlineLocked() const {
    if (mWaiting.empty()) return kHostTimeNever;
    const Waiting& first = mWaiting.begin()->second;
    const double rate = first.line->GetRate() / double{kFixed16One};
    if (rate <= 0) return kHostTimeNever;  // a change of the time base will wake the thread
    // Clock components run at the speed of host time, or near it: an early wake only looks again.
    const double seconds = (first.displayTime - first.line->GetOrbTime()).GetSeconds() / rate;
    // Written as a negation so that NaN takes this branch too, along with a time already passed.
    if (!(seconds >= 0)) return HostTimeAfter(kShortestWait);
    // The cap of one hour keeps the conversion to an integer in range.
    return HostTimeAfter(std::max(kShortestWait, static_cast<UInt64>(std::min(seconds, 3600.0) * 1e9)));
}

void FrameScheduler::Process(const Request& request) {
    const ScheduledFrame& frame = request.frame;
    if (frame.empty) {
        Park(request, nullptr, 0, nullptr, true);
        return;
    }
    const OrbTime now = request.line->GetOrbTime();
    // A frame exactly at its time is not late, and neither is one whose time base has no numeric
    // time.
    const bool late = now.IsNumeric() && now > DisplayTimeOf(frame.time);
    if (late && frame.droppable) {
        mClient.Release(frame.source, kNoErr);
        return;
    }
    if (frame.time.flags & kICMFrameTime_AlreadyDecoded) {
        // Without a kept picture the frame goes on to be decoded like any other.
        if (Ref<CVPixelBuffer> kept = mClient.TakeKeptPicture(frame.time.value)) {
            Park(request, std::move(kept), frame.time.duration, frame.source, false);
            return;
        }
    }
    DecodeOutcome outcome = mClient.Decode(frame.data, frame.time);
    for (const Status error : outcome.errors) mClient.ReportError(error);
    void* source = frame.source;
    for (DecodedPicture& picture : outcome.pictures) {
        // A picture of an earlier frame, from a decoder that holds some back, shows without a source of its own.
        void* own = picture.time == frame.time.value ? std::exchange(source, nullptr) : nullptr;
        ICMFrameTimeRecord time = frame.time;
        time.value = picture.time;
        Park({{.time = time}, request.line}, std::move(picture.buffer), picture.duration, own, false);
    }
    if (source) mClient.Release(source, outcome.result);
}

void FrameScheduler::Park(const Request& request, Ref<CVPixelBuffer> picture, SInt64 duration, void* source,
                          bool empty) {
    const OrbTime displayTime = DisplayTimeOf(request.frame.time);
    Waiting waiting{displayTime, request.line, request.frame.time, std::move(picture), duration, source, empty};
    const std::lock_guard lock(mMutex);
    // Entries with equal times keep the order in which they were parked, as a multimap inserts
    // after its equals.
    mWaiting.emplace(displayTime, std::move(waiting));
}

bool IsDroppablePicture(FourCC codecType, ByteSpan data) {
    if (IsMPEG2VideoCodecType(codecType)) {
        for (std::size_t i = 0; i + 5 < data.size(); ++i) {
            if (data[i] == std::byte{0} && data[i + 1] == std::byte{0} && data[i + 2] == std::byte{1} &&
                data[i + 3] == std::byte{0}) {
                // After the start code come ten bits of temporal reference, then three bits of
                // picture type, where 3 is a B picture. A byte of 0x1F gives 0x1F >> 3 = 3, so
                // that picture is droppable. The first picture header found decides.
                return (ToUInt8(data[i + 5]) >> 3 & 7) == 3;
            }
        }
        return false;
    }
    if (codecType == kCodecType_H264) {
        // Length-prefixed NAL units; a picture of which no slice is a reference.
        bool sawSlice = false;
        for (std::size_t at = 0; at + 5 <= data.size();) {
            const std::size_t length = std::size_t{ToUInt8(data[at])} << 24 | std::size_t{ToUInt8(data[at + 1])} << 16 |
                                       std::size_t{ToUInt8(data[at + 2])} << 8 | ToUInt8(data[at + 3]);
            const UInt8 header = ToUInt8(data[at + 4]);
            const UInt8 type = header & 0x1F;
            if (type >= 1 && type <= 5) {
                // These two bits are nal_ref_idc. A slice header of 0x01 has them clear and the
                // search goes on; 0x41 has them set, so the picture must be decoded even when
                // late.
                if ((header & 0x60) != 0) return false;
                sawSlice = true;
            }
            at += 4 + length;
        }
        return sawSlice;
    }
    // For other codecs nothing is known of the dependencies, so their frames are never dropped.
    return false;
}

}  // namespace Cairn::VideoInternal
